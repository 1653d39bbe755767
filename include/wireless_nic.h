// The face of the wireless adapter drivers: their PCI entry points and id
// tables, for the driver registry.
#pragma once

#include "drivers/wireless/ar5416.h"
#include "drivers/wireless/ath5210.h"
#include "drivers/wireless/prism2.h"
#include "drivers/wireless/rtl8180.h"
