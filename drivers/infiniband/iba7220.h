// The iba7220 host channel adapter: one port, no firmware of its own. The
// driver programs the registers directly, builds every packet's headers,
// copies sends into programmed-I/O send buffers inside the adapter and
// finds received packets in header queues with eager buffers.
//
// Its serial interface (the link's SerDes) carries a microcontroller whose
// program the driver loads at probe and reads back. That program is data
// of the adapter's maker that these sources do not hold: a build supplies
// it (`iba7220_uc_program`), and without it the probe refuses the adapter.
#pragma once

#include "bus.h"
#include "core.h"
#include "infiniband.h"

namespace vesk {

constexpr u32 iba7220_contexts = 5;
constexpr u32 iba7220_send_buffers = 32;
constexpr size_t iba7220_uc_length = 8192;

// The serial interface's microcontroller program, loaded at its address 0.
struct iba7220_uc_image {
  u8 bytes[iba7220_uc_length];
};
// None unless a build supplies one (VESK_IBA7220_UC_FILE) or a test
// installs one.
extern constinit const iba7220_uc_image* iba7220_uc_program;

// One entry of a serial-interface register list: the address word (bits
// 0-3 register, 4-8 channel with 31 for channels 0-3, 9-14 element), the
// value and the bits it sets; a mask of 0 ends the list.
struct iba7220_serdes_setting {
  u16 address;
  u8 value;
  u8 mask;
};

struct iba7220_send_wq {
  // The ring entry (buffer number and generation) taken by each send entry.
  u8* used;
  u32 producer;
  u32 consumer;
};

struct iba7220_recv_wq {
  // 8 entries of 96 bytes, written by the adapter.
  u8* header_queue;
  // Written by the adapter (in 4-byte units); its address is the adapter's.
  u32 header_tail;
  u32 unused;
  // Bytes into the header queue.
  u32 header_head;
  u64 eager_array;
  u32 eager_entries;
  u32 eager_producer;
  u32 eager_consumer;
  // Slots of the receive work queue, counted apart from the eager ring so
  // that any receive-queue size fits a wrapping eager ring.
  u32 slot_producer;
  u32 slot_consumer;
};

struct iba7220_adapter {
  mmio_region regs;
  u64 bar_length;  // sized once at probe: every area the adapter names lies inside
  u8 context_in_use[iba7220_contexts];
  iba7220_send_wq send[iba7220_contexts];
  iba7220_recv_wq recv[iba7220_contexts];
  u64 send_area;
  // 64-bit words the adapter keeps up to date: 2 bits per send buffer.
  u64* send_status;
  u8 send_ring[iba7220_send_buffers];
  u32 ring_return;
  u32 ring_take;
  u32 buffers_reserved;
  i2c_bitbash i2c;
  i2c_target eeprom;
};

inline iba7220_adapter* iba7220_of(ib_port_device* dev) { return static_cast<iba7220_adapter*>(dev->drv_priv); }

extern const ib_port_ops iba7220_ib_ops;

// The queue operations (iba7220_queues.cpp).
[[nodiscard]] int iba7220_create_cq(ib_port_device* dev, ib_cqueue* cq);
void iba7220_destroy_cq(ib_port_device* dev, ib_cqueue* cq);
[[nodiscard]] int iba7220_create_qp(ib_port_device* dev, ib_qpair* qp);
[[nodiscard]] int iba7220_modify_qp(ib_port_device* dev, ib_qpair* qp);
void iba7220_destroy_qp(ib_port_device* dev, ib_qpair* qp);
[[nodiscard]] int iba7220_post_send(ib_port_device* dev, ib_qpair* qp, const ib_ud_addr* dest, iochunk* chunk);
[[nodiscard]] int iba7220_post_recv(ib_port_device* dev, ib_qpair* qp, iochunk* chunk);
void iba7220_poll_cq(ib_port_device* dev, ib_cqueue* cq);
[[nodiscard]] int iba7220_mcast_attach(ib_port_device* dev, ib_qpair* qp, const u8* gid);
void iba7220_mcast_detach(ib_port_device* dev, ib_qpair* qp, const u8* gid);

// Serial-interface access, for the probe and its tests.
[[nodiscard]] int iba7220_serdes_apply(iba7220_adapter* hca, const iba7220_serdes_setting* list);
[[nodiscard]] int iba7220_uc_write(iba7220_adapter* hca, u32 address, const u8* data, u32 length);
[[nodiscard]] int iba7220_uc_read(iba7220_adapter* hca, u32 address, u8* data, u32 length);

// The three register lists in their order of use.
extern const iba7220_serdes_setting iba7220_serdes_list1[];
extern const iba7220_serdes_setting iba7220_serdes_list2[];
extern const iba7220_serdes_setting iba7220_serdes_list3[];

// Port status and link control (poll events, set port info).
void iba7220_link_update(ib_port_device* dev);

// The PCI driver's entry points and id table.
constexpr size_t iba7220_id_count = 1;
extern const pci_id_entry iba7220_ids[iba7220_id_count];
[[nodiscard]] int iba7220_probe(pci_function* func);
void iba7220_remove(pci_function* func);

}  // namespace vesk
