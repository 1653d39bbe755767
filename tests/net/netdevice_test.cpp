// Network devices: naming, registration, queues, counters, link state,
// hooks and configuration slots.
#include "net/netdevice.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/errfile.h"
#include "core/errors.h"
#include "net/ethernet.h"
#include "net_fixture.h"
#include "settings/tree.h"

namespace {

using namespace net_test;
using vesk::network_device;

// Drives network devices through registration, opening, sending, receiving and removal on a fake
// driver, then checks names, counters, exact error codes and heap use. A fake_wire supplies the
// device, and frame_of and send_frame hand it frames of a chosen length. Tests that measure the
// heap detach their wire or keep it in an inner block, so that it is gone before expect_heap_back
// compares the totals. The hook tests share one journal, the configuration test uses one static
// run record, and both kinds replace a global table while they run.
class NetDevice : public NetTest {};

// The length counts the 14-byte Ethernet header, so 60 gives 46 payload bytes. A length below 14
// would wrap around in the unsigned subtraction. The receive test depends on this EtherType having
// no handler.
bytes frame_of(size_t length) {
  bytes f = eth_frame(broadcast_mac, {2, 0, 0, 0, 0, 1}, 0x88b5, bytes(length - 14, 0xab));
  return f;
}

// Ownership of the buffer passes to ndev_send through take(), whether the send succeeds or fails.
// Nothing is freed here on an error, which is what lets the heap checks show that the stack
// completes refused frames itself.
int send_frame(network_device* dev, size_t length) {
  bytes f = frame_of(length);
  vesk::iochunk_handle chunk = vesk::iochunk_new(f.size());
  std::memcpy(vesk::iochunk_put(chunk.get(), f.size()), f.data(), f.size());
  return vesk::ndev_send(dev, chunk.take());
}

TEST_F(NetDevice, NamesCountUpAndStartAgainWhenTheLastDeviceGoes) {
  {
    // The addresses differ because registration refuses a link address that a device on another
    // parent already has.
    fake_wire a({2, 0, 0, 0, 0, 1}), b({2, 0, 0, 0, 0, 2});
    ASSERT_EQ(a.attach(), 0);
    ASSERT_EQ(b.attach(), 0);
    EXPECT_STREQ(a.dev->name, "net0");
    EXPECT_EQ(a.dev->index, 1u);
    EXPECT_STREQ(b.dev->name, "net1");
    EXPECT_EQ(b.dev->index, 2u);
    EXPECT_EQ(vesk::ndev_find_by_name("net1"), b.dev);
    EXPECT_EQ(vesk::cfg_find_child(nullptr, "net1"), &b.dev->settings.block);

    // A device named by its driver still takes a number.
    fake_wire named({2, 0, 0, 0, 0, 3});
    // The name has to be in place before attach, since registration makes up a name when it finds
    // none.
    std::strcpy(named.dev->name, "wlan");
    ASSERT_EQ(named.attach(), 0);
    EXPECT_EQ(named.dev->index, 3u);
    fake_wire after({2, 0, 0, 0, 0, 4});
    ASSERT_EQ(after.attach(), 0);
    // A generated name carries the index less one. The named device took index 3, so net2 is
    // skipped and this one, with index 4, becomes net3.
    EXPECT_STREQ(after.dev->name, "net3");

    // Removing one that is not the last keeps counting.
    a.detach();
    // Index 5 is next even though index 1 is free again, so a name is not reused while other
    // devices remain.
    fake_wire next({2, 0, 0, 0, 0, 5});
    ASSERT_EQ(next.attach(), 0);
    EXPECT_STREQ(next.dev->name, "net4");
    EXPECT_EQ(vesk::ndev_find_by_name("net0"), nullptr);
  }
  // The block above has destroyed its wires, so the device list is empty and numbering begins
  // again at index 1.
  fake_wire fresh({2, 0, 0, 0, 0, 9});
  ASSERT_EQ(fresh.attach(), 0);
  EXPECT_STREQ(fresh.dev->name, "net0");
  EXPECT_EQ(fresh.dev->index, 1u);
  fresh.detach();
  expect_heap_back();
}

TEST_F(NetDevice, DuplicateLinkAddressIsRefusedOnlyOnAnotherParent) {
  fake_wire first({2, 0, 0, 0, 0, 1});
  ASSERT_EQ(first.attach(), 0);
  fake_wire other_parent({2, 0, 0, 0, 0, 1});
  EXPECT_EQ(positive(other_parent.attach()), error_code_positive(errnum::eexist, vesk::errfile_netdevice));
  EXPECT_EQ(vesk::ndev_find_by_name("net1"), nullptr);
  EXPECT_EQ(vesk::cfg_find_child(nullptr, "net1"), nullptr);
  EXPECT_STREQ(first.dev->name, "net0");

  // A second port of the same adapter may share the address.
  fake_wire same_parent({2, 0, 0, 0, 0, 1}, first.dev->parent);
  EXPECT_EQ(same_parent.attach(), 0);
  // The refused attach used up no number: had it done so, this device would be net2.
  EXPECT_STREQ(same_parent.dev->name, "net1");
}

TEST_F(NetDevice, TheDevicesSettingsBlockComputesItsAddressAndBus) {
  {
    fake_wire wire({0x52, 0x54, 0, 1, 2, 3});
    ASSERT_EQ(wire.attach(), 0);
    vesk::settings_block* block = vesk::cfg_find_child(nullptr, "net0");
    ASSERT_EQ(block, &wire.dev->settings.block);
    char text[8] = {};
    // The result is the length of the text without its terminator, 3 for TAP, although the buffer
    // holds 8.
    EXPECT_EQ(vesk::cfg_fetch_string(block, &vesk::setting_bustype, text, sizeof(text)), 3);
    EXPECT_STREQ(text, "TAP");
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 0x42};
    ASSERT_EQ(vesk::cfg_store(block, &vesk::setting_mac, mac, sizeof(mac)), 0);
    EXPECT_EQ(0, std::memcmp(wire.dev->link_address, mac, 6));
    // Storing a null value of length zero deletes the setting. For the address this means going
    // back to the hardware address, not to zeros.
    ASSERT_EQ(vesk::cfg_store(block, &vesk::setting_mac, nullptr, 0), 0);
    EXPECT_EQ(0, std::memcmp(wire.dev->link_address, wire.dev->hw_address, 6));
    // Values kept in the block go with the device.
    const uint8_t ip[4] = {10, 0, 0, 2};
    ASSERT_EQ(vesk::cfg_store(block, &vesk::setting_ip, ip, sizeof(ip)), 0);
    wire.detach();
    EXPECT_EQ(vesk::cfg_find_child(nullptr, "net0"), nullptr);
    ASSERT_EQ(vesk::ipv4_rebuild_routes(), 0);
  }
  expect_heap_back();
}

