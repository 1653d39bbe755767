#include "efi/snp_driver.h"

namespace vesk {

// stand-in until the provided Simple Network protocol lands
bool snpprov_supports_handle(efi::handle) { return false; }

}  // namespace vesk
