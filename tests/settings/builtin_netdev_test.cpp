/*
 * Checks settings that are computed on request: build facts and the last error in the builtin
 * block, and hardware facts in the block of a network device. Fixtures register the blocks under
 * the settings root, and the tests read and write them by path name or by block and descriptor. A
 * fake device can be put on the global list of open devices, which decides where netX leads. The
 * block and the list link live inside the fake, so both must be taken out before it is destroyed.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "core/errfile.h"
#include "net/ethernet.h"
#include "settings_test_support.h"

namespace {

using namespace settings_test;
using vesk::errnum;
using vesk::network_device;
using vesk::settings_block;

// ---- the builtin block ----

class Builtin : public Settings {
 protected:
  void SetUp() override {
    Settings::SetUp();
    vesk::cfg_builtin_init();
  }
};

TEST_F(Builtin, TheBuildsValues) {
  EXPECT_EQ(text_named("platform"), "efi");
  EXPECT_EQ(text_named("buildarch"), "x86_64");
  EXPECT_EQ(text_named("builtin/platform"), "efi");
  EXPECT_TRUE(std::regex_match(text_named("version"), std::regex(R"([0-9]+(\.[0-9]+)+\+ \([0-9A-Za-z]+\))")))
      << text_named("version");
  EXPECT_EQ(text_named("version"), vesk::builtin_version_text());
}

TEST_F(Builtin, TextValuesAreCutToTheBuffer) {
  char buffer[4] = {'x', 'x', 'x', 'x'};
  // The return value is the full length of "efi", 3, although just 2 bytes fit. The untouched x
  // bytes show that nothing is written past the given size, not even a terminator.
  EXPECT_EQ(vesk::cfg_fetch_raw(nullptr, &vesk::setting_platform, buffer, 2), 3);
  EXPECT_EQ(std::string(buffer, 4), std::string("efxx"));
}

TEST_F(Builtin, ErrnoIsTheLastErrorBigEndian) {
  // Zero is spelt out here because printf's %#x gives "0" for it, without the prefix; the later
  // comparison can use %#x since its value is not zero.
  EXPECT_EQ(text_named("errno"), "0x0");
  vesk::builtin_set_last_error(vesk::error_positive(vesk::error_code(errnum::enoexec, vesk::errfile_exec)));
  std::vector<uint8_t> raw = raw_of(nullptr, &vesk::setting_errno);
  uint32_t expected = vesk::error_positive(vesk::error_code(errnum::enoexec, vesk::errfile_exec));
  EXPECT_EQ(raw, (std::vector<uint8_t>{static_cast<uint8_t>(expected >> 24), static_cast<uint8_t>(expected >> 16),
                                       static_cast<uint8_t>(expected >> 8), static_cast<uint8_t>(expected)}));
  char shown[16];
  snprintf(shown, sizeof(shown), "%#x", expected);
  EXPECT_EQ(text_named("errno"), shown);
}

TEST_F(Builtin, TheBlockIsReadOnlyAndHoldsOnlyItsOwnScope) {
  EXPECT_EQ(generic(store_text(&vesk::builtin_block, &vesk::setting_version, "1.0")), errnum::enotsup);
  // The scope check gives a different error from the read-only refusal: version belongs to the
  // block, while ip is outside its scope.
  EXPECT_EQ(generic(store_text(&vesk::builtin_block, &vesk::setting_ip, "10.0.0.1")), errnum::enotty);
  // A setting of the builtin scope that the block does not have.
  vesk::setting_descriptor other = named("other");
  other.scope = &vesk::builtin_scope;
  EXPECT_EQ(generic(vesk::cfg_fetch_raw(&vesk::builtin_block, &other, nullptr, 0)), errnum::enoent);
}

// ---- network devices ----

struct fake_nic {
  vesk::hw_device parent{};
  network_device dev{};

  // The location also becomes the last byte of the address, so 0x18 gives a MAC ending in 18 and
  // the two fakes differ.
  fake_nic(const char* name, uint32_t location, const char* chip) {
    parent.desc.bus_type = vesk::hw_bus_type::pci;
    parent.desc.location = location;
    parent.desc.vendor = 0x8086;
    parent.desc.device = 0x100e;
    parent.driver_name = chip;
    snprintf(dev.name, sizeof(dev.name), "%s", name);
    dev.parent = &parent;
    dev.ll = &vesk::ether_link_layer;
    const uint8_t hw[6] = {0x52, 0x54, 0x00, 0x12, 0x34, static_cast<uint8_t>(location)};
    memcpy(dev.hw_address, hw, 6);
    // Both copies start equal. Storing a MAC changes the link address, and the hardware address
    // keeps the value that comes back when a null text deletes the setting.
    memcpy(dev.link_address, hw, 6);
    vesk::list_init(&dev.open_link);
    vesk::nicset_block_init(&dev);
  }
  // ASSERT_EQ needs a void function, and a failure returns from attach() alone, so the calling
  // test goes on.
  void attach() { ASSERT_EQ(vesk::cfg_register_block(&dev.settings.block, nullptr, dev.name), 0); }
  // Front insertion puts the latest opened device first, which is the one netX follows.
  void open() { vesk::list_insert_front(&dev.open_link, &vesk::ndev_open_devices); }
  void close() { vesk::list_unlink(&dev.open_link); }
  settings_block* block() { return &dev.settings.block; }
};

class NetDevice : public Settings {
 protected:
  void SetUp() override {
    Settings::SetUp();
    vesk::nicset_alias_init();
    nic.attach();
  }
  // The registered block is a member of nic, so it must leave the tree before the fixture is
  // destroyed.
  void TearDown() override { vesk::cfg_unregister_block(nic.block()); }
  fake_nic nic{"net0", 0x0018, "e1000"};
};

TEST_F(NetDevice, ComputedSettings) {
  EXPECT_EQ(text_named("net0/mac"), "52:54:00:12:34:18");
  EXPECT_EQ(text_named("net0/bustype"), "PCI");
  EXPECT_EQ(text_named("net0/busloc"), "0x18");
  // A leading 01, then vendor 0x8086 and device 0x100e with the high byte first.
  EXPECT_EQ(text_named("net0/busid"), "01:80:86:10:0e");
  EXPECT_EQ(raw_of(nic.block(), &vesk::setting_busid), (std::vector<uint8_t>{0x01, 0x80, 0x86, 0x10, 0x0e}));
  EXPECT_EQ(text_named("net0/chip"), "e1000");
  // The registration holds a reference on the device.
  EXPECT_EQ(nic.dev.refcnt.count, 1);
}

TEST_F(NetDevice, TheMacAddressCanBeChangedAndRestored) {
  EXPECT_EQ(store_bytes(nic.block(), &vesk::setting_mac, {0x02, 0, 0, 0, 0, 1}), 0);
  EXPECT_EQ(memcmp(nic.dev.link_address, "\x02\x00\x00\x00\x00\x01", 6), 0);
  EXPECT_EQ(text_named("net0/mac"), "02:00:00:00:00:01");

  EXPECT_EQ(store_text(nic.block(), &vesk::setting_mac, nullptr), 0);
  EXPECT_EQ(text_named("net0/mac"), "52:54:00:12:34:18");

  // Five bytes are not a whole Ethernet address; the refused store must leave the current one in
  // place.
  EXPECT_EQ(generic(store_bytes(nic.block(), &vesk::setting_mac, {1, 2, 3, 4, 5})), errnum::einval);
  EXPECT_EQ(text_named("net0/mac"), "52:54:00:12:34:18");
}

TEST_F(NetDevice, BusSettingsAreReadOnly) {
  for (const vesk::setting_descriptor* d :
       {&vesk::setting_chip, &vesk::setting_bustype, &vesk::setting_busloc, &vesk::setting_busid}) {
    SCOPED_TRACE(d->name);
    EXPECT_EQ(generic(store_text(nic.block(), d, "00")), errnum::enotsup);
  }
}

TEST_F(NetDevice, OtherSettingsAreKeptInTheDevicesBlock) {
  ASSERT_EQ(store_text(nic.block(), &vesk::setting_ip, "10.0.0.2"), 0);
  EXPECT_EQ(text_of(nullptr, &vesk::setting_ip), "10.0.0.2");
  ASSERT_EQ(store_text(nullptr, &vesk::setting_ip, "10.9.9.9"), 0);
  EXPECT_EQ(text_of(nullptr, &vesk::setting_ip), "10.9.9.9");
  EXPECT_EQ(text_of(nic.block(), &vesk::setting_ip), "10.0.0.2");

  vesk::cfg_clear_block(nic.block());
  EXPECT_EQ(generic(vesk::cfg_fetch_raw(nic.block(), &vesk::setting_ip, nullptr, 0)), errnum::enoent);
  // The computed ones stay.
  EXPECT_EQ(text_named("net0/chip"), "e1000");
}

TEST_F(NetDevice, NetXIsTheMostRecentlyOpenedDevice) {
  fake_nic other{"net1", 0x0020, "rtl8139"};
  other.attach();

  // Nothing open: netX answers nothing and takes nothing.
  EXPECT_EQ(text_named("netX/mac"), "<error " + std::to_string(static_cast<int>(errnum::enotsup)) + ">");
  EXPECT_EQ(generic(store_text(&vesk::nicset_alias_block, &vesk::setting_ip, "10.0.0.1")), errnum::enotsup);
  EXPECT_EQ(text_of(nullptr, &vesk::setting_chip), "e1000");  // the root skips it

  nic.open();
  EXPECT_EQ(text_named("netX/chip"), "e1000");
  other.open();
  EXPECT_EQ(text_named("netX/chip"), "rtl8139");
  // The store through the alias lands in net1, the device opened last, so it is read back under
  // that name.
  EXPECT_EQ(store_text(&vesk::nicset_alias_block, &vesk::setting_ip, "10.1.1.1"), 0);
  EXPECT_EQ(text_named("net1/ip"), "10.1.1.1");
  other.close();
  EXPECT_EQ(text_named("netX/chip"), "e1000");
  nic.close();
  // The second device is local to this test, so its block must leave the tree before the function
  // returns.
  vesk::cfg_unregister_block(other.block());
}

TEST(NicsetBusTypes, NamesOfTheGenericDeviceRecord) {
  const std::pair<vesk::hw_bus_type, const char*> rows[] = {
      {vesk::hw_bus_type::pci, "PCI"},   {vesk::hw_bus_type::isapnp, "ISAPNP"}, {vesk::hw_bus_type::eisa, "EISA"},
      {vesk::hw_bus_type::mca, "MCA"},   {vesk::hw_bus_type::isa, "ISA"},       {vesk::hw_bus_type::tap, "TAP"},
      {vesk::hw_bus_type::efi, "EFI"},   {vesk::hw_bus_type::xen, "XEN"},       {vesk::hw_bus_type::hyperv, "HV"},
      {vesk::hw_bus_type::usb, "USB"},   {vesk::hw_bus_type::none, nullptr},
      {static_cast<vesk::hw_bus_type>(11), nullptr},
  };
  for (const auto& [type, name] : rows) {
    const char* got = vesk::nicset_bus_type_name(type);
    if (name) {
      EXPECT_STREQ(got, name);
    } else {
      // A value with no name gives a null pointer, which the bustype setting turns into enoent.
      EXPECT_EQ(got, nullptr);
    }
  }
}

TEST_F(NetDevice, AnUnnamedBusTypeHasNoBusTypeSetting) {
  // The setting is computed from the device record at fetch time, so a change after registration
  // counts at once.
  nic.parent.desc.bus_type = vesk::hw_bus_type::none;
  EXPECT_EQ(generic(vesk::cfg_fetch_raw(nic.block(), &vesk::setting_bustype, nullptr, 0)), errnum::enoent);
}

}  // namespace

namespace {

class StaticBlocks : public settings_test::Settings {};

TEST_F(StaticBlocks, TheInitEntriesRegisterThemUnderTheRoot) {
  // In the order of the init table.
  vesk::pcispace_init();
  vesk::cfg_builtin_init();
  vesk::smbset_init();
  vesk::nicset_alias_init();
  std::vector<std::string> names;
  list_for_each(node, &vesk::cfg_root.block.children) names.push_back(list_entry(node, vesk::settings_block, siblings)->name);
  EXPECT_EQ(names, (std::vector<std::string>{"pci", "builtin", "smbios", "netX"}));
  // The hook runs once per registration, four in all.
  EXPECT_EQ(settings_test::hook_runs, 4);
  EXPECT_EQ(vesk::cfg_find_block("pci"), &vesk::pcispace_block);
  EXPECT_EQ(vesk::cfg_find_block("smbios"), &vesk::smbset_block);
  EXPECT_EQ(vesk::cfg_find_block("builtin"), &vesk::builtin_block);
  // With no device open, "netX" stands for itself.
  EXPECT_EQ(vesk::cfg_find_block("netX"), &vesk::nicset_alias_block);
}

}  // namespace
