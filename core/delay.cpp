#include "core/string.h"
#include "platform.h"

namespace vesk {

// Busy waits: no process runs while they last.
void delay_ms(u64 milliseconds) {
  for (; milliseconds != 0; milliseconds--) efi_delay_us(1000);
}

int sleep(u32 seconds) {
  for (; seconds != 0; seconds--) delay_ms(1000);
  return 0;
}

}  // namespace vesk
