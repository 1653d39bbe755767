// The face of the native adapter drivers: their PCI entry points and id
// tables, for the driver registry.
#pragma once

#include "drivers/net/3c90x.h"
#include "drivers/net/eepro100.h"
#include "drivers/net/igbvf.h"
#include "drivers/net/intel.h"
#include "drivers/net/mtd80x.h"
#include "drivers/net/pci_netdev.h"
#include "drivers/net/natsemi.h"
#include "drivers/net/pcnet32.h"
#include "drivers/net/pnic.h"
#include "drivers/net/realtek.h"
#include "drivers/net/rhine.h"
#include "drivers/net/skel.h"
#include "drivers/net/velocity.h"
#include "drivers/net/virtio_net.h"
#include "drivers/net/netfront.h"
#include "drivers/net/vmxnet3.h"
