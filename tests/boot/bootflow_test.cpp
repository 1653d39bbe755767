// The boot flow: the banner, the registered image, the Ctrl-B prompt, the
// scriptlet, and the per-device boot with its boot file, next server,
// root path and PXE menu, on a fake device, a fake "dhcp" and fake files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "boot/ifctl.h"
#include "boot/image_registry.h"
#include "boot/imgop.h"
#include "boot/main.h"
#include "core/errfile.h"
#include "core/errors.h"
#include "core/heap.h"
#include "settings/predefined.h"
#include "support/boot_world.h"
#include "support/fake_platform.h"
#include "support/fake_wire.h"
#include "support/heap_census.h"
#include "support/world.h"

namespace {

using vesk::errnum;
using vesk::test::ipv4_bytes;
using vesk::test::tag_setting;
using vesk::test::without_cr;

// The version is the "version" setting's text: the dotted number, "+" and
// the build number in parentheses (0 in builds that do not count theirs).
constexpr char banner[] =
    "\x1b[0m\n\n\n\x1b[1mVesk 0.1.0+ (0)\x1b[0m -- Network boot, plainly -- \x1b[36mhttps://vesk.dev\x1b[0m\n"
    "Features: DNS HTTP TFTP EFI Menu\n";
constexpr char prompt_text[] = "Press Ctrl-B for the Vesk command line...";

class BootFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk::heap_init();
    start_heap = vesk::test::heap_in_use();
    world = std::make_unique<vesk::test::boot_world>();
    wire = std::make_unique<vesk::test::fake_wire>();
    ASSERT_EQ(wire->attach(), 0);
    vesk::ndev_set_link_status(wire->dev, 0);
  }
  void TearDown() override {
    wire.reset();
    world.reset();
    EXPECT_EQ(vesk::test::heap_in_use(), start_heap) << "the boot left memory behind";
    EXPECT_TRUE(vesk::test::state().page_blocks.empty()) << "the boot left image memory behind";
  }

  // What "dhcp" hands out: a boot file on a next server.
  void offer(const std::string& filename, const std::string& next_server = ipv4_bytes(10, 0, 0, 1)) {
    world->dhcp_settings.push_back({vesk::setting_filename, filename});
    world->dhcp_settings.push_back({vesk::setting_next_server, next_server});
  }
  void offer_setting(const vesk::setting_descriptor& desc, const std::string& value) {
    world->dhcp_settings.push_back({desc, value});
  }

  std::string output() { return without_cr(vesk::test::console().take_output()); }

  size_t start_heap = 0;
  std::unique_ptr<vesk::test::boot_world> world;
  std::unique_ptr<vesk::test::fake_wire> wire;
};

TEST_F(BootFlow, ARegisteredImageRunsWithoutPromptOrNetwork) {
  vesk::boot_image* image = vesk::imgreg_alloc(nullptr);
  const char script[] = "#!vesk\necho from the image\n";
  image->data = vesk::efi_umem_realloc(nullptr, sizeof(script) - 1);
  std::memcpy(image->data, script, sizeof(script) - 1);
  image->length = sizeof(script) - 1;
  ASSERT_EQ(vesk::imgreg_add(image), 0);
  vesk::image_unref(image);

  EXPECT_EQ(vesk::bootflow_run(nullptr), 0);
  EXPECT_EQ(output(), std::string(banner) + "from the image\n");
  EXPECT_EQ(wire->opens, 0);
}

TEST_F(BootFlow, TheBuiltInImageIsRegisteredSelectedAndAScript) {
  size_t before = vesk::test::heap_in_use();
  vesk::preloaded_image_init();
  vesk::boot_image* image = vesk::imgreg_find("varnoth-chain.pxe");
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(std::string(image->kind->name), "script");
  EXPECT_EQ(vesk::imgreg_selected(), image);
  std::string text(static_cast<const char*>(image->data), image->length);
  EXPECT_EQ(text, "#!vesk\ndhcp\nchain http://10.0.2.100/demo.vesk\n");
  // Freeing it leaves its data alone: the program's own bytes.
  vesk::imgreg_remove(image);
  EXPECT_EQ(vesk::imgreg_find("varnoth-chain.pxe"), nullptr);
  // The record and its name stay, as a static image would.
  start_heap += vesk::test::heap_in_use() - before;
}

