// The "NII" driver over a fake UNDI behind a network interface identifier.
#include "efi/nii_driver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/heap.h"
#include "efi/globals.h"
#include "net/netdevice.h"
#include "support/fake_firmware.h"
#include "support/world.h"

namespace {

namespace efi = vesk::efi;
using bytes = std::vector<uint8_t>;
using vesk::load_le16;
using vesk::load_le32;
using vesk::load_le64;
using vesk::store_le16;
using vesk::store_le32;
using vesk::test::fw::firmware;

// The station address in use differs from the one burnt in, so that
// taking one for the other shows.
constexpr uint8_t station[6] = {0x52, 0x54, 0x00, 0x11, 0x22, 0x33};
constexpr uint8_t permanent[6] = {0x00, 0x1b, 0x21, 0xaa, 0xbb, 0xcc};

// The UNDI's side of the commands.
struct fake_undi {
  // Read once by SetUp(); a test that wants other bits later goes through set_implementation().
  uint32_t implementation = 0;
  uint8_t if_type = 1;
  uint16_t init_info_flags = 0;  // StatFlags of GET_INIT_INFO
  std::vector<uint16_t> ops;
  std::vector<uint16_t> filter_flags;
  std::vector<uint16_t> initialize_flags;
  // Frames waiting for the driver, handed out from the front, one for each receive command.
  std::deque<bytes> rx;
  std::vector<bytes> tx;
  uint16_t status_flags = 0;  // StatFlags of GET_STATUS
  // The callback address and the identifier the driver passes with the start command; the task
  // priority test calls back through them.
  uint64_t block = 0, unique_id = 0;
  size_t count(uint16_t op) const { return static_cast<size_t>(std::count(ops.begin(), ops.end(), op)); }
};
// The entry point is a plain function and gets only a command address, so it finds its state
// through this pointer. It must be set before any command is issued.
fake_undi* undi = nullptr;

// Plays the UNDI: it takes the address of a command block, follows the parameter and data block
// addresses inside it, records the command and writes the status back into the same block.
void EFIAPI undi_entry(uint64_t address) {
  auto* cdb = reinterpret_cast<uint8_t*>(address);
  uint16_t op = load_le16(cdb + vesk::undi_cdb::op_code);
  uint16_t flags = load_le16(cdb + vesk::undi_cdb::op_flags);
  auto* cpb = reinterpret_cast<uint8_t*>(load_le64(cdb + vesk::undi_cdb::cpb_addr));
  auto* db = reinterpret_cast<uint8_t*>(load_le64(cdb + vesk::undi_cdb::db_addr));
  undi->ops.push_back(op);
  uint16_t stat_code = 0, stat_flags = 0xc000;  // the command state bits: done
  switch (op) {
    case vesk::undi_op::start:
      undi->block = load_le64(cpb + 8);
      undi->unique_id = load_le64(cpb + 56);
      break;
    case vesk::undi_op::get_init_info:
      store_le32(db + 0, 8192);
      // The 1500 bytes of data here and the 14 of header at offset 30 give the 1514 that the
      // device must report as its longest packet.
      store_le32(db + 4, 1500);
      store_le16(db + 30, 14);
      db[44] = undi->if_type;
      stat_flags |= undi->init_info_flags;
      break;
    case vesk::undi_op::initialize: undi->initialize_flags.push_back(flags); break;
    case vesk::undi_op::station_address:
      // The command may come without a data block, and then there is nowhere to write the
      // addresses.
      if (db) {
        std::memcpy(db, station, 6);
        std::memset(db + 32, 0xff, 6);
        std::memcpy(db + 64, permanent, 6);
      }
      break;
    case vesk::undi_op::receive_filters: undi->filter_flags.push_back(flags); break;
    case vesk::undi_op::get_status: stat_flags |= undi->status_flags; break;
    case vesk::undi_op::transmit: {
      auto* frame = reinterpret_cast<const uint8_t*>(load_le64(cpb));
      // Keeps a copy of the frame, because the buffer belongs to the driver.
      undi->tx.emplace_back(frame, frame + load_le32(cpb + 8));
      break;
    }
    case vesk::undi_op::receive:
      if (undi->rx.empty()) {
        // An empty queue is reported through the status code, which also clears all the flags at
        // the end of this function.
        stat_code = vesk::undi_stat_no_data;
        break;
      }
      std::memcpy(reinterpret_cast<void*>(load_le64(cpb)), undi->rx.front().data(), undi->rx.front().size());
      store_le32(db + 64, static_cast<uint32_t>(undi->rx.front().size()));
      undi->rx.pop_front();
      break;
    default: break;
  }
  store_le16(cdb + vesk::undi_cdb::stat_code, stat_code);
  store_le16(cdb + vesk::undi_cdb::stat_flags, stat_code ? 0 : stat_flags);
}

class NiiDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    undi = &fake;
    vesk::heap_init();
    fw.install();
    // The driver reaches the root bridge and the processor through these globals, so they are
    // pointed at the fakes before any start.
    efi::root_bridge_interface = &fw.root_bridge;
    efi::cpu_arch_interface = &fw.cpu;
    handle = fw.add_pci_device(vesk::pci_location(0, 5, 0), 0x8086, 0x100e);
    // BAR 0 has type 0 and BAR 2 type 1; the driver is expected to find them as its memory and its
    // I/O region.
    fw.pci_io_of(handle)->bar_types = {{0, 0}, {2, 1}};
    store_le32(pxe + 12, fake.implementation | vesk::undi_impl::virtual_addressing);
    // With the entry's address at offset 16, the implementation bits at offset 12 and the
    // signature at the front, this hand-built block is what the driver follows to reach
    // undi_entry().
    vesk::store_le64(pxe + 16, reinterpret_cast<uintptr_t>(&undi_entry));
    std::memcpy(pxe, "!PXE", 4);
    nii.revision = 0x00010000;
    nii.id = reinterpret_cast<uintptr_t>(pxe);
    nii.if_num = 0;
    fw.add_protocol(handle, efi::nii_31_protocol_guid, &nii);
  }
  void TearDown() override {
    // A test may have stopped the device already, or its start may have been refused, and then
    // there is nothing to stop.
    if (vesk::efibind_find_device(handle)) vesk::efibind_binding.stop(&vesk::efibind_binding, handle, 0, nullptr);
    vesk::test::settings_reset();
    // Cleared last, because stopping the device can still send commands to the fake.
    undi = nullptr;
  }
  void set_implementation(uint32_t impl) { store_le32(pxe + 12, impl | vesk::undi_impl::virtual_addressing); }
  efi::status start() { return vesk::efibind_binding.start(&vesk::efibind_binding, handle, nullptr); }
  // Null while the driver is not bound, which dev() passes on. The pointer belongs to the bound
  // device and must not be kept across a stop.
  vesk::nii_nic* nic() const {
    vesk::efi_bound_device* b = vesk::efibind_find_device(handle);
    return b ? static_cast<vesk::nii_nic*>(b->priv) : nullptr;
  }
  vesk::network_device* dev() const { return nic() ? nic()->netdev : nullptr; }

  firmware fw;
  fake_undi fake;
  alignas(16) uint8_t pxe[32] = {};
  efi::nii nii{};
  efi::handle handle = nullptr;
};

