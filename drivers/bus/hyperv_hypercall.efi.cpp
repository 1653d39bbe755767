#include "drivers/bus/hyperv_hypercall.h"

namespace vesk {

// The hypercall page takes the control word in RCX, the input address in
// RDX and the output address in R8, and returns the result in RAX; it may
// change the other volatile registers of the Microsoft convention.
u64 hyperv_hypercall(const void* page, u64 control, u64 input, u64 output) {
  register u64 rcx __asm__("rcx") = control;
  register u64 rdx __asm__("rdx") = input;
  register u64 r8 __asm__("r8") = output;
  u64 result;
  __asm__ __volatile__("call *%[entry]"
                       : "=a"(result), "+r"(rcx), "+r"(rdx), "+r"(r8)
                       : [entry] "r"(page)
                       : "r9", "r10", "r11", "memory", "cc");
  return result;
}

}  // namespace vesk
