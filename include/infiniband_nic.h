// The face of the InfiniBand adapter drivers: the host channel adapters
// of the mt25408 and mt25218 families, the iba7322 and the iba7220, with
// their PCI entry points and id tables, for the driver registry.
#pragma once

#include "drivers/infiniband/iba7220.h"
#include "drivers/infiniband/iba7322.h"
#include "drivers/infiniband/mt25218.h"
#include "drivers/infiniband/mt25408.h"
