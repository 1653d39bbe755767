// The older Marvell gigabit family (3c940, SK-98xx and relatives): one PCI
// function drives one or two ports, each its own network device, behind
// one control block; chip 0x0a has the first MAC kind with a fibre or an
// external copper PHY, chips 0xb0-0xb2 the second kind with an integrated
// PHY.
#pragma once

#include "bus.h"
#include "core.h"
#include "net.h"

namespace vesk {

[[nodiscard]] int ge940_probe(pci_function* func);
void ge940_remove(pci_function* func);

constexpr size_t ge940_id_count = 11;
// The last entry takes every device of vendor 0x1737: the record goes
// after every driver that names a device of that vendor exactly.
extern const pci_id_entry ge940_ids[ge940_id_count];

}  // namespace vesk
