// The EISA drivers, in match order.
#include "bus.h"
#include "legacy.h"

namespace vesk {

constexpr eisa_driver_desc eisa_driver_records[] = {
    {.ids = t509_eisa_ids, .probe = t509_eisa_probe, .remove = t509_eisa_remove},
};

constinit table<eisa_driver_desc> eisa_driver_table = eisa_driver_records;

}  // namespace vesk
