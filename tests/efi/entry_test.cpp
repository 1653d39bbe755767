/*
 * Runs the application's init, entry and unload paths against an in-memory firmware, then checks
 * the globals they filled, the protocols and events they left behind and the firmware calls they
 * made. After the first test, each one shapes the firmware, calls install() and only then enters
 * the code. Unload is reached through the pointer that init stores in the loaded image, as real
 * firmware would do it. The two tests on leaving boot services also replace the startup table with
 * a small one, so that what runs at that moment is known exactly.
 */
#include "efi/entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/heap.h"
#include "core/lifecycle.h"
#include "drivers/bus/device.h"
#include "drivers/bus/pci.h"
#include "efi/driver_binding.h"
#include "efi/globals.h"
#include "efi/watchdog.h"
#include "support/fake_firmware.h"

namespace {

namespace efi = vesk::efi;
using vesk::test::fw::firmware;

class EfiEntry : public ::testing::Test {
 protected:
  firmware fw;
};

TEST_F(EfiEntry, AnUnusableSystemTableTouchesNothing) {
  struct row {
    const char* name;
    void (*spoil)(efi::system_table*);
  };
  const row rows[] = {
      {"no console output", [](efi::system_table* st) { st->con_out = nullptr; }},
      {"no boot services", [](efi::system_table* st) { st->boot = nullptr; }},
      {"no runtime services", [](efi::system_table* st) { st->runtime = nullptr; }},
  };
  for (const row& r : rows) {
    // Each row spoils its own copy, so just one pointer is missing at a time and the fixture's
    // table stays usable for the next row.
    efi::system_table st = fw.st;
    r.spoil(&st);
    fw.calls.clear();
    EXPECT_EQ(vesk::efi_app_entry(fw.image, &st), 0xA000000000000002ull) << r.name;
    EXPECT_TRUE(fw.calls.empty()) << r.name;
  }
  EXPECT_EQ(vesk::efi_app_init(fw.image, nullptr), 0xA000000000000002ull);
  EXPECT_TRUE(fw.calls.empty());
  // The copies above died with their loop pass, so the shared global is reset rather than left
  // able to hold the address of one.
  efi::systab = nullptr;
}

TEST_F(EfiEntry, InitLocatesProtocolsAndTablesThenHooksIn) {
  uint8_t smbios[0x20] = {'_', 'S', 'M', '_'};
  static uint8_t other_table[4];
  // An unrelated table goes in first, so the SMBIOS entry is found only if the search compares
  // GUIDs and goes past the first one.
  fw.add_configuration_table({0x12345678, 0, 0, {}}, other_table);
  fw.add_configuration_table(efi::smbios_table_guid, smbios);
  fw.install_rng({1, 2, 3});
  fw.install();

  ASSERT_EQ(vesk::efi_app_init(fw.image, &fw.st), efi::success);
  EXPECT_EQ(efi::cpu_arch_interface, &fw.cpu);
  EXPECT_EQ(efi::root_bridge_interface, &fw.root_bridge);
  EXPECT_EQ(efi::rng_interface, &fw.rng);
  EXPECT_EQ(efi::console_control_interface, nullptr);
  EXPECT_EQ(efi::hii_database_interface, nullptr);
  EXPECT_EQ(efi::smbios_entry, smbios);
  EXPECT_EQ(efi::loaded, &fw.loaded);
  EXPECT_EQ(fw.loaded.unload, vesk::efi_app_unload);
  // One lookup for each of the five interface pointers checked above, including the two whose
  // protocols are absent and which stay null.
  EXPECT_EQ(fw.count_calls("LocateProtocol"), 5u);

  // The handle is copied before unload so that the same event can still be looked up once it has
  // been closed.
  efi::event exit_boot = efi::exit_boot_event;
  ASSERT_NE(exit_boot, nullptr);
  auto* ev = fw.event_of(exit_boot);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->type, 0x201u);
  EXPECT_EQ(ev->notify_tpl, efi::tpl_callback);
  EXPECT_TRUE(fw.has_protocol(fw.image, efi::driver_binding_protocol_guid));
  EXPECT_TRUE(fw.has_protocol(fw.image, efi::component_name2_protocol_guid));

  ASSERT_EQ(fw.loaded.unload(fw.image), efi::success);
  EXPECT_FALSE(fw.has_protocol(fw.image, efi::driver_binding_protocol_guid));
  EXPECT_EQ(fw.event_of(exit_boot), nullptr);
}

