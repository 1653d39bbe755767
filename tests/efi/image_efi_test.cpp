// The EFI image kind: probing and starting through the firmware's image
// services, the load options, device path and device handle the started
// image sees, the protocols offered while it runs, and a firmware that
// refuses an image.
#include "efi/image_efi.h"

#include "core/lifecycle.h"
#include "drivers/bus/device.h"
#include "efi/download_provider.h"
#include "efi/driver_binding.h"
#include "efi/entry.h"
#include "efi/image_fs.h"
#include "efi/pxe_provider.h"
#include "efi/status.h"
#include "image_efi_fixture.h"

namespace efi_image_test {
namespace {

// 64 bytes in all, the two letters and 62 zeros. The zeros come from a counted constructor, since
// a literal would end at the first one.
const std::string pe_image = std::string("MZ") + std::string(62, '\0');

// What the started image saw.
struct seen_t {
  // Filled in while the image runs, because the protocols and the claim it records are gone again
  // when the execution returns.
  int runs = 0;
  std::string options;
  uint32_t options_size = 0;
  efi::handle device = nullptr;
  bool file_system = false, pxe = false, download = false;
  int claims = 0;
};

class EfiImageKind : public EfiImageWorld {
 protected:
  void SetUp() override {
    // Comes first because it sets up the heap, the firmware and the provider handle that the entry
    // point below looks at.
    EfiImageWorld::SetUp();
    // Stands in for the started image's entry point. It reads start_result only when it runs, so a
    // test can still choose the outcome after SetUp().
    fw.image_main = [this](efi::handle h, efi::system_table*) {
      auto* li = static_cast<efi::loaded_image*>(fw.interface_of(h, efi::loaded_image_protocol_guid));
      seen.runs++;
      seen.options_size = li->load_options_size;
      // The size is in bytes and each character takes two, so half of it is the count, terminator
      // included.
      seen.options = narrow(static_cast<const char16_t*>(li->load_options), li->load_options_size / 2);
      seen.device = li->device_handle;
      seen.file_system = fw.has_protocol(provider, efi::simple_file_system_protocol_guid);
      seen.pxe = fw.has_protocol(provider, efi::pxe_base_code_protocol_guid);
      seen.download = fw.has_protocol(provider, efi::download_protocol_guid);
      seen.claims = site.claims;
      return start_result;
    };
  }

  // Checks the state that every execution must leave behind, whether the image ran, failed or was
  // refused: no protocol left on the provider, no image loaded and the claims balanced.
  void expect_protocols_removed() {
    for (const efi::guid& g :
         {efi::simple_file_system_protocol_guid, efi::block_io_protocol_guid,
          efi::disk_io_protocol_guid, efi::pxe_base_code_protocol_guid, efi::download_protocol_guid})
      EXPECT_FALSE(fw.has_protocol(provider, g));
    EXPECT_TRUE(fw.images.empty()) << "every loaded image is unloaded";
    EXPECT_EQ(site.claims, 0);
  }

