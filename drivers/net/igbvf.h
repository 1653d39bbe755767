// Virtual functions of Intel gigabit adapters (igbvf): the network driver,
// a hardware-operations layer that resets the VF and programs its address,
// and the mailbox through which those operations talk to the PF's driver.
#pragma once

#include "bus.h"
#include "core.h"
#include "net.h"

namespace vesk {

constexpr u32 igbvf_ring_slots = 8;
constexpr u32 igbvf_ring_bytes = igbvf_ring_slots * 16;
// As programmed into the receive buffer control register (2 KiB).
constexpr size_t igbvf_rx_buffer_size = 2048;
constexpr u32 igbvf_max_multicast = 30;
constexpr u32 igbvf_mbx_words = 16;

// Results of the hardware and mailbox layers; they never leave the driver.
enum class igbvf_result : i32 {
  ok = 0,
  mailbox = -15,
  failed = -5,
};

struct igbvf_hw;

struct igbvf_hw_ops {
  igbvf_result (*init_params)(igbvf_hw* hw);
  igbvf_result (*check_link)(igbvf_hw* hw);
  igbvf_result (*link_info)(igbvf_hw* hw, u16* speed, u16* duplex);
  igbvf_result (*set_multicast)(igbvf_hw* hw, const u8* addresses, u32 count);
  igbvf_result (*reset)(igbvf_hw* hw);
  igbvf_result (*init)(igbvf_hw* hw);
  igbvf_result (*set_address)(igbvf_hw* hw, const u8* address);
  igbvf_result (*read_address)(igbvf_hw* hw);
};

struct igbvf_mbx_ops {
  igbvf_result (*init_params)(igbvf_hw* hw);
  igbvf_result (*read)(igbvf_hw* hw, u32* message, u32 words);
  igbvf_result (*write)(igbvf_hw* hw, const u32* message, u32 words);
  igbvf_result (*read_posted)(igbvf_hw* hw, u32* message, u32 words);
  igbvf_result (*write_posted)(igbvf_hw* hw, const u32* message, u32 words);
  igbvf_result (*check_for_msg)(igbvf_hw* hw);
  igbvf_result (*check_for_ack)(igbvf_hw* hw);
  igbvf_result (*check_for_reset)(igbvf_hw* hw);
};

struct igbvf_device;

struct igbvf_hw {
  igbvf_device* back;
  mmio_region regs;
  igbvf_hw_ops ops;
  u8 current_address[6];
  u8 permanent_address[6];
  u16 multicast_regs;
  u16 address_regs;
  bool link_wanted;
  igbvf_mbx_ops mbx;
  u32 msgs_sent;
  u32 msgs_received;
  u32 acks_seen;
  u32 requests_seen;
  u32 resets_seen;
  // Checks a posted operation makes; 0 disables posted operations until a
  // reset has seen the PF again.
  u32 mbx_timeout;
  u32 mbx_delay_us;
  u16 mbx_size;
  // PF indications seen in the mailbox register and not yet consumed.
  u32 sticky;
};

struct igbvf_device {
  network_device* netdev;
  pci_function* func;
  igbvf_hw hw;
  u32 max_frame;
  iochunk* tx_buffers[igbvf_ring_slots];
  iochunk* rx_buffers[igbvf_ring_slots];
  u8* tx_ring;
  u8* rx_ring;
  u32 tx_ring_length;
  u32 rx_ring_length;
  u32 tx_reap;
  u32 tx_fill;
  u32 tx_count;
  u32 rx_index;
  u32 tx_command;
};

[[nodiscard]] igbvf_result igbvf_hw_init_params(igbvf_hw* hw);
[[nodiscard]] igbvf_result igbvf_mbx_init_params(igbvf_hw* hw);

[[nodiscard]] int igbvf_probe(pci_function* func);
void igbvf_remove(pci_function* func);

constexpr size_t igbvf_id_count = 2;
extern const pci_id_entry igbvf_ids[igbvf_id_count];

}  // namespace vesk
