#include "efi/driver_binding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/errfile.h"
#include "core/errors.h"
#include "core/format.h"
#include "core/heap.h"
#include "efi/device_path.h"
#include "efi/globals.h"
#include "efi/pci_driver.h"
#include "support/fake_firmware.h"
#include "support/heap_census.h"
#include "support/world.h"

namespace {

namespace efi = vesk::efi;
using vesk::efi_bound_device;
using vesk::pci_function;
using vesk::test::fw::firmware;

// ---- a PCI driver of the system's, for the test adapters ----

std::vector<std::string> journal;

int nic_probe(pci_function* f) {
  journal.push_back(std::string("probe ") + f->dev.name);
  if (f->device == 0xdead) return vesk::error_code(vesk::errnum::eio, vesk::errfile_virtio_net);
  return 0;
}
void nic_remove(pci_function* f) { journal.push_back(std::string("remove ") + f->dev.name); }

constexpr vesk::pci_id_entry nic_ids[] = {
    {"test-nic", 0x1af4, vesk::pci_any_id, 0},
};
constexpr vesk::pci_driver_desc nic_drivers[] = {
    {nic_ids, 0, 0, nic_probe, nic_remove, nullptr},
};

constexpr uint16_t nic_bdf = 3 << 3;         // 00:03.0
constexpr uint16_t second_nic_bdf = 4 << 3;  // 00:04.0
constexpr uint16_t host_bridge_bdf = 0;      // 00:00.0

class EfiDriverModel : public ::testing::Test {
 protected:
  void SetUp() override {
    journal.clear();
    vesk::heap_init();
    fw.install();
    efi::root_bridge_interface = &fw.root_bridge;
    efi::cpu_arch_interface = &fw.cpu;
    host_bridge = fw.add_pci_device(host_bridge_bdf, 0x8086, 0x29c0);
    nic = fw.add_pci_device(nic_bdf, 0x1af4, 0x1000);
    vesk::test::pci().at(nic_bdf).set16(0x04, 0x0007);
    // The firmware's own driver for every PCI device, connected as the
    // firmware would have left it.
    firmware_driver = &fw.add_driver("firmware PCI driver", efi::pci_io_protocol_guid);
    fw.bs.connect_controller(host_bridge, nullptr, nullptr, 0);
    fw.bs.connect_controller(nic, nullptr, nullptr, 0);
    ASSERT_EQ(firmware_driver->bound.size(), 2u);
    ASSERT_EQ(vesk::efibind_install(), 0);
    fw.calls.clear();
  }
  void TearDown() override {
    vesk::efi_root.ops->remove(&vesk::efi_root);
    vesk::efibind_uninstall();
    // As at the end of the program; the list of taken handles goes with it.
    vesk::efibind_reconnect_all();
  }

  efi_bound_device* bound(efi::handle h) { return vesk::efibind_find_device(h); }
  pci_function* function_of(efi::handle h) {
    efi_bound_device* b = bound(h);
    return b ? static_cast<pci_function*>(b->priv) : nullptr;
  }

  firmware fw;
  vesk::table_override<vesk::pci_driver_desc> drivers{vesk::pci_driver_table, nic_drivers};
  efi::handle host_bridge = nullptr;
  efi::handle nic = nullptr;
  vesk::test::fw::fake_driver* firmware_driver = nullptr;
};

TEST_F(EfiDriverModel, BindingAndNameAreInstalledOnTheImage) {
  auto* binding = static_cast<efi::driver_binding*>(
      fw.interface_of(fw.image, efi::driver_binding_protocol_guid));
  ASSERT_NE(binding, nullptr);
  EXPECT_EQ(binding->version, 0x562e9f18u);
  EXPECT_EQ(binding->image_handle, fw.image);
  EXPECT_EQ(binding->driver_binding_handle, fw.image);

  auto* name = static_cast<efi::component_name2*>(
      fw.interface_of(fw.image, efi::component_name2_protocol_guid));
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name->supported_languages, "en");
  const efi::char16* text = nullptr;
  ASSERT_EQ(name->get_driver_name(name, "fr-FR", &text), efi::success);
  EXPECT_EQ(std::u16string(text), u"vesk.efi");
}

efi::status EFIAPI child_controller_name(efi::component_name2*, efi::handle, efi::handle,
                                         const char*, const efi::char16** out) {
  *out = u"net0";
  return efi::success;
}

