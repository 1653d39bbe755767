// The EAPOL packet types that the security code handles.
#include "core/errfile.h"
#include "core/errors.h"
#include "net/eapol.h"

namespace vesk {

// Runs the WPA/WPA2 key handshake of the device's association.
// stand-in until the 802.11 security code lands
static int eapol_key_receive(iochunk_handle, network_device*, const void*, const void*, u32) {
  return error_code(errnum::enotsup, errfile_eapol, 3);
}

constexpr eapol_handler eapol_handler_records[] = {
    {3, eapol_key_receive},
};

constinit table<eapol_handler> eapol_handlers = eapol_handler_records;

}  // namespace vesk
