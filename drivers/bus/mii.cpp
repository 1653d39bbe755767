/*
 * Restarts auto-negotiation and resets a PHY through the register operations its driver supplies.
 * The reset ends by calling the restart, and register errors go straight back to the caller.
 */
#include "drivers/bus/mii.h"

#include "core.h"
namespace vesk {
namespace {

// Polls, 1 ms apart, for the reset bit to clear.
constexpr int mii_reset_poll_limit = 500;

}  // namespace

int mii_autoneg_restart(mii_port* mii) {
  int control = mii->ops->read(mii, mii_reg_control);
  if (control < 0) return control;
  return mii->ops->write(mii, mii_reg_control,
                         static_cast<u32>(control) | mii_control_autoneg_enable |
                             mii_control_restart_autoneg);
}

int mii_control_reset(mii_port* mii) {
  if (int rc = mii->ops->write(mii, mii_reg_control, mii_control_reset_bit | mii_control_autoneg_enable))
    return rc;
  // The register is read before each wait, so a PHY that is already done costs no delay; otherwise
  // the limit is about 500 ms.
  for (int poll = 0; poll < mii_reset_poll_limit; poll++) {
    int control = mii->ops->read(mii, mii_reg_control);
    if (control < 0) return control;
    if (!(control & mii_control_reset_bit)) return mii_autoneg_restart(mii);
    delay_ms(1);
  }
  return error_code(errnum::etimedout, errfile_mii, 1);
}

}  // namespace vesk
