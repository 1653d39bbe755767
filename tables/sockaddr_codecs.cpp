// The text forms of socket addresses, tried in this order when parsing.
#include "net/ipv4.h"
#include "core/socket_address.h"

namespace vesk {

constexpr socket_address_codec socket_address_codec_records[] = {
    {socket_family::ipv4, ipv4_sockaddr_text, ipv4_sockaddr_parse},
};

constinit table<socket_address_codec> socket_address_codecs = socket_address_codec_records;

}  // namespace vesk
