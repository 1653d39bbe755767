#include "drivers/bus/xen_hypercall.h"

namespace vesk {

// The hypercall pages follow the System V convention whatever the caller's
// ABI: arguments in RDI, RSI and RDX, the result in RAX; the code may
// clobber the other argument registers and R10, R11.
i64 xen_hypercall(const void* pages, u32 number, u64 a1, u64 a2, u64 a3) {
  uptr entry = reinterpret_cast<uptr>(pages) + uptr{32} * number;
  register u64 rdi __asm__("rdi") = a1;
  register u64 rsi __asm__("rsi") = a2;
  register u64 rdx __asm__("rdx") = a3;
  i64 result;
  __asm__ __volatile__("call *%[entry]"
                       : "=a"(result), "+r"(rdi), "+r"(rsi), "+r"(rdx)
                       : [entry] "r"(entry)
                       : "rcx", "r8", "r9", "r10", "r11", "memory", "cc");
  return result;
}

}  // namespace vesk
