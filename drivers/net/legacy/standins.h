// Old drivers whose adapters are not driven yet: their bus entries, which
// find nothing and touch no port, so the buses and their tables stand as
// they will.
#pragma once

#include "bus.h"

namespace vesk {

extern constinit const u16 cs89x0_addresses[22];
constexpr u16 cs89x0_vendor = 0x630e, cs89x0_product = 0x0007;

[[nodiscard]] int cs89x0_probe(isa_card* card);
void cs89x0_remove(isa_card* card);

}  // namespace vesk
