// The ISA drivers, offered every one of their probe addresses in this
// order.
#include "bus.h"
#include "legacy.h"

namespace vesk {

// ISA has no standard way to enumerate its cards, so each row carries the addresses to try, the
// probe to call there, and the vendor and product ids as constants.
constexpr isa_driver_desc isa_driver_records[] = {
    {.name = "cs89x0", .addresses = cs89x0_addresses, .vendor_id = cs89x0_vendor,
     .product_id = cs89x0_product, .probe = cs89x0_probe, .remove = cs89x0_remove},
    {.name = "eepro", .addresses = eepro_addresses, .vendor_id = eepro_vendor,
     .product_id = eepro_product, .probe = eepro_probe, .remove = eepro_remove},
    {.name = "ne", .addresses = ne_isa_addresses, .vendor_id = ne_isa_vendor,
     .product_id = ne_isa_product, .probe = ne_isa_attach, .remove = ne_isa_detach},
    {.name = "SMC9000", .addresses = smc9000_addresses, .vendor_id = smc9000_vendor,
     .product_id = smc9000_product, .probe = smc9000_probe, .remove = smc9000_remove},
};

// constinit stops the build unless the initialiser is constant, so the table is filled before any
// constructor runs.
constinit table<isa_driver_desc> isa_driver_table = isa_driver_records;

}  // namespace vesk