TEST_F(NetDevice, ZeroLinkAddressIsTakenFromTheHardwareAddress) {
  fake_wire wire({0x52, 0x54, 0, 1, 2, 3});
  ASSERT_EQ(wire.attach(), 0);
  EXPECT_EQ(0, std::memcmp(wire.dev->link_address, wire.dev->hw_address, 6));
}

// The hook functions are plain function pointers without a context argument, so they report
// through this shared list. A test that installs them clears it first, or it would see entries
// from an earlier test.
std::vector<std::string> hook_journal;
int probe_ok(network_device* d) {
  hook_journal.push_back(std::string("probe ok ") + d->name);
  return 0;
}
// The entry is written before the failure is returned, so the journal shows that the probe was
// reached and where in the order it failed.
int probe_fails(network_device* d) {
  hook_journal.push_back(std::string("probe fails ") + d->name);
  return vesk::error_code(vesk::errnum::eio, vesk::errfile_netdevice);
}
void remove_a(network_device* d) { hook_journal.push_back(std::string("remove a ") + d->name); }
void remove_b(network_device* d) { hook_journal.push_back(std::string("remove b ") + d->name); }
void notify_a(network_device* d) { hook_journal.push_back(std::string("notify ") + d->name); }

// Registration probes the hooks in table order. When the third fails, the two that succeeded are
// removed in reverse order, and the probe's own code comes back from attach unchanged.
TEST_F(NetDevice, FailingHookProbeUndoesRegistration) {
  const vesk::ndev_hook hooks[] = {
      {"a", probe_ok, notify_a, remove_a},
      {"b", probe_ok, nullptr, remove_b},
      {"c", probe_fails, nullptr, remove_b},
  };
  // The override outlives the wire in the inner block, so teardown of the device still sees these
  // hooks.
  vesk::table_override<vesk::ndev_hook> o(vesk::ndev_hooks, hooks);
  hook_journal.clear();
  {
    fake_wire wire;
    int rc = wire.attach();
    EXPECT_EQ(rc, vesk::error_code(vesk::errnum::eio, vesk::errfile_netdevice));
    EXPECT_EQ(vesk::ndev_find_by_name("net0"), nullptr);
    EXPECT_EQ(vesk::cfg_find_child(nullptr, "net0"), nullptr);
    // Hook c also names remove_b, so calling remove for the failed hook would put a second "remove
    // b" in the journal. One entry shows that a hook whose probe failed is not removed.
    EXPECT_EQ(hook_journal, (std::vector<std::string>{"probe ok net0", "probe ok net0",
                                                      "probe fails net0", "remove b net0",
                                                      "remove a net0"}));
  }
  expect_heap_back();
}