TEST_F(EfiEntry, MissingCpuArchitectureProtocolFailsWithItsStatus) {
  fw.remove_protocol(fw.cpu_handle, efi::cpu_arch_protocol_guid);
  fw.install();
  EXPECT_EQ(vesk::efi_app_init(fw.image, &fw.st), efi::not_found);
  // No event and no open means init gave up before acquiring anything, so there is nothing to undo
  // on this path.
  EXPECT_EQ(fw.count_calls("CreateEvent"), 0u);
  EXPECT_EQ(fw.count_calls("OpenProtocol"), 0u);
  EXPECT_EQ(fw.loaded.unload, nullptr);
}

TEST_F(EfiEntry, OnlyTheCpuProtocolIsRequired) {
  // The random number protocol and the SMBIOS table were not added either, so init has to succeed
  // with null pointers for what is optional.
  fw.remove_protocol(fw.root_bridge_handle, efi::pci_root_bridge_io_protocol_guid);
  fw.install();
  ASSERT_EQ(vesk::efi_app_init(fw.image, &fw.st), efi::success);
  EXPECT_EQ(efi::root_bridge_interface, nullptr);
  EXPECT_EQ(efi::smbios_entry, nullptr);
  fw.loaded.unload(fw.image);
}

TEST_F(EfiEntry, AFailedInstallClosesTheEvent) {
  // The binding GUID is taken already, so installing it fails.
  static int squatter;
  fw.add_protocol(fw.image, efi::driver_binding_protocol_guid, &squatter);
  fw.install();
  EXPECT_EQ(vesk::efi_app_init(fw.image, &fw.st), efi::invalid_parameter);
  // The event exists before the protocols are installed, so a failed install has to close it
  // again. Otherwise the firmware would keep a callback into an image whose start had failed.
  EXPECT_EQ(fw.count_calls("CloseEvent"), 1u);
  EXPECT_EQ(fw.loaded.unload, nullptr);
}

TEST_F(EfiEntry, FullRunPrintsTheStartupLineAndCleansUp) {
  fw.install();
  // The built-in image runs: its "dhcp" finds no network device here, and
  // that failure is what the firmware gets back.
  EXPECT_EQ(vesk::efi_app_entry(fw.image, &fw.st), efi::device_error);
  EXPECT_NE(fw.screen.find("Vesk initialising devices...ok\r\n"), std::string::npos) << fw.screen;
  EXPECT_NE(fw.screen.find("Features: DNS HTTP TFTP EFI Menu\r\n"), std::string::npos) << fw.screen;
  EXPECT_FALSE(fw.has_protocol(fw.image, efi::driver_binding_protocol_guid));
  EXPECT_FALSE(fw.has_protocol(fw.image, efi::component_name2_protocol_guid));
  // A closed event may still have its record here, so the test is for an exit event that is not
  // closed, not for a missing record.
  for (auto& [ev, rec] : fw.events)
    EXPECT_FALSE(rec->type == efi::evt_signal_exit_boot_services && !rec->closed);
  // The keep-alive ran around the main routine only.
  EXPECT_FALSE(vesk::efiwd_timer.running);
  // An empty pool shows that nothing leaked. The zero count below shows that nothing was freed
  // twice on the way.
  EXPECT_TRUE(fw.pool.empty());
  EXPECT_EQ(fw.bad_frees, 0);
}

TEST_F(EfiEntry, BootDeviceIsLookedAtAndLetGo) {
  const uint8_t mac[6] = {0x52, 0x54, 0, 0x12, 0x34, 0x56};
  efi::handle nic = fw.add_simple_network(mac, 6);
  fw.loaded.device_handle = nic;
  fw.install();
  ASSERT_EQ(vesk::efi_app_init(fw.image, &fw.st), efi::success);
  // Init opens protocols of its own, so the log is cleared to make the counts below cover the boot
  // device lookup alone.
  fw.calls.clear();
  vesk::efi_boot_device_init();
  EXPECT_EQ(fw.count_calls("OpenProtocol"), 1u);
  EXPECT_EQ(fw.count_calls("CloseProtocol"), 1u);
  EXPECT_TRUE(fw.opens(nic, efi::simple_network_protocol_guid).empty());

  // An interface the firmware opened without anything behind it is let go
  // all the same.
  efi::handle empty = fw.create_handle();
  fw.add_protocol(empty, efi::simple_network_protocol_guid, nullptr);
  fw.loaded.device_handle = empty;
  fw.calls.clear();
  vesk::efi_boot_device_init();
  EXPECT_EQ(fw.count_calls("CloseProtocol"), 1u);
  EXPECT_TRUE(fw.opens(empty, efi::simple_network_protocol_guid).empty());

  // Loaded from disk: nothing to record.
  fw.loaded.device_handle = fw.create_handle();
  fw.add_protocol(fw.loaded.device_handle, efi::device_path_protocol_guid, nullptr);
  fw.calls.clear();
  vesk::efi_boot_device_init();
  // This handle has a device path but no network protocol, so the open fails and there must be no
  // close to match it.
  EXPECT_EQ(fw.count_calls("CloseProtocol"), 0u);
  fw.loaded.unload(fw.image);
}

