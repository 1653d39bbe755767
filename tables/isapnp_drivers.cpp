// The ISAPnP drivers, in match order.
#include "bus.h"
#include "legacy.h"

namespace vesk {

constexpr isapnp_driver_desc isapnp_driver_records[] = {
    {.ids = t515_isapnp_ids, .probe = t515_isapnp_probe, .remove = t515_isapnp_remove},
};

constinit table<isapnp_driver_desc> isapnp_driver_table = isapnp_driver_records;

}  // namespace vesk