TEST_F(NetDevice, HooksHearOpenCloseAndLinkChanges) {
  const vesk::ndev_hook hooks[] = {{"a", nullptr, notify_a, remove_a}};
  // Declared before the wire and so destroyed after it, which keeps this table in place for the
  // whole life of the device.
  vesk::table_override<vesk::ndev_hook> o(vesk::ndev_hooks, hooks);
  hook_journal.clear();
  fake_wire wire;
  wire.attach_and_open();
  // A failed registration earlier in this process keeps its number, so
  // the name is read rather than assumed.
  std::string name = wire.dev->name;
  vesk::ndev_set_link_status(wire.dev, 0);
  vesk::ndev_close_device(wire.dev);
  wire.detach();
  // The entry has no probe, and registration passes over it. Three notices come from the open, the
  // link report and the close; detaching a device that is already closed adds just the removal.
  EXPECT_EQ(hook_journal, (std::vector<std::string>{"notify " + name, "notify " + name, "notify " + name,
                                                    "remove a " + name}));
}

TEST_F(NetDevice, NetXIsTheMostRecentlyOpenedDevice) {
  fake_wire a({2, 0, 0, 0, 0, 1}), b({2, 0, 0, 0, 0, 2});
  ASSERT_EQ(a.attach(), 0);
  ASSERT_EQ(b.attach(), 0);
  // Registered devices do not count for netX until one is open.
  EXPECT_EQ(vesk::ndev_find_by_name("netX"), nullptr);
  ASSERT_EQ(vesk::ndev_open_device(b.dev), 0);
  ASSERT_EQ(vesk::ndev_open_device(a.dev), 0);
  EXPECT_EQ(vesk::ndev_find_by_name("netX"), a.dev);
  vesk::ndev_close_device(a.dev);
  // Closing a falls back to b, which was opened earlier and is still open, so the order of opening
  // is remembered beyond the newest device.
  EXPECT_EQ(vesk::ndev_find_by_name("netX"), b.dev);
}

