// The mailbox between an Intel 10-gigabit virtual function and the
// physical function's driver: three-word messages, each answered by the
// PF with the same type and an accepted or refused bit.
#pragma once

#include "drivers/net/intel.h"

namespace vesk {

namespace inicvf_msg {
constexpr u32 reset = 1;
constexpr u32 set_address = 2;
constexpr u32 set_max_frame = 5;
constexpr u32 negotiate_version = 8;
constexpr u32 type_mask = 0xffff;
constexpr u32 refused = 1u << 30;
constexpr u32 accepted = 1u << 31;
}  // namespace inicvf_msg

// Bits of the mailbox control register.
namespace inicvf_mbox {
constexpr u32 request = 1u << 0;
constexpr u32 acknowledge = 1u << 1;
constexpr u32 claim = 1u << 2;  // written: claim; read: the VF holds it
constexpr u32 pf_message = 1u << 4;
constexpr u32 pf_ack = 1u << 5;
constexpr u32 pf_resetting = 1u << 6;
}  // namespace inicvf_mbox

// Passes, 1 ms apart, that one exchange waits for the PF's reply.
constexpr u32 inicvf_mbox_passes = 500;

// Posts the message and waits for the reply, which replaces it.
[[nodiscard]] int inicvf_mbox_call(inic_device* nic, u32 message[3]);
// Answers a message the PF posted on its own.
[[nodiscard]] int inicvf_mbox_check(inic_device* nic);
// Resets the VF's side with the PF; with `address`, the PF's address for
// it (a random local one when the PF does not accept the reset).
[[nodiscard]] int inicvf_reset_handshake(inic_device* nic, u8* address);
[[nodiscard]] int inicvf_set_address(inic_device* nic, const u8* address);
[[nodiscard]] int inicvf_set_max_frame(inic_device* nic, u32 length);

}  // namespace vesk
