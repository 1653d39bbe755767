// The firmware command block of the mt25408 and mt25218 adapter families:
// seven big-endian registers, a go bit the firmware clears when it is done
// and two DMA mailboxes. The families differ only in the toggle bit (the
// older one has none) and in whether the input mailbox is cleared first;
// one engine serves both so the posting and the bounded waits live once.
#pragma once

#include "bus.h"
#include "core.h"

namespace vesk {

// Opcode word: opcode, mailbox flags and lengths in 4-byte units.
constexpr u32 mt_hcr_in_mailbox = 1u << 12;
constexpr u32 mt_hcr_out_mailbox = 1u << 13;
constexpr u32 mt_hcr_opcode(u32 opcode, u32 in_length, bool in_mailbox, u32 out_length, bool out_mailbox) {
  return opcode | (in_mailbox ? mt_hcr_in_mailbox : 0) | (out_mailbox ? mt_hcr_out_mailbox : 0) |
         (in_length / 4) << 14 | (out_length / 4) << 23;
}

struct mt_hcr {
  mmio_region* regs;
  u8* mailbox_in;
  u8* mailbox_out;
  // Bytes of each mailbox; no command carries more.
  size_t mailbox_length;
  // The command toggle, flipped before every command and expected back in
  // the status; nullptr for an adapter without one.
  u32* toggle;
  // Whether the input mailbox is cleared before the input is copied in.
  bool clear_input;
  // The family's codes for a command block that stays busy and for a
  // command the firmware failed.
  int err_busy;
  int err_io;
};

// Runs one firmware command; `output` gets the output length's bytes
// (at most one mailbox).
[[nodiscard]] int mt_hcr_cmd(const mt_hcr& hcr, u32 opcode, u32 op_mod, const void* input, u32 in_mod,
                             void* output);

// One 16-byte map entry handed to a family's map command.
using mt_map_fn = int (*)(void* context, const u8* entry);
// Covers [start, start + length) with naturally aligned power-of-two
// chunks of at least 4 KiB, handing out virtual addresses from `virt` in
// walk order; the first failing map ends the walk with its error.
[[nodiscard]] int mt_map_chunks(void* context, mt_map_fn map, u64 virt, u64 start, u64 length);

}  // namespace vesk