TEST_F(NetDevice, OpenFailureLeavesTheDeviceClosed) {
  fake_wire wire;
  ASSERT_EQ(wire.attach(), 0);
  wire.open_result = vesk::error_code(vesk::errnum::eio, vesk::errfile_netdevice);
  // The driver's code reaches the caller as it is, and the device must not stay on the list of
  // open devices.
  EXPECT_EQ(vesk::ndev_open_device(wire.dev), wire.open_result);
  EXPECT_FALSE(vesk::ndev_is_open(wire.dev));
  EXPECT_EQ(vesk::ndev_most_recent_open(), nullptr);
  // Sending on a closed device fails before the driver is asked, yet it is counted as a bad
  // transmission and the buffer is consumed.
  EXPECT_EQ(positive(send_frame(wire.dev, 60)), error_code_positive(errnum::enetunreach, vesk::errfile_netdevice));
  EXPECT_EQ(wire.dev->tx_stats.bad, 1u);
}

TEST_F(NetDevice, ErrorSlotsKeepFourCodesAndReplaceTheLeastCounted) {
  vesk::ndev_counters c{};
  // The third argument makes codes that differ although they share one errno, so each takes a slot
  // of its own.
  auto code = [](int n) { return vesk::error_code(vesk::errnum::eio, vesk::errfile_netdevice, n); };
  for (int n = 1; n <= 4; n++) vesk::ndev_counters_record(&c, code(n));
  for (int n = 0; n < 4; n++) {
    EXPECT_EQ(c.errors[n].code, code(n + 1));
    EXPECT_EQ(c.errors[n].count, 1u);
  }
  // All counts equal: the earliest slot goes.
  vesk::ndev_counters_record(&c, code(5));
  EXPECT_EQ(c.errors[0].code, code(5));
  // A kept code counts up in its own slot.
  vesk::ndev_counters_record(&c, code(5));
  EXPECT_EQ(c.errors[0].count, 2u);
  // Now slot 2 (code 2) is the first with the smallest count.
  vesk::ndev_counters_record(&c, code(6));
  // The counts are now 2, 1, 1, 1, so the tie between the last three goes to the earliest of them
  // and code 5 survives.
  EXPECT_EQ(c.errors[1].code, code(6));
  EXPECT_EQ(c.errors[0].code, code(5));
  // Four codes, then 5 twice and 6 once, make seven. The total keeps counting errors whose slot
  // has been taken over.
  EXPECT_EQ(c.bad, 7u);
}

TEST_F(NetDevice, OversizedFramesAreRefusedAndCounted) {
  {
    fake_wire wire;
    wire.attach_and_open();
    // 1514 bytes is the 14-byte header with a full 1500-byte payload, the longest frame accepted.
    // One byte more is refused before it reaches the driver, so the wire holds a single frame.
    EXPECT_EQ(send_frame(wire.dev, 1514), 0);
    int rc = send_frame(wire.dev, 1515);
    EXPECT_EQ(rc, vesk::error_code(vesk::errnum::emsgsize, vesk::errfile_netdevice));
    ASSERT_EQ(wire.sent.size(), 1u);
    EXPECT_EQ(wire.sent[0].size(), 1514u);
    EXPECT_EQ(wire.dev->tx_stats.good, 1u);
    EXPECT_EQ(wire.dev->tx_stats.bad, 1u);
    EXPECT_EQ(wire.dev->tx_stats.errors[0].code, rc);
  }
  expect_heap_back();
}

TEST_F(NetDevice, DriverTransmitErrorCompletesTheBuffer) {
  {
    fake_wire wire;
    wire.attach_and_open();
    // The driver refuses the frame after it was queued. The stack must take it off the queue and
    // free it, since the driver will not report a completion for it.
    wire.transmit_result = vesk::error_code(vesk::errnum::eio, vesk::errfile_netdevice, 7);
    EXPECT_EQ(send_frame(wire.dev, 60), wire.transmit_result);
    EXPECT_TRUE(wire.dev->tx_queue.empty());
    EXPECT_EQ(wire.dev->tx_stats.errors[0].code, wire.transmit_result);
  }
  expect_heap_back();
}

