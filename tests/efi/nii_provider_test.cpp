// The provided network interface identifier and the UNDI behind it, on a
// device that the "SNP" driver runs over a fake firmware interface.
#include "efi/nii_provider.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "core/heap.h"
#include "efi/globals.h"
#include "efi/nii_driver.h"
#include "efi/snp_driver.h"
#include "efi/snp_provider.h"
#include "net/netdevice.h"
#include "support/fake_firmware.h"
#include "support/fake_snp.h"
#include "support/world.h"

namespace {

namespace efi = vesk::efi;
namespace cdbo = vesk::undi_cdb;
using bytes = std::vector<uint8_t>;
using vesk::snp_provider;
using vesk::test::fw::fake_snp;
using vesk::test::fw::firmware;

// Adds the bytes modulo 256, so a structure whose checksum byte is right gives 0: 0xff and 0x01,
// for example, wrap to 0.
uint8_t sum_of(const uint8_t* p, size_t n) {
  uint8_t s = 0;
  for (size_t i = 0; i < n; i++) s = uint8_t(s + p[i]);
  return s;
}

// Puts a fake Simple Network on a fake firmware handle, starts the "SNP" driver on it and keeps
// the provider that results. Tests then act as a client of the UNDI and call it with issue(). The
// provider goes away with the driver's device, so a test that stops the driver copies the handle
// out first.
class ProvidedUndi : public ::testing::Test {
 public:
  // The handle gets its device path and Simple Network before start() runs on it, and the provider
  // is then looked up through the driver's net device. A failed ASSERT here skips the test body,
  // but TearDown still runs.
  void SetUp() override {
    vesk::heap_init();
    fw.install();
    firmware_handle = fw.create_handle();
    fw.add_pci_device_path(firmware_handle, {{3, 0}});
    fw.add_protocol(firmware_handle, efi::simple_network_protocol_guid, &firmware_snp.protocol);
    ASSERT_EQ(vesk::efibind_binding.start(&vesk::efibind_binding, firmware_handle, nullptr), efi::success);
    auto* nic = static_cast<vesk::snp_nic*>(vesk::efibind_find_device(firmware_handle)->priv);
    provider = vesk::snpprov_find(nic->netdev);
    ASSERT_NE(provider, nullptr);
  }
  // Cleans up from whatever state the test left. The claim count is global and would carry over
  // into the next test, so its negative is added: a count of 1 is undone by a claim of -1. The
  // driver is stopped only if it still has the device, because the removal tests stop it
  // themselves.
  void TearDown() override {
    if (vesk::snpprov_claim_count) vesk::snpprov_claim(-vesk::snpprov_claim_count);
    if (vesk::efibind_find_device(firmware_handle))
      vesk::efibind_binding.stop(&vesk::efibind_binding, firmware_handle, 0, nullptr);
    vesk::test::settings_reset();
  }

  // What the UNDI wrote back into the command block. In the rows below, code 0 comes with 0xc000
  // in the flags and an error code with 0x8000.
  struct result {
    uint16_t code;
    uint16_t flags;
  };
  // Issues one command through the entry point that "!PXE" names.
  result issue(uint16_t op, uint16_t op_flags = 0, void* cpb = nullptr, uint16_t cpb_size = 0,
               void* db = nullptr, uint16_t db_size = 0, int if_num = -1) {
    // Both status fields start at 0 here, so a code of 0 alone does not prove that the command
    // ran; the completion bits in the flags do.
    uint8_t cdb[32] = {};
    vesk::store_le16(cdb + cdbo::op_code, op);
    vesk::store_le16(cdb + cdbo::op_flags, op_flags);
    vesk::store_le16(cdb + cdbo::cpb_size, cpb_size);
    vesk::store_le16(cdb + cdbo::db_size, db_size);
    vesk::store_le64(cdb + cdbo::cpb_addr, reinterpret_cast<uintptr_t>(cpb));
    vesk::store_le64(cdb + cdbo::db_addr, reinterpret_cast<uintptr_t>(db));
    // A negative number stands for the provider's own interface. Other values are sent as they
    // are, which lets a test name an interface that does not exist.
    vesk::store_le16(cdb + cdbo::if_num, uint16_t(if_num < 0 ? provider->nii.if_num : if_num));
    using entry_fn = void(EFIAPI*)(uint64_t);
    // The address comes from bytes 16 to 23 of the published structure, not from the function's
    // name, so a wrong entry there fails these tests too. The command block is on this stack frame
    // and its status is read as soon as the entry returns.
    auto entry = reinterpret_cast<entry_fn>(vesk::load_le64(vesk::snpprov_pxe + 16));
    entry(reinterpret_cast<uintptr_t>(cdb));
    return {vesk::load_le16(cdb + cdbo::stat_code), vesk::load_le16(cdb + cdbo::stat_flags)};
  }