TEST_F(EfiDriverModel, ControllerNamesComeFromTheChild) {
  auto* name = static_cast<efi::component_name2*>(
      fw.interface_of(fw.image, efi::component_name2_protocol_guid));
  const efi::char16* text = nullptr;
  EXPECT_EQ(name->get_controller_name(name, nic, nullptr, "en", &text), efi::unsupported);
  efi::handle nameless = fw.create_handle();
  fw.add_protocol(nameless, efi::device_path_protocol_guid, nullptr);
  EXPECT_EQ(name->get_controller_name(name, nic, nameless, "en", &text), efi::unsupported);

  efi::component_name2 child_name{nullptr, child_controller_name, "en"};
  efi::handle child = fw.create_handle();
  fw.add_protocol(child, efi::component_name2_protocol_guid, &child_name);
  ASSERT_EQ(name->get_controller_name(name, nic, child, "en", &text), efi::success);
  EXPECT_EQ(std::u16string(text), u"net0");
}

TEST_F(EfiDriverModel, ConnectAllTakesOnlyWhatTheSystemDrives) {
  ASSERT_EQ(vesk::efi_root.ops->probe(&vesk::efi_root), 0);

  // The adapter: off the firmware's driver, onto ours, enabled and probed.
  ASSERT_NE(bound(nic), nullptr);
  EXPECT_EQ(bound(nic)->driver->name, std::string("PCI"));
  EXPECT_EQ(firmware_driver->bound.count(nic), 0u);
  EXPECT_EQ(fw.driver_agents(nic, efi::pci_io_protocol_guid), std::set<efi::handle>{fw.image});
  pci_function* f = function_of(nic);
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f->dev.name, "PCI00:03.0");
  EXPECT_STREQ(f->dev.driver_name, "test-nic");
  EXPECT_EQ(vesk::efibind_find_ancestor(&f->dev), bound(nic));
  EXPECT_EQ(journal, std::vector<std::string>{"probe PCI00:03.0"});
  EXPECT_EQ(fw.pci_io_of(nic)->attribute_calls.size(), 3u);

  // The host bridge: no driver of ours, left with the firmware's and not
  // touched.
  EXPECT_EQ(bound(host_bridge), nullptr);
  EXPECT_EQ(firmware_driver->bound.count(host_bridge), 1u);
  EXPECT_TRUE(fw.pci_io_of(host_bridge)->attribute_calls.empty());
}

TEST_F(EfiDriverModel, ExitGivesTheAdapterBackToTheFirmware) {
  ASSERT_EQ(vesk::efibind_connect_all(), 0);
  vesk::efi_root.ops->remove(&vesk::efi_root);
  EXPECT_EQ(journal, (std::vector<std::string>{"probe PCI00:03.0", "remove PCI00:03.0"}));
  EXPECT_EQ(bound(nic), nullptr);
  EXPECT_TRUE(fw.driver_agents(nic, efi::pci_io_protocol_guid).empty());
  // As at the end of the program: the binding goes before the firmware's
  // drivers are connected again, or it would win the handle back.
  vesk::efibind_uninstall();
  size_t connects = fw.count_calls("ConnectController");
  vesk::efibind_reconnect_all();
  EXPECT_EQ(firmware_driver->bound.count(nic), 1u);
  EXPECT_EQ(firmware_driver->bound.count(host_bridge), 1u);
  EXPECT_EQ(fw.count_calls("ConnectController") - connects, 1u)
      << "only the adapter, whose driver was taken off, is connected again";
  // The list of taken handles goes with the reconnection: a second run
  // starts afresh.
  EXPECT_TRUE(vesk::test::heap_all_free());
  vesk::efibind_reconnect_all();
  EXPECT_EQ(fw.count_calls("ConnectController") - connects, 1u) << "nothing is left to give back";
}

TEST_F(EfiDriverModel, StartingTwiceIsAlreadyStarted) {
  ASSERT_EQ(vesk::efibind_connect_all(), 0);
  efi_bound_device* first = bound(nic);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(vesk::efibind_supported(&vesk::efibind_binding, nic, nullptr), efi::already_started);
  EXPECT_EQ(vesk::efibind_start(&vesk::efibind_binding, nic, nullptr), efi::already_started);
  EXPECT_EQ(bound(nic), first);
  EXPECT_EQ(journal.size(), 1u);
}

TEST_F(EfiDriverModel, StoppingAnUnboundHandleIsADeviceError) {
  EXPECT_EQ(vesk::efibind_stop(&vesk::efibind_binding, host_bridge, 0, nullptr), efi::device_error);
}

