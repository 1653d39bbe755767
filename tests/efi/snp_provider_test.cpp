// The provided Simple Network and load-file protocols, on a device that the
// "SNP" driver runs over a fake firmware interface.
#include "efi/snp_provider.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/errors.h"
#include "core/heap.h"
#include "efi/device_path.h"
#include "efi/globals.h"
#include "efi/snp_driver.h"
#include "net/netdevice.h"
#include "support/fake_firmware.h"
#include "support/fake_snp.h"
#include "support/world.h"

namespace {

namespace efi = vesk::efi;
using bytes = std::vector<uint8_t>;
using vesk::snp_provider;
using vesk::test::fw::fake_snp;
using vesk::test::fw::firmware;

// The length must be at least 14, since the two addresses and the type are written over the start
// without a check. The fill value remains from byte 14 on.
bytes eth_frame(size_t length, uint8_t fill) {
  bytes f(length, fill);
  const uint8_t dst[6] = {0x52, 0x54, 0x00, 0xab, 0xcd, 0xef};
  const uint8_t src[6] = {0x02, 0, 0, 0, 0, 9};
  std::memcpy(f.data(), dst, 6);
  std::memcpy(f.data() + 6, src, 6);
  f[12] = 0x08, f[13] = 0x00;
  return f;
}

// Two Simple Network interfaces are stacked here: the fake adapter at the bottom, and the provided
// one on top of the network device. A frame sent through snp comes out in firmware_snp.tx, and one
// put in firmware_snp.rx comes up through snp->receive.
class SnpProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk::heap_init();
    fw.install();
    firmware_handle = fw.create_handle();
    fw.add_pci_device_path(firmware_handle, {{3, 0}});
    fw.add_protocol(firmware_handle, efi::simple_network_protocol_guid, &firmware_snp.protocol);
    // Starting the driver registers the network device, and that also publishes the provider, so
    // the lookup two lines down finds it with no further step.
    ASSERT_EQ(vesk::efibind_binding.start(&vesk::efibind_binding, firmware_handle, nullptr), efi::success);
    auto* nic = static_cast<vesk::snp_nic*>(vesk::efibind_find_device(firmware_handle)->priv);
    provider = vesk::snpprov_find(nic->netdev);
    ASSERT_NE(provider, nullptr);
    snp = &provider->snp;
  }
  void TearDown() override {
    // The claim count is global and would leak into the next test. Passing its negative brings it
    // to zero, which has to come before the device is stopped.
    if (vesk::snpprov_claim_count) vesk::snpprov_claim(-vesk::snpprov_claim_count);
    if (vesk::efibind_find_device(firmware_handle))
      vesk::efibind_binding.stop(&vesk::efibind_binding, firmware_handle, 0, nullptr);
    vesk::test::settings_reset();
  }
  // The interface starts out stopped, and so start has to come before initialize.
  void initialize() {
    ASSERT_EQ(snp->start(snp), efi::success);
    ASSERT_EQ(snp->initialize(snp, 0, 0), efi::success);
  }

  firmware fw;
  fake_snp firmware_snp;
  efi::handle firmware_handle = nullptr;
  snp_provider* provider = nullptr;
  efi::simple_network* snp = nullptr;
};

TEST_F(SnpProvider, TheDeviceIsPublishedOnAChildHandleWithItsMacInThePath) {
  EXPECT_EQ(fw.interface_of(provider->handle, efi::simple_network_protocol_guid), snp);
  EXPECT_TRUE(fw.has_protocol(provider->handle, efi::load_file_protocol_guid));
  EXPECT_TRUE(fw.has_protocol(provider->handle, efi::component_name2_protocol_guid));
  auto* path = static_cast<const uint8_t*>(fw.interface_of(provider->handle, efi::device_path_protocol_guid));
  ASSERT_NE(path, nullptr);
  // The size leaves out the end node, so the last 37 bytes counted are the MAC node: a 4-byte
  // header, 32 bytes of address and one byte of interface type.
  size_t size = vesk::efidp_size(reinterpret_cast<const efi::device_path*>(path));
  ASSERT_GE(size, 37u);
  const uint8_t* mac = path + size - 37;
  EXPECT_EQ(mac[0], 3);
  EXPECT_EQ(mac[1], 11);
  // The node length is stored low byte first, so 37 and 0 give 37.
  EXPECT_EQ(mac[2] | mac[3] << 8, 37);
  EXPECT_EQ(std::memcmp(mac + 4, firmware_snp.mode.current_address.addr, 6), 0);
  // Interface type 1 is Ethernet.
  EXPECT_EQ(mac[36], 1);
  EXPECT_EQ(snp->mode->state, efi::simple_network_state::stopped);
  EXPECT_EQ(snp->mode->max_packet_size, 1514u);
  // The system's own handle is never taken by its SNP driver.
  EXPECT_TRUE(vesk::error_is(vesk::snpnic_supported(provider->handle), vesk::errnum::enotty));
}