  firmware fw;
  fake_snp firmware_snp;
  efi::handle firmware_handle = nullptr;
  snp_provider* provider = nullptr;
};

TEST_F(ProvidedUndi, OneInterfaceUnderBothGuidsHeldExclusivelyAndAValidPxe) {
  // Both GUIDs must lead to the one structure inside the provider, so a client sees the same data
  // whichever it looks up.
  void* v30 = fw.interface_of(provider->handle, efi::nii_30_protocol_guid);
  void* v31 = fw.interface_of(provider->handle, efi::nii_31_protocol_guid);
  EXPECT_EQ(v30, &provider->nii);
  EXPECT_EQ(v31, &provider->nii);
  for (const efi::guid* g : {&efi::nii_30_protocol_guid, &efi::nii_31_protocol_guid}) {
    // The provider holds its own interfaces open, with its handle as the controller. By-driver and
    // exclusive together keep another driver from taking the handle in the usual way.
    auto opens = fw.opens(provider->handle, *g);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].agent, efi::image_handle);
    EXPECT_EQ(opens[0].controller, provider->handle);
    EXPECT_EQ(opens[0].attributes, efi::open_by_driver | efi::open_exclusive);
  }
  const efi::nii& nii = provider->nii;
  EXPECT_EQ(nii.revision, 0x20000u);
  EXPECT_EQ(std::memcmp(nii.string_id, "UNDI", 4), 0);
  EXPECT_EQ(nii.type, 1);
  // Interface numbers are one less than the device index: index 1 is interface 0.
  EXPECT_EQ(nii.if_num, provider->dev->index - 1);
  const uint8_t* pxe = reinterpret_cast<const uint8_t*>(nii.id);
  EXPECT_EQ(pxe, vesk::snpprov_pxe);
  EXPECT_EQ(std::memcmp(pxe, "!PXE", 4), 0);
  // The sum covers the entry address and the interface count as well, so a change to either needs
  // a new checksum.
  EXPECT_EQ(sum_of(pxe, 32), 0);
  EXPECT_EQ(vesk::load_le32(pxe + 12), 0x400001e6u);
  EXPECT_EQ(vesk::load_le64(pxe + 16), reinterpret_cast<uintptr_t>(&vesk::snpprov_undi_entry));
  EXPECT_EQ(vesk::load_le32(pxe + 28), 0x6b736556u);
}

