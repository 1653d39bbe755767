// The iba7322 host channel adapter: two InfiniBand ports and no firmware.
//
// The driver programs the adapter's registers itself, builds every
// packet's headers in software and copies sends into send buffers inside
// the adapter; received packets arrive in per-context header queues and
// eager buffers. The port devices' identity comes from an I2C EEPROM on
// the adapter's general-purpose pins, their link fields from the port
// status register. Every register is 64 bits wide and is reached with one
// 64-bit access; only send-buffer memory takes 32-bit stores.
#pragma once

#include "bus.h"
#include "core.h"
#include "infiniband.h"

namespace vesk {

// Offsets in the memory BAR. Per-port registers sit at port_base(port)
// plus their offset.
namespace iba7322_reg {
constexpr u32 revision = 0x0000;
constexpr u32 control = 0x0008;
constexpr u32 gpio_in = 0x00c0;
constexpr u32 ext_control = 0x00c8;
constexpr u32 gpio_out = 0x00e0;
constexpr u32 recv_control = 0x0100;
constexpr u32 recv_header_entries = 0x0118;
constexpr u32 recv_header_words = 0x0120;
constexpr u32 eager_base = 0x0138;
constexpr u32 port_presence = 0x0198;
constexpr u32 send_control = 0x01c0;
constexpr u32 send_buffer_areas = 0x01c8;
constexpr u32 send_status_address = 0x01e0;
constexpr u32 header_queue = 0x0280;  // + 8 x context
constexpr u32 header_tail_address = 0x0340;  // + 8 x context
constexpr u32 serdes_enable = 0x0460;
constexpr u32 serdes_access = 0x0468;
// Per port.
constexpr u32 port_error_status = 0x088;
constexpr u32 port_error_clear = 0x090;
constexpr u32 port_recv_control = 0x100;
constexpr u32 port_recv_bad_context = 0x108;
constexpr u32 port_context_map_low = 0x110;
constexpr u32 port_context_map_high = 0x118;
constexpr u32 port_number = 0x170;
constexpr u32 port_send_setup = 0x1c0;
constexpr u32 port_link_setup_a = 0x280;
constexpr u32 port_link_setup_b = 0x2f8;
constexpr u32 port_status = 0x540;
constexpr u32 port_control = 0x560;
constexpr u32 port_control2 = 0x568;
constexpr u32 port_link_setup_c = 0x5d8;
// Each context's own page: header head and eager head.
constexpr u32 context_page = 0x200000;
constexpr u32 context_page_stride = 0x10000;
constexpr u32 context_header_head = 0x08;
constexpr u32 context_eager_head = 0x18;
}  // namespace iba7322_reg

constexpr u32 iba7322_port_base(u32 port) { return 0x1000 * port; }

constexpr u32 iba7322_ports = 2;
constexpr u32 iba7322_contexts = 6;
constexpr u32 iba7322_header_entries = 8;
constexpr u32 iba7322_header_entry_length = 96;
constexpr u32 iba7322_header_queue_length = iba7322_header_entries * iba7322_header_entry_length;
constexpr u32 iba7322_status_length = 48;
constexpr u32 iba7322_eager_buffer_length = 2048;

// A set of send buffers in adapter memory, with a ring of free buffer
// numbers behind the record. Bit 15 of a free-list entry is the buffer's
// generation, toggled at every use.
struct iba7322_send_buffers {
  u64 first_offset;
  u32 stride;
  u32 first_number;
  u32 count;
  u32 returned;
  u32 taken;
  // `count` entries, in the same block behind the record.
  u16* free_list;
};

struct iba7322_send_wq {
  iba7322_send_buffers* buffers;
  // The free-list entry each send entry took, generation toggled.
  u16* used;
  u32 producer;
  u32 consumer;
};

struct iba7322_recv_wq {
  u8* header_queue;
  // Written by the adapter: the header queue's tail in 4-byte units.
  volatile u32 header_tail;
  u32 after_tail;
  u32 header_head;  // bytes
  u64 eager_array;  // register offset of the context's first eager entry
  u32 eager_entries;
  u32 eager_producer;
  u32 eager_consumer;
  // Buffers taken back (the receive work queue's producer counts those
  // posted): the slot of a buffer follows from these counts rather than
  // from its eager index, so that a receive queue whose size does not
  // divide the eager array keeps its slots apart across a lap.
  u64 taken;
};

struct iba7322_adapter {
  pci_function* func;
  mmio_region regs;
  u64 bar_length;  // sized once at probe: every area the adapter names lies inside
  u8 context_in_use[iba7322_contexts];
  iba7322_send_wq send_wqs[iba7322_contexts];
  iba7322_recv_wq recv_wqs[iba7322_contexts];
  // Two bits per send buffer, kept up to date by the adapter.
  volatile u64* send_status;
  iba7322_send_buffers* shared_buffers;
  iba7322_send_buffers* management_buffers[iba7322_ports];
  i2c_bitbash i2c;
  i2c_target eeprom;
  u8 guid[ib_guid_length];
  // By port number - 1; none for an absent port.
  ib_port_device* ports[iba7322_ports];
};

extern const ib_port_ops iba7322_ib_ops;

// The queue operations (iba7322_queues.cpp).
[[nodiscard]] int iba7322_create_cq(ib_port_device* dev, ib_cqueue* cq);
void iba7322_destroy_cq(ib_port_device* dev, ib_cqueue* cq);
[[nodiscard]] int iba7322_create_qp(ib_port_device* dev, ib_qpair* qp);
[[nodiscard]] int iba7322_modify_qp(ib_port_device* dev, ib_qpair* qp);
void iba7322_destroy_qp(ib_port_device* dev, ib_qpair* qp);
[[nodiscard]] int iba7322_post_send(ib_port_device* dev, ib_qpair* qp, const ib_ud_addr* dest, iochunk* chunk);
[[nodiscard]] int iba7322_post_recv(ib_port_device* dev, ib_qpair* qp, iochunk* chunk);
void iba7322_poll_cq(ib_port_device* dev, ib_cqueue* cq);

// Re-reads the port's status into its device and tells the core.
void iba7322_link_update(iba7322_adapter* hca, ib_port_device* dev);

// The PCI driver's entry points and id table.
constexpr size_t iba7322_id_count = 1;
extern const pci_id_entry iba7322_ids[iba7322_id_count];
[[nodiscard]] int iba7322_probe(pci_function* func);
void iba7322_remove(pci_function* func);

}  // namespace vesk
