// Xen hypercalls: a call into the hypercall pages that the hypervisor
// wrote when their address went to its MSR. Hypercall n sits at byte
// 32 × n; its arguments are the command, the argument record's address
// and, for grant-table operations, a count.
//
// The EFI image calls into the pages (xen_hypercall.efi.cpp). Host tests
// have no hypervisor: the fake Xen host installs a handler here, and
// without one every hypercall fails as an unknown one would.
#pragma once

#include "platform.h"

namespace vesk {

using xen_hypercall_handler = i64 (*)(const void* pages, u32 number, u64 a1, u64 a2, u64 a3);

#ifdef VESK_BUILD_EFI
[[nodiscard]] i64 xen_hypercall(const void* pages, u32 number, u64 a1, u64 a2, u64 a3);
#else
inline constinit xen_hypercall_handler xen_hypercall_host = nullptr;
[[nodiscard]] inline i64 xen_hypercall(const void* pages, u32 number, u64 a1, u64 a2, u64 a3) {
  // Xen's ENOSYS.
  if (!xen_hypercall_host) return -38;
  return xen_hypercall_host(pages, number, a1, a2, a3);
}
#endif

}  // namespace vesk
