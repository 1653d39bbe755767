// The subnet-management client: for adapters whose firmware answers
// subnet-management queries about the port itself, the port's identity and
// state are fetched with local MADs instead of learned from the subnet
// manager's Sets.
#pragma once

#include "core.h"
#include "net/infiniband/ib_device.h"

namespace vesk {

// The driver's local-MAD function: the adapter processes the 256-byte MAD
// and writes its reply into the same buffer.
using ibsmc_local_mad = int (*)(ib_port_device* dev, u8* mad);

// Builds a LID-routed Get of the attribute in `mad` and runs it.
[[nodiscard]] int ibsmc_get(ib_port_device* dev, u16 attr_id, u32 attr_mod, ibsmc_local_mad local_mad, u8* mad);
// NodeInfo, PortInfo, GUIDInfo and P_KeyTable, in that order, into the
// device; stops at the first failure (what was stored stays).
[[nodiscard]] int ibsmc_refresh(ib_port_device* dev, ibsmc_local_mad local_mad);
// The refresh, then a link change when it succeeded.
[[nodiscard]] int ibsmc_refresh_notify(ib_port_device* dev, ibsmc_local_mad local_mad);

}  // namespace vesk
