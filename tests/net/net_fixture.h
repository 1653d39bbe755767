// The smallest world for network-stack tests: a fresh heap, the IPv4
// change hook in place of the whole hook table, and a census of heap
// bytes so that each test can show that every buffer came back.
#pragma once

#include <gtest/gtest.h>

#include "core/errfile.h"
#include "core/errors.h"
#include "core/heap.h"
#include "core/table.h"
#include "net/ipv4.h"
#include "settings/predefined.h"
#include "settings/tree.h"
#include "support/fake_platform.h"
#include "support/fake_wire.h"
#include "support/frame_layout.h"
#include "support/heap_census.h"
#include "support/socket_addresses.h"

namespace net_test {

using namespace vesk::test;
// Expected codes are written through the code builder, by name.
using vesk::errnum;
using vesk::error_code_positive;

inline constexpr vesk::settings_change_hook ipv4_only_hooks[] = {vesk::ipv4_rebuild_routes};

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk::heap_init();
    heap_.restart();
  }

  // Every buffer and record the test made has been given back.
  void expect_heap_back() { EXPECT_EQ(heap_in_use(), heap_.start()); }

  static void store_ip(vesk::network_device* dev, const vesk::setting_descriptor& which, uint32_t address) {
    uint8_t raw[4] = {static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
                      static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
    ASSERT_EQ(vesk::cfg_store(&dev->settings.block, &which, raw, sizeof(raw)), 0);
  }

  // Gives the device an address (and optionally a netmask and gateway).
  static void configure(vesk::network_device* dev, uint32_t ip, uint32_t netmask = 0, uint32_t gateway = 0) {
    store_ip(dev, vesk::setting_ip, ip);
    if (netmask) store_ip(dev, vesk::setting_netmask, netmask);
    if (gateway) store_ip(dev, vesk::setting_gateway, gateway);
    ASSERT_EQ(vesk::ipv4_rebuild_routes(), 0);
  }

  vesk::table_override<vesk::settings_change_hook> hooks_{vesk::settings_change_hooks, ipv4_only_hooks};
  heap_census heap_;
};

// The positive form of a code, as error texts and the logs show it.
constexpr uint32_t positive(int code) { return vesk::error_positive(code); }

}  // namespace net_test