TEST_F(EfiDriverModel, AHandleThatFailsGoesBackAndTheWalkGoesOn) {
  efi::handle broken = fw.add_pci_device(0x10, 0x1af4, 0xdead);  // 00:02.0
  efi::handle second = fw.add_pci_device(second_nic_bdf, 0x1af4, 0x1041);
  fw.bs.connect_controller(broken, nullptr, nullptr, 0);
  fw.bs.connect_controller(second, nullptr, nullptr, 0);

  ASSERT_EQ(vesk::efi_root.ops->probe(&vesk::efi_root), 0);
  EXPECT_EQ(bound(broken), nullptr);
  EXPECT_EQ(firmware_driver->bound.count(broken), 1u);
  EXPECT_NE(bound(nic), nullptr);
  EXPECT_NE(bound(second), nullptr);

  // Both devices that did start are removed at the end.
  journal.clear();
  vesk::efi_root.ops->remove(&vesk::efi_root);
  EXPECT_EQ(journal.size(), 2u);
  EXPECT_TRUE(vesk::list_empty(&vesk::efibind_devices));
}

TEST_F(EfiDriverModel, BootingOnlySilencesTheDevices) {
  ASSERT_EQ(vesk::efibind_connect_all(), 0);
  fw.calls.clear();
  vesk::efi_root.ops->quiesce(&vesk::efi_root);
  EXPECT_EQ(vesk::test::pci().at(nic_bdf).get16(0x04) & 0x4, 0);
  EXPECT_NE(bound(nic), nullptr);
  for (const std::string& call : fw.calls)
    EXPECT_TRUE(call != "FreePool" && call != "FreePages" && call != "AllocatePool" &&
                call != "DisconnectController" && call != "CloseProtocol")
        << call;
}

// ---- an adapter the firmware's network driver and stack already run ----

// As on a machine whose boot manager connected everything: the firmware's
// network driver holds the adapter's PCI handle and made a child with its
// Simple Network interface, which the firmware's network stack has
// initialised. The system's own PCI driver (not "SNP" on the child) takes
// the adapter, and at exit the firmware's driver, its interface and the
// stack are back.
struct firmware_stack_case {
  const char* name;
  // The firmware's stack stops the interface when it is taken off, or
  // leaves it running.
  bool stack_stops_interface;
  // The firmware hands out its handles newest first: the child before the
  // adapter.
  bool newest_handles_first;
  // The boot manager started the stack on the interface (connected
  // recursively), or only the adapter's driver.
  bool stack_running = true;
};

void PrintTo(const firmware_stack_case& c, std::ostream* os) { *os << c.name; }

constexpr uint8_t adapter_mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

class FirmwareDrivenAdapter : public ::testing::TestWithParam<firmware_stack_case> {
 protected:
  void SetUp() override {
    journal.clear();
    vesk::heap_init();
    fw.install();
    efi::root_bridge_interface = &fw.root_bridge;
    efi::cpu_arch_interface = &fw.cpu;
    fw.newest_handles_first = GetParam().newest_handles_first;
    nic = fw.add_pci_device(nic_bdf, 0x1af4, 0x1000);
    vesk::test::pci().at(nic_bdf).set16(0x04, 0x0007);
    nic_driver = &fw.add_nic_driver([this](efi::handle h) { return h == nic; }, adapter_mac);
    stack = &fw.add_net_stack(GetParam().stack_stops_interface);
    fw.bs.connect_controller(nic, nullptr, nullptr, GetParam().stack_running);
    ASSERT_EQ(nic_driver->children.count(nic), 1u);
    child = nic_driver->children.at(nic);
    ASSERT_EQ(stack->bound.count(child), GetParam().stack_running ? 1u : 0u);
    ASSERT_EQ(vesk::efibind_install(), 0);
  }
  void TearDown() override {
    vesk::efi_root.ops->remove(&vesk::efi_root);
    vesk::efibind_uninstall();
    vesk::efibind_reconnect_all();
    vesk::test::settings_reset();
  }

  vesk::test::fw::fake_snp* interface(efi::handle h) { return nic_driver->interface_of.at(h); }
  std::vector<std::string> bound_drivers() {
    std::vector<std::string> names;
    for (vesk::list_node* node = vesk::efibind_devices.next; node != &vesk::efibind_devices; node = node->next) {
      auto* b = vesk::owner_at<efi_bound_device>(vesk::hwdev_from_siblings(node),
                                                 offsetof(efi_bound_device, dev));
      names.push_back(b->driver->name);
    }
    return names;
  }