  seen_t seen;
  efi::status start_result = efi::success;
};

TEST_F(EfiImageKind, ProbeTellsEfiExecutablesFromScripts) {
  EXPECT_EQ(vesk::efiimg_probe(image("a.efi", pe_image)), 0);
  int rc = vesk::efiimg_probe(image("s", "#!vesk\necho hi\n"));
  EXPECT_EQ(rc, vesk::rc_from_efi_status(efi::load_error, vesk::errfile_efi_image));
  EXPECT_TRUE(fw.images.empty()) << "the probe unloads what it loaded";
  ASSERT_FALSE(fw.load_paths.empty());
  // The probe loads with a device path that is nothing but its four-byte end node.
  EXPECT_EQ(fw.load_paths.back(), (std::vector<uint8_t>{0x7f, 0xff, 4, 0}));
}

TEST_F(EfiImageKind, ScriptImageFallsThroughToTheScriptKind) {
  // Left unregistered on purpose. Registering through the fixture would use the plain kind, while
  // the call below goes through the real table, where the EFI kind refuses the script and a later
  // kind takes it.
  boot_image* script = image("s", "#!vesk\necho hi\n", nullptr, false);
  EXPECT_EQ(vesk::imgreg_add(script), 0);
  ASSERT_NE(script->kind, nullptr);
  EXPECT_STREQ(script->kind->name, "script");
  boot_image* pe = image("a.efi", pe_image);
  EXPECT_EQ(vesk::imgreg_add(pe), 0);
  ASSERT_NE(pe->kind, nullptr);
  EXPECT_STREQ(pe->kind->name, "EFI");
}

struct options_case {
  const char* title;
  const char* name;
  const char* cmdline;
  std::string options;
  uint32_t size;
};

TEST_F(EfiImageKind, LoadOptionsAreTheNameAndCommandLine) {
  const options_case cases[] = {
      {"a command line follows a blank", "a.efi", "x y", "a.efi x y", 20},
      {"without a command line, the name alone", "a.efi", nullptr, "a.efi", 12},
  };
  for (const options_case& c : cases) {
    SCOPED_TRACE(c.title);
    // Cleared for each case, otherwise the run count would add up and the check for one run would
    // fail in the second case.
    seen = {};
    EXPECT_EQ(vesk::efiimg_exec(image(c.name, pe_image, c.cmdline)), 0);
    EXPECT_EQ(seen.runs, 1);
    EXPECT_EQ(seen.options, c.options + '\0') << "the size counts the terminator";
    // Two bytes for each character and for the terminator: "a.efi x y" has 9 characters, so (9 +
    // 1) * 2 = 20, and "a.efi" alone gives (5 + 1) * 2 = 12.
    EXPECT_EQ(seen.options_size, c.size);
  }
}

TEST_F(EfiImageKind, StartedImageGetsTheProviderAndItsProtocols) {
  EXPECT_EQ(vesk::efiimg_exec(image("a.efi", pe_image)), 0);
  EXPECT_EQ(seen.device, provider);
  EXPECT_TRUE(seen.file_system);
  EXPECT_TRUE(seen.pxe);
  EXPECT_TRUE(seen.download);
  EXPECT_EQ(seen.claims, -1) << "the system lets go of its devices while the image runs";
  expect_protocols_removed();

  // The device path: the provider's nodes, a file-path node, the end.
  std::vector<uint8_t> expected = vesk::test::fw::pci_path({{3, 0}});
  // Drops the provider path's own four-byte end node, because the file-path node has to come
  // before the end.
  expected.resize(expected.size() - 4);
  // Type 4, subtype 4 and the length 16 in little-endian order: 4 bytes of header and 12 for
  // "a.efi" with its terminator.
  std::vector<uint8_t> node = {4, 4, 16, 0};
  for (char c : std::string("a.efi")) node.insert(node.end(), {static_cast<uint8_t>(c), 0});
  // The first two zeros finish the name; the four bytes after them are the new end node.
  node.insert(node.end(), {0, 0, 0x7f, 0xff, 4, 0});
  expected.insert(expected.end(), node.begin(), node.end());
  EXPECT_EQ(fw.load_paths.back(), expected);
}

TEST_F(EfiImageKind, FailedStartIsUnloadedAndTheProtocolsRemoved) {
  start_result = efi::load_error;
  int rc = vesk::efiimg_exec(image("a.efi", pe_image));
  // The error carries the place of the start, not of the load, so the two failures can be told
  // apart by their code.
  EXPECT_EQ(rc, vesk::rc_from_efi_status(efi::load_error, vesk::errfile_efi_image_start));
  EXPECT_EQ(seen.runs, 1);
  EXPECT_GE(fw.count_calls("UnloadImage"), 1u);
  expect_protocols_removed();
}

TEST_F(EfiImageKind, SecurityViolationIsReportedUnloadedAndNeverStarted) {
  fw.load_verdict = efi::security_violation;
  // The same image is probed and then executed, which is why two unloads are counted at the end.
  boot_image* refused = image("a.efi", pe_image);
  EXPECT_EQ(vesk::efiimg_probe(refused), 0) << "still an EFI image: executing it reports why";
  EXPECT_TRUE(fw.images.empty());

  int rc = vesk::efiimg_exec(refused);
  EXPECT_EQ(rc, vesk::rc_from_efi_status(efi::security_violation, vesk::errfile_efi_image_load));
  EXPECT_EQ(seen.runs, 0);
  EXPECT_EQ(fw.count_calls("StartImage"), 0u);
  // A load refused for security still leaves a handle behind, and each of the two has to be given
  // back although nothing was started.
  EXPECT_EQ(fw.count_calls("UnloadImage"), 2u) << "the probe's handle and the exec's";
  expect_protocols_removed();
}

TEST_F(EfiImageKind, WithoutANetworkDeviceNothingIsLoaded) {
  site.site_result = vesk::error_code(vesk::errnum::enodev, vesk::errfile_efi_image);
  // The error of the site lookup must come back unchanged, and it has to end the execution before
  // the firmware is asked to load anything.
  EXPECT_EQ(vesk::efiimg_exec(image("a.efi", pe_image)), site.site_result);
  EXPECT_EQ(fw.count_calls("LoadImage"), 0u);
}

vesk::bus_root* const efi_only[] = {&vesk::efi_root};
const vesk::startup_entry devices_and_tcp[] = {
    {vesk::hwdev_probe_roots, vesk::hwdev_remove_roots},
    {nullptr, vesk::tcp_shutdown_all},
};

// A kernel's boot stub calls ExitBootServices while the system still has
// its provided protocols out and a socket open for the image: from then on
// nothing of the system may call the firmware.
TEST_F(EfiImageKind, ExitBootServicesFromTheStartedImageCallsNoBootService) {
  // Both overrides have to be in place before the start-up below, which walks these tables. Only
  // the EFI bus is probed and only the devices and TCP are started and shut down.
  vesk::table_override<vesk::startup_entry> startup(vesk::startup_table, devices_and_tcp);
  vesk::table_override<vesk::bus_root*> roots(vesk::bus_root_table, efi_only);
  ASSERT_EQ(vesk::efi_app_init(fw.image, &fw.st), efi::success);
  vesk::lifecycle_start_all();
  // Measured once, with a Stall, long before any boot in a running system
  // (every timer asks for it).
  (void)vesk::efi_tick_rate();

  std::vector<std::string> after_exit;
  // Replaces the fixture's entry point, so seen stays empty in this test. The captured locals
  // outlive the execution that uses them.
  fw.image_main = [&](efi::handle, efi::system_table*) {
    auto* pxe = static_cast<efi::pxe_base_code*>(
        fw.interface_of(provider, efi::pxe_base_code_protocol_guid));
    uint8_t buffer[16];
    uint64_t size = sizeof(buffer);
    EXPECT_EQ(pxe->udp_read(pxe, 0x0f, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            &size, buffer),
              efi::timeout);  // leaves the socket open
    // Cleared just before the signal and copied right after it, so the list holds only calls made
    // by the exit handlers and none from the read above or the clean-up later.
    fw.calls.clear();
    fw.signal_exit_boot_services();
    after_exit = fw.calls;
    return efi::success;
  };
  EXPECT_EQ(vesk::efiimg_exec(image("vmlinuz", pe_image, "console=ttyS0")), 0);
  EXPECT_EQ(after_exit, std::vector<std::string>{}) << "no service, memory ones least of all";
  fw.loaded.unload(fw.image);
  // The device list is global, so it is emptied by hand rather than left to the next test.
  vesk::list_init(&vesk::hw_device_list);
}

}  // namespace
}  // namespace efi_image_test