TEST_F(NiiDriver, StartsTheUndiAndReadsItsAddresses) {
  ASSERT_EQ(start(), efi::success);
  ASSERT_NE(dev(), nullptr);
  EXPECT_EQ(std::memcmp(dev()->link_address, station, 6), 0);
  EXPECT_EQ(std::memcmp(dev()->hw_address, permanent, 6), 0);
  EXPECT_EQ(dev()->max_pkt_len, 1514u);
  EXPECT_EQ(nic()->mem_bar, 0u);
  EXPECT_EQ(nic()->io_bar, 2u);
  EXPECT_EQ(fake.initialize_flags, std::vector<uint16_t>{1});
  // Starting the device brings the UNDI up once, to read its addresses, and shuts it down again;
  // opening the device initializes it anew.
  EXPECT_EQ(fake.count(vesk::undi_op::shutdown), 1u);
  EXPECT_EQ(fake.unique_id, reinterpret_cast<uintptr_t>(nic()));
  EXPECT_STREQ(dev()->parent->driver_name, "NII");
  EXPECT_EQ(std::string(dev()->parent->name), "NII-PCI00:05.0");
}

TEST_F(NiiDriver, AnUndiThatIsNotEthernetIsRefused) {
  fake.if_type = 2;
  EXPECT_EQ(start(), efi::unsupported);
  // The interface type is known only after the UNDI has been started, so refusing it must include
  // a stop, or it would be left running.
  EXPECT_EQ(fake.count(vesk::undi_op::stop), 1u);
  EXPECT_TRUE(list_empty(&vesk::ndev_devices));
  for (const auto& o : fw.opens(handle, efi::nii_31_protocol_guid))
    EXPECT_FALSE(o.agent == efi::image_handle && (o.attributes & efi::open_by_driver));
}

