// The face of the legacy NIC wrapper and its old drivers: the wrapper's
// record and operations, and the bus entry points and id tables of the
// old drivers, for the driver registries.
#pragma once

#include "drivers/net/legacy/amd8111e.h"
#include "drivers/net/legacy/bnx2.h"
#include "drivers/net/legacy/cs89x0.h"
#include "drivers/net/legacy/davicom.h"
#include "drivers/net/legacy/dmfe.h"
#include "drivers/net/legacy/eepro.h"
#include "drivers/net/legacy/epic100.h"
#include "drivers/net/legacy/etherlink3.h"
#include "drivers/net/legacy/ne2k.h"
#include "drivers/net/legacy/sis900.h"
#include "drivers/net/legacy/smc9000.h"
#include "drivers/net/legacy/sundance.h"
#include "drivers/net/legacy/t509.h"
#include "drivers/net/legacy/t515.h"
#include "drivers/net/legacy/t59x.h"
#include "drivers/net/legacy/tlan.h"
#include "drivers/net/legacy/tulip.h"
#include "drivers/net/legacy/w89c840.h"
#include "drivers/net/legacy/wrapper.h"
