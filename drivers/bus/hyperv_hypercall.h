// Hyper-V hypercalls: a call into the hypercall page that the hypervisor
// filled in once its address went to the hypercall MSR. The control word
// carries the call code in its low 16 bits; the input and output are
// guest physical addresses; the low 16 bits of the result are the
// hypervisor's status.
//
// The EFI image calls into the page (hyperv_hypercall.efi.cpp). Host tests
// have no hypervisor: the fake Hyper-V host installs a handler here, and
// without one every hypercall fails as an unknown one would.
#pragma once

#include "platform.h"

namespace vesk {

using hyperv_hypercall_handler = u64 (*)(const void* page, u64 control, u64 input, u64 output);

#ifdef VESK_BUILD_EFI
[[nodiscard]] u64 hyperv_hypercall(const void* page, u64 control, u64 input, u64 output);
#else
inline constinit hyperv_hypercall_handler hyperv_hypercall_host = nullptr;
[[nodiscard]] inline u64 hyperv_hypercall(const void* page, u64 control, u64 input, u64 output) {
  // The hypervisor's "invalid hypercall code".
  if (!hyperv_hypercall_host) return 2;
  return hyperv_hypercall_host(page, control, input, output);
}
#endif

}  // namespace vesk
