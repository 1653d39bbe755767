// MII: a driver's PHY register access and the two control helpers every
// driver uses.
#pragma once

#include "core.h"

namespace vesk {

struct mii_port;

struct mii_port_ops {
  // The register value, or a negative error code.
  int (*read)(mii_port* mii, u32 reg);
  int (*write)(mii_port* mii, u32 reg, u32 value);
};

// Embedded in the driver's own record.
struct mii_port {
  const mii_port_ops* ops;
};

enum : u32 { mii_reg_control = 0x00 };
enum : u32 {
  mii_control_restart_autoneg = 0x0200,
  mii_control_autoneg_enable = 0x1000,
  mii_control_reset_bit = 0x8000,
};

[[nodiscard]] int mii_autoneg_restart(mii_port* mii);
// Resets the PHY and then restarts auto-negotiation; "Connection timed
// out" when the reset bit never clears.
[[nodiscard]] int mii_control_reset(mii_port* mii);

}  // namespace vesk
