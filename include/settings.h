// Settings for the rest of the system: the tree and its store, the value
// types and setting names, the predefined settings, the expansion of
// ${...} references, and the blocks of the build ("builtin"), of network
// devices ("netX" and each device's own), of PCI configuration space
// ("pci") and of SMBIOS ("smbios").
#pragma once

#include "settings/builtin.h"
#include "settings/expand.h"
#include "settings/netdev_settings.h"
#include "settings/pci_settings.h"
#include "settings/predefined.h"
#include "settings/setting_codec.h"
#include "settings/settings.h"
#include "settings/smbios_settings.h"
#include "settings/smbios_table.h"
