// The mt25218 family of host channel adapters (mt25218, mt25204): the
// older generation of the mt25408 family, run only as InfiniBand. It is
// driven through the same firmware command block, without the toggle bit
// and with 512-byte mailboxes.
#pragma once

#include "bus.h"
#include "core.h"
#include "infiniband/mt_hcr.h"

namespace vesk {

constexpr size_t mt25218_mailbox_length = 512;

struct mt25218_adapter {
  pci_function* func;
  mmio_region regs;
  u8* mailbox_in;
  u8* mailbox_out;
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
// its register window; `mt25218_adapter_free` gives them back.
[[nodiscard]] int mt25218_adapter_alloc(pci_function* func, mt25218_adapter** out);
void mt25218_adapter_free(mt25218_adapter* hca);

}  // namespace vesk