TEST_F(ProvidedUndi, Commands) {
  // Larger than the 264 bytes of the longest data block used, so a write past the end shows up as
  // a lost 0xaa.
  uint8_t block[300];
  // One command and its expected answer. The before step brings a stopped device into the state
  // the row needs, the blocks may point into the shared block above, and an if_num of -1 picks the
  // provider's own interface.
  struct row {
    const char* name;
    std::function<void(ProvidedUndi*)> before;
    uint16_t op;
    void* cpb;
    uint16_t cpb_size;
    void* db;
    uint16_t db_size;
    int if_num;
    uint16_t code;
    uint16_t flags;  // the no-media bit masked off
  };
  auto start = [](ProvidedUndi* t) { t->issue(1); };
  // Opcode 5 needs the started state that opcode 1 brings. The GET_STATE rows show the steps:
  // 0xc000, then 0xc001, then 0xc002.
  auto start_init = [](ProvidedUndi* t) {
    t->issue(1);
    t->issue(5);
  };
  auto nothing = [](ProvidedUndi*) {};
  // Block sizes are tried on both sides of the limit. GET_INIT_INFO takes 47 bytes and refuses 46;
  // RECEIVE with 80 bytes gets as far as finding no frame, code 19, while 79 bytes end in code 1.
  const row rows[] = {
      {"an unknown interface", nothing, 0, nullptr, 0, nullptr, 0, 7, 1, 0x8000},
      {"while claimed", [](ProvidedUndi*) { vesk::snpprov_claim(+1); }, 0, nullptr, 0, nullptr, 0, -1, 3, 0x8000},
      {"GET_STATE stopped", nothing, 0, nullptr, 0, nullptr, 0, -1, 0, 0xc000},
      {"GET_STATE started", start, 0, nullptr, 0, nullptr, 0, -1, 0, 0xc001},
      {"GET_STATE initialized", start_init, 0, nullptr, 0, nullptr, 0, -1, 0, 0xc002},
      {"GET_STATUS after START", start, 14, nullptr, 0, block, 264, -1, 0, 0xc030},
      {"RECEIVE with nothing queued", start_init, 17, block, 16, block + 16, 80, -1, 19, 0x8000},
      {"GET_INIT_INFO", nothing, 3, nullptr, 0, block, 47, -1, 0, 0xc003},
      {"RECEIVE_FILTERS", nothing, 9, nullptr, 0, nullptr, 0, -1, 0, 0xc01b},
      {"opcode 4", nothing, 4, nullptr, 0, nullptr, 0, -1, 12, 0x8000},
      {"opcode 8", nothing, 8, nullptr, 0, nullptr, 0, -1, 12, 0x8000},
      {"opcode 11", nothing, 11, nullptr, 0, nullptr, 0, -1, 12, 0x8000},
      {"opcode 12", nothing, 12, nullptr, 0, nullptr, 0, -1, 12, 0x8000},
      {"opcode 13", nothing, 13, nullptr, 0, nullptr, 0, -1, 12, 0x8000},
      {"opcode 18", nothing, 18, nullptr, 0, nullptr, 0, -1, 12, 0x8000},
      {"GET_INIT_INFO without a data block", nothing, 3, nullptr, 0, nullptr, 0, -1, 1, 0x8000},
      {"GET_INIT_INFO with a short data block", nothing, 3, nullptr, 0, block, 46, -1, 1, 0x8000},
      {"TRANSMIT without a parameter block", start_init, 16, nullptr, 0, nullptr, 0, -1, 1, 0x8000},
      {"RECEIVE with a short data block", start_init, 17, block, 16, block + 16, 79, -1, 1, 0x8000},
      {"FILL_HEADER with a short parameter block", nothing, 15, block, 79, nullptr, 0, -1, 1, 0x8000},
      {"STATION_ADDRESS with a short data block", nothing, 10, nullptr, 0, block, 95, -1, 1, 0x8000},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    r.before(this);
    std::memset(block, 0xaa, sizeof block);
    if (r.op == 17 && r.cpb) {
      // A receive buffer for the frame.
      static uint8_t frame[1600];
      vesk::store_le64(block, reinterpret_cast<uintptr_t>(frame));
      vesk::store_le32(block + 8, sizeof frame);
    }
    // Copied after the receive buffer's address and length went in, so the comparison below sees
    // just what the command itself changed.
    bytes before(block, block + sizeof block);
    result got = issue(r.op, 0, r.cpb, r.cpb_size, r.db, r.db_size, r.if_num);
    EXPECT_EQ(got.code, r.code);
    // With 0x0040 cleared, 0xc043 and 0xc003 both match a row that expects 0xc003.
    EXPECT_EQ(got.flags & ~0x0040, r.flags);
    if (r.code == 1) EXPECT_EQ(bytes(block, block + sizeof block), before) << "nothing touched";
    if (r.op == 3 && r.code == 0) {
      EXPECT_EQ(vesk::load_le32(block + 4), 1500u) << "FrameDataLen";
      EXPECT_EQ(vesk::load_le16(block + 30), 14) << "MediaHeaderLen";
      EXPECT_EQ(vesk::load_le16(block + 32), 6) << "HWaddrLen";
      EXPECT_EQ(block[44], 1) << "IFtype";
    }
    if (r.op == 14 && r.code == 0) {
      EXPECT_EQ(vesk::load_le32(block), 0u) << "RxFrameLen";
      EXPECT_EQ(vesk::load_le64(block + 8), 0u) << "TxBuffer[0]";
      EXPECT_EQ(block[263], 0) << "the whole block is zeroed";
      EXPECT_EQ(block[264], 0xaa) << "and nothing past it";
    }
    // Back to a stopped, unclaimed device for the next row.
    if (vesk::snpprov_claim_count) vesk::snpprov_claim(-vesk::snpprov_claim_count);
    // Shutdown goes before stop, the reverse of start_init. The codes are ignored because a row
    // may leave the device stopped, started or initialized. The claim is dropped earlier, since a
    // claimed device answers with code 3.
    issue(7);
    issue(2);
  }
}

