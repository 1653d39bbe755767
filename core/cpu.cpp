#include "core/string.h"
#include "platform.h"

namespace vesk {
namespace {

enum : u32 {
  cpuid_basic_max = 0,
  cpuid_basic_features = 1,
  cpuid_extended_max = 0x80000000u,
  cpuid_extended_features = 0x80000001u,
};

// Register slots of one CPUID answer.
enum { cpuid_eax = 0, cpuid_ebx = 1, cpuid_ecx = 2, cpuid_edx = 3 };

struct cpuid_regs {
  u32 r[4];
};

cpuid_regs cpuid(u32 leaf) {
  cpuid_regs out{};
  platform->cpuid(leaf, 0, out.r);
  return out;
}

}  // namespace

// The platform answers by trying to toggle bit 21 (ID) of the flags register.
bool cpu_has_cpuid() { return platform->cpuid_present(); }

void cpu_read_features(cpu_features* out) {
  *out = cpu_features{};
  if (!cpu_has_cpuid()) return;

  if (cpuid(cpuid_basic_max).r[cpuid_eax] >= cpuid_basic_features) {
    cpuid_regs basic = cpuid(cpuid_basic_features);
    out->basic_ecx = basic.r[cpuid_ecx];
    out->basic_edx = basic.r[cpuid_edx];
  }

  // Processors without extended leaves answer the query with whatever the
  // highest basic leaf holds; only a value in the 0x8000xxxx range counts.
  u32 extended_max = cpuid(cpuid_extended_max).r[cpuid_eax];
  if ((extended_max & 0xffff0000u) == cpuid_extended_max && extended_max > cpuid_extended_max) {
    cpuid_regs extended = cpuid(cpuid_extended_features);
    out->extended_ecx = extended.r[cpuid_ecx];
    out->extended_edx = extended.r[cpuid_edx];
  }
}

}  // namespace vesk
