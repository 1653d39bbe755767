// The upper drivers of InfiniBand ports, offered every registered port in
// this order.
#include "infiniband.h"

namespace vesk {

constexpr ib_upper_driver ib_upper_driver_records[] = {
    {"IPoIB", ipoib_upper_probe, ipoib_upper_notify, ipoib_upper_remove},
};

constinit table<ib_upper_driver> ib_upper_drivers = ib_upper_driver_records;

}  // namespace vesk
