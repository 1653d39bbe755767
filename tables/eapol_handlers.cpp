// The EAPOL packet types that the security code handles.
#include "net/eapol.h"
#include "net/wireless/wpa.h"

namespace vesk {

constexpr eapol_handler eapol_handler_records[] = {
    {3, wpa_key_receive},
};

constinit table<eapol_handler> eapol_handlers = eapol_handler_records;

}  // namespace vesk
