#include "core/string.h"
#include "platform.h"

namespace vesk {
namespace {

// The multiplicative generator 40014 x seed mod 2147483563. Schrage's method
// splits the modulus as multiplier x quotient + remainder so that every
// intermediate product stays within 32 bits.
constexpr i32 random_modulus = 2147483563;
constexpr i32 random_multiplier = 40014;
constexpr u32 random_quotient = 53668;
constexpr i32 random_remainder = 12211;
static_assert(i64{random_multiplier} * random_quotient + random_remainder == random_modulus);

constinit u32 random_seed = 0;

}  // namespace

void srandom(u32 seed) { random_seed = seed; }

i32 random() {
  if (random_seed == 0) random_seed = static_cast<u32>(efi_ticks());
  // The seed may be any 32-bit value (srandom takes one), so the split is
  // unsigned; both products then fit in i32 and the difference is above
  // minus the modulus, so one correction brings it into range.
  i32 low = static_cast<i32>(random_seed % random_quotient);
  i32 high = static_cast<i32>(random_seed / random_quotient);
  i32 next = random_multiplier * low - random_remainder * high;
  if (next < 0) next += random_modulus;
  random_seed = static_cast<u32>(next);
  return next;
}

}  // namespace vesk