// ---- exit boot services ----

std::vector<uint32_t> stops;
// The startup table holds plain function pointers, which cannot capture, so the flags go to a
// vector at namespace scope that the test clears first.
void record_stop(uint32_t flags) { stops.push_back(flags); }
const vesk::startup_entry recording_startup[] = {{nullptr, record_stop}};

TEST_F(EfiEntry, ExitBootServicesStopsOnceWithTheBootingFlag) {
  stops.clear();
  vesk::table_override<vesk::startup_entry> startup(vesk::startup_table, recording_startup);
  fw.install();
  ASSERT_EQ(vesk::efi_app_init(fw.image, &fw.st), efi::success);
  vesk::lifecycle_start_all();
  fw.signal_exit_boot_services();
  // Comparing the whole vector checks two things at once: the stop function ran exactly once, and
  // it was given the booting flag.
  EXPECT_EQ(stops, std::vector<uint32_t>{vesk::stop_flag_booting});
  // A later unload does not run the stop functions again.
  fw.loaded.unload(fw.image);
  EXPECT_EQ(stops.size(), 1u);
}

std::vector<std::string> journal;
int nic_probe(vesk::pci_function* f) {
  journal.push_back("probe");
  return 0;
}
void nic_remove(vesk::pci_function*) { journal.push_back("remove"); }
// The vendor and device numbers must equal those given to add_pci_device below, or the driver is
// not matched and probe does not run.
constexpr vesk::pci_id_entry nic_ids[] = {{"test-nic", 0x1af4, 0x1000, 0}};
constexpr vesk::pci_driver_desc nic_drivers[] = {{nic_ids, 0, 0, nic_probe, nic_remove, nullptr}};
// With the EFI root as the only bus, the device can be reached only through the firmware's
// handles.
vesk::bus_root* const efi_only[] = {&vesk::efi_root};
const vesk::startup_entry devices_startup[] = {{vesk::hwdev_probe_roots, vesk::hwdev_remove_roots}};

TEST_F(EfiEntry, ExitBootServicesOnlyQuiescesTheDevices) {
  journal.clear();
  vesk::heap_init();
  vesk::table_override<vesk::startup_entry> startup(vesk::startup_table, devices_startup);
  vesk::table_override<vesk::bus_root*> roots(vesk::bus_root_table, efi_only);
  vesk::table_override<vesk::pci_driver_desc> drivers(vesk::pci_driver_table, nic_drivers);
  efi::handle nic = fw.add_pci_device(3 << 3, 0x1af4, 0x1000);
  // Offset 4 is the PCI command register. The value 7 turns on I/O decoding (1), memory decoding
  // (2) and bus mastering (4), so the test can see which of them is cleared later.
  vesk::test::pci().at(3 << 3).set16(0x04, 0x0007);
  fw.install();
  ASSERT_EQ(vesk::efi_app_init(fw.image, &fw.st), efi::success);
  vesk::lifecycle_start_all();
  ASSERT_NE(vesk::efibind_find_device(nic), nullptr);

  // Probing may allocate and create events freely. Clearing the log here leaves only the calls
  // made while boot services are being left.
  fw.calls.clear();
  fw.signal_exit_boot_services();
  // 7 without the bus master bit is 3: the device can no longer write to memory that the next
  // system owns, while its decoding stays on.
  EXPECT_EQ(vesk::test::pci().at(3 << 3).get16(0x04), 0x0003);
  // There is no "remove" entry, since a full removal would need the services that are forbidden
  // below.
  EXPECT_EQ(journal, std::vector<std::string>{"probe"});
  // UEFI forbids memory services there, and no timer runs any more.
  for (const char* forbidden :
       {"AllocatePages", "FreePages", "AllocatePool", "FreePool", "CreateEvent", "SetTimer",
        "WaitForEvent", "CloseEvent", "DisconnectController", "ConnectController",
        "UninstallMultipleProtocolInterfaces", "SetWatchdogTimer"})
    EXPECT_EQ(fw.count_calls(forbidden), 0u) << forbidden;
  // The device was not removed, so the global list is emptied by hand to keep this test's entries
  // from later ones.
  vesk::list_init(&vesk::hw_device_list);
}

}  // namespace