TEST_F(BootFlow, CtrlBGivesTheShell) {
  vesk::test::console().type("\x02" "echo in the shell\rexit\r");
  EXPECT_EQ(vesk::bootflow_run(nullptr), 0);
  std::string out = output();
  EXPECT_NE(out.find(std::string(banner) + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Vesk> "), std::string::npos) << out;
  EXPECT_NE(out.find("in the shell\n"), std::string::npos) << out;
  EXPECT_EQ(wire->opens, 0) << "no device is tried";
}

TEST_F(BootFlow, AnotherKeyGoesOnAtOnce) {
  vesk::test::console().type("x");
  offer("boot.vesk");
  world->files["tftp://10.0.0.1/boot.vesk"] = "#!vesk\necho booted\n";
  uint64_t before = vesk::test::now_ms();
  EXPECT_EQ(vesk::bootflow_run(nullptr), 0);
  std::string out = output();
  EXPECT_NE(out.find("booted\n"), std::string::npos) << out;
  // Only the second prompt waits its two seconds.
  EXPECT_LT(vesk::test::now_ms() - before, 3000u);
}

TEST_F(BootFlow, NoDeviceMeansNoMoreNetworkDevices) {
  wire.reset();
  int rc = vesk::bootflow_run(nullptr);
  EXPECT_TRUE(vesk::error_is(rc, errnum::enodev)) << std::hex << rc;
  std::string out = output();
  EXPECT_NE(out.find("No more network devices\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Vesk> "), std::string::npos) << "no shell without Ctrl-B";
}

TEST_F(BootFlow, AScriptletRunsInsteadOfTheNetworkBoot) {
  std::string scriptlet = "echo scriptlet ran";
  ASSERT_EQ(vesk::cfg_store(nullptr, &vesk::setting_scriptlet, scriptlet.data(), scriptlet.size()), 0);
  EXPECT_EQ(vesk::bootflow_run(nullptr), 0);
  std::string out = output();
  EXPECT_NE(out.find("scriptlet ran\n"), std::string::npos) << out;
  EXPECT_EQ(wire->opens, 0);
  EXPECT_EQ(out.find("No more network devices"), std::string::npos);
}

TEST_F(BootFlow, FilenameAndNextServerBecomeATftpUri) {
  offer("boot.vesk");
  world->files["tftp://10.0.0.1/boot.vesk"] = "#!vesk\necho booted from tftp\n";
  EXPECT_EQ(vesk::bootflow_boot_device(wire->dev), 0);
  EXPECT_EQ(world->opened, std::vector<std::string>{"tftp://10.0.0.1/boot.vesk"});
  std::string out = output();
  EXPECT_NE(out.find("net0: 52:54:00:12:34:56 using fake-wire on fake-wire (open)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Configuring (net0 52:54:00:12:34:56)... ok\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Next server: 10.0.0.1\nFilename: boot.vesk\n"), std::string::npos) << out;
  EXPECT_NE(out.find("tftp://10.0.0.1/boot.vesk... ok\nboot.vesk : 29 bytes [script]\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("booted from tftp\n\n"), std::string::npos) << "a good boot ends with an empty line: " << out;
  EXPECT_TRUE(vesk::list_empty(&vesk::image_list)) << "the booted image frees itself";
}

TEST_F(BootFlow, AFullUriIsUsedUnchanged) {
  offer("http://192.168.7.7/dir/boot.vesk");
  world->files["http://192.168.7.7/dir/boot.vesk"] = "#!vesk\necho booted from http\n";
  EXPECT_EQ(vesk::bootflow_boot_device(wire->dev), 0);
  EXPECT_EQ(world->opened, std::vector<std::string>{"http://192.168.7.7/dir/boot.vesk"});
  EXPECT_NE(output().find("booted from http\n"), std::string::npos);
}

TEST_F(BootFlow, ABootFileIsNeverRunAsCommands) {
  // Settings references in the name are expanded; command separators
  // and words stay part of the one URI it names.
  offer("boot.vesk ; echo injected");
  EXPECT_NE(vesk::bootflow_boot_device(wire->dev), 0);
  std::string out = output();
  EXPECT_EQ(out.find("\ninjected"), std::string::npos) << out;
  ASSERT_EQ(world->opened.size(), 1u);
  EXPECT_EQ(world->opened[0].rfind("tftp://10.0.0.1/boot.vesk", 0), 0u) << world->opened[0];
}

TEST_F(BootFlow, APasswordInTheBootFileIsNotShown) {
  offer("http://user:secret@192.168.7.7/boot.vesk");
  world->files["http://user:secret@192.168.7.7/boot.vesk"] = "#!vesk\necho ok\n";
  EXPECT_EQ(vesk::bootflow_boot_device(wire->dev), 0);
  std::string out = output();
  EXPECT_EQ(out.find("secret"), std::string::npos) << out;
  EXPECT_NE(out.find("Filename: http://user:***@192.168.7.7/boot.vesk\n"), std::string::npos) << out;
  EXPECT_NE(out.find("http://user:***@192.168.7.7/boot.vesk... ok\n"), std::string::npos) << out;
}

TEST_F(BootFlow, ControlCharactersInTheBootFileAreNotSentToTheTerminal) {
  offer("boot\x1b[2J.vesk");
  (void)vesk::bootflow_boot_device(wire->dev);
  std::string out = output();
  EXPECT_NE(out.find("Filename: boot?[2J.vesk\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("\x1b[2J"), std::string::npos) << out;
}

TEST_F(BootFlow, FailedDownloadOrBootLeavesNothingBehind) {
  struct row {
    const char* name;
    const char* file;  // none: missing on the server
    errnum error;
    const char* message;
  };
  const row rows[] = {
      {"missing file", nullptr, errnum::enoent, "tftp://10.0.0.1/boot.vesk... No such file or directory"},
      {"not an image", "plain bytes", errnum::enoexec, "Could not boot image: Exec format error"},
      {"failing script", "#!vesk\nfail-here\n", errnum::enoexec, "fail-here: command not found"},
  };
  offer("boot.vesk");
  // The device's settings are stored once here, so that each attempt
  // below only replaces them.
  ASSERT_EQ(vesk::ifctl_configure(wire->dev, nullptr), 0);
  for (const row& r : rows) {
    world->files.clear();
    if (r.file) world->files["tftp://10.0.0.1/boot.vesk"] = r.file;
    size_t before = vesk::test::heap_in_use();
    int rc = vesk::bootflow_boot_device(wire->dev);
    EXPECT_TRUE(vesk::error_is(rc, r.error)) << r.name << ": " << std::hex << rc;
    std::string out = output();
    EXPECT_NE(out.find(r.message), std::string::npos) << r.name << ": " << out;
    EXPECT_TRUE(vesk::list_empty(&vesk::image_list)) << r.name;
    EXPECT_TRUE(vesk::test::state().page_blocks.empty()) << r.name;
    EXPECT_EQ(vesk::test::heap_in_use(), before) << r.name;
  }
}

TEST_F(BootFlow, PxeClientWithABootMenuGoesToTheMenu) {
  offer("boot.vesk");
  offer_setting(tag_setting(60), "PXEClient:Arch:00007");
  offer_setting(tag_setting(vesk::setting_tag_encap(43, 9)), std::string("\x00\x10\x04menu", 7));
  int rc = vesk::bootflow_boot_device(wire->dev);
  EXPECT_TRUE(vesk::error_is(rc, errnum::enotsup)) << std::hex << rc;
  EXPECT_NE(output().find("Booting from PXE menu\n"), std::string::npos);
  EXPECT_TRUE(world->opened.empty());
}

TEST_F(BootFlow, ThePxeMenuIsSkippedWhenTheServerNamesTheBootFile) {
  struct row {
    const char* name;
    std::string vendor_class;
    bool menu;
    std::string discovery_control;
    bool pxe_menu;
  };
  const row rows[] = {
      {"no menu option", "PXEClient", false, "", false},
      {"other vendor class", "PXEClienX", true, "", false},
      {"discovery bit 3 with a filename", "PXEClient", true, std::string("\x08", 1), false},
      {"other discovery bits", "PXEClient", true, std::string("\x07", 1), true},
  };
  for (const row& r : rows) {
    vesk::cfg_clear_block(&wire->dev->settings.block);
    world->dhcp_settings.clear();
    world->opened.clear();
    offer("boot.vesk");
    world->files["tftp://10.0.0.1/boot.vesk"] = "#!vesk\n";
    offer_setting(tag_setting(60), r.vendor_class);
    if (r.menu) offer_setting(tag_setting(vesk::setting_tag_encap(43, 9)), "m");
    if (!r.discovery_control.empty())
      offer_setting(tag_setting(vesk::setting_tag_encap(43, 6)), r.discovery_control);
    (void)vesk::bootflow_boot_device(wire->dev);
    std::string out = output();
    EXPECT_EQ(out.find("Booting from PXE menu") != std::string::npos, r.pxe_menu) << r.name << ": " << out;
    EXPECT_EQ(world->opened.empty(), r.pxe_menu) << r.name;
  }
}

TEST_F(BootFlow, AnUnsupportedRootPathIsIgnoredBesideAFilename) {
  offer("boot.vesk");
  offer_setting(vesk::setting_root_path, "iscsi:10.0.0.9::::iqn.2026-01.dev.vesk:disk");
  world->files["tftp://10.0.0.1/boot.vesk"] = "#!vesk\necho booted\n";
  EXPECT_EQ(vesk::bootflow_boot_device(wire->dev), 0);
  std::string out = output();
  EXPECT_NE(out.find("Root path: iscsi:10.0.0.9::::iqn.2026-01.dev.vesk:disk\nIgnoring unsupported root path\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("booted\n"), std::string::npos);
  EXPECT_EQ(out.find("SAN"), std::string::npos) << "no SAN step at all: " << out;
}

TEST_F(BootFlow, ARootPathAloneGoesToTheSanBackEnd) {
  offer_setting(vesk::setting_root_path, "iscsi:10.0.0.9::::iqn.2026-01.dev.vesk:disk");
  int rc = vesk::bootflow_boot_device(wire->dev);
  EXPECT_TRUE(vesk::error_is(rc, errnum::enotsup)) << std::hex << rc;
  std::string out = output();
  EXPECT_NE(out.find("Could not open SAN device: Operation not supported"), std::string::npos) << out;
}

TEST_F(BootFlow, NothingToBoot) {
  int rc = vesk::bootflow_boot_device(wire->dev);
  EXPECT_TRUE(vesk::error_is(rc, errnum::enoent)) << std::hex << rc;
  EXPECT_NE(output().find("Nothing to boot: No such file or directory"), std::string::npos);
}

TEST_F(BootFlow, TheBootDeviceFilterLimitsTheDevicesTried) {
  vesk::test::fake_wire other({0x52, 0x54, 0x00, 0xaa, 0xbb, 0xcc});
  ASSERT_EQ(other.attach(), 0);
  vesk::ndev_set_link_status(other.dev, 0);
  const vesk::u8 loaded_from[] = {0x52, 0x54, 0x00, 0xaa, 0xbb, 0xcc};
  vesk::bootflow_set_boot_device(loaded_from, sizeof(loaded_from));
  (void)vesk::bootflow_run(nullptr);
  EXPECT_EQ(world->dhcp_runs, std::vector<std::string>{"net1"});
  EXPECT_EQ(wire->opens, 0);
  vesk::bootflow_device_filter_hook = nullptr;
}

}  // namespace