TEST_F(NetDevice, FullRingDefersInOrderAndCloseCompletesEverything) {
  {
    fake_wire wire;
    wire.attach_and_open();
    // Frames the driver accepts now stay on the transmit queue until the test completes them,
    // which gives the later close something to cancel.
    wire.hold_completions = true;
    ASSERT_EQ(send_frame(wire.dev, 60), 0);
    wire.ring_full = true;
    ASSERT_EQ(send_frame(wire.dev, 61), 0);
    ASSERT_EQ(send_frame(wire.dev, 62), 0);
    // Deferred frames report success to the sender but are counted as bad with enobufs. Both share
    // one code, so one slot reaches 2.
    EXPECT_EQ(wire.dev->tx_stats.bad, 2u);
    EXPECT_EQ(positive(wire.dev->tx_stats.errors[0].code),
              error_code_positive(errnum::enobufs, vesk::errfile_netdevice));
    EXPECT_EQ(wire.dev->tx_stats.errors[0].count, 2u);

    // Each completion lets exactly one deferred frame go, oldest first.
    wire.ring_full = false;
    // Completing the 60-byte frame retries the 61-byte one, which the driver now takes and holds.
    // The 62-byte frame stays deferred.
    wire.complete_held(0, 1);
    ASSERT_EQ(wire.sent.size(), 2u);
    EXPECT_EQ(wire.sent[1].size(), 61u);
    EXPECT_EQ(wire.dev->tx_stats.good, 1u);

    // Closing: the queued one is canceled; the deferred one meets a
    // closed device.
    vesk::ndev_close_device(wire.dev);
    EXPECT_EQ(wire.sent.size(), 2u);
    EXPECT_EQ(wire.dev->tx_stats.good, 1u);
    // Two deferrals, one cancellation of the 61-byte frame and one unreachable error for the
    // 62-byte frame make four.
    EXPECT_EQ(wire.dev->tx_stats.bad, 4u);
    // The slots are searched because the order of these two codes is not part of what is checked;
    // a count of exactly one each is.
    bool canceled = false, unreachable = false;
    for (auto& slot : wire.dev->tx_stats.errors) {
      if (positive(slot.code) == error_code_positive(errnum::ecanceled, vesk::errfile_netdevice))
        canceled = slot.count == 1;
      if (positive(slot.code) == error_code_positive(errnum::enetunreach, vesk::errfile_netdevice))
        unreachable = slot.count == 1;
    }
    EXPECT_TRUE(canceled);
    EXPECT_TRUE(unreachable);
    EXPECT_TRUE(wire.dev->tx_deferred.empty());
  }
  expect_heap_back();
}

TEST_F(NetDevice, ReclaimerFreesOneDeferredBufferPerDevice) {
  {
    fake_wire wire;
    wire.attach_and_open();
    wire.ring_full = true;
    ASSERT_EQ(send_frame(wire.dev, 60), 0);
    ASSERT_EQ(send_frame(wire.dev, 60), 0);
    // Two frames are deferred on the single device, so the first two calls give back one each and
    // the third finds nothing.
    EXPECT_EQ(vesk::ndev_discard_deferred(), 1u);
    EXPECT_EQ(vesk::ndev_discard_deferred(), 1u);
    EXPECT_EQ(vesk::ndev_discard_deferred(), 0u);
  }
  expect_heap_back();
}

