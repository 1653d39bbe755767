/*
 * Takes an adapter driver through a whole test on a bench function: bench() makes or reuses the
 * function, open() probes it when nothing is bound and opens the network device, and frames then
 * go in and out through the device layer. Devices opened through open() are remembered in opened_,
 * so that release() can close them. release() depends on its order: devices closed, driver
 * unbound, routes and neighbours emptied, and then the heap compared. bench() must come before
 * probe(), which works on the function it leaves in pci_.
 */
#include "support/driver_test.h"

#include "net/ipv4.h"
#include "support/fake_wire.h"
#include "support/steered_heap.h"

namespace vesk::test {

void DriverTest::SetUp() {
  NetTest::SetUp();
  pci_reset();
}

void DriverTest32::SetUp() {
  DriverTest::SetUp();
  // A failed assertion here makes GoogleTest skip the test body, so no driver is handed addresses
  // it cannot use.
  ASSERT_TRUE(heap_below_4g());
}

void DriverTest::TearDown() {
  // Must precede the reset, because the default unbind() goes through pci_.
  release();
  pci_.reset();
}

bench_function& DriverTest::bench(uint16_t location, uint16_t vendor, uint16_t device, uint32_t bar0_size) {
  // A change in location or either id drops the old function first; assigning the replacement
  // directly would construct it while the old one still existed.
  if (pci_ && (pci_->func.location != location || pci_->config().get16(pci_reg_vendor_id) != vendor ||
               pci_->config().get16(pci_reg_vendor_id + 2) != device))
    pci_.reset();
  if (!pci_) pci_ = std::make_unique<bench_function>(location, vendor, device);
  // A reused function may have had its BAR zeroed by drop_bar(), so the address is written back.
  pci_->config().set32(pci_reg_bar0, static_cast<uint32_t>(pci_->bar_base()));
  pci_->config().set8(pci_reg_revision_class, 0);
  pci_->regs.clear();
  pci_->resize_bar0(bar0_size);
  return *pci_;
}

void DriverTest::drop_bench() { pci_.reset(); }

pci_function_model& DriverTest::io_function(pci_function& record, uint16_t location, uint16_t vendor,
                                            uint16_t device, uint16_t ioaddr) {
  pci_reset();
  pci_function_model& model = pci().add(location, vendor, device);
  record = {};
  record.location = location;
  record.vendor = vendor;
  record.device = device;
  record.ioaddr = ioaddr;
  return model;
}

void DriverTest::probe() { ASSERT_EQ(pci_->probe(), 0); }

void DriverTest::open(network_device* device) {
  if (!device) {
    if (!probed()) ASSERT_NO_FATAL_FAILURE(probe());
    device = dev();
  }
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(ndev_open_device(device), 0);
  // Recorded after the open succeeded, so release() does not close a device whose open failed.
  opened_.insert(device);
}

void DriverTest::close(network_device* device) {
  if (!device) device = dev();
  ndev_close_device(device);
  opened_.erase(device);
}

// Answers from opened_, not from the device: a device opened by open_close_cycles() does not
// count.
bool DriverTest::is_open(network_device* device) const {
  return opened_.count(device ? device : dev()) != 0;
}

void DriverTest::open_close_cycles(int cycles, const std::function<void()>& while_open) {
  if (!probed()) ASSERT_NO_FATAL_FAILURE(probe());
  // Taken after the probe, so what the driver holds while bound is not counted. The baseline stays
  // fixed: a leak of 64 bytes per cycle shows as 64, then 128.
  size_t baseline = heap_in_use();
  for (int i = 0; i < cycles; i++) {
    SCOPED_TRACE(testing::Message() << "cycle " << i);
    ASSERT_EQ(ndev_open_device(dev()), 0);
    if (while_open) while_open();
    ndev_close_device(dev());
    EXPECT_EQ(heap_in_use(), baseline);
  }
}

void DriverTest::release() {
  for (network_device* device : opened_) ndev_close_device(device);
  opened_.clear();
  if (probed()) unbind();
  forget_routes_and_neighbours();
  expect_heap_back();
}

void DriverTest::forget_routes_and_neighbours() {
  EXPECT_EQ(ipv4_rebuild_routes(), 0);
  // The eviction itself is the loop condition; it ends when nothing is left to evict.
  while (nbcache_evict_oldest()) {
  }
}

std::vector<uint8_t> DriverTest::test_frame(uint8_t fill, size_t length) {
  // `length` includes the 14-byte Ethernet header and must be at least 14: the default 60 gives 46
  // payload bytes.
  return eth_frame(broadcast_mac, {2, 0, 0, 0, 0, 9}, 0x88b5, std::vector<uint8_t>(length - 14, fill));
}

int DriverTest::send(network_device* device, const std::vector<uint8_t>& frame) {
  iochunk_handle chunk = iochunk_new(frame.size());
  std::memcpy(iochunk_put(chunk.get(), frame.size()), frame.data(), frame.size());
  // take() gives the buffer up to ndev_send, so the handle no longer frees it here.
  return ndev_send(device, chunk.take());
}

void DriverTest::poll(network_device* device) {
  if (!device) device = dev();
  device->op->poll(device);
}

std::vector<std::vector<uint8_t>> DriverTest::received(network_device* device) {
  std::vector<std::vector<uint8_t>> out;
  take_handed_up(device ? device : dev(), out);
  return out;
}

std::vector<std::vector<uint8_t>> DriverTest::take_received(network_device* device, int polls) {
  std::vector<std::vector<uint8_t>> out;
  for (int i = 0; i < polls; i++) {
    ndev_service(device);
    take_handed_up(device, out);
  }
  return out;
}

void DriverTest::take_handed_up(network_device* device, std::vector<std::vector<uint8_t>>& out) {
  // An empty handle ends the loop; the bytes are copied out before each handle frees its buffer.
  while (iochunk_handle c = ndev_take_received(device)) {
    const uint8_t* data = static_cast<const uint8_t*>(c->data);
    out.emplace_back(data, data + iochunk_len(c.get()));
  }
}

uint32_t DriverTest::errors_of(const ndev_counters& counters, errnum kind) {
  uint32_t n = 0;
  for (const auto& slot : counters.errors)
    if (error_is(slot.code, kind)) n += slot.count;
  return n;
}

uint64_t DriverTest::allocations_of(steered_heap& steer, const std::function<void()>& operation) {
  steer.count_from_here();
  operation();
  return steer.allocations();
}

std::function<std::vector<std::vector<uint8_t>>()> DriverTest::frames_of(const wire_capture& wire) {
  // Holds a reference, so the capture must outlive the returned function; each call sees frames
  // added since.
  return [&wire] {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& f : wire.frames) out.push_back(f.bytes);
    return out;
  };
}

