// The face of the 802.11 adapter drivers: their PCI entry points and id
// tables, for the driver registry.
#pragma once

#include "drivers/wireless/rtl8180.h"
#include "drivers/wireless/prism2.h"