TEST_F(ProvidedUndi, FramesGoOutAndComeInThroughTheCommands) {
  ASSERT_EQ(issue(1).code, 0);
  ASSERT_EQ(issue(5).code, 0);

  // FILL_HEADER then TRANSMIT.
  uint8_t frame[60] = {};
  // The first 14 bytes stay zero, so the header seen on the wire can only come from FILL_HEADER.
  std::memset(frame + 14, 0x77, sizeof frame - 14);
  uint8_t fill[80] = {};
  // The source address goes at offset 0, the destination at 32, the frame's address at 64 and the
  // protocol at 76. The finished header is six 0xff bytes, the device's address, then 08 06.
  std::memcpy(fill, firmware_snp.mode.current_address.addr, 6);
  std::memset(fill + 32, 0xff, 6);
  vesk::store_le64(fill + 64, reinterpret_cast<uintptr_t>(frame));
  fill[76] = 0x08, fill[77] = 0x06;  // network order as stored
  ASSERT_EQ(issue(15, 0, fill, sizeof fill).code, 0);
  uint8_t tx[16] = {};
  vesk::store_le64(tx, reinterpret_cast<uintptr_t>(frame));
  vesk::store_le32(tx + 8, sizeof frame);
  result sent = issue(16, 0, tx, sizeof tx);
  ASSERT_EQ(sent.code, 0);
  // The device is serviced before the firmware's list is checked, so the test does not ask
  // TRANSMIT to have sent the frame by the time it returns.
  vesk::ndev_service(provider->dev);
  ASSERT_EQ(firmware_snp.tx.size(), 1u);
  EXPECT_EQ(firmware_snp.tx[0], bytes(frame, frame + sizeof frame));
  EXPECT_EQ(firmware_snp.tx[0][12], 0x08);
  EXPECT_EQ(firmware_snp.tx[0][0], 0xff);

  // GET_STATUS hands the buffer back; a queued frame shows its length.
  bytes incoming(90, 0x33);
  std::memcpy(incoming.data(), firmware_snp.mode.current_address.addr, 6);
  incoming[12] = 0x08, incoming[13] = 0x00;
  firmware_snp.rx.push_back(incoming);
  uint8_t status[264];
  result st = issue(14, 0, nullptr, 0, status, sizeof status);
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(st.flags & 0x0003, 0x0003) << "receive and transmit interrupts";
  // These bits were set in the "GET_STATUS after START" row, where there was no buffer to return.
  // Here they must be clear, because the sent frame's address is in the first slot.
  EXPECT_EQ(st.flags & 0x0030, 0) << "a buffer came back";
  EXPECT_EQ(vesk::load_le64(status + 8), reinterpret_cast<uintptr_t>(frame));
  EXPECT_EQ(vesk::load_le32(status), 90u) << "RxFrameLen of the oldest frame";

  uint8_t buffer[1600];
  uint8_t rx[16] = {};
  vesk::store_le64(rx, reinterpret_cast<uintptr_t>(buffer));
  vesk::store_le32(rx + 8, sizeof buffer);
  uint8_t db[80];
  ASSERT_EQ(issue(17, 0, rx, sizeof rx, db, sizeof db).code, 0);
  EXPECT_EQ(vesk::load_le32(db + 64), 90u);
  // The protocol comes back as a number, not as the frame's bytes: 08 00 on the wire reads as
  // 0x0800 here, whereas the raw bytes would load as 0x0008.
  EXPECT_EQ(vesk::load_le16(db + 68), 0x0800);
  EXPECT_EQ(vesk::load_le16(db + 70), 14);
  EXPECT_EQ(db[72], 4);
  EXPECT_EQ(std::memcmp(db + 32, firmware_snp.mode.current_address.addr, 6), 0);
  EXPECT_EQ(bytes(buffer, buffer + 90), incoming);

  ASSERT_EQ(issue(7).code, 0);
  ASSERT_EQ(issue(2).code, 0);
}

