// The register layer of the vxge adapters: the register regions inside
// BAR 0, the byte-order check, firmware commands, the card information,
// the adapter record and the one virtual path the driver uses with its
// transmit FIFO and receive ring. It answers with the small status
// numbers below; the driver turns them into error codes.
#pragma once

#include "bus.h"
#include "core.h"
#include "net.h"

namespace vesk {

enum vxge_status : u32 {
  vxge_ok = 0,
  vxge_fail = 1,  // time-out, failed firmware command or missing register map
  vxge_ring_drained = 0x65,
  vxge_no_memory = 0xca,
  vxge_not_assigned = 0xcb,
  vxge_not_open = 0xcc,
  vxge_no_interrupt = 0xcd,
  vxge_byte_order = 0xce,
  vxge_frame_size = 0xcf,
  vxge_no_map = 0xdd,
  vxge_gone = 0xde,
};

constexpr u32 vxge_paths = 17;
constexpr u32 vxge_fifo_descriptors = 128;
constexpr u32 vxge_ring_descriptors = 127;
constexpr u32 vxge_ring_buffers = 10;
constexpr u32 vxge_mtu = 1500;
constexpr u32 vxge_frame_overhead = 26;

struct vxge_version {
  u32 major;
  u32 minor;
  u32 build;
  char text[32];
};

struct vxge_date {
  u32 a;
  u32 b;
  u32 year;
  char text[32];
};

struct vxge_card_info {
  u32 host_type;
  u64 function_mode;
  u32 function_number;
  u64 assigned;
  vxge_version firmware_version;
  vxge_date firmware_date;
  vxge_version flash_version;
  vxge_date flash_date;
  // From text selectors 1, 0, and 4 to 7.
  char identity[3][64];
  u8 mac[vxge_paths][6];
  u8 mac_mask[vxge_paths][6];
};

struct vxge_path;
struct vxge_adapter;

struct vxge_rxring {
  u32 path_regs;
  u32 common;
  u32 index;
  u32 pending;  // doorbell words not yet written
  u32 position;  // in the block, in words
  u64 threshold;
  u8* block;
  u16 modulus;
  u16 consumer;
  u16 limit;
  iochunk* buffers[vxge_ring_buffers];
  vxge_path* path;
};

struct vxge_txfifo {
  u32 path_regs;
  u32 doorbell;
  u32 index;
  u32 interrupt;
  u8* block;
  u16 count;
  u16 completion;
  u16 producer;
  vxge_path* path;
  // The buffer each descriptor carries; word 3 of a descriptor is only
  // what the adapter writes back, so completion follows this.
  iochunk* buffers[vxge_fifo_descriptors];
};

struct vxge_path {
  u32 index;
  u32 open;
  vxge_adapter* adapter;
  u32 regs;  // BAR 0 offsets of the path's register and management blocks
  u32 management;
  u32 doorbell;
  u32 max_frame;
  u32 port;
  u32 doorbell_size;
  u32 doorbell_size_copy;
  vxge_rxring ring;
  vxge_txfifo fifo;
};

struct vxge_adapter {
  u32 magic;
  u64 bar0;
  pci_function* func;
  network_device* dev;
  void* nic;
  u32 link_state;  // 1 down, 2 up
  u32 host_type;
  u32 function_number;
  u8 revision1;
  u32 access;
  mmio_region bar;
  u64 bar_length;  // BAR 0's size: the bound of every offset the table names
  // BAR 0 offsets of the regions.
  u32 legacy;
  u32 toc;
  u32 common;
  u32 privileged;
  u32 function_regs[vxge_paths];
  u32 management[vxge_paths];
  u32 path_regs[vxge_paths];
  u32 doorbells;
  bool has_doorbells;
  vxge_path path;
  u64 assigned;
  u64 open_paths;
  u32 first_path;
  u64 tx_bits;
  u64 rx_bits;
  u32 tx_bits16;
  u32 rx_bits16;
  vxge_card_info info;
};

constexpr u32 vxge_magic = 0x12345678;
constexpr u32 vxge_magic_freed = 0xdeaddead;

// Common-block registers the driver uses too.
namespace vxge_common {
constexpr u32 irq_status = 0xe60;
constexpr u32 irq_mask = 0xe74;  // 32-bit
constexpr u32 traffic_ack = 0xe80;
constexpr u32 traffic_mask = 0xe88;
constexpr u32 traffic16_ack = 0xe94;  // 32-bit
constexpr u32 traffic16_mask = 0xe9c;  // 32-bit
constexpr u32 irq_status2 = 0xeb0;
}  // namespace vxge_common

// The bit of path i in a 64-bit mask.
constexpr u64 vxge_path_bit(u32 i) { return u64{1} << (63 - i); }

[[nodiscard]] u32 vxge_read_card_info(pci_function* func, u64 bar0, vxge_card_info* info);
[[nodiscard]] u32 vxge_adapter_create(vxge_adapter** out, u64 bar0, pci_function* func, u8 revision1);
void vxge_adapter_free(vxge_adapter* adapter);
[[nodiscard]] u32 vxge_read_function_mode(vxge_adapter* adapter, u64* mode);
// 1 when a path of the mask has the flag bit set in one of its
// frame-length words.
[[nodiscard]] u32 vxge_check_paths(vxge_adapter* adapter, u64 mask);
[[nodiscard]] u32 vxge_path_open(vxge_adapter* adapter);
u32 vxge_path_close(vxge_path* path);
u32 vxge_path_reset(vxge_path* path);
u32 vxge_path_wait_reset(vxge_path* path);
void vxge_path_enable(vxge_path* path);
void vxge_ring_start(vxge_path* path);
[[nodiscard]] u32 vxge_path_set_frame_size(vxge_path* path, u32 mtu);
void vxge_path_clear_frame_size(vxge_adapter* adapter);
[[nodiscard]] u32 vxge_wait_clear(const mmio_region& bar, u32 reg, u64 mask, u32 limit);

}  // namespace vesk
