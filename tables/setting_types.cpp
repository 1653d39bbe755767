// The setting value types, searched by name in this order.
#include "net/protocols/dns_name.h"
#include "settings/setting_codec.h"

namespace vesk {

constexpr const setting_codec* setting_codec_records[] = {
    &codec_dnssl,
    &codec_busdevfn,
    &codec_uuid,
    &codec_base64,
    &codec_hexraw,
    &codec_hexhyp,
    &codec_hex,
    &codec_uint32,
    &codec_uint16,
    &codec_uint8,
    &codec_int32,
    &codec_int16,
    &codec_int8,
    &codec_ipv6,
    &codec_ipv4,
    &codec_uristring,
    &codec_string,
};

constinit table<const setting_codec*> setting_codecs{setting_codec_records};

}  // namespace vesk
