// The mt25408 family of host channel adapters: the command interface to
// the adapter's firmware and the bring-up that feeds it memory.
//
// The adapter runs firmware of its own; the driver hands it page memory
// for that firmware and for its context tables, and talks to it through a
// seven-register command block with two DMA mailboxes. Every structure the
// adapter reads is big-endian; the driver swaps on every store and load.
#pragma once

#include "bus.h"
#include "core.h"
#include "drivers/infiniband/mt_hcr.h"
#include "infiniband.h"
#include "net.h"
#include "protocols.h"

namespace vesk {

struct mt25408_translation {
  u32 first;
  u32 count;
  // Table address of the first entry.
  u32 mtt_base;
  // Offset of the buffer within its first 4 KiB page.
  u32 page_offset;
};

struct mt25408_limits {
  u32 reserved_qps_log2;
  u32 reserved_srqs_log2;
  u32 reserved_cqs_log2;
  u32 reserved_eqs;
  u32 reserved_mtts_log2;
  u32 reserved_mrws_log2;
  u32 ports;
  u32 can_sense;
  u32 uar_pages_log2;
  u32 qpc_entry;
  u32 altc_entry;
  u32 auxc_entry;
  u32 cqc_entry;
  u32 eqc_entry;
  u32 dmpt_entry;
  u32 srqc_entry;
  u32 cmpt_entry;
  u32 mtt_entry;
};

struct mt25408_region {
  u64 virt;
  u64 length;
};

struct mt25408_eq {
  u8* ring;
  size_t ring_length;
  mt25408_translation mtt;
  u32 eqn;
  u64 next_idx;
  u32 doorbell;  // offset in the doorbell window
};

constexpr u32 mt25408_max_ports = 2;
constexpr size_t mt25408_mailbox_length = 1024;

struct mt25408_adapter;
struct mt25408_port;

// How a port runs: as an InfiniBand port or as an Ethernet port.
struct mt25408_port_type {
  int (*register_port)(mt25408_adapter* hca, mt25408_port* port);
  // The adapter reported a change of the port's link.
  void (*state_change)(mt25408_adapter* hca, mt25408_port* port, int link_active);
  void (*unregister_port)(mt25408_adapter* hca, mt25408_port* port);
};
extern const mt25408_port_type mt25408_ib_port_type;
extern const mt25408_port_type mt25408_eth_port_type;

struct mt25408_port {
  // Every port has both; only the one of its type is registered. An
  // Ethernet port uses its port device for its queues only.
  ib_port_device* ibdev;
  network_device* netdev;
  // An Ethernet port's queues while it is open.
  ib_cqueue* eth_cq;
  ib_qpair* eth_qp;
  // None until the probe chose it.
  const mt25408_port_type* type;
  // Over the port's VPD field; registered with an Ethernet port when the
  // adapter has VPD.
  nvopt_block nvo;
};

struct mt25408_adapter {
  pci_function* func;
  mmio_region regs;
  mmio_region doorbells;
  // The doorbell BAR's size: the event queue's doorbell, placed by the
  // event-queue number the limits give, must lie inside it.
  u64 doorbells_length;
  u32 toggle;
  u8* mailbox_in;
  u8* mailbox_out;
  u32 open_count;
  u64 firmware_length;
  void* firmware;
  mt25408_region regions[5];
  u64 context_length;
  u64 aux_length;
  void* context;
  mt25408_eq eq;
  u64 lkey;
  u32 cq_bitmap;
  u32 qp_bitmap;
  u32 mtt_bitmap[2];
  mt25408_limits limits;
  u64 special_qpn_base;
  u64 qpn_base;
  vpd_nvstore vpd;
  bool has_vpd;
  // By port number - 1.
  mt25408_port ports[mt25408_max_ports];
};

// Completion-queue and queue-pair records of the data path.
struct mt25408_cq {
  u8* ring;
  size_t ring_length;
  mt25408_translation mtt;
  u32* doorbell;
};

struct mt25408_qp {
  u8* memory;
  size_t memory_length;
  mt25408_translation mtt;
  u32 hw_send_entries;
  u8* send_ring;
  size_t send_ring_length;
  u32 send_doorbell;  // offset in the doorbell window
  u8* recv_ring;
  size_t recv_ring_length;
  u32* recv_doorbell;
  u32 state;
};

// The adapter operations of an InfiniBand port.
extern const ib_port_ops mt25408_ib_ops;
// The subnet-management client's local-MAD function.
[[nodiscard]] int mt25408_local_mad(ib_port_device* dev, u8* mad);

// Opcode word: opcode, mailbox flags and lengths in 4-byte units.
constexpr u32 mt25408_opcode_in_mailbox = mt_hcr_in_mailbox;
constexpr u32 mt25408_opcode_out_mailbox = mt_hcr_out_mailbox;
constexpr u32 mt25408_opcode(u32 opcode, u32 in_length, bool in_mailbox, u32 out_length, bool out_mailbox) {
  return mt_hcr_opcode(opcode, in_length, in_mailbox, out_length, out_mailbox);
}

// Runs one firmware command; `output` gets the output length's bytes.
[[nodiscard]] int mt25408_cmd(mt25408_adapter* hca, u32 opcode, u32 op_mod, const void* input, u32 in_mod,
                              void* output);

// Resets the adapter keeping its configuration space.
void mt25408_reset(mt25408_adapter* hca);

// Map command for one 16-byte map entry.
using mt25408_map_fn = int (*)(mt25408_adapter* hca, const u8* entry);
// Covers [start, start + length) with naturally aligned power-of-two
// chunks of at least 4 KiB, handing out virtual addresses from `virt` in
// walk order.
[[nodiscard]] int mt25408_map_chunks(mt25408_adapter* hca, mt25408_map_fn map, u64 virt, u64 start, u64 length);

[[nodiscard]] int mt25408_start_firmware(mt25408_adapter* hca);
void mt25408_stop_firmware(mt25408_adapter* hca);
// `firmware_running`: the firmware was started already.
[[nodiscard]] int mt25408_start(mt25408_adapter* hca, bool firmware_running);
void mt25408_stop(mt25408_adapter* hca);
[[nodiscard]] int mt25408_query_limits(mt25408_adapter* hca);

[[nodiscard]] int mt25408_open_adapter(mt25408_adapter* hca);
void mt25408_close_adapter(mt25408_adapter* hca);

[[nodiscard]] int mt25408_alloc_translation(mt25408_adapter* hca, const void* buffer, size_t length,
                                            mt25408_translation* out);
void mt25408_free_translation(mt25408_adapter* hca, const mt25408_translation* mtt);

// First index of a free run of `run` bits among `bits`, now taken; the
// too-many-open-files error when there is none.
[[nodiscard]] int mt25408_bitmap_alloc(u32* bitmap, u32 bits, u32 run);
void mt25408_bitmap_free(u32* bitmap, u32 first, u32 count);

// The PCI driver's entry points and id table.
constexpr size_t mt25408_id_count = 12;
extern const pci_id_entry mt25408_ids[mt25408_id_count];
[[nodiscard]] int mt25408_probe(pci_function* func);
void mt25408_remove(pci_function* func);

// Allocates and brings up an adapter on the function (reset, firmware,
// limits, start), as the probe does before its ports; the adapter is left
// stopped. `mt25408_adapter_free` gives everything back.
[[nodiscard]] int mt25408_adapter_create(pci_function* func, mt25408_adapter** out);
void mt25408_adapter_free(mt25408_adapter* hca);
// The same, left started (the probe goes on to its ports).
[[nodiscard]] int mt25408_bring_up(pci_function* func, mt25408_adapter** out);

}  // namespace vesk
