// The interface and network commands over the interface back ends: status
// lines, configuration with its messages, link waits, device lookup,
// routes and the SAN commands, on fake devices and a fake "dhcp".
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "boot/ifctl.h"
#include "cli/exec.h"
#include "core/errfile.h"
#include "core/errors.h"
#include "core/format.h"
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
using vesk::test::without_cr;

// Expected messages are built through strerror, so these tests follow the error table's wording;
// only the tests that spell out a full message pin it.
std::string text_of(int code) { return vesk::strerror(code); }

// Each test starts with one attached device, net0, closed and with its link up. A test drives it
// through run() with a command line and then compares what output() returns with the expected
// console text.
class InterfaceCommands : public ::testing::Test {
 protected:
  // The heap is set up before the world and the device are built. A failed ASSERT here makes gtest
  // skip the test body, but TearDown still runs.
  void SetUp() override {
    vesk::heap_init();
    world = std::make_unique<vesk::test::boot_world>();
    wire = std::make_unique<vesk::test::fake_wire>();
    ASSERT_EQ(wire->attach(), 0);
    // Status 0 is link up. With any other status ifconf would first wait for the link, as
    // ALinkThatStaysDownEndsTheWaitWithItsOwnStatus shows.
    vesk::ndev_set_link_status(wire->dev, 0);
  }
  // Devices go before the world, the reverse of the order they were made in. Resetting an empty
  // pointer does nothing, so tests that never call add_other, or that drop wire themselves, need
  // no special case.
  void TearDown() override {
    other.reset();
    wire.reset();
    world.reset();
  }

  // A second device, net1.
  void add_other() {
    // The different MAC address tells it apart from wire. It is attached second, so commands that
    // walk the devices reach it after net0.
    other = std::make_unique<vesk::test::fake_wire>(vesk::test::mac_address{0x52, 0x54, 0x00, 0xaa, 0xbb, 0xcc});
    ASSERT_EQ(other->attach(), 0);
    vesk::ndev_set_link_status(other->dev, 0);
  }

  int run(const char* line) { return vesk::cmdline_run(line); }
  // Taking the output also empties it, so each call returns only what was printed since the last
  // one. Carriage returns are dropped so that expectations can use plain line feeds.
  std::string output() { return without_cr(vesk::test::console().take_output()); }

  std::unique_ptr<vesk::test::boot_world> world;
  std::unique_ptr<vesk::test::fake_wire> wire;
  std::unique_ptr<vesk::test::fake_wire> other;
};

TEST_F(InterfaceCommands, IfstatShowsEachErrorSlotOnItsOwnLine) {
  const int timed_out = vesk::error_code(errnum::etimedout, vesk::errfile_netdevice, 4);
  const int no_buffers = vesk::error_code(errnum::enobufs, vesk::errfile_netdevice, 5);
  const int refused = vesk::error_code(errnum::econnrefused, vesk::errfile_netdevice, 6);
  ASSERT_EQ(vesk::ndev_open_device(wire->dev), 0);
  wire->dev->tx_stats.good = 4;
  vesk::ndev_counters_record(&wire->dev->tx_stats, refused);
  wire->dev->rx_stats.good = 7;
  // The time-out is recorded on both sides of the other error. Its second occurrence must raise
  // the count of the slot it already has, giving "2 x" on the first RXE line and a total of 2 + 1
  // = 3.
  vesk::ndev_counters_record(&wire->dev->rx_stats, timed_out);
  vesk::ndev_counters_record(&wire->dev->rx_stats, no_buffers);
  vesk::ndev_counters_record(&wire->dev->rx_stats, timed_out);

  EXPECT_EQ(run("ifstat"), 0);
  EXPECT_EQ(output(), "net0: 52:54:00:12:34:56 using fake-wire on fake-wire (open)\n"
                      "  [Link:up, TX:4 TXE:1 RX:7 RXE:3]\n"
                      "  [TXE: 1 x \"" + text_of(refused) + "\"]\n"
                      "  [RXE: 2 x \"" + text_of(timed_out) + "\"]\n"
                      "  [RXE: 1 x \"" + text_of(no_buffers) + "\"]\n");
}

TEST_F(InterfaceCommands, IfstatOfAClosedDeviceWithItsLinkDown) {
  // A nonzero link status brings the extra "Link status" line with its text; with status 0, as in
  // the test before, no such line appears.
  vesk::ndev_set_link_status(wire->dev, vesk::ndev_link_down);
  EXPECT_EQ(run("ifstat net0"), 0);
  EXPECT_EQ(output(), "net0: 52:54:00:12:34:56 using fake-wire on fake-wire (closed)\n"
                      "  [Link:down, TX:0 TXE:0 RX:0 RXE:0]\n"
                      "  [Link status: " + text_of(vesk::ndev_link_down) + "]\n");
}