  firmware fw;
  vesk::table_override<vesk::pci_driver_desc> drivers{vesk::pci_driver_table, nic_drivers};
  efi::handle nic = nullptr;
  efi::handle child = nullptr;
  vesk::test::fw::fake_nic_driver* nic_driver = nullptr;
  vesk::test::fw::fake_net_stack* stack = nullptr;
};

TEST_P(FirmwareDrivenAdapter, TheNativeDriverTakesItAndExitGivesItBack) {
  ASSERT_EQ(vesk::efi_root.ops->probe(&vesk::efi_root), 0);
  // The adapter is the system's PCI driver's, and nothing went to "SNP".
  efi_bound_device* b = vesk::efibind_find_device(nic);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->driver->name, std::string("PCI"));
  EXPECT_EQ(bound_drivers(), std::vector<std::string>{"PCI"});
  EXPECT_EQ(journal, std::vector<std::string>{"probe PCI00:03.0"});
  EXPECT_EQ(fw.driver_agents(nic, efi::pci_io_protocol_guid), std::set<efi::handle>{fw.image});
  // The firmware's child went with its driver.
  EXPECT_FALSE(fw.valid(child));
  EXPECT_TRUE(nic_driver->children.empty());
  EXPECT_EQ(interface(child)->mode.state, efi::simple_network_state::stopped);
  // Started and initialised by the firmware's stack, then shut down and
  // stopped for its driver to let go, and never driven by the system.
  const std::vector<std::string> by_the_stack = {"Start", "Initialize", "Shutdown", "Stop"};
  EXPECT_EQ(interface(child)->calls, GetParam().stack_running ? by_the_stack : std::vector<std::string>{});

  // The end of the program, as the entry runs it.
  vesk::efi_root.ops->remove(&vesk::efi_root);
  vesk::efibind_uninstall();
  vesk::efibind_reconnect_all();
  EXPECT_EQ(fw.driver_agents(nic, efi::pci_io_protocol_guid), std::set<efi::handle>{nic_driver->image});
  ASSERT_EQ(nic_driver->children.count(nic), 1u);
  efi::handle again = nic_driver->children.at(nic);
  EXPECT_TRUE(fw.has_protocol(again, efi::simple_network_protocol_guid));
  // As before: the firmware's stack runs on it again, or was never started.
  if (GetParam().stack_running) {
    EXPECT_EQ(stack->bound, std::set<efi::handle>{again});
    EXPECT_EQ(interface(again)->mode.state, efi::simple_network_state::initialized);
  } else {
    EXPECT_TRUE(stack->bound.empty());
    EXPECT_EQ(interface(again)->mode.state, efi::simple_network_state::stopped);
  }
  EXPECT_TRUE(vesk::test::heap_all_free());
}

using FirmwareRestoresAChild = FirmwareDrivenAdapter;

TEST_P(FirmwareRestoresAChild, MeanwhileTheSystemsBindingDoesNotTakeIt) {
  // The stack refuses twice: when its child is readied, and when the
  // adapter's driver removes the interface, after which the firmware
  // connects the child again. The system's binding must not take it then:
  // the exclusive open of the adapter's PCI I/O retries the release.
  stack->refusals = 2;
  ASSERT_EQ(vesk::efi_root.ops->probe(&vesk::efi_root), 0);
  efi_bound_device* b = vesk::efibind_find_device(nic);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->driver->name, std::string("PCI"));
  EXPECT_EQ(bound_drivers(), std::vector<std::string>{"PCI"});
  EXPECT_FALSE(fw.valid(child));

  vesk::efi_root.ops->remove(&vesk::efi_root);
  vesk::efibind_uninstall();
  vesk::efibind_reconnect_all();
  ASSERT_EQ(nic_driver->children.count(nic), 1u);
  EXPECT_EQ(stack->bound, std::set<efi::handle>{nic_driver->children.at(nic)});
}

