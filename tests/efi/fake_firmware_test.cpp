// The fake firmware's own rules, which the EFI layer's tests (and those of
// the providers and network drivers to come) rely on: the driver model's
// open and connect rules as UEFI defines them, events on the virtual clock, images.
#include "support/fake_firmware.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

namespace efi = vesk::efi;
using vesk::test::fw::firmware;

class FakeFirmware : public ::testing::Test {
 protected:
  firmware fw;
  // Members are initialised in order and this one refers into fw, so it has to stay below it.
  efi::boot_services& bs = fw.bs;
};

TEST_F(FakeFirmware, OpenByDriverRules) {
  efi::handle nic = fw.add_pci_device(0x18, 0x1af4, 0x1000);
  efi::handle a = fw.create_handle(), b = fw.create_handle();
  fw.add_protocol(a, efi::device_path_protocol_guid, nullptr);
  fw.add_protocol(b, efi::device_path_protocol_guid, nullptr);
  void* io = nullptr;
  const efi::guid* g = &efi::pci_io_protocol_guid;
  EXPECT_EQ(bs.open_protocol(nic, g, &io, a, nic, efi::open_by_driver), efi::success);
  // The same agent asking again for the same controller is told it already has it, while a
  // different agent on the next line is refused.
  EXPECT_EQ(bs.open_protocol(nic, g, &io, a, nic, efi::open_by_driver), efi::already_started);
  EXPECT_EQ(bs.open_protocol(nic, g, &io, b, nic, efi::open_by_driver), efi::access_denied);
  // A plain look is always allowed; TEST hands out no interface.
  EXPECT_EQ(bs.open_protocol(nic, g, &io, b, nic, efi::open_get_protocol), efi::success);
  EXPECT_EQ(bs.open_protocol(nic, g, &io, b, nic, efi::open_test_protocol), efi::success);
  // The earlier opens had filled io, so null here means that the TEST open cleared it.
  EXPECT_EQ(io, nullptr);
  // One close ends everything b had open on this controller, which is why the second finds
  // nothing.
  EXPECT_EQ(bs.close_protocol(nic, g, b, nic), efi::success);
  EXPECT_EQ(bs.close_protocol(nic, g, b, nic), efi::not_found);
  // The handle exists but does not carry this protocol, which gives a different status from a
  // conflict between agents.
  EXPECT_EQ(bs.open_protocol(nic, &efi::simple_network_protocol_guid, &io, a, nic,
                             efi::open_get_protocol),
            efi::unsupported);
}

TEST_F(FakeFirmware, ExclusiveOpenTakesTheHandleFromAnotherDriver) {
  efi::handle nic = fw.add_pci_device(0x18, 0x1af4, 0x1000);
  auto& theirs = fw.add_driver("theirs", efi::pci_io_protocol_guid);
  ASSERT_EQ(bs.connect_controller(nic, nullptr, nullptr, 0), efi::success);
  ASSERT_EQ(theirs.bound.count(nic), 1u);
  efi::handle mine = fw.create_handle();
  fw.add_protocol(mine, efi::device_path_protocol_guid, nullptr);
  void* io = nullptr;
  // Adding the exclusive flag makes the firmware disconnect the present driver first. By driver
  // alone, this open would be denied as in the test above.
  EXPECT_EQ(bs.open_protocol(nic, &efi::pci_io_protocol_guid, &io, mine, nic,
                             efi::open_by_driver | efi::open_exclusive),
            efi::success);
  EXPECT_EQ(theirs.stops, 1);
  EXPECT_EQ(fw.driver_agents(nic, efi::pci_io_protocol_guid), std::set<efi::handle>{mine});
  // Nobody can take it now, not even by driver.
  EXPECT_EQ(bs.connect_controller(nic, nullptr, nullptr, 0), efi::not_found);
}

// A driver that makes one child per controller, as the network providers do.
struct parent_driver {
  efi::driver_binding binding;
  efi::handle image = nullptr;
  efi::handle child = nullptr;
  // The child count passed to each stop call, in order: 1 for the call that stops the child, 0 for
  // the one that stops the controller itself.
  std::vector<uint64_t> stop_counts;
};
// The callbacks below reach their state through this pointer and not through the binding they are
// given, so it must be set before anything is connected.
parent_driver* the_parent = nullptr;

efi::status EFIAPI parent_supported(efi::driver_binding*, efi::handle, efi::device_path*) {
  return efi::success;
}
// Opens the controller twice, for two purposes. The first open claims it for this driver; the
// second is made in the name of the new child and records the parent link, by which a disconnect
// can find the child.
efi::status EFIAPI parent_start(efi::driver_binding*, efi::handle controller, efi::device_path*) {
  firmware& fw = vesk::test::fw::current();
  void* interface = nullptr;
  efi::status s = fw.bs.open_protocol(controller, &efi::pci_io_protocol_guid, &interface,
                                      the_parent->image, controller, efi::open_by_driver);
  if (s != efi::success) return s;
  the_parent->child = fw.create_handle();
  fw.add_protocol(the_parent->child, efi::simple_network_protocol_guid, nullptr);
  return fw.bs.open_protocol(controller, &efi::pci_io_protocol_guid, &interface,
                             the_parent->image, the_parent->child,
                             efi::open_by_child_controller);
}
// Called once with the child and once with a count of zero, and each call closes just the open
// that belongs to it. Looking at children[0] alone is enough because start makes a single child.
efi::status EFIAPI parent_stop(efi::driver_binding*, efi::handle controller, uint64_t count,
                               efi::handle* children) {
  firmware& fw = vesk::test::fw::current();
  the_parent->stop_counts.push_back(count);
  if (count) {
    fw.bs.close_protocol(controller, &efi::pci_io_protocol_guid, the_parent->image, children[0]);
    return efi::success;
  }
  return fw.bs.close_protocol(controller, &efi::pci_io_protocol_guid, the_parent->image,
                              controller);
}

