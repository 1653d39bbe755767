// mt25218 family: firmware command interface, reset, adapter bring-up,
// probe and remove.
//
// The command block is the mt25408 family's, run without the toggle bit;
// the input mailbox is not cleared, so only the input's bytes are fresh.
// As in that family the firmware area and the context memory are page
// memory allocated at the first start and kept for every later one; the
// doorbell record page is taken at every start and given back at every
// stop, once the adapter no longer reads it.
#include "drivers/infiniband/mt25218.h"

#include "core.h"
#include "infiniband.h"
#include "platform.h"

namespace vesk {

namespace {

constexpr int err_busy = error_code(errnum::ebusy, errfile_mt25218);
constexpr int err_io = error_code(errnum::eio, errfile_mt25218);
constexpr int err_nomem = error_code(errnum::enomem, errfile_mt25218);
constexpr int err_proto = error_code(errnum::eproto, errfile_mt25218);

constexpr u32 reset_register = 0xf0010;
constexpr u32 reset_polls = 1000;
constexpr u16 no_device = 0xffff;
constexpr u64 page = 4096;
// The doorbell page within the doorbell BAR.
constexpr u32 doorbell_page_offset = 0x1000;

namespace op {
using namespace mt_op;
// The device limits: the family's name for the shared query.
constexpr u32 query_dev_lim = mt_op::query_dev;
constexpr u32 enable_lam = 0xff8;
}  // namespace op

namespace fw_answer {  // query-firmware answer
constexpr u32 pages = 0x00;  // bits 16-31
constexpr u32 event_doorbells = 0x48;
}  // namespace fw_answer

constexpr u32 mcg_entries_log2 = 3;
constexpr u64 mcg_table_length = 8 * 64;
constexpr u32 rdb_entry = 32;
constexpr u32 eqe_length = 32;
constexpr u32 eqe_owner_byte = 31;
constexpr u8 eqe_hw_owned = 0x80;
constexpr u32 protection_domain = 0x00123456;
constexpr u32 mpt_key_tag = 0x77000000;
constexpr u32 unmap_eq_flag = 1u << 31;
constexpr u32 port_change_event = 9;
// Record 21 is the firmware's own and carries this word from the start.
constexpr u32 reserved_record = 21;
constexpr u32 reserved_record_word = 0x000000e0;

// Configuration registers the reset must not restore.
constexpr u8 reset_exclude[] = {0x58, 0x5c, pci_config_exclude_end};

u64 bus_address(const void* p) { return reinterpret_cast<uptr>(p); }
void put(u8* block, u32 at, u32 value) { store_be32(block + at, value); }
u32 get(const u8* block, u32 at) { return load_be32(block + at); }
u32 bits(u32 value, u32 low, u32 count) { return value >> low & ((1u << count) - 1); }

u32 fls(u64 x) {
  u32 n = 0;
  while (x) {
    ++n;
    x >>= 1;
  }
  return n;
}
u32 log2_of(u64 x) { return x ? fls(x) - 1 : 0; }
u64 round_up(u64 x, u64 to) { return (x + to - 1) / to * to; }

}  // namespace

int mt25218_cmd(mt25218_adapter* hca, u32 opcode, u32 op_mod, const void* input, u32 in_mod, void* output) {
  const mt_hcr hcr{&hca->regs, hca->mailbox_in, hca->mailbox_out, mt25218_mailbox_length,
                   nullptr,    false,           err_busy,          err_io};
  return mt_hcr_cmd(hcr, opcode, op_mod, input, in_mod, output);
}

void mt25218_reset(mt25218_adapter* hca) {
  u32 saved[pci_config_save_dwords];
  pci_config_save(hca->func, saved, reset_exclude);
  hca->regs.write32(reset_register, host_to_be32(1));
  for (u32 i = 0; i < reset_polls; ++i) {
    delay_ms(1);
    u16 vendor = no_device;
    if (pci_read_config_word(hca->func, pci_reg_vendor_id, &vendor) == 0 && vendor != no_device) break;
  }
  pci_config_restore(hca->func, saved, reset_exclude);
}

namespace {

int map_with(mt25218_adapter* hca, u32 opcode, const u8* entry) {
  return mt25218_cmd(hca, mt25218_opcode(opcode, 16, true, 0, false), 0, entry, 1, nullptr);
}
int map_fa(void* hca, const u8* entry) { return map_with(static_cast<mt25218_adapter*>(hca), op::map_fa, entry); }
int map_aux(void* hca, const u8* entry) {
  return map_with(static_cast<mt25218_adapter*>(hca), op::map_icm_aux, entry);
}
int map_icm(void* hca, const u8* entry) { return map_with(static_cast<mt25218_adapter*>(hca), op::map_icm, entry); }

int unmap_icm(mt25218_adapter* hca, u64 virt, u64 pages) {
  u8 at[8];
  store_be64(at, virt);
  return mt25218_cmd(hca, mt25218_opcode(op::unmap_icm, 8, false, 0, false), 0, at, static_cast<u32>(pages),
                     nullptr);
}

}  // namespace

int mt25218_start_firmware(mt25218_adapter* hca) {
  u8 fw[256];
  if (int rc = mt25218_cmd(hca, mt25218_opcode(op::query_fw, 0, false, 256, true), 0, nullptr, 0, fw); rc != 0)
    return rc;
  u64 length = u64{get(fw, fw_answer::pages) >> 16} * page;
  hca->event_doorbell_base = load_be64(fw + fw_answer::event_doorbells);
  hca->event_doorbells = mmio_map(hca->event_doorbell_base);
  u8 ignored[32];
  (void)mt25218_cmd(hca, mt25218_opcode(op::enable_lam, 0, false, 32, true), 1, nullptr, 0, ignored);
  if (!hca->firmware) {
    void* area = efi_umem_realloc(nullptr, length);
    if (!area || area == umem_empty) return err_nomem;
    hca->firmware = area;
    hca->firmware_length = length;
  }
  // A walk that failed part-way has mapped chunks already: the firmware
  // is told to let go of them before the area can be freed.
  int rc = mt_map_chunks(hca, map_fa, 0, bus_address(hca->firmware), hca->firmware_length);
  if (rc == 0) rc = mt25218_cmd(hca, op::run_fw, 0, nullptr, 0, nullptr);
  if (rc != 0) mt25218_stop_firmware(hca);
  return rc;
}

void mt25218_stop_firmware(mt25218_adapter* hca) {
  if (mt25218_cmd(hca, op::unmap_fa, 0, nullptr, 0, nullptr) != 0) {
    // The firmware may still own the area: never hand it out again.
    hca->firmware = nullptr;
    hca->firmware_length = 0;
  }
}

int mt25218_query_limits(mt25218_adapter* hca) {
  u8 lim[256];
  if (int rc = mt25218_cmd(hca, mt25218_opcode(op::query_dev_lim, 0, false, 256, true), 0, nullptr, 0, lim);
      rc != 0)
    return rc;
  mt25218_limits& l = hca->limits;
  l.reserved_qps_log2 = bits(get(lim, 0x10), 8, 4);
  l.reserved_srqs_log2 = bits(get(lim, 0x14), 28, 4);
  l.reserved_ees_log2 = bits(get(lim, 0x14), 8, 4);
  l.reserved_cqs_log2 = bits(get(lim, 0x18), 8, 4);
  l.reserved_eqs = bits(get(lim, 0x1c), 8, 4);
  l.reserved_mtts_log2 = bits(get(lim, 0x20), 28, 4);
  l.reserved_mrws_log2 = bits(get(lim, 0x20), 8, 4);
  l.reserved_rdbs_log2 = bits(get(lim, 0x2c), 28, 4);
  l.uar_index = bits(get(lim, 0x48), 28, 4);
  l.qpc_entry = bits(get(lim, 0x80), 0, 16);
  l.eec_entry = bits(get(lim, 0x80), 16, 16);
  l.eqpc_entry = bits(get(lim, 0x84), 0, 16);
  l.eeec_entry = bits(get(lim, 0x84), 16, 16);
  l.cqc_entry = bits(get(lim, 0x88), 0, 16);
  l.eqc_entry = bits(get(lim, 0x88), 16, 16);
  l.uarc_entry = bits(get(lim, 0x8c), 0, 16);
  l.srqc_entry = bits(get(lim, 0x8c), 16, 16);
  l.mpt_entry = bits(get(lim, 0x90), 0, 16);
  l.mtt_entry = bits(get(lim, 0x90), 16, 16);
  return 0;
}

namespace {

// Places a table of `count` entries at the cursor rounded up to a
// multiple of its own size.
u32 place(u64* cursor, u64 count, u32 entry) {
  u64 size = count * entry;
  u64 at = size ? round_up(*cursor, size) : *cursor;
  *cursor = at + size;
  return static_cast<u32>(at);
}

// Lays out the context space, fills the initialisation block and gives
// the context length and the doorbell page's virtual address.
void lay_out(const mt25218_limits& l, u8* init, u64* length, u64* record_page) {
  u64 qps = u64{1} << fls((u64{1} << l.reserved_qps_log2) + 12);
  u64 cqs = u64{1} << fls((u64{1} << l.reserved_cqs_log2) + 7);
  u64 eqs = u64{1} << fls(u64{l.reserved_eqs} + 63);
  u64 ees = u64{1} << fls((u64{1} << l.reserved_ees_log2) - 1);
  u64 srqs = u64{1} << fls((u64{1} << l.reserved_srqs_log2) - 1);
  u64 mpts = u64{1} << fls(u64{1} << l.reserved_mrws_log2);
  u64 rdbs = u64{1} << fls((u64{1} << l.reserved_rdbs_log2) + 12);
  u64 mtts = u64{1} << fls((u64{1} << l.reserved_mtts_log2) - 1);
  u64 uarcs = u64{1} << fls(u64{l.uar_index});

  u64 cursor = 0;
  put(init, 0x34, (place(&cursor, qps, l.qpc_entry) & ~0x7fu) | log2_of(qps));
  put(init, 0x64, place(&cursor, qps, l.eqpc_entry));
  put(init, 0x54, (place(&cursor, cqs, l.cqc_entry) & ~0x3fu) | log2_of(cqs));
  put(init, 0x84, (place(&cursor, eqs, l.eqc_entry) & ~0x3fu) | log2_of(eqs));
  put(init, 0x44, (place(&cursor, ees, l.eec_entry) & ~0x7fu) | log2_of(ees));
  put(init, 0x4c, (place(&cursor, srqs, l.srqc_entry) & ~0x1fu) | log2_of(srqs));
  put(init, 0xf4, place(&cursor, mpts, l.mpt_entry));
  put(init, 0xf8, log2_of(mpts));
  put(init, 0x94, place(&cursor, rdbs, rdb_entry));
  put(init, 0x74, place(&cursor, ees, l.eeec_entry));
  u64 mcg = round_up(cursor, mcg_table_length);
  cursor = mcg + mcg_table_length;
  put(init, 0xc4, static_cast<u32>(mcg));
  put(init, 0xd0, 6);
  put(init, 0xd4, 8);
  put(init, 0xd8, mcg_entries_log2);
  put(init, 0x104, place(&cursor, mtts, l.mtt_entry));
  put(init, 0x134, place(&cursor, uarcs, l.uarc_entry));
  put(init, 0x128, log2_of(uarcs) << 8);
  *length = round_up(cursor, page);
  u64 doorbells = round_up(*length, uarcs * page);
  put(init, 0x13c, static_cast<u32>(doorbells));
  *record_page = doorbells + u64{l.uar_index} * page;
}

// Unmaps the context space: the doorbell page when it was mapped, the
// context memory, the auxiliary area; then frees the record page.
void unmap_context(mt25218_adapter* hca, bool record_page_mapped) {
  if (record_page_mapped) (void)unmap_icm(hca, hca->record_page_virt, 1);
  (void)unmap_icm(hca, 0, (hca->context_length - hca->aux_length) / page);
  (void)mt25218_cmd(hca, op::unmap_icm_aux, 0, nullptr, 0, nullptr);
  if (hca->records) heap_free_sized(hca->records, page);
  hca->records = nullptr;
}

int map_context(mt25218_adapter* hca, u64 length) {
  hca->records = static_cast<u8*>(heap_alloc_aligned(page, page, 0));
  if (!hca->records) return err_nomem;
  memset(hca->records, 0, page);
  put(hca->records, reserved_record * 8 + 4, reserved_record_word);
  u64 physical = bus_address(hca->context);
  int rc = mt_map_chunks(hca, map_aux, 0, physical, hca->aux_length);
  if (rc != 0) {
    (void)mt25218_cmd(hca, op::unmap_icm_aux, 0, nullptr, 0, nullptr);
    heap_free_sized(hca->records, page);
    hca->records = nullptr;
    return rc;
  }
  rc = mt_map_chunks(hca, map_icm, 0, physical + hca->aux_length, length);
  if (rc == 0) {
    rc = mt_map_chunks(hca, map_icm, hca->record_page_virt, bus_address(hca->records), page);
    if (rc != 0) unmap_context(hca, false);
  } else {
    unmap_context(hca, false);
  }
  return rc;
}

void free_eq(mt25218_adapter* hca) {
  heap_free_sized(hca->eq.ring, hca->eq.ring_length);
  hca->eq = mt25218_eq{};
}

void destroy_eq(mt25218_adapter* hca) {
  mt25218_eq& eq = hca->eq;
  if (!eq.ring) return;
  u8 mask[8];
  store_be64(mask, u64{1} << port_change_event);
  (void)mt25218_cmd(hca, mt25218_opcode(op::map_eq, 8, false, 0, false), 0, mask, unmap_eq_flag | eq.eqn, nullptr);
  u8 context[64];
  if (mt25218_cmd(hca, mt25218_opcode(op::hw2sw_eq, 0, false, 64, true), 1, nullptr, eq.eqn, context) != 0) return;
  free_eq(hca);
}

int create_eq(mt25218_adapter* hca) {
  mt25218_eq& eq = hca->eq;
  // The firmware gives the doorbells as a bus address: ours must lie in one
  // of the adapter's own BARs, or the consumer count would be written into
  // whatever memory the address names.
  u32 eqn = hca->limits.reserved_eqs;
  u64 doorbell = hca->event_doorbell_base + u64{eqn} * 8;
  bool inside = false;
  for (u32 b = 0; b < 3; ++b)
    inside = inside || (hca->bar_length[b] && doorbell >= hca->bar_base[b] &&
                        doorbell - hca->bar_base[b] <= hca->bar_length[b] - 4);
  if (doorbell < hca->event_doorbell_base || !inside) return err_proto;
  size_t length = mt25218_eq_entries * eqe_length;
  u8* ring = static_cast<u8*>(heap_alloc_aligned(length, eqe_length, 0));
  if (!ring) return err_nomem;
  memset(ring, 0, length);
  for (u32 i = 0; i < mt25218_eq_entries; ++i) ring[i * eqe_length + eqe_owner_byte] = eqe_hw_owned;
  u8 context[64] = {};
  u64 at = bus_address(ring);
  put(context, 0x00, 0x00000a00);
  put(context, 0x04, static_cast<u32>(at >> 32));
  put(context, 0x08, static_cast<u32>(at));
  put(context, 0x0c, log2_of(mt25218_eq_entries) << 24);
  put(context, 0x18, protection_domain);
  put(context, 0x1c, static_cast<u32>(hca->lkey));
  if (int rc = mt25218_cmd(hca, mt25218_opcode(op::sw2hw_eq, 64, true, 0, false), 0, context, eqn, nullptr);
      rc != 0) {
    heap_free_sized(ring, length);
    return rc;
  }
  eq.ring = ring;
  eq.ring_length = length;
  eq.eqn = eqn;
  eq.next_idx = 0;
  eq.doorbell = eqn * 8;
  u8 mask[8];
  memset(mask, 0xff, sizeof mask);
  if (int rc = mt25218_cmd(hca, mt25218_opcode(op::map_eq, 8, false, 0, false), 0, mask, eqn, nullptr); rc != 0) {
    destroy_eq(hca);
    return rc;
  }
  return 0;
}

}  // namespace

int mt25218_start(mt25218_adapter* hca, bool firmware_running) {
  if (!firmware_running)
    if (int rc = mt25218_start_firmware(hca); rc != 0) return rc;
  const mt25218_limits& l = hca->limits;
  u8 init[512] = {};
  u64 length = 0;
  lay_out(l, init, &length, &hca->record_page_virt);

  u8 span[8] = {};
  put(span, 4, static_cast<u32>(length));
  u8 answer[8];
  int rc = mt25218_cmd(hca, mt25218_opcode(op::set_icm_size, 8, false, 8, false), 0, span, 0, answer);
  if (rc != 0) goto stop_firmware;
  if (!hca->context) {
    u64 aux = u64{get(answer, 4)} * page;
    void* block = efi_umem_realloc(nullptr, aux + length);
    if (!block || block == umem_empty) {
      rc = err_nomem;
      goto stop_firmware;
    }
    hca->context = block;
    hca->aux_length = aux;
    hca->context_length = aux + length;
  }
  rc = map_context(hca, length);
  if (rc != 0) goto stop_firmware;
  rc = mt25218_cmd(hca, mt25218_opcode(op::init_hca, 512, true, 0, false), 0, init, 0, nullptr);
  if (rc != 0) goto unmap;
  {
    u32 index = 1u << l.reserved_mrws_log2;
    u8 mpt[64] = {};
    put(mpt, 0x00, 0x00007f00);
    put(mpt, 0x08, index | mpt_key_tag);
    put(mpt, 0x0c, 0x10123456);
    put(mpt, 0x18, 0xffffffff);
    put(mpt, 0x1c, 0xffffffff);
    rc = mt25218_cmd(hca, mt25218_opcode(op::sw2hw_mpt, 64, true, 0, false), 0, mpt, index, nullptr);
    if (rc != 0) goto close;
    hca->lkey = index << 8 | (mpt_key_tag >> 24);
  }
  rc = create_eq(hca);
  if (rc != 0) goto close;
  hca->special_qpn_base = ((u64{1} << l.reserved_qps_log2) + 1) & ~u64{1};
  hca->qpn_base = hca->special_qpn_base + 4;
  rc = mt25218_cmd(hca, op::conf_special_qp, 0, nullptr, static_cast<u32>(hca->special_qpn_base), nullptr);
  if (rc == 0)
    rc = mt25218_cmd(hca, op::conf_special_qp, 1, nullptr, static_cast<u32>(hca->special_qpn_base + 2), nullptr);
  if (rc != 0) goto destroy;
  return 0;

destroy:
  destroy_eq(hca);
close:
  (void)mt25218_cmd(hca, op::close_hca, 0, nullptr, 0, nullptr);
unmap:
  unmap_context(hca, true);
stop_firmware:
  mt25218_stop_firmware(hca);
  // An event queue the firmware would not give back is safe to free once
  // the firmware has stopped.
  if (hca->eq.ring) free_eq(hca);
  return rc;
}

void mt25218_stop(mt25218_adapter* hca) {
  destroy_eq(hca);
  (void)mt25218_cmd(hca, op::close_hca, 0, nullptr, 0, nullptr);
  unmap_context(hca, true);
  mt25218_stop_firmware(hca);
  mt25218_reset(hca);
  // An event queue the firmware would not give back is safe to free once
  // the adapter has been reset.
  if (hca->eq.ring) free_eq(hca);
}

int mt25218_adapter_alloc(pci_function* func, mt25218_adapter** out) {
  auto* hca = static_cast<mt25218_adapter*>(malloc_zeroed(sizeof(mt25218_adapter)));
  if (!hca) return err_nomem;
  hca->mailbox_in = static_cast<u8*>(heap_alloc_aligned(mt25218_mailbox_length, page, 0));
  hca->mailbox_out = static_cast<u8*>(heap_alloc_aligned(mt25218_mailbox_length, page, 0));
  if (!hca->mailbox_in || !hca->mailbox_out) {
    mt25218_adapter_free(hca);
    return err_nomem;
  }
  hca->func = func;
  func->priv = hca;
  pci_enable_function(func);
  hca->regs = mmio_map(pci_bar_base(func, pci_reg_bar0));
  hca->doorbells = mmio_map(pci_bar_base(func, pci_reg_bar0 + 8));
  hca->doorbell_page = doorbell_page_offset;
  for (u32 b = 0; b < 3; ++b) {
    hca->bar_base[b] = pci_bar_base(func, pci_reg_bar0 + 4 * b);
    hca->bar_length[b] = pci_bar_length(func, pci_reg_bar0 + 4 * b);
  }
  *out = hca;
  return 0;
}

void mt25218_adapter_free(mt25218_adapter* hca) {
  if (hca->func) hca->func->priv = nullptr;
  for (ib_port_device*& dev : hca->ports) {
    if (dev) ibport_put(dev);
    dev = nullptr;
  }
  if (hca->context) (void)efi_umem_realloc(hca->context, 0);
  if (hca->firmware) (void)efi_umem_realloc(hca->firmware, 0);
  if (hca->mailbox_in) heap_free_sized(hca->mailbox_in, mt25218_mailbox_length);
  if (hca->mailbox_out) heap_free_sized(hca->mailbox_out, mt25218_mailbox_length);
  free(hca);
}

int mt25218_probe(pci_function* func) {
  mt25218_adapter* hca = nullptr;
  if (int rc = mt25218_adapter_alloc(func, &hca); rc != 0) return rc;
  int rc = 0;
  u32 registered = 0;
  for (u32 port = 1; port <= mt25218_ports; ++port) {
    ib_port_device* dev = ibport_alloc(0);
    if (!dev) {
      rc = err_nomem;
      goto free;
    }
    dev->parent = &func->dev;
    dev->port = port;
    dev->drv_priv = hca;
    dev->op = &mt25218_ib_ops;
    hca->ports[port - 1] = dev;
  }
  mt25218_reset(hca);
  rc = mt25218_start_firmware(hca);
  if (rc != 0) goto free;
  rc = mt25218_query_limits(hca);
  if (rc != 0) goto stop_firmware;
  // Started once so that the ports can be learned and registered, then
  // stopped until the first port opens.
  rc = mt25218_start(hca, true);
  if (rc != 0) goto free;
  // What the refresh could not learn is learnt again when the port opens.
  for (ib_port_device* dev : hca->ports) (void)ibsmc_refresh(dev, mt25218_local_mad);
  for (; registered < mt25218_ports; ++registered) {
    rc = ibport_register(hca->ports[registered]);
    if (rc != 0) goto unregister;
  }
  if (hca->open_count == 0) mt25218_stop(hca);
  return 0;

unregister:
  while (registered-- > 0) ibport_unregister(hca->ports[registered]);
  if (hca->open_count == 0) mt25218_stop(hca);
  goto free;
stop_firmware:
  mt25218_stop_firmware(hca);
free:
  mt25218_adapter_free(hca);
  return rc;
}

void mt25218_remove(pci_function* func) {
  auto* hca = static_cast<mt25218_adapter*>(func->priv);
  for (u32 port = mt25218_ports; port >= 1; --port) ibport_unregister(hca->ports[port - 1]);
  mt25218_adapter_free(hca);
}

const pci_id_entry mt25218_ids[mt25218_id_count] = {
    {"mt25218", 0x15b3, 0x6282, 0},
    {"mt25204", 0x15b3, 0x6274, 0},
};

}  // namespace vesk
