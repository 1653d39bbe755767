/*
 * Translates between plain truth values and the all-ones or zero form of lines.
 */
#include "drivers/bus/bitbash.h"

namespace vesk {

void bitbash_set(bitbash_port* port, u32 line, int value) {
  port->ops->write(port, line, value ? ~u64{0} : 0);
}

int bitbash_get(bitbash_port* port, u32 line) { return port->ops->read(port, line) ? -1 : 0; }

}  // namespace vesk
