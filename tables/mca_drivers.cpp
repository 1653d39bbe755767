// The MCA drivers, in match order.
#include "bus.h"
#include "legacy.h"

namespace vesk {

constexpr mca_driver_desc mca_driver_records[] = {
    {.ids = t529_mca_ids, .probe = t529_mca_probe, .remove = t529_mca_remove},
};

constinit table<mca_driver_desc> mca_driver_table = mca_driver_records;

}  // namespace vesk