TEST_F(ProvidedUndi, RemovalClosesAndWithdrawsBothInterfaces) {
  // Copied before the stop, because the provider must not be read afterwards.
  efi::handle published = provider->handle;
  vesk::efibind_binding.stop(&vesk::efibind_binding, firmware_handle, 0, nullptr);
  // The handle may vanish altogether or stay without the protocol; both pass. Validity is tested
  // first so that a dead handle is not searched.
  EXPECT_FALSE(fw.valid(published) && fw.has_protocol(published, efi::nii_30_protocol_guid));
  EXPECT_FALSE(fw.valid(published) && fw.has_protocol(published, efi::nii_31_protocol_guid));
}

TEST_F(ProvidedUndi, AFirmwareStackOnTheHandleIsLetGoBeforeTheHandleIsWithdrawn) {
  efi::handle published = provider->handle;
  // The fake driver accepts just the published handle, so its one stop below must come from that
  // handle being withdrawn.
  auto& stack = fw.add_driver("firmware network stack", efi::simple_network_protocol_guid,
                              [published](efi::handle h) { return h == published; });
  ASSERT_EQ(efi::bs()->connect_controller(published, nullptr, nullptr, true), efi::success);
  ASSERT_EQ(stack.bound.count(published), 1u);
  vesk::efibind_binding.stop(&vesk::efibind_binding, firmware_handle, 0, nullptr);
  EXPECT_EQ(stack.stops, 1);
  for (const efi::guid* g : {&efi::simple_network_protocol_guid, &efi::nii_30_protocol_guid,
                             &efi::nii_31_protocol_guid})
    EXPECT_FALSE(fw.valid(published) && fw.has_protocol(published, *g));
}

TEST(UndiInterfaceCount, IndexesOneAndThreeGiveACountOfTwo) {
  vesk::network_device devs[2] = {};
  devs[0].index = 1;
  devs[1].index = 3;
  snp_provider providers[2] = {};
  for (int i = 0; i < 2; i++) {
    providers[i].dev = &devs[i];
    // Each fill also updates the shared "!PXE" structure. Indexes 1 and 3 become interfaces 0 and
    // 2, and the checksum must still come out at 0 after the count has changed.
    vesk::snpprov_nii_fill(&providers[i]);
  }
  EXPECT_EQ(providers[0].nii.if_num, 0);
  EXPECT_EQ(providers[1].nii.if_num, 2);
  EXPECT_EQ(vesk::snpprov_pxe[7], 2) << "IFcnt";
  EXPECT_EQ(vesk::snpprov_pxe[10], 0) << "IFcntExt";
  EXPECT_EQ(sum_of(vesk::snpprov_pxe, 32), 0);
}

}  // namespace

