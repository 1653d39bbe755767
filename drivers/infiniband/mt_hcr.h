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

// The firmware commands both families know, by opcode.
namespace mt_op {
constexpr u32 query_dev = 0x003;
constexpr u32 query_fw = 0x004;
constexpr u32 init_hca = 0x007;
constexpr u32 close_hca = 0x008;
constexpr u32 sw2hw_mpt = 0x00d;
constexpr u32 map_eq = 0x012;
constexpr u32 sw2hw_eq = 0x013;
constexpr u32 hw2sw_eq = 0x014;
constexpr u32 sw2hw_cq = 0x016;
constexpr u32 hw2sw_cq = 0x017;
constexpr u32 rst2init = 0x019;
constexpr u32 init2rtr = 0x01a;
constexpr u32 rtr2rts = 0x01b;
constexpr u32 rts2rts = 0x01c;
constexpr u32 to_reset = 0x021;
constexpr u32 conf_special_qp = 0x023;
constexpr u32 mad_ifc = 0x024;
constexpr u32 read_mcg = 0x025;
constexpr u32 write_mcg = 0x026;
constexpr u32 mgid_hash = 0x027;
constexpr u32 run_fw = 0xff6;
constexpr u32 unmap_icm = 0xff9;
constexpr u32 map_icm = 0xffa;
constexpr u32 unmap_icm_aux = 0xffb;
constexpr u32 map_icm_aux = 0xffc;
constexpr u32 set_icm_size = 0xffd;
constexpr u32 unmap_fa = 0xffe;
constexpr u32 map_fa = 0xfff;
}  // namespace mt_op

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