TEST_F(InterfaceCommands, AnUnknownNameIsReportedAndSkipped) {
  EXPECT_EQ(run("ifstat nosuch net0"), 0);
  std::string out = output();
  // rfind with position 0 can only match at the start, so this is a prefix test. The rest of the
  // output is net0's ordinary status.
  EXPECT_EQ(out.rfind("\"nosuch\": no such network device\nnet0: ", 0), 0u) << out;
  // The last name's result is the command's.
  EXPECT_TRUE(vesk::error_is(run("ifstat net0 nosuch"), errnum::enodev));
}

// The bracketed method name appears only when one is asked for; plain ifconf prints "Configuring
// (net0 ...". The device was closed before, so ifconf must open it itself and leave it open on
// success.
TEST_F(InterfaceCommands, ConfiguringWithAMethodNamesIt) {
  EXPECT_EQ(run("ifconf --configurator dhcp net0"), 0);
  EXPECT_EQ(output(), "Configuring [dhcp] (net0 52:54:00:12:34:56)... ok\n");
  EXPECT_TRUE(vesk::ndev_is_open(wire->dev));
}

TEST_F(InterfaceCommands, IfconfStopsAtTheFirstSuccessAndClosesFailures) {
  add_other();
  const int failed = vesk::error_code(errnum::etimedout, vesk::errfile_dhcp, 7);
  // Results are keyed by device name, and a device without an entry succeeds. Here net0 times out
  // and net1 works, so the command goes on to net1 and returns 0.
  world->dhcp_result["net0"] = failed;
  EXPECT_EQ(run("ifconf"), 0);
  EXPECT_EQ(world->dhcp_runs, (std::vector<std::string>{"net0", "net1"}));
  EXPECT_FALSE(vesk::ndev_is_open(wire->dev)) << "a device that failed is closed";
  EXPECT_TRUE(vesk::ndev_is_open(other->dev));

  // Every device succeeds: the first one ends the command.
  world->dhcp_result.clear();
  // The run list grows across commands, so it is emptied too; otherwise net0 and net1 from the
  // first half would still be in it.
  world->dhcp_runs.clear();
  EXPECT_EQ(run("dhcp"), 0);
  EXPECT_EQ(world->dhcp_runs, std::vector<std::string>{"net0"});
}

TEST_F(InterfaceCommands, EveryMethodFailingIsAddressNotAvailableWithEachCauseShown) {
  // The command does not return this code: it returns its own eaddrnotavail and lists the time-out
  // beneath it. The expected text holds the full code, so changing the file or the 7 here changes
  // the hexadecimal number below.
  world->dhcp_result["net0"] = vesk::error_code(errnum::etimedout, vesk::errfile_dhcp, 7);
  int rc = run("ifconf net0");
  EXPECT_TRUE(vesk::error_is(rc, errnum::eaddrnotavail)) << std::hex << rc;
  EXPECT_EQ(output(), "Configuring (net0 52:54:00:12:34:56)... "
                      "No configuration method succeeded (vesk.dev/err/041ce186)\n"
                      "  [dhcp: Connection timed out (vesk.dev/err/4c106792)]\n");
}

TEST_F(InterfaceCommands, AnUnknownConfiguratorTouchesNoDevice) {
  int rc = run("dhcp --configurator nosuch");
  EXPECT_TRUE(vesk::error_is(rc, errnum::enotsup));
  EXPECT_EQ(output(), "\"nosuch\": no such configurator\n");
  // No open and no DHCP run shows that the configurator's name is looked up before a device is
  // touched.
  EXPECT_EQ(wire->opens, 0);
  EXPECT_TRUE(world->dhcp_runs.empty());
}

