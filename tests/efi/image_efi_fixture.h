// The world of an EFI image started by the system: the fake firmware, a
// network device on a fake wire with an address, a provided handle with a
// device path for it, a host row that hands that handle out and counts
// the claim, and registered images.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boot/image_registry.h"
#include "core/errfile.h"
#include "core/errors.h"
#include "core/heap.h"
#include "core/table.h"
#include "efi/globals.h"
#include "efi/image_efi.h"
#include "net/ipv4.h"
#include "settings/predefined.h"
#include "settings/tree.h"
#include "support/fake_firmware.h"
#include "support/fake_platform.h"
#include "support/fake_wire.h"
#include "support/world.h"
#include "platform.h"

namespace efi_image_test {

namespace efi = vesk::efi;
using vesk::boot_image;
using vesk::test::fw::firmware;

// What the host row below hands out and counts. It is a global because the row holds plain
// function pointers, which cannot reach into a fixture.
struct site_state {
  efi::handle handle = nullptr;
  vesk::network_device* dev = nullptr;
  const efi::device_path* path = nullptr;
  // The running sum of all claim changes, so it is back at zero once every release has been
  // matched.
  int claims = 0;
  // When not zero, test_site() returns it and leaves the output untouched, which is how a test
  // plays a system without a network device.
  int site_result = 0;
};
inline site_state site;

inline int test_site(vesk::efi_image_site* out) {
  if (site.site_result) return site.site_result;
  *out = {site.handle, site.dev, site.path};
  return 0;
}
inline void test_claim(int delta) { site.claims += delta; }

inline constexpr vesk::efi_image_host test_hosts[] = {{test_site, test_claim}};
inline constexpr vesk::settings_change_hook ipv4_only_hooks[] = {vesk::ipv4_rebuild_routes};

// Zero accepts the image, so any bytes can be registered under the plain kind, whatever their
// format.
inline int accept_probe(boot_image*) { return 0; }
inline constexpr vesk::image_kind plain_kinds[] = {{"plain", accept_probe, nullptr}};

class EfiImageWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk::heap_init();
    vesk::list_init(&vesk::image_list);
    fw.install();
    // The state is global and would otherwise carry the claims and results of one test into the
    // next.
    site = site_state{};
    wire_ = std::make_unique<vesk::test::fake_wire>();
    wire = wire_.get();
    wire->attach_and_open();
    store_ip(vesk::setting_ip, 0x0a00020f);       // 10.0.2.15
    store_ip(vesk::setting_netmask, 0xffffff00);  // 255.255.255.0
    ASSERT_EQ(vesk::ipv4_rebuild_routes(), 0);
    provider = fw.create_handle();
    fw.add_pci_device_path(provider, {{3, 0}});
    site.handle = provider;
    site.dev = wire->dev;
    site.path = static_cast<const efi::device_path*>(
        fw.interface_of(provider, efi::device_path_protocol_guid));
  }

  void TearDown() override {
    // Empties the registry first, then drops the fixture's own references. The wire goes last,
    // while the fake firmware, a member, is still there.
    while (!vesk::list_empty(&vesk::image_list))
      vesk::imgreg_remove(list_entry(vesk::image_list.next, boot_image, links));
    for (boot_image* image : owned) vesk::image_unref(image);
    owned.clear();
    wire_.reset();
  }

  void store_ip(const vesk::setting_descriptor& which, uint32_t address) {
    // Most significant byte first, as addresses are stored: 0x0a00020f becomes 0a 00 02 0f.
    uint8_t raw[4] = {static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
                      static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
    ASSERT_EQ(vesk::cfg_store(&wire->dev->settings.block, &which, raw, sizeof(raw)), 0);
  }

  // An image with the data, held by the fixture; registered when asked.
  boot_image* image(const char* name, const std::string& data, const char* cmdline = nullptr,
                    bool registered = false) {
    boot_image* image = vesk::imgreg_alloc(nullptr);
    // Expected rather than asserted, because an assertion returns without a value and this method
    // returns the image.
    EXPECT_NE(image, nullptr);
    EXPECT_EQ(vesk::imgreg_set_name(image, name), 0);
    if (cmdline) EXPECT_EQ(vesk::imgreg_set_cmdline(image, cmdline), 0);
    image->data = vesk::efi_umem_realloc(nullptr, data.size());
    std::memcpy(image->data, data.data(), data.size());
    image->length = data.size();
    if (registered) {
      // The override lasts only to the end of this block. The image is registered as the plain
      // kind, and code that runs later sees the real table again.
      vesk::table_override<vesk::image_kind> kinds{vesk::image_kinds, plain_kinds};
      EXPECT_EQ(vesk::imgreg_add(image), 0);
    }
    owned.push_back(image);
    return image;
  }

  firmware fw;
  // As members, the two overrides are in force before SetUp() runs and until after TearDown().
  vesk::table_override<vesk::settings_change_hook> hooks_{vesk::settings_change_hooks,
                                                          ipv4_only_hooks};
  vesk::table_override<vesk::efi_image_host> hosts_{vesk::efi_image_hosts, test_hosts};
  // Made after the heap is.
  std::unique_ptr<vesk::test::fake_wire> wire_;
  vesk::test::fake_wire* wire = nullptr;
  efi::handle provider = nullptr;
  std::vector<boot_image*> owned;
};

// A 16-bit string as 8-bit text.
inline std::string narrow(const char16_t* text, size_t chars) {
  std::string out;
  // Goes by the count and does not stop at a zero, so a terminator within the count ends up in the
  // result.
  for (size_t i = 0; i < chars; i++) out += static_cast<char>(text[i]);
  return out;
}

}  // namespace efi_image_test
