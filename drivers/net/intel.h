// Intel gigabit adapters, and the descriptor rings that the 10-gigabit
// driver (intelx.cpp) and its virtual-function driver (intelxvf.cpp)
// share with it: one private record, 16-slot rings with one register
// block each, the transmit operation, completion and receive polling and
// the receive refill. Each driver brings its own register map, reset,
// address discovery and enable sequence.
#pragma once

#include "bus.h"
#include "core.h"
#include "net.h"

namespace vesk {

constexpr u32 inic_ring_slots = 16;
constexpr u32 inic_ring_bytes = inic_ring_slots * 16;
// The receive ring holds a whole TCP window (45 full frames) with room to
// spare: the adapter must not run out of buffers between two polls.
constexpr u32 inic_rx_slots = 64;
constexpr u32 inic_rx_ring_bytes = inic_rx_slots * 16;
// One slot of each ring stays empty, so that a full ring is never
// mistaken for an empty one.
constexpr u32 inic_tx_fill = inic_ring_slots - 1;
constexpr u32 inic_rx_fill = inic_rx_slots - 1;
constexpr size_t inic_rx_buffer_size = 2048;

// Offsets within a ring's register block.
namespace inic_ring_reg {
constexpr u32 base_low = 0x00;
constexpr u32 base_high = 0x04;
constexpr u32 length = 0x08;
constexpr u32 head = 0x10;
constexpr u32 tail = 0x18;
constexpr u32 queue_control = 0x28;
}  // namespace inic_ring_reg
constexpr u32 inic_queue_enable = 1u << 25;

// Fills one 16-byte descriptor for a buffer at a bus address.
using inic_describe_op = void (*)(u8* descriptor, u64 address, size_t length);

struct inic_ring {
  // `length` / 16 descriptors of 16 bytes, aligned to the ring size.
  u8* descriptors;
  // Free-running counts of descriptors filled and reaped; a count's slot
  // is the count modulo the ring size.
  u32 producer;
  u32 consumer;
  u32 reg_block;
  u32 length;
  inic_describe_op describe;
};

struct inic_device {
  mmio_region regs;
  // The PCI function number.
  u32 port;
  // Driver data of the matched id (bits below).
  u32 flags;
  // OR-ed into every cause value that poll reads.
  u32 forced_causes;
  // How this adapter's EEPROM read register answers.
  u32 eeprom_done;
  u32 eeprom_shift;
  // The virtual function's mailbox.
  u32 mbox_control;
  u32 mbox_memory;
  inic_ring tx;
  inic_ring rx;
  // The buffer posted in each receive slot, none where nothing is posted.
  iochunk* rx_buffers[inic_rx_slots];
};

// Bits of inic_device::flags.
enum : u32 {
  inic_flag_packet_buffer = 1u << 0,
  inic_flag_poll_rx_always = 1u << 1,
};

inline inic_device* inic_of(network_device* dev) { return static_cast<inic_device*>(dev->priv); }

// Descriptor formats.
void inic_describe_tx(u8* descriptor, u64 address, size_t length);
void inic_describe_tx_adv(u8* descriptor, u64 address, size_t length);
void inic_describe_rx(u8* descriptor, u64 address, size_t length);

[[nodiscard]] int inic_ring_create(inic_device* nic, inic_ring* ring);
void inic_ring_destroy(inic_device* nic, inic_ring* ring);
void inic_rx_refill(inic_device* nic);
void inic_rx_empty(inic_device* nic);

// The transmit operation of all three drivers.
[[nodiscard]] int inic_transmit(network_device* dev, borrowed_chunk chunk);
void inic_poll_tx(network_device* dev);
void inic_poll_rx(network_device* dev);

// The gigabit driver's own.
void inic_reset(inic_device* nic);
void inic_check_link(network_device* dev);
[[nodiscard]] int inic_eeprom_read_word(inic_device* nic, u32 word, u16* value);

// The start of every probe of the family: an Ethernet device with the
// ring record as its private part, linked to the PCI function, with the
// given operations and both rings on the standard register blocks. None
// when memory runs out.
[[nodiscard]] network_device* inic_probe_device(pci_function* func, const ndev_ops* ops, u32 tx_block,
                                                u32 rx_block);

[[nodiscard]] int inic_probe(pci_function* func);
void inic_remove(pci_function* func);
[[nodiscard]] int inic10g_probe(pci_function* func);
void inic10g_remove(pci_function* func);
[[nodiscard]] int inicvf_probe(pci_function* func);
void inicvf_remove(pci_function* func);

// The supported adapters, in match order.
constexpr size_t inic_id_count = 123;
constexpr size_t inic10g_id_count = 9;
constexpr size_t inicvf_id_count = 4;
extern const pci_id_entry inic_ids[inic_id_count];
extern const pci_id_entry inic10g_ids[inic10g_id_count];
extern const pci_id_entry inicvf_ids[inicvf_id_count];

}  // namespace vesk