TEST_F(NetDevice, ReceivedFramesAreDispatchedCountedAndFreed) {
  {
    fake_wire wire;
    wire.attach_and_open();
    // Too short for the link layer: dropped uncounted.
    wire.inject(bytes(15, 0));
    // An EtherType nobody handles: counted with the dispatcher's code.
    wire.inject(frame_of(60));
    run();
    // Both frames count as good on arrival. Dispatch then adds the error for the unknown
    // EtherType, so that frame appears in both counters.
    EXPECT_EQ(wire.dev->rx_stats.good, 2u);
    EXPECT_EQ(wire.dev->rx_stats.bad, 1u);
    EXPECT_EQ(positive(wire.dev->rx_stats.errors[0].code),
              error_code_positive(errnum::enotsup, vesk::errfile_netdevice));
    EXPECT_TRUE(wire.dev->rx_queue.empty());

    // Suspended reception keeps frames queued; closing discards them.
    wire.dev->state |= vesk::ndev_state_rx_suspended;
    wire.inject(frame_of(60));
    run_once();
    EXPECT_FALSE(wire.dev->rx_queue.empty());
    vesk::ndev_close_device(wire.dev);
    EXPECT_TRUE(wire.dev->rx_queue.empty());
    // Slot 0 still holds the dispatcher's code, so the cancellation takes the next free slot.
    EXPECT_EQ(positive(wire.dev->rx_stats.errors[1].code),
              error_code_positive(errnum::ecanceled, vesk::errfile_netdevice));
  }
  expect_heap_back();
}

TEST_F(NetDevice, LinkStatusAndBlocking) {
  fake_wire wire;
  ASSERT_EQ(wire.attach(), 0);
  // Right after registration the link state is not yet known, which has a code of its own apart
  // from link down.
  EXPECT_EQ(positive(wire.dev->link_status), error_code_positive(errnum::einprogress, vesk::errfile_netdevice, 1));
  vesk::ndev_report_link_down(wire.dev);
  EXPECT_EQ(positive(wire.dev->link_status), error_code_positive(errnum::enotconn, vesk::errfile_netdevice, 1));

  int fault = vesk::error_code(vesk::errnum::eio, vesk::errfile_netdevice, 9);
  vesk::ndev_set_link_status(wire.dev, fault);
  vesk::ndev_report_link_down(wire.dev);
  // A general report of link down must not overwrite a more exact fault that the driver has
  // already given.
  EXPECT_EQ(wire.dev->link_status, fault);

  vesk::ndev_block_link(wire.dev, vesk::efi_tick_rate());
  EXPECT_TRUE(vesk::ndev_link_blocked(wire.dev));
  // A new link status ends the block early, with most of its second still to run.
  vesk::ndev_set_link_status(wire.dev, 0);
  EXPECT_FALSE(vesk::ndev_link_blocked(wire.dev));
  EXPECT_TRUE(vesk::ndev_link_ok(wire.dev));

  // A block ends by itself when its time is up.
  vesk::ndev_block_link(wire.dev, vesk::efi_tick_rate() / 2);
  // Half a second of ticks is blocked: at 400 ms the block still holds, and at 600 ms it has run
  // out.
  run_for_ms(400, 50);
  EXPECT_TRUE(vesk::ndev_link_blocked(wire.dev));
  run_for_ms(200, 50);
  EXPECT_FALSE(vesk::ndev_link_blocked(wire.dev));
}

TEST_F(NetDevice, InterruptsFollowTheDriverAndItsMarks) {
  fake_wire wire;
  ASSERT_EQ(wire.attach(), 0);
  vesk::ndev_set_irq(wire.dev, 1);
  EXPECT_TRUE(wire.dev->state & vesk::ndev_state_irq_enabled);
  vesk::ndev_set_irq(wire.dev, 0);
  EXPECT_FALSE(wire.dev->state & vesk::ndev_state_irq_enabled);
  wire.dev->state |= vesk::ndev_state_irq_unsupported;
  vesk::ndev_set_irq(wire.dev, 1);
  // Enabling and disabling reached the driver; the third request stopped at the unsupported mark.
  EXPECT_EQ(wire.irq_calls, 2);
}