namespace {

// The system's own "NII" driver, let onto the provided handle, drives the
// device through the provided UNDI: frames go out to the firmware's
// Simple Network and come back in.
TEST(ProvidedUndiUnderTheNiiDriver, FramesGoBothWays) {
  vesk::heap_init();
  firmware fw;
  fw.install();
  efi::root_bridge_interface = &fw.root_bridge;
  efi::cpu_arch_interface = &fw.cpu;
  fake_snp firmware_snp;
  efi::handle pci_handle = fw.add_pci_device(vesk::pci_location(0, 5, 0), 0x1234, 0x0001);
  fw.pci_io_of(pci_handle)->bar_types = {{0, 0}};
  fw.add_protocol(pci_handle, efi::simple_network_protocol_guid, &firmware_snp.protocol);
  ASSERT_EQ(vesk::efibind_binding.start(&vesk::efibind_binding, pci_handle, nullptr), efi::success);
  auto* snic = static_cast<vesk::snp_nic*>(vesk::efibind_find_device(pci_handle)->priv);
  snp_provider* provider = vesk::snpprov_find(snic->netdev);
  ASSERT_NE(provider, nullptr);
  // The driver's own-handle check keeps it off; the test lets it on.
  EXPECT_TRUE(vesk::error_is(vesk::niinic_supported(provider->handle), vesk::errnum::enotty));
  // The provider's own exclusive opens would stand in the way of the driver's opens, so they are
  // given up first.
  for (const efi::guid* g : {&efi::nii_30_protocol_guid, &efi::nii_31_protocol_guid})
    (void)efi::bs()->close_protocol(provider->handle, g, efi::image_handle, provider->handle);

  // Both devices are one adapter with one address, which the system never
  // registers twice; a copy of the link layer keeps them apart here.
  vesk::link_layer ether_copy = *provider->dev->ll;
  provider->dev->ll = &ether_copy;

  // Stands in for what the binding would set up: a handle and two empty device lists.
  // niinic_start() fills in priv, so it is read only after the start succeeded.
  vesk::efi_bound_device bound{};
  bound.handle = provider->handle;
  vesk::list_init(&bound.dev.children);
  vesk::list_init(&bound.dev.siblings);
  ASSERT_EQ(vesk::niinic_start(&bound), 0);
  auto* nic = static_cast<vesk::nii_nic*>(bound.priv);
  vesk::network_device* dev = nic->netdev;
  EXPECT_EQ(std::memcmp(dev->link_address, firmware_snp.mode.current_address.addr, 6), 0);
  // 1500 bytes of data and a 14 byte header, the two lengths that GET_INIT_INFO reports.
  EXPECT_EQ(dev->max_pkt_len, 1514u);
  ASSERT_EQ(vesk::ndev_open_device(dev), 0);
  EXPECT_TRUE(vesk::ndev_is_open(provider->dev)) << "the provided device was initialized";

  vesk::iochunk_handle out(vesk::iochunk_alloc(60));
  std::memset(vesk::iochunk_put(out.get(), 60), 0x5c, 60);
  // take() passes the chunk on to the send, so out no longer owns it.
  ASSERT_EQ(vesk::ndev_send(dev, out.take()), 0);
  vesk::ndev_service(provider->dev);
  ASSERT_EQ(firmware_snp.tx.size(), 1u);
  EXPECT_EQ(firmware_snp.tx[0], bytes(60, 0x5c));

  bytes in(64, 0x21);
  std::memcpy(in.data(), firmware_snp.mode.current_address.addr, 6);
  firmware_snp.rx.push_back(in);
  // Just the upper device is serviced, so its own polling of the UNDI has to fetch the frame from
  // the provided device below.
  vesk::ndev_service(dev);
  vesk::ndev_service(dev);
  vesk::iochunk_handle got = vesk::ndev_take_received(dev);
  ASSERT_TRUE(got);
  EXPECT_EQ(bytes(got->data, got->data + vesk::iochunk_len(got.get())), in);
  EXPECT_EQ(dev->tx_stats.good, 1u) << "the transmit came back through GET_STATUS";

  // Taken down from the top: the upper device closes and its driver stops while the UNDI beneath
  // still works. The link layer pointer is then put back, so the provided device no longer refers
  // to the local copy when its own driver stops.
  vesk::ndev_close_device(dev);
  vesk::niinic_stop(&bound);
  provider->dev->ll = &vesk::ether_link_layer;
  vesk::efibind_binding.stop(&vesk::efibind_binding, pci_handle, 0, nullptr);
  vesk::test::settings_reset();
}

}  // namespace