constexpr firmware_stack_case firmware_stack_cases[] = {
    {"StackStopsTheInterface", true, false},
    {"StackLeavesTheInterfaceRunning", false, false},
    {"ChildBeforeAdapter", true, true},
    {"ChildBeforeAdapterAndLeftRunning", false, true},
    {"NoStackStarted", true, false, false},
};
INSTANTIATE_TEST_SUITE_P(Cases, FirmwareDrivenAdapter, ::testing::ValuesIn(firmware_stack_cases),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Cases, FirmwareRestoresAChild, ::testing::Values(firmware_stack_cases[0]),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- table order between the system's EFI drivers ----

std::vector<std::string> started_by;

int snp_supported(efi::handle h) {
  return vesk::test::fw::current().has_protocol(h, efi::simple_network_protocol_guid)
             ? 0
             : vesk::error_code(vesk::errnum::enotsup, vesk::errfile_efi_snp);
}
int snp_start(efi_bound_device*) {
  started_by.push_back("SNP");
  return 0;
}
void snp_stop(efi_bound_device*) {}

int any_supported(efi::handle) { return 0; }
int any_start(efi_bound_device*) {
  started_by.push_back("ANY");
  return 0;
}

constexpr vesk::efi_bind_driver pci_entry = {"PCI", vesk::efipcidrv_supported,
                                             vesk::efipcidrv_start, vesk::efipcidrv_stop,
                                             vesk::efipcidrv_quiesce};
constexpr vesk::efi_bind_driver pci_then_snp[] = {
    pci_entry,
    {"SNP", snp_supported, snp_start, snp_stop, nullptr},
};
constexpr vesk::efi_bind_driver pci_then_any[] = {
    pci_entry,
    {"ANY", any_supported, any_start, snp_stop, nullptr},
};
constexpr vesk::efi_bind_driver any_only[] = {
    {"ANY", any_supported, any_start, snp_stop, nullptr},
};

TEST_F(EfiDriverModel, TheSystemsDriversComeInTheirOrder) {
  std::vector<std::string> names;
  for (const vesk::efi_bind_driver& d : vesk::efi_bind_driver_table) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"PCI", "NII", "SNP"}));
}

TEST_F(EfiDriverModel, PciIsPreferredOverSnp) {
  vesk::table_override<vesk::efi_bind_driver> table(vesk::efi_bind_driver_table, pci_then_snp);
  started_by.clear();
  static efi::simple_network snp{};
  fw.add_protocol(nic, efi::simple_network_protocol_guid, &snp);
  ASSERT_EQ(vesk::efibind_start(&vesk::efibind_binding, nic, nullptr), efi::success);
  EXPECT_EQ(bound(nic)->driver->name, std::string("PCI"));
  EXPECT_TRUE(started_by.empty());

  // A PCI adapter none of the system's PCI drivers knows goes to SNP.
  efi::handle other = fw.add_pci_device(second_nic_bdf, 0x10ec, 0x8139);
  fw.add_protocol(other, efi::simple_network_protocol_guid, &snp);
  ASSERT_EQ(vesk::efibind_start(&vesk::efibind_binding, other, nullptr), efi::success);
  EXPECT_EQ(bound(other)->driver->name, std::string("SNP"));
}

TEST_F(EfiDriverModel, ADriverWhoseStartFailsLetsTheNextOneTry) {
  vesk::table_override<vesk::efi_bind_driver> table(vesk::efi_bind_driver_table, pci_then_any);
  started_by.clear();
  efi::handle broken = fw.add_pci_device(0x10, 0x1af4, 0xdead);
  ASSERT_EQ(vesk::efibind_start(&vesk::efibind_binding, broken, nullptr), efi::success);
  EXPECT_EQ(bound(broken)->driver->name, std::string("ANY"));
  // The failed "PCI" start closed what it opened.
  EXPECT_TRUE(fw.driver_agents(broken, efi::pci_io_protocol_guid).empty());
}

TEST_F(EfiDriverModel, AnEndOnlyPathIsCopiedAsItsEndNode) {
  vesk::table_override<vesk::efi_bind_driver> table(vesk::efi_bind_driver_table, any_only);
  static const uint8_t end_only[] = {0x7f, 0xff, 4, 0};
  efi::handle h = fw.create_handle();
  fw.add_protocol(h, efi::device_path_protocol_guid, const_cast<uint8_t*>(end_only));
  EXPECT_EQ(vesk::efidp_size(reinterpret_cast<const efi::device_path*>(end_only)), 0u);
  ASSERT_EQ(vesk::efibind_start(&vesk::efibind_binding, h, nullptr), efi::success);
  efi_bound_device* b = bound(h);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(static_cast<const void*>(b->path), static_cast<const void*>(end_only));
  EXPECT_EQ(std::memcmp(b->path, end_only, 4), 0);
  EXPECT_EQ(b->dev.desc.bus_type, vesk::hw_bus_type::efi);
  // The device path was only looked at.
  EXPECT_TRUE(fw.opens(h, efi::device_path_protocol_guid).empty());
}