TEST_F(NiiDriver, ReceiveFiltersFollowTheImplementationBits) {
  struct row {
    const char* name;
    uint32_t implementation;
    uint16_t flags;
  };
  const row rows[] = {
      {"unicast only", 0, 0x8001},
      {"broadcast", vesk::undi_impl::broadcast_rx, 0x8003},
      {"promiscuous", vesk::undi_impl::promiscuous_rx, 0x8009},
      {"all multicast", vesk::undi_impl::all_multicast_rx, 0x8011},
      {"all three", 0xe0, 0x801b},
  };
  // The expected flags are 0x8001 for unicast, plus 0x02 for broadcast, 0x08 for promiscuous and
  // 0x10 for all multicast; with all three that makes 0x801b.
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Written before the start, so that the driver finds this row's bits when it binds.
    set_implementation(r.implementation);
    fake.filter_flags.clear();
    ASSERT_EQ(start(), efi::success);
    ASSERT_EQ(vesk::ndev_open_device(dev()), 0);
    EXPECT_EQ(fake.filter_flags, std::vector<uint16_t>{r.flags});
    // Opening initializes with flags 0, unlike the 1 passed during the start, so only the last
    // entry is compared.
    EXPECT_EQ(fake.initialize_flags.back(), 0);
    vesk::ndev_close_device(dev());
    vesk::efibind_binding.stop(&vesk::efibind_binding, handle, 0, nullptr);
  }
}

TEST_F(NiiDriver, BlockRaisesAndRestoresTheTaskPriority) {
  ASSERT_EQ(start(), efi::success);
  auto block = reinterpret_cast<void(EFIAPI*)(uint64_t, uint32_t)>(fake.block);
  ASSERT_NE(block, nullptr);
  efi::tpl before = fw.current_tpl;
  // The first call raises the priority and the second has to return to the level in force before,
  // not to some fixed one.
  block(fake.unique_id, 1);
  EXPECT_EQ(fw.current_tpl, efi::tpl_notify);
  block(fake.unique_id, 0);
  EXPECT_EQ(fw.current_tpl, before);
}

TEST_F(NiiDriver, NoDataLeavesTheBufferForTheNextPollAndFramesComeAtMost64APoll) {
  ASSERT_EQ(start(), efi::success);
  ASSERT_EQ(vesk::ndev_open_device(dev()), 0);
  vesk::ndev_service(dev());
  // A poll that finds nothing keeps the buffer it offered and does not count as a receive error.
  EXPECT_NE(nic()->rx_buffer, nullptr);
  EXPECT_EQ(dev()->rx_stats.bad, 0u);
  // One frame more than a single poll may take, so 64 arrive and the last one stays queued.
  for (int i = 0; i < 65; i++) fake.rx.push_back(bytes(60, static_cast<uint8_t>(i)));
  vesk::ndev_service(dev());
  size_t n = 0;
  while (vesk::iochunk_handle c = vesk::ndev_take_received(dev())) {
    EXPECT_EQ(vesk::iochunk_len(c.get()), 60u);
    n++;
  }
  EXPECT_EQ(n, 64u);
  EXPECT_EQ(fake.rx.size(), 1u);
}

TEST_F(NiiDriver, ATransmitCompletesUnlessNoBufferWasWritten) {
  ASSERT_EQ(start(), efi::success);
  ASSERT_EQ(vesk::ndev_open_device(dev()), 0);
  vesk::iochunk_handle chunk(vesk::iochunk_alloc(60));
  std::memset(vesk::iochunk_put(chunk.get(), 60), 0x5c, 60);
  // The send takes over the chunk, so the handle gives it up here and does not free it a second
  // time.
  ASSERT_EQ(vesk::ndev_send(dev(), chunk.take()), 0);
  ASSERT_EQ(fake.tx.size(), 1u);
  // While the UNDI reports that no transmit buffer was written back, the packet stays pending.
  // Once the flag is gone, the next poll completes it and counts it as good.
  fake.status_flags = vesk::undi_status_no_tx_written;
  vesk::ndev_service(dev());
  EXPECT_NE(nic()->pending_tx, nullptr);
  fake.status_flags = 0;
  vesk::ndev_service(dev());
  EXPECT_EQ(nic()->pending_tx, nullptr);
  EXPECT_EQ(dev()->tx_stats.good, 1u);
}

}  // namespace