TEST_F(SnpProvider, WhileClaimedEveryMethodButReceiveFiltersIsNotReady) {
  ASSERT_EQ(snp->start(snp), efi::success);
  // Claims are counted, +1 to take and -1 to release. While the count is not zero the interface
  // belongs to the program itself and callers from outside are turned away.
  vesk::snpprov_claim(+1);
  EXPECT_EQ(snp->mode->state, efi::simple_network_state::started);
  uint32_t interrupts = 0;
  EXPECT_EQ(snp->get_status(snp, &interrupts, nullptr), efi::not_ready);
  EXPECT_EQ(snp->initialize(snp, 0, 0), efi::not_ready);
  EXPECT_EQ(snp->stop(snp), efi::not_ready);
  uint64_t size = 100;
  uint8_t buffer[100];
  EXPECT_EQ(snp->receive(snp, nullptr, &size, buffer, nullptr, nullptr, nullptr), efi::not_ready);
  // Receive filters are the one exception: the call succeeds even under a claim.
  EXPECT_EQ(snp->receive_filters(snp, 1, 0, false, 0, nullptr), efi::success);
  vesk::snpprov_claim(-1);
  // The start made before the claim still holds, so initialize works without another one.
  EXPECT_EQ(snp->initialize(snp, 0, 0), efi::success);
  EXPECT_EQ(snp->mode->state, efi::simple_network_state::initialized);
  // A claim taken while the image has the device open still shows Started.
  vesk::snpprov_claim(+1);
  // The test ends with the claim still held; TearDown releases it.
  EXPECT_EQ(snp->mode->state, efi::simple_network_state::started);
}

TEST_F(SnpProvider, StatesFollowStartInitializeShutdownStop) {
  ASSERT_EQ(snp->start(snp), efi::success);
  EXPECT_EQ(snp->mode->state, efi::simple_network_state::started);
  ASSERT_EQ(snp->initialize(snp, 0, 0), efi::success);
  EXPECT_EQ(snp->mode->state, efi::simple_network_state::initialized);
  // The network device is open just between initialize and shutdown. Start and stop change the
  // reported state but do not open it.
  EXPECT_TRUE(vesk::ndev_is_open(provider->dev));
  ASSERT_EQ(snp->shutdown(snp), efi::success);
  EXPECT_EQ(snp->mode->state, efi::simple_network_state::started);
  EXPECT_FALSE(vesk::ndev_is_open(provider->dev));
  ASSERT_EQ(snp->stop(snp), efi::success);
  EXPECT_EQ(snp->mode->state, efi::simple_network_state::stopped);
}

TEST_F(SnpProvider, AFrameLargerThanTheBufferWaitsForTheNextCall) {
  initialize();
  firmware_snp.rx.push_back(eth_frame(1514, 0x42));
  // 1000 is too small for the 1514 bytes waiting. The call reports the size needed and keeps the
  // frame, so the retry with 2000 bytes gets it whole.
  uint64_t size = 1000;
  std::vector<uint8_t> buffer(2000);
  EXPECT_EQ(snp->receive(snp, nullptr, &size, buffer.data(), nullptr, nullptr, nullptr), efi::buffer_too_small);
  EXPECT_EQ(size, 1514u);
  size = buffer.size();
  uint64_t header = 0;
  efi::mac_address source{}, dest{};
  uint16_t protocol = 0;
  ASSERT_EQ(snp->receive(snp, &header, &size, buffer.data(), &source, &dest, &protocol), efi::success);
  EXPECT_EQ(size, 1514u);
  EXPECT_EQ(buffer[1513], 0x42);
  EXPECT_EQ(header, 14u);
  // The type is handed over in host order: bytes 0x08 and 0x00 in the frame give 0x0800.
  EXPECT_EQ(protocol, 0x0800);
  EXPECT_EQ(source.addr[5], 9);
  EXPECT_EQ(dest.addr[3], 0xab);
  // The frame was delivered once and is gone, so the queue is empty again.
  EXPECT_EQ(snp->receive(snp, nullptr, &size, buffer.data(), nullptr, nullptr, nullptr), efi::not_ready);
}

TEST_F(SnpProvider, StatisticsCopyAtMostTheTwentyTwoCounters) {
  initialize();
  struct row {
    const char* name;
    uint64_t size;
    efi::status status;
    size_t copied;
  };
  // Twenty-two counters of 8 bytes make 176. The reported size is that figure in every row,
  // whatever the caller passed in.
  const row rows[] = {
      {"a larger buffer", 200, efi::success, 176},
      {"exactly the counters", 176, efi::success, 176},
      {"a short buffer gets what fits", 100, efi::buffer_too_small, 100},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The fill shows where the copying stopped. In the short row bytes 0 to 99 become zero and
    // byte 100 is still 0xcc, although that cuts a counter in half.
    std::vector<uint8_t> buffer(256, 0xcc);
    uint64_t size = r.size;
    EXPECT_EQ(snp->statistics(snp, false, &size, reinterpret_cast<efi::network_statistics*>(buffer.data())),
              r.status);
    EXPECT_EQ(size, 176u);
    EXPECT_EQ(buffer[r.copied - 1], 0);  // counters, zero so far
    EXPECT_EQ(buffer[r.copied], 0xcc);
  }
}