TEST_F(InterfaceCommands, ALinkThatStaysDownEndsTheWaitWithItsOwnStatus) {
  vesk::ndev_set_link_status(wire->dev, vesk::ndev_link_down);
  // The wait is counted in the platform's ticks from the tick it starts
  // in, which began up to a tick before the command did: measure in ticks.
  auto ticks = [] { return vesk::test::state().now_ns * vesk::test::state().tick_rate / 1'000'000'000u; };
  uint64_t before = ticks();
  int rc = run("ifconf net0");
  // The link's own status comes back unchanged, not the eaddrnotavail that failing configuration
  // methods give, because no method was started.
  EXPECT_EQ(rc, vesk::ndev_link_down);
  // A dot for each second of the wait, then the link's own error.
  std::string out = output();
  EXPECT_EQ(out.rfind("Waiting for link-up on net0...", 0), 0u) << out;
  EXPECT_TRUE(out.ends_with("... " + text_of(vesk::ndev_link_down) + "\n")) << out;
  // Fifteen seconds' worth of ticks is the least the wait may take.
  EXPECT_GE(ticks() - before, 15 * vesk::test::state().tick_rate);
  EXPECT_TRUE(world->dhcp_runs.empty());
}

TEST_F(InterfaceCommands, NoDeviceAtAllIsSaid) {
  // Dropping net0 leaves no device. All three commands must then print the same error after their
  // own name.
  wire.reset();
  EXPECT_TRUE(vesk::error_is(run("ifopen"), errnum::enodev));
  EXPECT_EQ(output(), "ifopen: No network device (vesk.dev/err/2c23e187)\n");
  EXPECT_TRUE(vesk::error_is(run("ifconf"), errnum::enodev));
  EXPECT_EQ(output(), "ifconf: No network device (vesk.dev/err/2c23e187)\n");
  EXPECT_TRUE(vesk::error_is(run("dhcp"), errnum::enodev));
  EXPECT_EQ(output(), "dhcp: No network device (vesk.dev/err/2c23e187)\n");
}

TEST_F(InterfaceCommands, OpenFailureIsReported) {
  wire->open_result = vesk::error_code(errnum::eio, vesk::errfile_netdevice, 8);
  EXPECT_EQ(run("ifopen net0"), wire->open_result);
  EXPECT_EQ(output(), "Could not open net0: " + text_of(wire->open_result) + "\n");
  wire->open_result = 0;
  // ifclose runs only if ifopen succeeded, so a result of 0 covers both steps.
  EXPECT_EQ(run("ifopen net0 && ifclose net0"), 0);
  EXPECT_FALSE(vesk::ndev_is_open(wire->dev));
}

TEST_F(InterfaceCommands, RoutesOfEveryDevice) {
  // The fake DHCP hands these settings to the device it configures, and route must read them back
  // as address, netmask and gateway.
  world->dhcp_settings = {{vesk::setting_ip, ipv4_bytes(10, 0, 2, 15)},
                          {vesk::setting_netmask, ipv4_bytes(255, 255, 255, 0)},
                          {vesk::setting_gateway, ipv4_bytes(10, 0, 2, 2)}};
  ASSERT_EQ(run("dhcp"), 0);
  // Discards the "Configuring" line so that the next comparison sees only what route prints.
  output();
  EXPECT_EQ(run("route"), 0);
  EXPECT_EQ(output(), "net0: 10.0.2.15/255.255.255.0 gw 10.0.2.2\n");
}

TEST_F(InterfaceCommands, SanCommandsReachTheAbsentBackEnd) {
  struct row {
    const char* name;
    const char* line;
    const char* shown;
  };
  const row rows[] = {
      {"sanhook", "sanhook iscsi:10.0.0.9::::disk", "Could not open SAN device: Operation not supported"},
      {"sanboot without a root path keeps the drive", "sanboot --drive 0x80",
       "Could not describe SAN device 0x80: Operation not supported"},
      {"sanunhook unhooks", "sanunhook --drive 0x81", "Unregistered SAN device 0x81\n"},
  };
  for (const row& r : rows) {
    (void)run(r.line);
    // Output is taken once per row, so text from one command cannot satisfy the next row's search.
    std::string out = output();
    EXPECT_NE(out.find(r.shown), std::string::npos) << r.name << ": " << out;
  }
  (void)run("sanboot --drive 0x80");
  // The table only proves that a text is present. The command is run again here to prove that a
  // text is absent: the drive must not be unregistered.
  EXPECT_EQ(output().find("Unregistered"), std::string::npos) << "sanboot without a root path keeps the drive";
}

TEST_F(InterfaceCommands, PxebsNamesTheDevice) {
  // Discovery control 3 (no broadcast, no multicast) with no listed
  // server of the type: the discovery fails at once.
  vesk::setting_descriptor control = vesk::test::tag_setting(vesk::setting_tag_encap(43, 6));
  ASSERT_EQ(vesk::cfg_store(nullptr, &control, "\x03", 1), 0);
  ASSERT_EQ(run("ifopen net0"), 0);
  int rc = run("pxebs net0 12");
  EXPECT_NE(rc, 0);
  std::string out = output();
  // The output was not emptied after ifopen, so this prefix also requires that a successful ifopen
  // prints nothing.
  EXPECT_EQ(out.rfind("Could not discover boot server on net0: " + text_of(rc) + "\n", 0), 0u) << out;
  EXPECT_TRUE(vesk::error_is(run("pxebs net0"), errnum::erange));
}

TEST_F(InterfaceCommands, SyncWithNothingPendingReturnsAtOnce) { EXPECT_EQ(run("sync --timeout 100"), 0); }

}  // namespace
