/*
 * Answers UNDI commands by translating them into calls on a provided device's Simple Network
 * methods. A call enters at snpprov_undi_entry, which unpacks the command block, finds the
 * provider by interface number, checks the parameter and data blocks, and lets run carry the
 * command out; report then writes the outcome back into the same block. The "!PXE" structure is
 * state shared by all interfaces, so snpprov_nii_fill has to run for a device before its
 * identifier and the structure's count, entry point and checksum can be used.
 */
#include "efi/nii_provider.h"

#include "efi/nii_driver.h"
#include "efi/snp_provider.h"
#include "efi/status.h"
#include "net.h"

namespace vesk {

// Writable because Fudge, the interface count and EntryPoint are zero here and are only filled in
// by snpprov_nii_fill. Any later change to a byte needs update_checksum again.
alignas(16) constinit u8 snpprov_pxe[snpprov_pxe_size] = {
    '!', 'P', 'X', 'E',  // Signature
    32,                  // Len
    0,                   // Fudge
    2,                   // Rev
    0,                   // IFcnt
    3, 1,                // MajorVer, MinorVer
    0, 0,                // IFcntExt, reserved
    0xe6, 0x01, 0x00, 0x40,  // Implementation 0x400001e6
    0, 0, 0, 0, 0, 0, 0, 0,  // EntryPoint
    0, 0, 0,                 // reserved
    1,                       // BusCnt
    'V', 'e', 's', 'k',      // BusType
};

namespace {

// "!PXE" offsets.
enum : u32 {
  pxe_fudge = 5,
  pxe_if_count = 7,
  pxe_if_count_ext = 10,
  pxe_entry_point = 16,
};

// Parameter and data block layouts.
enum : u32 {
  init_info_db_size = 47,
  init_info_frame_data_len = 4,
  init_info_media_header_len = 30,
  init_info_hw_addr_len = 32,
  init_info_if_type = 44,
  station_cpb_size = 32,
  station_db_size = 96,
  station_db_broadcast = 32,
  station_db_permanent = 64,
  status_db_size = 264,
  status_db_min = 16,  // RxFrameLen, reserved and one TxBuffer
  status_db_rx_frame_len = 0,
  status_db_tx_buffer = 8,
  fill_cpb_size = 80,
  fill_cpb_fragment_size = 92,  // with one fragment descriptor
  fill_cpb_source = 0,
  fill_cpb_dest = 32,
  fill_cpb_header = 64,
  fill_cpb_protocol = 76,
  fill_cpb_fragment_protocol = 68,
  fill_cpb_fragment_address = 76,
  transmit_cpb_size = 16,
  transmit_cpb_frame = 0,
  transmit_cpb_length = 8,
  receive_cpb_size = 16,
  receive_cpb_buffer = 0,
  receive_cpb_length = 8,
  receive_db_size = 80,
  receive_db_source = 0,
  receive_db_dest = 32,
  receive_db_frame_len = 64,
  receive_db_protocol = 68,
  receive_db_media_header_len = 70,
  receive_db_type = 72,
};
constexpr u8 receive_type_promiscuous = 4;
constexpr u16 opflags_fill_fragmented = 0x0001;
constexpr u16 opflags_station_reset = 0x0001;

enum : u16 {
  op_get_state = 0,
  op_start = 1,
  op_stop = 2,
  op_get_init_info = 3,
  op_initialize = 5,
  op_reset = 6,
  op_shutdown = 7,
  op_receive_filters = 9,
  op_station_address = 10,
  op_get_status = 14,
  op_fill_header = 15,
  op_transmit = 16,
  op_receive = 17,
};

struct command {
  u8* cdb;
  u16 op;
  u16 op_flags;
  u8* cpb;
  u16 cpb_size;
  u8* db;
  u16 db_size;
};

void report(u8* cdb, u16 code, u16 flags) {
  store_le16(cdb + undi_cdb::stat_code, code);
  store_le16(cdb + undi_cdb::stat_flags, flags);
}

// Statuses not listed fall through to invalid_cdb, so a failure is never reported with the success
// code 0.
u16 stat_code_of(efi::status s) {
  if (s == efi::invalid_parameter) return undi_stat::invalid_parameter;
  if (s == efi::unsupported) return undi_stat::unsupported;
  if (s == efi::not_ready) return undi_stat::no_data;
  if (s == efi::out_of_resources) return undi_stat::buffer_full;
  if (s == efi::protocol_error) return undi_stat::device_failure;
  return undi_stat::invalid_cdb;
}

// Interface numbers start at 0 while the match is on device index - 1, so interface 0 is the
// device with index 1. This must stay the same formula as in snpprov_nii_fill. Null when no
// provider on the list has the number.
snp_provider* provider_for(u16 if_num) {
  list_for_each(pos, &snpprov_list) {
    snp_provider* p = list_entry(pos, snp_provider, link);
    if (p->dev->index - 1 == if_num) return p;
  }
  return nullptr;
}

// The blocks a command reads or writes must be there and hold their whole
// layout; a short one is refused before anything is touched.
bool blocks_fit(const command& c) {
  // A needed block fails when its address is null or its size is short; an optional one may be
  // left out, but once given it must be large enough.
  auto need = [](const u8* block, u16 size, u32 min) { return block && size >= min; };
  auto optional = [](const u8* block, u16 size, u32 min) { return !block || size >= min; };
  switch (c.op) {
    case op_get_init_info: return need(c.db, c.db_size, init_info_db_size);
    case op_station_address:
      return optional(c.cpb, c.cpb_size, station_cpb_size) && optional(c.db, c.db_size, station_db_size);
    case op_get_status: return optional(c.db, c.db_size, status_db_min);
    case op_fill_header:
      return need(c.cpb, c.cpb_size,
                  (c.op_flags & opflags_fill_fragmented) ? fill_cpb_fragment_size : fill_cpb_size);
    case op_transmit: return need(c.cpb, c.cpb_size, transmit_cpb_size);
    case op_receive:
      return need(c.cpb, c.cpb_size, receive_cpb_size) && need(c.db, c.db_size, receive_db_size);
    // Unknown op codes pass as well, because run refuses them with a more exact status.
    default: return true;
  }
}

// Builds the link-layer header in a scratch chunk and copies it to the address given in the
// parameter block, so the caller's memory is untouched when the push fails.
efi::status fill_header(snp_provider* p, const command& c) {
  const link_layer* ll = p->dev->ll;
  bool fragmented = c.op_flags & opflags_fill_fragmented;
  // The two layouts keep the same fields at different offsets: the header address is at 76 with
  // fragments and at 64 without, the protocol at 68 and 76.
  u64 header = load_le64(c.cpb + (fragmented ? fill_cpb_fragment_address : fill_cpb_header));
  if (!header) return efi::invalid_parameter;
  // The protocol sits in the block in network order already.
  be16 protocol = be16::from_host(load_be16(c.cpb + (fragmented ? fill_cpb_fragment_protocol : fill_cpb_protocol)));
  iochunk_handle chunk(iochunk_alloc(ll->header_length));
  if (!chunk) return efi::out_of_resources;
  // The whole chunk becomes headroom, since push puts the header in front of the data and needs
  // exactly header_length bytes there.
  iochunk_reserve(chunk.get(), ll->header_length);
  int rc = ll->push(p->dev, chunk.get(), c.cpb + fill_cpb_dest, c.cpb + fill_cpb_source, protocol);
  if (rc != 0) return efi_status_from_rc(rc);
  memcpy(reinterpret_cast<void*>(static_cast<uptr>(header)), chunk->data, ll->header_length);
  return efi::success;
}

// Runs one command on the provider; the flags gain what it reports.
efi::status run(snp_provider* p, const command& c, u16* flags) {
  efi::simple_network* snp = &p->snp;
  network_device* dev = p->dev;
  const link_layer* ll = dev->ll;
  switch (c.op) {
    case op_get_state:
      // Any other state adds no bits, so the state bits read 0.
      if (p->mode.state == efi::simple_network_state::initialized)
        *flags |= undi_flags::state_initialized;
      else if (p->mode.state == efi::simple_network_state::started)
        *flags |= undi_flags::state_started;
      return efi::success;
    case op_start: return snp->start(snp);
    case op_stop: return snp->stop(snp);
    case op_get_init_info:
      // Cleared first, so that each field not stored below reads as zero.
      memset(c.db, 0, init_info_db_size);
      // The device's maximum counts the link header but this field does not: on Ethernet, 1514 -
      // 14 gives 1500.
      store_le32(c.db + init_info_frame_data_len, static_cast<u32>(dev->max_pkt_len - ll->header_length));
      store_le16(c.db + init_info_media_header_len, ll->header_length);
      store_le16(c.db + init_info_hw_addr_len, ll->link_address_length);
      c.db[init_info_if_type] = static_cast<u8>(ll->protocol.host());
      *flags |= undi_flags::init_info_cable_detect;
      return efi::success;
    case op_initialize: {
      efi::status s = snp->initialize(snp, 0, 0);
      // Missing media is only a flag and does not change the status; it is added even when
      // initialize fails, and the entry point keeps it then.
      if (!ndev_link_ok(dev)) *flags |= undi_flags::init_no_media;
      return s;
    }
    case op_reset: return snp->reset(snp, false);
    case op_shutdown: return snp->shutdown(snp);
    // The provider is not called and no filter changes. The answer is the fixed set 0x001b, which
    // is unicast 0x01, broadcast 0x02, promiscuous 0x08 and all multicast 0x10.
    case op_receive_filters:
      *flags |= undi_flags::filters_reported;
      return efi::success;
    case op_station_address: {
      bool reset = c.op_flags & opflags_station_reset;
      // With neither a parameter block nor the reset flag, the command is a pure query and the
      // address is left alone.
      if (c.cpb || reset) {
        efi::mac_address address{};
        if (c.cpb) memcpy(address.addr, c.cpb, sizeof(address.addr));
        efi::status s = snp->station_address(snp, reset, &address);
        if (s != efi::success) return s;
      }
      // Filled after the change above, so the caller reads back the address now in force.
      if (c.db) {
        memset(c.db, 0, station_db_size);
        memcpy(c.db, dev->link_address, ll->link_address_length);
        memcpy(c.db + station_db_broadcast, dev->ll_broadcast, ll->link_address_length);
        memcpy(c.db + station_db_permanent, dev->hw_address, ll->hw_address_length);
      }
      return efi::success;
    }
    case op_get_status: {
      u32 interrupts = 0;
      void* tx_buffer = nullptr;
      efi::status s = snp->get_status(snp, &interrupts, &tx_buffer);
      if (s != efi::success) return s;
      if (interrupts & efi::snp_interrupt_receive) *flags |= undi_flags::status_rx;
      if (interrupts & efi::snp_interrupt_transmit) *flags |= undi_flags::status_tx;
      if (c.db) {
        // Clears no more than the block holds and no more than the layout defines: a 16-byte block
        // loses 16 bytes, a 300-byte one only 264.
        memset(c.db, 0, c.db_size < status_db_size ? c.db_size : status_db_size);
        // The oldest frame is only looked at and stays queued for a later receive; an empty queue
        // gives length 0.
        iochunk* oldest = p->received.front();
        store_le32(c.db + status_db_rx_frame_len, oldest ? static_cast<u32>(iochunk_len(oldest)) : 0);
        store_le64(c.db + status_db_tx_buffer, reinterpret_cast<uptr>(tx_buffer));
      }
      if (!tx_buffer) {
        *flags |= undi_flags::status_no_tx_written;
        // Equal counters mean no transmitted buffer is still waiting to be reported.
        if (p->tx_consumed == p->tx_produced) *flags |= undi_flags::status_tx_queue_empty;
      }
      if (!ndev_link_ok(dev)) *flags |= undi_flags::status_no_media;
      return efi::success;
    }
    case op_fill_header: return fill_header(p, c);
    case op_transmit:
      // Header size 0 says the frame already carries its link header, so the addresses and
      // protocol are passed as null.
      return snp->transmit(snp, 0, load_le32(c.cpb + transmit_cpb_length),
                           reinterpret_cast<void*>(static_cast<uptr>(load_le64(c.cpb + transmit_cpb_frame))),
                           nullptr, nullptr, nullptr);
    case op_receive: {
      u64 header_size = 0;
      // Goes in as the size of the caller's buffer and comes back as the length of the frame.
      u64 length = load_le32(c.cpb + receive_cpb_length);
      efi::mac_address source{};
      efi::mac_address dest{};
      u16 protocol = 0;
      efi::status s = snp->receive(snp, &header_size, &length,
                                   reinterpret_cast<void*>(static_cast<uptr>(load_le64(c.cpb + receive_cpb_buffer))),
                                   &source, &dest, &protocol);
      if (s != efi::success) return s;
      // The data block is written only once a frame has arrived; on failure it keeps its old
      // contents.
      memset(c.db, 0, receive_db_size);
      memcpy(c.db + receive_db_source, source.addr, ll->link_address_length);
      memcpy(c.db + receive_db_dest, dest.addr, ll->link_address_length);
      store_le32(c.db + receive_db_frame_len, static_cast<u32>(length));
      store_le16(c.db + receive_db_protocol, protocol);
      store_le16(c.db + receive_db_media_header_len, ll->header_length);
      // Frames are not sorted by destination, so each one gets the same type.
      c.db[receive_db_type] = receive_type_promiscuous;
      return efi::success;
    }
    default: return efi::unsupported;
  }
}

// Makes all 32 bytes add up to 0 modulo 256. Fudge is zeroed first so its old value does not
// count: if the rest sums to 0x34, Fudge becomes 0xcc.
void update_checksum() {
  snpprov_pxe[pxe_fudge] = 0;
  u8 sum = 0;
  for (u8 b : snpprov_pxe) sum = static_cast<u8>(sum + b);
  snpprov_pxe[pxe_fudge] = static_cast<u8>(-sum);
}

}  // namespace

void snpprov_nii_fill(snp_provider* p) {
  efi::nii& nii = p->nii;
  nii = {};
  nii.revision = 0x20000;
  nii.id = reinterpret_cast<uptr>(snpprov_pxe);
  memcpy(nii.string_id, "UNDI", 4);
  nii.type = 1;
  nii.major_version = 3;
  nii.minor_version = 1;
  nii.ipv6_supported = 1;
  nii.if_num = static_cast<u16>(p->dev->index - 1);
  // The count is split over two bytes that are not adjacent: 0x0102 is held as 0x02 in IFcnt and
  // 0x01 in IFcntExt.
  u16 count = static_cast<u16>(snpprov_pxe[pxe_if_count] | snpprov_pxe[pxe_if_count_ext] << 8);
  // The field holds the highest interface number, not how many there are, and it only grows:
  // filling interface 2 after interface 0 raises it from 0 to 2.
  if (count < nii.if_num) {
    snpprov_pxe[pxe_if_count] = static_cast<u8>(nii.if_num);
    snpprov_pxe[pxe_if_count_ext] = static_cast<u8>(nii.if_num >> 8);
  }
  // Must come before the checksum, which covers these eight bytes too.
  store_le64(snpprov_pxe + pxe_entry_point, reinterpret_cast<uptr>(&snpprov_undi_entry));
  update_checksum();
}

void EFIAPI snpprov_undi_entry(u64 cdb_address) {
  u8* cdb = reinterpret_cast<u8*>(static_cast<uptr>(cdb_address));
  // Without a block there is nowhere to report an outcome.
  if (!cdb) return;
  command c = {
      .cdb = cdb,
      .op = load_le16(cdb + undi_cdb::op_code),
      .op_flags = load_le16(cdb + undi_cdb::op_flags),
      .cpb = reinterpret_cast<u8*>(static_cast<uptr>(load_le64(cdb + undi_cdb::cpb_addr))),
      .cpb_size = load_le16(cdb + undi_cdb::cpb_size),
      .db = reinterpret_cast<u8*>(static_cast<uptr>(load_le64(cdb + undi_cdb::db_addr))),
      .db_size = load_le16(cdb + undi_cdb::db_size),
  };
  snp_provider* p = provider_for(load_le16(cdb + undi_cdb::if_num));
  if (!p) return report(cdb, undi_stat::invalid_cdb, undi_flags::failed);
  // While a claim is held, commands are turned away before any provider method runs; the caller
  // sees busy and may try again.
  if (snpprov_claim_count != 0) return report(cdb, undi_stat::busy, undi_flags::failed);
  if (!blocks_fit(c)) return report(cdb, undi_stat::invalid_cdb, undi_flags::failed);
  u16 flags = undi_flags::complete;
  efi::status s = run(p, c, &flags);
  // The mask drops both bits of complete and keeps what run added, so 0xc001 becomes 0x8001 on
  // failure.
  if (s != efi::success) return report(cdb, stat_code_of(s), static_cast<u16>((flags & 0x3fff) | undi_flags::failed));
  report(cdb, undi_stat::success, flags);
}

}  // namespace vesk
