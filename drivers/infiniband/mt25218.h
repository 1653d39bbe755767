// The mt25218 family of host channel adapters (mt25218, mt25204): the
// older generation of the mt25408 family, run only as InfiniBand. It is
// driven through the same firmware command block, without the toggle bit
// and with 512-byte mailboxes; its queue rings sit in plain physical
// memory, and the adapter learns the driver's producer and consumer counts
// from a page of doorbell records that the driver maps into its context
// space.
#pragma once

#include "bus.h"
#include "core.h"
#include "drivers/infiniband/mt_hcr.h"
#include "infiniband.h"

namespace vesk {

constexpr size_t mt25218_mailbox_length = 512;
constexpr u32 mt25218_ports = 2;
constexpr u32 mt25218_eq_entries = 4;
constexpr u32 mt25218_records = 512;

struct mt25218_limits {
  u32 reserved_qps_log2;
  u32 reserved_srqs_log2;
  u32 reserved_ees_log2;
  u32 reserved_cqs_log2;
  u32 reserved_eqs;  // a count
  u32 reserved_mtts_log2;
  u32 reserved_mrws_log2;
  u32 reserved_rdbs_log2;
  u32 uar_index;  // a count
  u32 qpc_entry;
  u32 eec_entry;
  u32 eqpc_entry;
  u32 eeec_entry;
  u32 cqc_entry;
  u32 eqc_entry;
  u32 uarc_entry;
  u32 srqc_entry;
  u32 mpt_entry;
  u32 mtt_entry;
};

struct mt25218_eq {
  u8* ring;
  size_t ring_length;
  u32 eqn;
  u64 next_idx;
  u32 doorbell;  // offset in the event doorbell region
};

struct mt25218_adapter {
  pci_function* func;
  mmio_region regs;
  // The doorbell BAR; the doorbell page is `doorbell_page` bytes into it.
  mmio_region doorbells;
  u32 doorbell_page;
  // Where the firmware says its event doorbells are.
  u64 event_doorbell_base;
  // The memory BARs at configuration offsets 0x10, 0x14 and 0x18, as sized
  // at probe: the event doorbell the firmware names must lie in one.
  u64 bar_base[3];
  u64 bar_length[3];
  mmio_region event_doorbells;
  u8* mailbox_in;
  u8* mailbox_out;
  u32 open_count;
  u64 firmware_length;
  void* firmware;
  u64 context_length;
  u64 aux_length;
  void* context;
  u64 record_page_virt;
  // 512 records of {counter, number << 8 | kind}, big-endian.
  u8* records;
  mt25218_eq eq;
  u64 lkey;
  u32 cq_bitmap;
  u32 qp_bitmap;
  mt25218_limits limits;
  u64 special_qpn_base;
  u64 qpn_base;
  ib_port_device* ports[mt25218_ports];
};

// Completion-queue and queue-pair records of the data path.
struct mt25218_cq {
  u32 consumer_record;
  u32 arm_record;
  u8* ring;
  size_t ring_length;
};

struct mt25218_qp {
  u32 send_record;
  u8* send_ring;
  size_t send_ring_length;
  u32 recv_record;
  u8* recv_ring;
  size_t recv_ring_length;
  u32 state;
};

// Opcode words are packed as the mt25408 family's.
constexpr u32 mt25218_opcode(u32 opcode, u32 in_length, bool in_mailbox, u32 out_length, bool out_mailbox) {
  return mt_hcr_opcode(opcode, in_length, in_mailbox, out_length, out_mailbox);
}

// Runs one firmware command; `output` gets the output length's bytes.
[[nodiscard]] int mt25218_cmd(mt25218_adapter* hca, u32 opcode, u32 op_mod, const void* input, u32 in_mod,
                              void* output);

// Resets the adapter keeping its configuration space; waits (bounded) for
// the function to answer configuration reads again.
void mt25218_reset(mt25218_adapter* hca);

// Allocates the adapter record and its mailboxes on the function and maps
// its register windows; `mt25218_adapter_free` gives them back, with the
// page memory.
[[nodiscard]] int mt25218_adapter_alloc(pci_function* func, mt25218_adapter** out);
void mt25218_adapter_free(mt25218_adapter* hca);

[[nodiscard]] int mt25218_start_firmware(mt25218_adapter* hca);
void mt25218_stop_firmware(mt25218_adapter* hca);
[[nodiscard]] int mt25218_query_limits(mt25218_adapter* hca);
// `firmware_running`: the firmware was started already.
[[nodiscard]] int mt25218_start(mt25218_adapter* hca, bool firmware_running);
void mt25218_stop(mt25218_adapter* hca);

// The adapter operations of both ports, and the subnet-management
// client's local-MAD function.
extern const ib_port_ops mt25218_ib_ops;
[[nodiscard]] int mt25218_local_mad(ib_port_device* dev, u8* mad);

// The PCI driver's entry points and id table.
constexpr size_t mt25218_id_count = 2;
extern const pci_id_entry mt25218_ids[mt25218_id_count];
[[nodiscard]] int mt25218_probe(pci_function* func);
void mt25218_remove(pci_function* func);

}  // namespace vesk