TEST_F(SnpProvider, TransmitRefusesWhatItCannotSendAndSendsNothing) {
  initialize();
  std::vector<uint8_t> frame = eth_frame(60, 1);
  uint16_t ipv4 = 0x0800;
  // A nonzero header size asks the provider to build the header, which it cannot do without a
  // destination address.
  EXPECT_EQ(snp->transmit(snp, 14, frame.size(), frame.data(), nullptr, nullptr, &ipv4), efi::invalid_parameter);
  std::vector<uint8_t> jumbo = eth_frame(1515, 1);
  // Header size 0 means that the frame brings its own header. At 1515 bytes it is one byte over
  // the limit of 1514.
  EXPECT_EQ(snp->transmit(snp, 0, jumbo.size(), jumbo.data(), nullptr, nullptr, nullptr), efi::invalid_parameter);
  EXPECT_TRUE(firmware_snp.tx.empty());

  // Starts as a value that is not null, so that the null written by get_status can be told from no
  // write at all.
  void* done = reinterpret_cast<void*>(1);
  ASSERT_EQ(snp->get_status(snp, nullptr, &done), efi::success);
  EXPECT_EQ(done, nullptr) << "nothing transmitted, no buffer handed back";

  // Thirty-two buffers not collected through GetStatus fill the ring.
  for (int i = 0; i < 32; i++) {
    ASSERT_EQ(snp->transmit(snp, 0, frame.size(), frame.data(), nullptr, nullptr, nullptr), efi::success);
    // Servicing the device after each send lets the adapter finish with the frame. What then fills
    // up is the list of finished buffers that the caller has not collected, not the transmit
    // queue.
    vesk::ndev_service(provider->dev);
  }
  size_t sent = firmware_snp.tx.size();
  EXPECT_EQ(snp->transmit(snp, 0, frame.size(), frame.data(), nullptr, nullptr, nullptr), efi::not_ready);
  // The count is compared after one more poll, so a refused frame that had been queued all the
  // same would show up here.
  vesk::ndev_service(provider->dev);
  EXPECT_EQ(firmware_snp.tx.size(), sent);
  // One call hands back one buffer, and that frees the single place the next transmit needs. All
  // entries are the same address, so this does not test their order.
  ASSERT_EQ(snp->get_status(snp, nullptr, &done), efi::success);
  EXPECT_EQ(done, frame.data());
  EXPECT_EQ(snp->transmit(snp, 0, frame.size(), frame.data(), nullptr, nullptr, nullptr), efi::success);
}

TEST_F(SnpProvider, TransmitWithAHeaderSizeBuildsTheHeader) {
  initialize();
  std::vector<uint8_t> frame(60, 0x77);
  // The source address is passed as null, and the provider fills in the device's current one.
  efi::mac_address dest{};
  std::memset(dest.addr, 0xff, 6);
  uint16_t arp = 0x0806;
  ASSERT_EQ(snp->transmit(snp, 14, frame.size(), frame.data(), nullptr, &dest, &arp), efi::success);
  vesk::ndev_service(provider->dev);
  ASSERT_EQ(firmware_snp.tx.size(), 1u);
  const bytes& out = firmware_snp.tx[0];
  ASSERT_EQ(out.size(), 60u);
  EXPECT_EQ(out[0], 0xff);
  EXPECT_EQ(std::memcmp(out.data() + 6, firmware_snp.mode.current_address.addr, 6), 0);
  EXPECT_EQ(out[12], 0x08);
  EXPECT_EQ(out[13], 0x06);
  // The header takes the place of the first 14 bytes of the caller's buffer, and the data behind
  // it goes out as it was.
  EXPECT_EQ(out[14], 0x77);
}

TEST_F(SnpProvider, LoadFileWithoutBootPolicyDoesNotBoot) {
  auto* load = static_cast<efi::load_file*>(fw.interface_of(provider->handle, efi::load_file_protocol_guid));
  ASSERT_NE(load, nullptr);
  uint64_t size = 0;
  EXPECT_EQ(load->load(load, nullptr, false, &size, nullptr), efi::unsupported);
  // The refusal comes before the interface is claimed or the device opened, so nothing has to be
  // undone.
  EXPECT_EQ(vesk::snpprov_claim_count, 0);
  EXPECT_FALSE(vesk::ndev_is_open(provider->dev));
}

TEST_F(SnpProvider, RemovingTheDeviceWithdrawsTheHandle) {
  // Saved first, because the provider must not be read after the stop has removed it.
  efi::handle published = provider->handle;
  vesk::efibind_binding.stop(&vesk::efibind_binding, firmware_handle, 0, nullptr);
  EXPECT_EQ(vesk::snpprov_find_handle(published), nullptr);
  EXPECT_TRUE(list_empty(&vesk::snpprov_list));
  // Either outcome is accepted: the handle is gone, or it still exists without the protocol.
  // Validity is tested first so that a dead handle is not searched.
  EXPECT_FALSE(fw.valid(published) && fw.has_protocol(published, efi::simple_network_protocol_guid));
}

}  // namespace
