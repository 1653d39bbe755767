// mt25218 family: firmware command interface and reset.
//
// The command block is the mt25408 family's, run without the toggle bit;
// the input mailbox is not cleared, so only the input's bytes are fresh.
#include "infiniband/mt25218.h"

#include "core.h"
#include "platform.h"

namespace vesk {

namespace {

// The shared command engine returns the codes it is handed, so a busy or failed command reports
// this family's own error numbers.
constexpr int err_busy = error_code(errnum::ebusy, errfile_mt25218);
constexpr int err_io = error_code(errnum::eio, errfile_mt25218);
constexpr int err_nomem = error_code(errnum::enomem, errfile_mt25218);

constexpr u32 reset_register = 0xf0010;
// With a one millisecond pause before each poll, the pauses add up to at most about a second.
constexpr u32 reset_polls = 1000;
// A PCI configuration read that no function answers gives all ones, so this vendor id means the
// adapter is still absent.
constexpr u16 no_device = 0xffff;
constexpr size_t page = 4096;

// Configuration registers the reset must not restore.
constexpr u8 reset_exclude[] = {0x58, 0x5c, pci_config_exclude_end};

}  // namespace

// Describes the adapter to the shared engine afresh on each call. Every command on an adapter uses
// the same two mailboxes, so two commands must not overlap.
int mt25218_cmd(mt25218_adapter* hca, u32 opcode, u32 op_mod, const void* input, u32 in_mod, void* output) {
  const mt_hcr hcr{&hca->regs, hca->mailbox_in, hca->mailbox_out, mt25218_mailbox_length,
                   nullptr,    false,           err_busy,          err_io};
  return mt_hcr_cmd(hcr, opcode, op_mod, input, in_mod, output);
}

void mt25218_reset(mt25218_adapter* hca) {
  u32 saved[pci_config_save_dwords];
  pci_config_save(hca->func, saved, reset_exclude);
  // The configuration space has to be saved before this write, because the reset loses it. The
  // swap gives the register its 1 in big-endian order.
  hca->regs.write32(reset_register, host_to_be32(1));
  for (u32 i = 0; i < reset_polls; ++i) {
    delay_ms(1);
    u16 vendor = no_device;
    if (pci_read_config_word(hca->func, pci_reg_vendor_id, &vendor) == 0 && vendor != no_device) break;
  }
  pci_config_restore(hca->func, saved, reset_exclude);
}

int mt25218_adapter_alloc(pci_function* func, mt25218_adapter** out) {
  auto* hca = static_cast<mt25218_adapter*>(malloc_zeroed(sizeof(mt25218_adapter)));
  if (!hca) return err_nomem;
  hca->mailbox_in = static_cast<u8*>(heap_alloc_aligned(mt25218_mailbox_length, page, 0));
  hca->mailbox_out = static_cast<u8*>(heap_alloc_aligned(mt25218_mailbox_length, page, 0));
  if (!hca->mailbox_in || !hca->mailbox_out) {
    // The record was zeroed and its func is not set yet, so this skips a missing mailbox and
    // leaves func->priv untouched.
    mt25218_adapter_free(hca);
    return err_nomem;
  }
  hca->func = func;
  func->priv = hca;
  pci_enable_function(func);
  hca->regs = mmio_map(pci_bar_base(func, pci_reg_bar0));
  *out = hca;
  return 0;
}

// Accepts a partly built record, but not null. Clearing func->priv keeps the function from
// pointing at freed memory.
void mt25218_adapter_free(mt25218_adapter* hca) {
  if (hca->func) hca->func->priv = nullptr;
  if (hca->mailbox_in) heap_free_sized(hca->mailbox_in, mt25218_mailbox_length);
  if (hca->mailbox_out) heap_free_sized(hca->mailbox_out, mt25218_mailbox_length);
  free(hca);
}

}  // namespace vesk