TEST_F(NetDevice, NullOperationsFailCleanly) {
  fake_wire wire;
  ASSERT_EQ(wire.attach(), 0);
  wire.dev->op = &vesk::ndev_null_ops;
  EXPECT_EQ(positive(vesk::ndev_open_device(wire.dev)), error_code_positive(errnum::enodev, vesk::errfile_nullnet));
  // The open failed, so the mark is set by hand. Without it the send would stop at the
  // closed-device check with enetunreach and not reach the null operations.
  wire.dev->state |= vesk::ndev_state_open;
  EXPECT_EQ(positive(send_frame(wire.dev, 60)), error_code_positive(errnum::enodev, vesk::errfile_nullnet));
  vesk::ndev_service(wire.dev);
  // The mark is taken back because no open succeeded, and teardown should find the device closed.
  wire.dev->state &= ~vesk::u32{vesk::ndev_state_open};
}

// ---- Configuration slots ----

struct fake_method_run {
  // The run record is static, so dropping its last reference must free nothing.
  vesk::refcounter refcnt{0, vesk::refcounter_free_nothing};
  vesk::iface job;
};
fake_method_run method_run;
int starts = 0;
// The offset lets the interface code get from the job member back to the record that contains it.
constexpr vesk::iface_desc method_desc = vesk::iface_desc_of<fake_method_run>(offsetof(fake_method_run, job));

// Each start sets the interface up afresh and links it with the device's job in both directions,
// so that closing either end finishes the run.
int method_start(vesk::iface* job, network_device*) {
  starts++;
  vesk::iface_init(&method_run.job, &method_desc, &method_run.refcnt);
  vesk::iface_attach_both(&method_run.job, job);
  return 0;
}
int never_applies(network_device*) { return 0; }

TEST_F(NetDevice, ConfigurationSlotsTrackTheirMethod) {
  // A null applicability function means that the method suits any device; a function that returns
  // 0 rules the device out. Slot n of a device belongs to method n of this table.
  const vesk::config_method methods[] = {{"fake", nullptr, method_start}, {"never", never_applies, method_start}};
  vesk::table_override<vesk::config_method> o(vesk::config_methods, methods);
  fake_wire wire;
  wire.attach_and_open();
  EXPECT_EQ(positive(wire.dev->configs[0].status),
            error_code_positive(errnum::einprogress, vesk::errfile_netdevice, 2));
  EXPECT_EQ(vesk::config_method_lookup("never"), &methods[1]);
  EXPECT_EQ(positive(vesk::ndev_start_configurator(wire.dev, &methods[1])),
            error_code_positive(errnum::enotsup, vesk::errfile_netdevice));

  ASSERT_EQ(vesk::ndev_start_all_configurators(wire.dev), 0);
  // Starting everything passes over the method that does not apply and still returns success, so
  // just the first one has started.
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(positive(wire.dev->configs[0].status),
            error_code_positive(errnum::einprogress, vesk::errfile_netdevice, 3));
  EXPECT_TRUE(vesk::ndev_config_pending(wire.dev));

  // The method ends its run by closing its end.
  vesk::iface_close(&method_run.job, 0);
  EXPECT_FALSE(vesk::ndev_config_pending(wire.dev));
  EXPECT_TRUE(vesk::ndev_config_succeeded(wire.dev));

  // A second run, cut short by closing the device.
  ASSERT_EQ(vesk::ndev_start_configurator(wire.dev, &methods[0]), 0);
  vesk::ndev_close_device(wire.dev);
  EXPECT_FALSE(vesk::ndev_config_pending(wire.dev));
  EXPECT_EQ(positive(wire.dev->configs[0].status), error_code_positive(errnum::ecanceled, vesk::errfile_netdevice));
  // Closing the device must also unhook the method's end, or the static record would keep pointing
  // into a device that is soon freed.
  EXPECT_EQ(method_run.job.peer, &vesk::iface_null);
}

}  // namespace