TEST_F(EfiDriverModel, AHandleWithoutDevicePathCannotStart) {
  efi::handle h = fw.create_handle();
  static efi::simple_network snp{};
  fw.add_protocol(h, efi::simple_network_protocol_guid, &snp);
  EXPECT_EQ(vesk::efibind_start(&vesk::efibind_binding, h, nullptr), efi::unsupported);
  EXPECT_EQ(bound(h), nullptr);
}

// ---- device paths ----

TEST(EfiDevicePath, SizeAndTerminator) {
  std::vector<uint8_t> path = vesk::test::fw::pci_path({{0x1c, 0}, {0, 0}});
  auto* p = reinterpret_cast<const efi::device_path*>(path.data());
  EXPECT_EQ(vesk::efidp_size(p), 12u + 6 + 6);
  EXPECT_EQ(vesk::efidp_terminator(p)->type, 0x7f);
  // A node claiming to be shorter than its header ends the walk instead
  // of looping on itself.
  path[12 + 2] = 0;
  EXPECT_EQ(vesk::efidp_size(p), 12u);
}

TEST_F(EfiDriverModel, DescribingAHandleFindsItsPciFunction) {
  // A child of the adapter, as a network driver of the firmware makes one.
  efi::handle child = fw.create_handle();
  std::vector<uint8_t> path = vesk::test::fw::pci_path({{3, 0}});
  path.resize(path.size() - 4);
  const uint8_t mac_node[] = {0x03, 0x0b, 37, 0};
  path.insert(path.end(), mac_node, mac_node + 4);
  path.resize(path.size() + 33, 0);
  const uint8_t end[] = {0x7f, 0xff, 4, 0};
  path.insert(path.end(), end, end + 4);
  fw.add_protocol(child, efi::device_path_protocol_guid, path.data());

  vesk::hw_device dev{};
  vesk::efidp_describe_handle(child, "SNP", &dev);
  EXPECT_STREQ(dev.name, "SNP-PCI00:03.0");
  EXPECT_EQ(dev.desc.bus_type, vesk::hw_bus_type::pci);
  EXPECT_EQ(dev.desc.location, nic_bdf);
  // The device's bus id is built from these, as for a PCI-driven adapter.
  EXPECT_EQ(dev.desc.vendor, 0x1af4u);
  EXPECT_EQ(dev.desc.device, 0x1000u);
  EXPECT_TRUE(fw.opens(child, efi::device_path_protocol_guid).empty());

  efi::handle loose = fw.create_handle();
  static const uint8_t end_only[] = {0x7f, 0xff, 4, 0};
  fw.add_protocol(loose, efi::device_path_protocol_guid, const_cast<uint8_t*>(end_only));
  vesk::hw_device other{};
  vesk::efidp_describe_handle(loose, "NII", &other);
  char expected[32];
  vesk::snprintf(expected, sizeof(expected), "NII-%p", loose);
  EXPECT_STREQ(other.name, expected);
  EXPECT_EQ(other.desc.bus_type, vesk::hw_bus_type::efi);
}

TEST_F(EfiDriverModel, ChildOpensAreRecordedAndUndone) {
  efi::handle child = fw.create_handle();
  fw.add_protocol(child, efi::device_path_protocol_guid, nullptr);
  ASSERT_EQ(vesk::efidp_open_for_child(nic, child), 0);
  auto opens = fw.opens(nic, efi::device_path_protocol_guid);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].attributes, efi::open_by_child_controller);
  EXPECT_EQ(opens[0].controller, child);
  vesk::efidp_close_for_child(nic, child);
  EXPECT_TRUE(fw.opens(nic, efi::device_path_protocol_guid).empty());
}

// ---- the handle walk ----

std::vector<efi::handle> visited;
int stop_at_second(efi::handle h) {
  visited.push_back(h);
  return visited.size() == 2 ? -5 : 0;
}

TEST_F(EfiDriverModel, HandleWalkStopsAtTheFirstFailureAndFreesItsBuffer) {
  visited.clear();
  EXPECT_EQ(vesk::efibind_for_each_handle(stop_at_second), -5);
  EXPECT_EQ(visited.size(), 2u);
  EXPECT_TRUE(fw.pool.empty());
  EXPECT_EQ(fw.bad_frees, 0);
}

TEST_F(EfiDriverModel, HandleWalkReportsAFailingLocate) {
  fw.pool_fail_countdown = 0;
  int rc = vesk::efibind_for_each_handle(stop_at_second);
  EXPECT_TRUE(vesk::error_is(rc, vesk::errnum::platform));
}

}  // namespace
