// Bit-bashing: a driver says how to drive and read single lines of its
// hardware, and the serial-bus helpers (SPI, three-wire EEPROMs, I2C)
// build their protocols on that.
#pragma once

#include "core.h"

namespace vesk {

struct bitbash_port;

struct bitbash_port_ops {
  // Around every transaction; either may be none.
  void (*open)(bitbash_port* port);
  void (*close)(bitbash_port* port);
  // Drives a line: all ones for high, 0 for low.
  void (*write)(bitbash_port* port, u32 line, u64 value);
  // Non-zero when the line is high.
  int (*read)(bitbash_port* port, u32 line);
};

// Embedded in the driver's own record, which the operations find from the
// port pointer.
struct bitbash_port {
  const bitbash_port_ops* ops;
};

void bitbash_set(bitbash_port* port, u32 line, int value);
// All ones when the line is high, else 0.
int bitbash_get(bitbash_port* port, u32 line);

inline void bitbash_open(bitbash_port* port) {
  if (port->ops->open) port->ops->open(port);
}
inline void bitbash_close(bitbash_port* port) {
  if (port->ops->close) port->ops->close(port);
}

}  // namespace vesk
