// Socket addresses for tests, built from host-order numbers or dotted text.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/socket_address.h"

namespace vesk::test {

// An IPv4 address and port, both in host order (ip4(10, 0, 0, 1), 68).
socket_address sockaddr_ipv4(uint32_t ip, uint16_t port = 0);
// The same from dotted text ("10.0.0.1"); the text must be an address.
socket_address sockaddr_ipv4(std::string_view dotted, uint16_t port = 0);

}  // namespace vesk::test