TEST_F(FakeFirmware, DisconnectStopsTheChildrenFirst) {
  parent_driver parent{{parent_supported, parent_start, parent_stop, 1, nullptr, nullptr}};
  the_parent = &parent;
  parent.image = fw.create_handle();
  // The image handle does not exist yet when the binding is initialised, so both handle fields are
  // filled in here, before the binding is published and can be called.
  parent.binding.image_handle = parent.binding.driver_binding_handle = parent.image;
  fw.add_protocol(parent.image, efi::driver_binding_protocol_guid, &parent.binding);
  efi::handle nic = fw.add_pci_device(0x18, 0x1af4, 0x1000);
  ASSERT_EQ(bs.connect_controller(nic, nullptr, nullptr, 0), efi::success);
  ASSERT_NE(parent.child, nullptr);
  EXPECT_EQ(bs.disconnect_controller(nic, nullptr, nullptr), efi::success);
  // The child is stopped first, with a count of 1, and then the controller with 0. In the other
  // order the parent would let go of the device while its child still used it.
  EXPECT_EQ(parent.stop_counts, (std::vector<uint64_t>{1, 0}));
  EXPECT_TRUE(fw.opens(nic, efi::pci_io_protocol_guid).empty());
}

TEST_F(FakeFirmware, StaleHandlesAreRefused) {
  efi::handle h = fw.create_handle();
  static int thing;
  efi::handle installed = h;
  fw.add_protocol(h, efi::load_file_protocol_guid, &thing);
  uint64_t count = 0;
  efi::handle* handles = nullptr;
  // The buffer comes from the firmware's pool and belongs to the caller, so the test can use it
  // below for one valid free and one repeated free.
  ASSERT_EQ(bs.locate_handle_buffer(efi::locate_search_type::all_handles, nullptr, nullptr, &count, &handles),
            efi::success);
  // The argument list is variadic and ends at a null GUID pointer. The cast gives that terminator
  // the type it is read as.
  EXPECT_EQ(bs.uninstall_multiple_protocol_interfaces(installed, &efi::load_file_protocol_guid,
                                                      &thing,
                                                      static_cast<const efi::guid*>(nullptr)),
            efi::success);
  // The handle lost its last protocol and is gone.
  EXPECT_EQ(bs.disconnect_controller(h, nullptr, nullptr), efi::invalid_parameter);
  EXPECT_EQ(bs.free_pool(handles), efi::success);
  // A second free of the same buffer is refused and counted, which is what lets other tests
  // require bad_frees to be zero.
  EXPECT_EQ(bs.free_pool(handles), efi::invalid_parameter);
  EXPECT_EQ(fw.bad_frees, 1);
}

TEST_F(FakeFirmware, TimersRunOnTheVirtualClock) {
  efi::event ev = nullptr;
  ASSERT_EQ(bs.create_event(efi::evt_timer, efi::tpl_notify, nullptr, nullptr, &ev), efi::success);
  EXPECT_EQ(bs.check_event(ev), efi::not_ready);
  // Timer periods are in units of 100 ns, so 10000 is 1,000,000 ns, the exact advance expected
  // below.
  ASSERT_EQ(bs.set_timer(ev, efi::timer_delay::relative, 10000), efi::success);  // 1 ms
  // Starting at 9 shows that the wait really wrote the index, since the only event is number 0.
  uint64_t index = 9, before = fw.now_ns();
  ASSERT_EQ(bs.wait_for_event(1, &ev, &index), efi::success);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(fw.now_ns() - before, 1'000'000u);
  // Waiting is for the application level only, and a wait with nothing
  // to wake it is reported rather than hanging.
  fw.current_tpl = efi::tpl_callback;
  EXPECT_EQ(bs.wait_for_event(1, &ev, &index), efi::unsupported);
  fw.current_tpl = efi::tpl_application;
  // The relative timer fires once and the first wait used up its signal, so nothing is left that
  // could wake this one.
  EXPECT_EQ(bs.wait_for_event(1, &ev, &index), efi::device_error);
  EXPECT_EQ(fw.waits_forever, 1);
}

TEST_F(FakeFirmware, StartedImagesAreTestCallbacks) {
  uint8_t not_pe[] = {'E', 'L', 'F'};
  uint8_t pe[] = {'M', 'Z', 0, 0};
  efi::handle image = nullptr;
  // The image is judged by its first bytes: the buffer that starts with MZ loads, and the other is
  // refused before it gets that far.
  EXPECT_EQ(bs.load_image(0, fw.image, nullptr, not_pe, sizeof(not_pe), &image), efi::load_error);
  ASSERT_EQ(bs.load_image(0, fw.image, nullptr, pe, sizeof(pe), &image), efi::success);
  efi::handle seen = nullptr;
  // Runs in place of the image's entry point. Its return value must come back unchanged from
  // start_image, and aborted is used because it cannot be mistaken for a default success.
  fw.image_main = [&](efi::handle self, efi::system_table* st) {
    seen = self;
    EXPECT_EQ(st, &fw.st);
    return efi::aborted;
  };
  EXPECT_EQ(bs.start_image(image, nullptr, nullptr), efi::aborted);
  EXPECT_EQ(seen, image);
  // An application is unloaded when it returns.
  EXPECT_FALSE(fw.valid(image));
}

}  // namespace
