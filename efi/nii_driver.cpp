/*
 * Runs a network adapter through the firmware's UNDI, a driver reached by one entry point that
 * takes command blocks. niinic_issue builds each block, makes the call and turns the outcome into
 * a negative status code or non-negative flags. niinic_start opens the protocol, starts the UNDI,
 * initializes it briefly to read the addresses, shuts it down and attaches a network device;
 * niinic_stop reverses this. In between, the device operations initialize the adapter, send one
 * chunk at a time and poll for completions, frames and link changes. The nii_nic record ties these
 * together, and its address is the id by which the UNDI's call-backs find it.
 */
#include "efi/nii_driver.h"

#include "efi/device_path.h"
#include "efi/globals.h"
#include "efi/snp_driver.h"
#include "efi/status.h"

namespace vesk {
namespace {

constexpr int not_ours = error_code(errnum::enotty, errfile_efi_nii, 1);
constexpr int no_memory = error_code(errnum::enomem, errfile_efi_nii, 2);
constexpr int no_pxe = error_code(errnum::enodev, errfile_efi_nii, 3);
constexpr int not_supported = error_code(errnum::enotsup, errfile_efi_nii, 4);
constexpr int cancelled = error_code(errnum::ecanceled, errfile_efi_nii, 5);

constexpr u32 pxe_implementation = 12;
constexpr u32 pxe_entry_point = 16;

// Data and parameter block sizes and offsets.
constexpr u16 start_cpb_size = 64;
// Sizes such as 47 and 26 would not survive the padding of an ordinary struct, so the blocks are
// byte arrays accessed with load and store helpers at fixed offsets.
constexpr u16 init_info_db_size = 47;
constexpr u32 init_info_memory_required = 0;
constexpr u32 init_info_frame_data_len = 4;
constexpr u32 init_info_media_header_len = 30;
constexpr u32 init_info_if_type = 44;
constexpr u16 initialize_cpb_size = 26;
constexpr u16 initialize_db_size = 12;
constexpr u16 station_db_size = 96;
constexpr u16 get_status_db_size = 264;
constexpr u16 transmit_cpb_size = 16;
constexpr u16 receive_cpb_size = 16;
constexpr u16 receive_db_size = 80;
constexpr u32 receive_db_frame_len = 64;
constexpr u8 if_type_ethernet = 1;

using undi_entry_fn = void(EFIAPI*)(u64 cdb);

int rc_of(efi::status s) { return rc_from_efi_status(s, errfile_efi_nii); }

// Takes the negative result of niinic_issue and puts its status code above the low eight bits of
// the I/O error: -3 adds 3 << 8 = 0x300 before the whole is negated.
int undi_error(int stat) {
  return -static_cast<int>(error_code_positive(errnum::eio, errfile_efi_nii) |
                           static_cast<u32>(-stat) << 8);
}

nii_nic* nic_of(network_device* dev) { return static_cast<nii_nic*>(dev->priv); }
// The id is the record's address, stored in the start block by issue_start, so the record must
// stay in place until the UNDI is stopped.
nii_nic* nic_of_id(u64 unique_id) { return reinterpret_cast<nii_nic*>(static_cast<uptr>(unique_id)); }

// Packs both halves for niinic_issue to split again: operation 5 with flags 1 becomes 0x00010005.
u32 command(u16 op, u16 flags = 0) { return u32{flags} << 16 | op; }

// ---- call-backs handed to the UNDI ----

void EFIAPI undi_delay(u64, u64 microseconds) { efi_delay_us(microseconds); }

// Enters and leaves a critical section by raising and restoring the task priority. There is one
// saved level per adapter, so the calls must come in pairs and not nest.
void EFIAPI undi_block(u64 unique_id, u32 enable) {
  nii_nic* nic = nic_of_id(unique_id);
  if (enable)
    nic->saved_tpl = efi::bs()->raise_tpl(efi::tpl_notify);
  else
    efi::bs()->restore_tpl(nic->saved_tpl);
}

void EFIAPI undi_mem_io(u64 unique_id, u8 access, u8 length, u64 address, u64 buffer) {
  nii_nic* nic = nic_of_id(unique_id);
  if (!nic->pci) return;
  // Turns a byte count into the PCI width code for 1, 2, 4 or 8 bytes: length 4 gives 2. A length
  // in between rounds down, so 6 also gives 2.
  u32 width = length >= 8 ? 3 : length >= 4 ? 2 : length >= 2 ? 1 : 0;
  auto w = static_cast<efi::pci_width>(width);
  void* data = reinterpret_cast<void*>(static_cast<uptr>(buffer));
  efi::pci_io* pci = nic->pci;
  // Access types: 0 I/O read, 1 I/O write, 2 memory read, 4 memory write.
  switch (access) {
    case 0: (void)pci->io.read(pci, w, static_cast<u8>(nic->io_bar), address, 1, data); break;
    case 1: (void)pci->io.write(pci, w, static_cast<u8>(nic->io_bar), address, 1, data); break;
    case 2: (void)pci->mem.read(pci, w, static_cast<u8>(nic->mem_bar), address, 1, data); break;
    case 4: (void)pci->mem.write(pci, w, static_cast<u8>(nic->mem_bar), address, 1, data); break;
    default: break;
  }
}

// ---- commands ----

int issue_start(nii_nic* nic) {
  u8 cpb[start_cpb_size] = {};
  store_le64(cpb + 0, reinterpret_cast<uptr>(&undi_delay));
  store_le64(cpb + 8, reinterpret_cast<uptr>(&undi_block));
  store_le64(cpb + 24, reinterpret_cast<uptr>(&undi_mem_io));
  store_le64(cpb + 56, reinterpret_cast<uptr>(nic));
  return niinic_issue(nic, command(undi_op::start), cpb, sizeof(cpb), nullptr, 0);
}

// The result block is supplied but its contents are not used; callers look at the return value
// alone.
int issue_initialize(nii_nic* nic, u16 flags) {
  u8 cpb[initialize_cpb_size] = {};
  u8 db[initialize_db_size] = {};
  store_le64(cpb + 0, nic->memory_addr);
  store_le32(cpb + 8, static_cast<u32>(nic->memory_len));
  return niinic_issue(nic, command(undi_op::initialize, flags), cpb, sizeof(cpb), db, sizeof(db));
}

[[nodiscard]] int alloc_memory(nii_nic* nic) {
  // An UNDI that asks for no memory gets address 0 and length 0 in the initialize block.
  if (nic->memory_len == 0) return 0;
  void* block = efi_umem_realloc(nullptr, nic->memory_len);
  if (!block) return no_memory;
  nic->memory_addr = reinterpret_cast<uptr>(block);
  return 0;
}

// Clearing the address makes a second call harmless.
void free_memory(nii_nic* nic) {
  if (nic->memory_addr) (void)efi_umem_realloc(reinterpret_cast<void*>(nic->memory_addr), 0);
  nic->memory_addr = 0;
}

// Unicast is always asked for; the wider filters are added where the UNDI's implementation flags
// say it supports them.
u16 filter_flags(const nii_nic* nic) {
  u32 impl = load_le32(nic->pxe + pxe_implementation);
  u16 flags = undi_filter::enable | undi_filter::unicast;
  if (impl & undi_impl::broadcast_rx) flags |= undi_filter::broadcast;
  if (impl & undi_impl::promiscuous_rx) flags |= undi_filter::promiscuous;
  if (impl & undi_impl::all_multicast_rx) flags |= undi_filter::all_multicast;
  return flags;
}

// ---- network device operations ----

int niinic_open(network_device* dev) {
  nii_nic* nic = nic_of(dev);
  int rc = alloc_memory(nic);
  if (rc != 0) return rc;
  rc = issue_initialize(nic, 0);
  if (rc < 0) {
    free_memory(nic);
    return undi_error(rc);
  }
  // Applies the device's current link address, which may differ from the one read at start. The
  // result is dropped, so opening continues if the UNDI refuses it.
  if (load_le32(nic->pxe + pxe_implementation) & undi_impl::station_address_settable) {
    u8 cpb[32] = {};
    memcpy(cpb, dev->link_address, dev->ll->link_address_length);
    (void)niinic_issue(nic, command(undi_op::station_address), cpb, sizeof(cpb), nullptr, 0);
  }
  rc = niinic_issue(nic, command(undi_op::receive_filters, filter_flags(nic)), nullptr, 0, nullptr, 0);
  if (rc < 0) {
    // The adapter is already initialized here, so it is shut down first, and its memory is
    // released only when that succeeds.
    if (niinic_issue(nic, command(undi_op::shutdown), nullptr, 0, nullptr, 0) >= 0) free_memory(nic);
    return undi_error(rc);
  }
  return 0;
}

void niinic_close(network_device* dev) {
  nii_nic* nic = nic_of(dev);
  // The UNDI may still use its memory when the shutdown fails.
  if (niinic_issue(nic, command(undi_op::shutdown), nullptr, 0, nullptr, 0) >= 0) free_memory(nic);
  // The slot is emptied before the completion is reported, so whatever the completion leads to
  // finds no stale chunk there.
  if (iochunk* pending = nic->pending_tx) {
    nic->pending_tx = nullptr;
    ndev_finish_send(dev, borrowed_chunk(pending), cancelled);
  }
  // This is the buffer a poll keeps when no frame has arrived for it.
  iochunk_free(nic->rx_buffer);
  nic->rx_buffer = nullptr;
}

int niinic_transmit(network_device* dev, borrowed_chunk chunk) {
  nii_nic* nic = nic_of(dev);
  // One frame is in flight at a time. A further chunk is deferred and counts as accepted, to be
  // sent once the slot is free.
  if (nic->pending_tx) {
    ndev_defer_send(dev, chunk);
    return 0;
  }
  u8 cpb[transmit_cpb_size] = {};
  // The UNDI gets the address of the data, not a copy, so the chunk must stay valid until
  // niinic_poll or niinic_close finishes it.
  store_le64(cpb + 0, reinterpret_cast<uptr>(chunk->data));
  store_le32(cpb + 8, static_cast<u32>(iochunk_len(chunk.get())));
  store_le16(cpb + 12, dev->ll->header_length);
  int rc = niinic_issue(nic, command(undi_op::transmit), cpb, sizeof(cpb), nullptr, 0);
  if (rc < 0) return undi_error(rc);
  nic->pending_tx = chunk.get();
  return 0;
}

void niinic_poll(network_device* dev) {
  nii_nic* nic = nic_of(dev);
  // Flag 1 asks for the interrupt status, 2 for transmitted buffers and 4 for the media state. A
  // pending frame on an adapter that reports media gives 7.
  u16 flags = 0x0001;
  if (nic->pending_tx) flags |= 0x0002;
  if (nic->media_flag) flags |= 0x0004;
  u8 db[get_status_db_size] = {};
  int status = niinic_issue(nic, command(undi_op::get_status, flags), nullptr, 0, db, sizeof(db));
  if (status < 0) return;

  // A clear bit means that a finished transmit was reported. With a single frame in flight it can
  // be no other, so the buffer address in the block need not be compared.
  if (nic->pending_tx && !(status & undi_status_no_tx_written)) {
    iochunk* pending = nic->pending_tx;
    nic->pending_tx = nullptr;
    ndev_finish_send(dev, borrowed_chunk(pending), 0);
  }

  // The quota bounds the time spent in one poll. A receive buffer is allocated when none is left
  // over, and a failed allocation just ends the loop until the next poll.
  for (u32 n = 0; n < snpnic_rx_quota; n++) {
    if (!nic->rx_buffer) {
      nic->rx_buffer = iochunk_alloc(nic->max_frame);
      if (!nic->rx_buffer) break;
    }
    u8 cpb[receive_cpb_size] = {};
    u8 rdb[receive_db_size] = {};
    size_t room = iochunk_tailroom(nic->rx_buffer);
    store_le64(cpb + 0, reinterpret_cast<uptr>(nic->rx_buffer->tail));
    store_le32(cpb + 8, static_cast<u32>(room));
    int rc = niinic_issue(nic, command(undi_op::receive), cpb, sizeof(cpb), rdb, sizeof(rdb));
    // No data is the normal end of the loop, not an error; the unused buffer stays for the next
    // poll.
    if (rc == -static_cast<int>(undi_stat_no_data)) break;
    if (rc < 0) {
      // There is no frame to hand over, so the error is recorded with an empty handle and the
      // buffer is kept.
      ndev_drop_received(dev, iochunk_handle(), undi_error(rc));
      break;
    }
    // The adapter reports what it wrote; never more than it was given.
    size_t length = load_le32(rdb + receive_db_frame_len);
    if (length > room) length = room;
    // The UNDI has already written the bytes at the tail; this takes them into the chunk.
    iochunk_put(nic->rx_buffer, length);
    // The handle passes ownership to the network device, so the pointer is cleared to keep the
    // chunk from being filled or freed again.
    ndev_queue_received(dev, iochunk_handle(nic->rx_buffer));
    nic->rx_buffer = nullptr;
  }

  if (nic->media_flag) {
    // Reports changes only: no media matters while the link is up, and media matters while it is
    // down. Otherwise each poll would repeat the same report.
    if ((status & undi_status_no_media) && ndev_link_ok(dev))
      ndev_report_link_down(dev);
    else if (!(status & undi_status_no_media) && !ndev_link_ok(dev))
      ndev_set_link_status(dev, 0);
  }
}

constexpr ndev_ops niinic_ops = {
    .open = niinic_open,
    .close = niinic_close,
    .transmit = niinic_transmit,
    .poll = niinic_poll,
    .irq = nullptr,
};

// Finds the memory and I/O BARs of the PCI function under the handle.
[[nodiscard]] int find_bars(nii_nic* nic) {
  efi::boot_services* bs = efi::bs();
  // The PCI protocol sits on a parent in the device path, not on the network handle itself.
  int rc = efidp_locate_parent(nic->bound->handle, &efi::pci_io_protocol_guid, &nic->pci_handle);
  if (rc != 0) return rc;
  void* interface = nullptr;
  efi::status s = bs->open_protocol(nic->pci_handle, &efi::pci_io_protocol_guid, &interface,
                                    efi::image_handle, nic->bound->handle, efi::open_get_protocol);
  if (s != efi::success) return rc_of(s);
  nic->pci = static_cast<efi::pci_io*>(interface);
  for (u32 bar = 0; bar < 6; bar++) {
    void* resources = nullptr;
    u64 supports = 0;
    s = nic->pci->get_bar_attributes(nic->pci, static_cast<u8>(bar), &supports, &resources);
    // An absent BAR is skipped; another failure ends the search and clears nic->pci, which turns
    // undi_mem_io into a no-op.
    if (s == efi::unsupported) continue;
    if (s != efi::success) {
      nic->pci = nullptr;
      return rc_of(s);
    }
    // An ACPI address-space descriptor: resource type at byte 3.
    u8 type = static_cast<const u8*>(resources)[3];
    // Type 0 is memory and 1 is I/O. The last BAR of a type wins: memory at 0 and 3 leaves mem_bar
    // at 3.
    if (type == 0) nic->mem_bar = bar;
    if (type == 1) nic->io_bar = bar;
    // The firmware allocated the descriptor for the caller, so it is released here once read.
    bs->free_pool(resources);
  }
  return 0;
}

void unlink_hw(nii_nic* nic) {
  if (list_is_linked(&nic->dev.siblings)) list_unlink(&nic->dev.siblings);
}

void close_nii(efi_bound_device* bound) {
  efi::bs()->close_protocol(bound->handle, &efi::nii_31_protocol_guid, efi::image_handle,
                            bound->handle);
}

}  // namespace

// The command block lives on the stack and the result is read as soon as the entry point returns,
// so commands are synchronous. A null block is always announced with size 0.
int niinic_issue(nii_nic* nic, u32 cmd, void* cpb, u16 cpb_size, void* db, u16 db_size) {
  u8 cdb[undi_cdb::size] = {};
  store_le16(cdb + undi_cdb::op_code, static_cast<u16>(cmd));
  store_le16(cdb + undi_cdb::op_flags, static_cast<u16>(cmd >> 16));
  store_le16(cdb + undi_cdb::cpb_size, cpb ? cpb_size : 0);
  store_le16(cdb + undi_cdb::db_size, db ? db_size : 0);
  store_le64(cdb + undi_cdb::cpb_addr, reinterpret_cast<uptr>(cpb));
  store_le64(cdb + undi_cdb::db_addr, reinterpret_cast<uptr>(db));
  store_le16(cdb + undi_cdb::if_num, nic->nii->if_num);
  reinterpret_cast<undi_entry_fn>(static_cast<uptr>(nic->entry))(reinterpret_cast<uptr>(cdb));
  u16 stat_code = load_le16(cdb + undi_cdb::stat_code);
  if (stat_code != 0) return -static_cast<int>(stat_code);
  // The top two bits tell the command's completion state and are masked off: 0xc002 becomes 2. The
  // result is therefore never negative, and callers can test for errors with < 0.
  return load_le16(cdb + undi_cdb::stat_flags) & 0x3fff;
}

int niinic_supported(efi::handle h) {
  if (snpprov_supports_handle(h)) return not_ours;
  // A test open merely asks whether the protocol is present; it returns no interface and leaves
  // nothing to close.
  efi::status s = efi::bs()->open_protocol(h, &efi::nii_31_protocol_guid, nullptr, efi::image_handle,
                                           h, efi::open_test_protocol);
  return s == efi::success ? 0 : rc_of(s);
}

int niinic_start(efi_bound_device* bound) {
  network_device* dev = ndev_create(sizeof(nii_nic));
  if (!dev) return no_memory;
  dev->op = &niinic_ops;
  nii_nic* nic = nic_of(dev);
  nic->bound = bound;
  nic->netdev = dev;
  // Marks both BARs as unknown until find_bars fills them in.
  nic->mem_bar = nic->io_bar = undi_no_bar;
  dev->ll_broadcast = nic->broadcast;
  efidp_describe_handle(bound->handle, "NII", &nic->dev);
  nic->dev.driver_name = "NII";
  nic->dev.parent = &bound->dev;
  list_init(&nic->dev.children);
  list_insert_back(&nic->dev.siblings, &bound->dev.children);
  dev->parent = &nic->dev;
  bound->priv = nic;

  int rc = 0;
  bool started = false;
  void* interface = nullptr;
  // Exclusive makes the firmware disconnect another driver that holds the protocol before this one
  // gets it.
  efi::status s = efi::bs()->open_protocol(bound->handle, &efi::nii_31_protocol_guid, &interface,
                                           efi::image_handle, bound->handle,
                                           efi::open_by_driver | efi::open_exclusive);
  if (s != efi::success) {
    rc = rc_of(s);
    goto drop;
  }
  nic->nii = static_cast<efi::nii*>(interface);
  // The protocol's id field carries the address of the UNDI's descriptor structure.
  nic->pxe = reinterpret_cast<const u8*>(static_cast<uptr>(nic->nii->id));
  if (!nic->pxe) {
    rc = no_pxe;
    goto close;
  }
  {
    u32 impl = load_le32(nic->pxe + pxe_implementation);
    if (impl & undi_impl::hardware_undi) {
      rc = not_supported;
      goto close;
    }
    u64 entry = load_le64(nic->pxe + pxe_entry_point);
    // The entry is either an absolute address or an offset from the structure: a structure at
    // 0x1000 with entry 0x200 is called at 0x1200.
    nic->entry = (impl & undi_impl::virtual_addressing) ? entry : reinterpret_cast<uptr>(nic->pxe) + entry;

    // Has to precede the start command, because the UNDI may already access the hardware through
    // undi_mem_io from then on.
    rc = find_bars(nic);
    if (rc != 0) goto close;

    rc = issue_start(nic);
    if (rc < 0) {
      rc = undi_error(rc);
      goto close;
    }
    started = true;

    u8 info[init_info_db_size] = {};
    int flags = niinic_issue(nic, command(undi_op::get_init_info), nullptr, 0, info, sizeof(info));
    if (flags < 0) {
      rc = undi_error(flags);
      goto stop;
    }
    if (info[init_info_if_type] != if_type_ethernet) {
      rc = not_supported;
      goto stop;
    }
    dev->ll = &ether_link_layer;
    nic->memory_len = load_le32(info + init_info_memory_required);
    // Header plus payload: 14 + 1500 gives 1514 bytes for usual Ethernet.
    nic->max_frame = u64{load_le16(info + init_info_media_header_len)} + load_le32(info + init_info_frame_data_len);
    dev->max_pkt_len = nic->max_frame;
    nic->media_flag = static_cast<u32>(flags) & 2;

    // The UNDI must be initialized before it can tell its station address. Flag 1 skips cable
    // detection, as no traffic is wanted yet.
    rc = alloc_memory(nic);
    if (rc != 0) goto stop;
    int ir = issue_initialize(nic, 1);
    if (ir < 0) {
      free_memory(nic);
      rc = undi_error(ir);
      goto stop;
    }
    u8 station[station_db_size] = {};
    int sr = niinic_issue(nic, command(undi_op::station_address), nullptr, 0, station, sizeof(station));
    // The shutdown comes before the test of sr so that it runs in either case; niinic_open
    // allocates and initializes anew.
    if (niinic_issue(nic, command(undi_op::shutdown), nullptr, 0, nullptr, 0) >= 0) free_memory(nic);
    if (sr < 0) {
      rc = undi_error(sr);
      goto stop;
    }
    // The block holds three 32-byte addresses: current at 0, broadcast at 32 and permanent at 64.
    memcpy(dev->link_address, station, dev->ll->link_address_length);
    memcpy(dev->hw_address, station + 64, dev->ll->hw_address_length);
    memcpy(nic->broadcast, station + 32, sizeof(nic->broadcast));

    // Attached last, when the addresses, sizes and link layer that the network code reads are
    // filled in.
    rc = ndev_attach(dev);
    if (rc != 0) goto stop;
    // Without media reports niinic_poll never changes the link state, so the link is taken as up
    // from the start.
    if (!nic->media_flag) ndev_set_link_status(dev, 0);
    return 0;
  }

stop:
  if (started) (void)niinic_issue(nic, command(undi_op::stop), nullptr, 0, nullptr, 0);
  // Cleared after the stop command, which may itself need register access. The labels fall
  // through, undoing the steps in reverse order.
  nic->pci = nullptr;
close:
  close_nii(bound);
drop:
  unlink_hw(nic);
  bound->priv = nullptr;
  // Anyone who still holds a reference to the device then reaches the null operations instead of a
  // stopped UNDI.
  dev->op = &ndev_null_ops;
  ndev_put(dev);
  return rc;
}

void niinic_stop(efi_bound_device* bound) {
  auto* nic = static_cast<nii_nic*>(bound->priv);
  // A failed start leaves this null, so there is nothing to undo.
  if (!nic) return;
  network_device* dev = nic->netdev;
  // Detached first, while the UNDI is still running, so that the device is out of use before the
  // stop command.
  ndev_detach(dev);
  (void)niinic_issue(nic, command(undi_op::stop), nullptr, 0, nullptr, 0);
  nic->pci = nullptr;
  close_nii(bound);
  unlink_hw(nic);
  bound->priv = nullptr;
  dev->op = &ndev_null_ops;
  ndev_put(dev);
}

}  // namespace vesk
