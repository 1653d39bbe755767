/*
 * Builds IPv4 socket addresses for tests; the dotted form parses its text into a host-order number
 * and hands it to the numeric form.
 */
#include "support/socket_addresses.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace vesk::test {

socket_address sockaddr_ipv4(uint32_t ip, uint16_t port) {
  socket_address sa{};
  sa.family = socket_family::ipv4;
  sa.port = be16::from_host(port);
  // Shifts put the high byte first whatever the host's order: 0x0A000001 becomes 10, 0, 0, 1.
  const uint8_t bytes[4] = {uint8_t(ip >> 24), uint8_t(ip >> 16), uint8_t(ip >> 8), uint8_t(ip)};
  std::memcpy(sa.address, bytes, sizeof(bytes));
  return sa;
}

socket_address sockaddr_ipv4(std::string_view dotted, uint16_t port) {
  const std::string text(dotted);
  unsigned a = 0, b = 0, c = 0, d = 0;
  char rest = 0;
  int fields = std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &rest);
  EXPECT_TRUE(fields == 4 && a < 256 && b < 256 && c < 256 && d < 256) << "not an IPv4 address: " << text;
  return sockaddr_ipv4(a << 24 | b << 16 | c << 8 | d, port);
}

}  // namespace vesk::test