void DriverTest::exchange_through_stack(network_device* device, const exchange_link& link, const std::string& name) {
  if (!link.capture_arrivals) ASSERT_NE(link.wire, nullptr);
  configure(device, stack_test::our_ip, net_test::ip4(255, 255, 255, 0));
  stack_test::peer_link peer{.sent = link.sent, .arrive = link.arrive};
  // Both ways: what the adapter sent since the last arrival goes in
  // before the next arriving frame.
  wire_capture both;
  // Frames sent before the exchange stay out of `both`. With 2 sent now and 5 at the next arrival,
  // catch_up adds indexes 2 to 4.
  size_t copied = link.sent().size();
  auto catch_up = [&] {
    std::vector<std::vector<uint8_t>> out = link.sent();
    for (; copied < out.size(); copied++) both.add(out[copied].data(), out[copied].size());
  };
  if (link.capture_arrivals)
    peer.arrive = [&](const std::vector<uint8_t>& f) {
      catch_up();
      // Added before delivery, so a reply sent from within arrive() lands behind the frame it
      // answers.
      both.add(f.data(), f.size());
      link.arrive(f);
    };
  if (link.peer_asks_first) ASSERT_NO_FATAL_FAILURE(stack_test::peer_asks_first(device, peer, link.reply_padded_to));
  stack_test::udp_exchange(device, peer);
  // Picks up what was sent after the last arrival.
  catch_up();
  stack_test::expect_clean_pcap(link.capture_arrivals ? both : *link.wire, name);
  close(device);
  forget_routes_and_neighbours();
}

void DriverTest::exchange_through_stack(network_device* device, const wire_capture& wire,
                                        const std::function<void(const std::vector<uint8_t>&)>& arrive,
                                        const std::string& name) {
  exchange_through_stack(device, exchange_link{.sent = frames_of(wire), .arrive = arrive, .wire = &wire}, name);
}

}  // namespace vesk::test
