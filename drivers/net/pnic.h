// The pseudo network adapter of a PC emulator: every operation is one
// command exchanged through three I/O ports. No descriptors, no DMA and no
// interrupts of its own.
#pragma once

#include "bus.h"
#include "core.h"
#include "net.h"

namespace vesk {

namespace pnic_reg {  // offsets from the I/O base
constexpr u32 command = 0x00;  // write: command; read after it: status
constexpr u32 length = 0x02;   // write: input length; read: output length
constexpr u32 data = 0x04;     // bytes, streamed in and out
}  // namespace pnic_reg

enum pnic_command_number : u16 {
  pnic_cmd_api_version = 1,  // output: major << 8 | minor
  pnic_cmd_mac = 2,          // output: 6 bytes
  pnic_cmd_reset = 3,
  pnic_cmd_transmit = 4,     // input: the frame
  pnic_cmd_receive = 5,      // output: one frame
  pnic_cmd_rx_queue_length = 6,
  pnic_cmd_irq_mask = 7,     // input: 1 enable, 0 disable
};

constexpr u16 pnic_status_ok = 0x4f4b;
// The interface this driver speaks: 1.1.
constexpr u16 pnic_api_version = 0x0101;
constexpr size_t pnic_rx_buffer_size = 1514;
constexpr size_t pnic_min_frame = 60;

// The network device's private area.
struct pnic_nic {
  port_region io;
};

// Runs one command: streams the input in, reads the output into at most
// `capacity` bytes. When `output_len` is given it receives the length the
// emulator reported (which may exceed the capacity); when it is not, a
// length other than the capacity is reported on the console. Returns the
// emulator's status.
[[nodiscard]] u16 pnic_command(const pnic_nic* nic, u16 command, const void* input, u16 input_len, void* output,
                               u16 capacity, u16* output_len);

[[nodiscard]] int pnic_probe(pci_function* func);
void pnic_remove(pci_function* func);

extern constinit const pci_id_entry pnic_ids[1];

}  // namespace vesk
