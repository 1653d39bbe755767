// The Prism2 core and its bus glue on a model of the hfa384x firmware:
// commands, the buffer-access path and records as the firmware takes them,
// the join on link-status reports, frames through the legacy wrapper with
// the real stack, and the PLX9052 glue's walk of the card information
// structure.
#include "drivers/wireless/prism2.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "net/net_fixture.h"
#include "prism2_model.h"
#include "support/fake_console.h"
#include "support/fake_platform.h"

namespace prism2_test {
namespace {

using net_test::positive;
using vesk::u16;
using vesk::u32;
using vesk::u8;

// Doubles as the base of the port window the model sits behind and as the address in the PLX
// card's fourth BAR, where bit 0 is set on top to mark I/O space.
constexpr uint16_t io_base = 0xd100;
constexpr uint32_t attribute_window = 0x1000;
const mac_address own = {0x00, 0x60, 0xb3, 0x11, 0x22, 0x33};
const mac_address peer_mac = {0x02, 0x00, 0x00, 0x0a, 0x0b, 0x0c};

enum class glue { pci, plx };

// A card information structure: tuples at even addresses.
struct cis_builder {
  // Holds the structure densely, one entry per tuple byte; the gaps between the even addresses
  // appear only when into() lays it out.
  std::vector<uint8_t> bytes_;
  cis_builder& tuple(uint8_t code, const std::vector<uint8_t>& data) {
    bytes_.push_back(code);
    // The length is a single byte, so a body of more than 255 bytes would be recorded with a
    // wrapped length and derail a walk along the chain.
    bytes_.push_back(static_cast<uint8_t>(data.size()));
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
  }
  // Version 1: major, minor, the strings, 0xff.
  cis_builder& version1(const std::vector<std::string>& strings) {
    // The default card, "Vesk" and "Prism2", gives 2 + 5 + 7 + 1 = 15 body bytes, since each
    // string carries its terminating zero and the list its closing 0xff.
    std::vector<uint8_t> data = {4, 1};
    for (const std::string& s : strings) {
      data.insert(data.end(), s.begin(), s.end());
      data.push_back(0);
    }
    data.push_back(0xff);
    return tuple(0x15, data);
  }
  cis_builder& end() {
    // Here 0xff stands where a tuple code would, with no length after it, and ends the whole
    // chain. The 0xff inside a version-1 body ends only that body's strings.
    bytes_.push_back(0xff);
    return *this;
  }
  // Stores straight into the register map, so the bytes get in although a write through the bus
  // would not change them. Byte i lands at address 2 * i, which means a 4 KiB window shows 2048
  // bytes of the structure.
  void into(reg_device& attr) const {
    for (size_t i = 0; i < bytes_.size(); i++) attr.regs[static_cast<uint32_t>(2 * i)] = bytes_[i];
  }
};

class Prism2 : public net_test::NetTest {
 protected:
  // Runs once per table row when a test calls it by hand and once more from the fixture, so each
  // step has to tolerate pointers that are already null. The device is closed before the driver is
  // removed, and the model's error counts are read before it is destroyed.
  void TearDown() override {
    if (open_) vesk::ndev_close_device(netdev());
    open_ = false;
    // A probe that failed leaves priv null, and then there is nothing to remove.
    if (pci_ && pci_->func.priv) pci_->remove();
    if (model_) {
      EXPECT_EQ(model_->wrong_width, 0u) << "registers are 16 bits wide";
      EXPECT_EQ(model_->bad_records, 0u);
    }
    // The model and the port window were built on the registers of io_ or of the PCI function, so
    // they are destroyed ahead of those.
    model_.reset();
    window_.reset();
    io_.reset();
    pci_.reset();
    EXPECT_FALSE(vesk::legacy_wrap_in_use);
    expect_heap_back();
  }

  // Builds the hardware only; the driver does nothing until the test calls probe(). That leaves
  // room to script the model, link_reports above all, because the join already happens inside the
  // probe.
  void make(glue g, const cis_builder& cis = cis_builder().version1({"Vesk", "Prism2"}).end()) {
    if (g == glue::pci) {
      pci_ = std::make_unique<bench_function>(vesk::pci_location(0, 9, 0), 0x1260, 0x3873);
      // The Prism2.5's registers fill the first 0x70 bytes of a 4 KiB BAR.
      pci_->resize_bar0(0x1000);
      model_ = std::make_unique<hfa_model>(pci_->regs, 2, own);
      return;
    }
    pci_ = std::make_unique<bench_function>(vesk::pci_location(0, 9, 0), 0x1385, 0x4100);
    reg_device& attr = pci_->bar1();
    // The bench function places its second memory region in BAR 1, while the PLX card has its
    // attribute memory in BAR 2. The address is therefore read from 0x14 and moved to 0x18 before
    // 0x14 is overwritten with the I/O BAR of the local configuration registers.
    uint32_t attr_base = pci_->config().get32(0x14);
    pci_->config().set32(0x18, attr_base);
    pci_->config().bar_size[2] = attribute_window;
    // Bit 0 marks an I/O BAR, so the glue has to mask it off: the banner test expects 0xd000.
    pci_->config().set32(0x14, 0xd001);
    pci_->config().bar_size[1] = 0x80;
    pci_->config().set32(0x1c, io_base | 1);
    pci_->config().bar_size[3] = 0x40;
    // Attribute memory: a byte at every even address, all read-only but
    // the configuration option register.
    attr.length = attribute_window;
    // 2048 one-byte registers at a stride of 2 cover 0x000 to 0xffe. The final zero is the mask of
    // writable bits, and the next declaration opens 0x3e0 alone.
    attr.declare_block(0, attribute_window / 2, 2, reg_device::w8, 0);
    attr.declare(0x3e0, reg_device::w8, 0xff);
    cis.into(attr);
    io_ = std::make_unique<reg_device>();
    window_ = std::make_unique<port_window>(*io_, io_base, 0x40);
    model_ = std::make_unique<hfa_model>(*io_, 1, own);
  }
  reg_device& attr() { return pci_->bar1(); }
  vesk::network_device* netdev() const { return pci_->netdev(); }
  // The console's text with plain line ends.
  static std::string output() {
    // Taking the text also empties the console, so a bare output() call serves to discard what
    // earlier steps printed.
    std::string text = console().take_output();
    std::string out;
    for (char ch : text)
      if (ch != '\r') out.push_back(ch);
    return out;
  }

  // Moves the clock one millisecond at a time, so that receive polling and pending work get their
  // turn between the steps instead of once after a single long jump.
  void run_ms(uint64_t ms) {
    for (uint64_t t = 0; t < ms; t++) {
      advance_ms(1);
      vesk::ndev_receive_all(nullptr);
      run();
    }
  }

  // Members are constructed in declaration order, so the platform is reset before the console is
  // installed and before any bench object exists.
  struct fresh_platform {
    fresh_platform() { vesk::test::reset(); }
  } platform_;
  console_install consoles_;
  std::unique_ptr<bench_function> pci_;
  std::unique_ptr<reg_device> io_;
  std::unique_ptr<port_window> window_;
  std::unique_ptr<hfa_model> model_;
  // Set only after ndev_open_device succeeded, so that TearDown closes nothing that was never
  // opened.
  bool open_ = false;
};

const std::string attempt1 = "Attempting to autojoin to any available access point (attempt 1)...";
const std::string attempt2 = "Attempting to autojoin to any available access point (attempt 2)...";

TEST_F(Prism2, EitherGlueConfiguresTheFirmwareAndJoinsOnTheSecondLinkReport) {
  struct row {
    const char* name;
    glue g;
    std::string banner;
  };
  const row rows[] = {
      {"PCI Prism2.5, memory registers", glue::pci, "Prism2.5 has registers at 0x"},
      {"PLX9052, I/O ports", glue::plx, "PLX9052 has local config registers at 0xd000\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    make(r.g);
    // Report 2 means not connected and 1 connected, so the first attempt fails and the second
    // joins.
    model_->link_reports = {2, 1};
    ASSERT_EQ(pci_->probe(), 0);
    std::string text = output();
    // rfind from position 0 is a prefix test. The PCI banner stops at "0x" because the mapped
    // address is not fixed by the test.
    EXPECT_EQ(text.rfind(r.banner, 0), 0u) << text;
    EXPECT_NE(text.find(attempt1 + "done\nLink not connected (status 0x2)\n" + attempt2 + "done\n"),
              std::string::npos)
        << text;
    if (r.g == glue::plx) {
      EXPECT_NE(text.find("Searching for PCMCIA card...\n...found Vesk Prism2\n"), std::string::npos) << text;
      EXPECT_EQ(attr().regs[0x3e0], 0x41u);
    }
    EXPECT_EQ(std::memcmp(netdev()->hw_address, own.data(), 6), 0);
    // Initialise, read the station address, five records, enable.
    using cmd = std::pair<uint16_t, uint16_t>;
    // The comparison is exact, so it also shows what must not happen: the second join attempt
    // waits for another report without enabling the firmware again, and record 0xfd42 is read
    // once, after the enable.
    std::vector<cmd> expected = {{0x0000, 0},      {0x0021, 0xfc01}, {0x0121, 0xfc07}, {0x0121, 0xfc84},
                                 {0x0121, 0xfc2a}, {0x0121, 0xfc02}, {0x0121, 0xfc00}, {0x0001, 0},
                                 {0x0021, 0xfd42}};
    EXPECT_EQ(model_->commands, expected);
    // Records are compared as the bytes the firmware receives, low byte first: {0x0f, 0x00} is the
    // word 0x000f.
    EXPECT_EQ(model_->written[0xfc07], (bytes{0x08, 0x09}));
    EXPECT_EQ(model_->written[0xfc84], (bytes{0x0f, 0x00}));
    EXPECT_EQ(model_->written[0xfc2a], (bytes{0x01, 0x00}));
    EXPECT_EQ(model_->written[0xfc02], bytes(34, 0));
    EXPECT_EQ(model_->written[0xfc00], (bytes{0x01, 0x00}));
    // Frames are fetched by polling, so the probe must leave the interrupt enable register at
    // zero.
    EXPECT_EQ(model_->get(hfa_model::int_en), 0u);
    // Ends the row by hand, including the heap check; restarting the heap then gives the next row
    // its own starting point.
    TearDown();
    heap_.restart();
  }
}

TEST_F(Prism2, TheJoinFailsOnTwoUnconnectedReportsAndAtOnceOnAMissingOrStrangeInformationFrame) {
  struct row {
    const char* name;
    // An empty queue means the model raises no information event at all, which leads to the
    // timeout row.
    std::deque<uint16_t> reports;
    uint16_t type;
    uint16_t words;
    std::string ends_with;
    bool second_attempt;
  };
  const row rows[] = {
      {"two reports of no link", {2, 3}, 0xf200, 0,
       "Link not connected (status 0x3)\nToo many failed attempts - aborting\n", true},
      {"no information event", {}, 0xf200, 0, "hfa384x: Timed out waiting for information frame\n", false},
      {"another kind of information frame", {1}, 0xf201, 0,
       "done\nUnexpected info frame type 0xf201 (not LinkStatus type)\n", false},
      {"a length beyond any information frame", {1}, 0xf200, 0x4000, "done\nInfo frame length 32768 refused\n",
       false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    make(glue::pci);
    model_->link_reports = r.reports;
    model_->info_type = r.type;
    // Counted in 16-bit words while the driver's message is in bytes: 0x4000 words are reported as
    // 32768.
    model_->info_words = r.words;
    uint64_t started = state().now_ns;
    EXPECT_TRUE(vesk::error_is(pci_->probe(), vesk::errnum::enodev));
    std::string text = output();
    EXPECT_GE(text.size(), r.ends_with.size());
    // The failed EXPECT_GE above does not stop the test, so the length is clamped with min.
    // Without it a short text would make the subtraction wrap and substr throw.
    EXPECT_EQ(text.substr(text.size() - std::min(text.size(), r.ends_with.size())), r.ends_with) << text;
    // Only an unconnected report earns a retry; a missing or malformed frame must end the join
    // during the first attempt.
    EXPECT_EQ(text.find(attempt2) != std::string::npos, r.second_attempt) << text;
    EXPECT_EQ(pci_->func.priv, nullptr);
    // The information wait is bounded: about two seconds per attempt.
    EXPECT_LT(state().now_ns - started, 5'000'000'000u);
    TearDown();
    heap_.restart();
  }
}

// ---- Frames through the wrapper with the real stack ----

bytes arp_request_for(uint32_t ip) {
  return eth_frame(broadcast_mac, peer_mac, 0x0806, arp_packet(1, peer_mac, ip4(10, 0, 0, 1), {}, ip));
}

TEST_F(Prism2, AnArpRequestAndAnIcmpEchoGoRoundThroughTheWrapper) {
  make(glue::plx);
  model_->link_reports = {1};
  // Collects each frame the station transmits, as Ethernet, so the echo reply can be checked
  // without its 802.11 framing.
  std::vector<bytes> bridged;
  // The far side answers who-has for itself.
  model_->peer = [&bridged](const bytes& eth) {
    bridged.push_back(eth);
    if (read_be16(&eth[12]) == 0x0806 && read_be16(&eth[14 + 6]) == 1)
      return std::vector<bytes>{eth_frame(own, peer_mac, 0x0806,
                                          arp_packet(2, peer_mac, ip4(10, 0, 0, 1), own, ip4(10, 0, 0, 2)))};
    return std::vector<bytes>{};
  };
  ASSERT_EQ(pci_->probe(), 0);
  configure(netdev(), ip4(10, 0, 0, 2), ip4(255, 255, 255, 0));
  ASSERT_EQ(vesk::ndev_open_device(netdev()), 0);
  open_ = true;

  // Drops the probe's messages, so the search for "Timed out" below covers this exchange alone.
  output();
  model_->deliver(arp_request_for(ip4(10, 0, 0, 2)));
  run_ms(5);
  // Sent and completed: no wait ran out.
  EXPECT_EQ(output().find("Timed out"), std::string::npos);
  // No event may stay unacknowledged once the exchange is over.
  EXPECT_EQ(model_->ev, 0u);
  ASSERT_EQ(model_->sent.size(), 1u);
  const hfa_model::tx_record& reply = model_->sent[0];
  const bytes& d = reply.descriptor;
  EXPECT_EQ(hfa_model::le16(&d[12]), 0x000e);
  // Frame control 0x0108 is a data frame with the to-DS bit set. That bit fixes the address order
  // checked next: access point at 18, source at 24, final destination at 30.
  EXPECT_EQ(hfa_model::le16(&d[14]), 0x0108);
  EXPECT_EQ(bytes(d.begin() + 18, d.begin() + 24), bytes(model_->bssid.begin(), model_->bssid.end()));
  EXPECT_EQ(bytes(d.begin() + 24, d.begin() + 30), bytes(own.begin(), own.end()));
  EXPECT_EQ(bytes(d.begin() + 30, d.begin() + 36), bytes(peer_mac.begin(), peer_mac.end()));
  // The wrapper pads the 28-byte ARP body to 46; the length counts the
  // descriptor and the LLC/SNAP header as well.
  EXPECT_EQ(hfa_model::le16(&d[44]), 60 + 8 + 46);
  // The Ethernet type ends the LLC/SNAP header in network byte order, unlike the little-endian
  // descriptor fields.
  EXPECT_EQ(bytes(reply.data.begin(), reply.data.begin() + 8), (bytes{0xaa, 0xaa, 0x03, 0, 0, 0, 0x08, 0x06}));
  bytes expected_arp = arp_packet(2, own, ip4(10, 0, 0, 2), peer_mac, ip4(10, 0, 0, 1));
  // Only the 28 bytes of ARP are compared, because padding follows them.
  EXPECT_EQ(bytes(reply.data.begin() + 8, reply.data.begin() + 8 + 28), expected_arp);

  // An echo request from the far side comes back as an echo reply.
  bytes ping = icmp_echo(8, 0x1234, 7, bytes(40, 0x61));
  model_->deliver(eth_frame(own, peer_mac, 0x0800, ipv4_packet(ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), 1, ping)));
  run_ms(5);
  // At least two, since the stack may also send a request of its own; the echo reply is the last
  // frame either way.
  ASSERT_GE(bridged.size(), 2u);
  const bytes& echo = bridged.back();
  ASSERT_GE(echo.size(), 14u + 20 + 8 + 40);
  EXPECT_EQ(bytes(echo.begin(), echo.begin() + 6), bytes(peer_mac.begin(), peer_mac.end()));
  EXPECT_EQ(read_be16(&echo[12]), 0x0800);
  EXPECT_EQ(echo[14 + 9], 1);
  EXPECT_EQ(read_be32(&echo[14 + 12]), ip4(10, 0, 0, 2));
  const uint8_t* icmp = &echo[14 + 20];
  EXPECT_EQ(icmp[0], 0);
  EXPECT_EQ(read_be16(icmp + 4), 0x1234);
  EXPECT_EQ(read_be16(icmp + 6), 7);
  EXPECT_EQ(bytes(icmp + 8, icmp + 48), bytes(40, 0x61));
  // Both deliveries, the ARP request and the echo request, must have been counted as good.
  EXPECT_GE(netdev()->rx_stats.good, 2u);
}

// ---- The core on its own ----

u16 test_read(const vesk::hfa384x_hw* hw, u32 reg) { return vesk::port_region(static_cast<u16>(hw->base)).read16(reg); }
void test_write(const vesk::hfa384x_hw* hw, u32 reg, u16 value) {
  vesk::port_region(static_cast<u16>(hw->base)).write16(reg, value);
}
// The core reaches the registers only through this pair, so plain port access is enough to run it
// without either PCI glue.
constexpr vesk::hfa384x_access test_access = {test_read, test_write};

// Calls the core directly on a hand-built hw and nic. No PCI function is created and nothing is
// probed, so pci_ stays null and TearDown has no driver to remove.
class Prism2Core : public Prism2 {
 protected:
  void SetUp() override {
    Prism2::SetUp();
    io_ = std::make_unique<reg_device>();
    window_ = std::make_unique<port_window>(*io_, io_base, 0x40);
    model_ = std::make_unique<hfa_model>(*io_, 1, own);
    hw.base = io_base;
    hw.access = &test_access;
    nic.priv = &hw;
    nic.node_addr = node;
    // The nic keeps a raw pointer into the vector, which therefore must not be resized during a
    // test.
    nic.packet = packet.data();
  }
  vesk::hfa384x_hw hw{};
  vesk::wrapped_nic nic{};
  u8 node[6] = {0x00, 0x60, 0xb3, 0x11, 0x22, 0x33};
  std::vector<u8> packet = std::vector<u8>(vesk::legacy_packet_size);
};

TEST_F(Prism2Core, SeeksOutsideTheBufferFailWithoutTouchingTheRegisters) {
  // A valid offset is even and at most 0x1000. The three values break both rules, the range alone
  // and evenness alone; 0x1000 itself is accepted below.
  for (u16 offset : {u16{0x1001}, u16{0x1002}, u16{3}}) {
    SCOPED_TRACE(offset);
    size_t accesses = io_->log.size();
    // A refused offset gives an error code, whereas a failure seen by the hardware gives the
    // offset register's own value: 0x4000 for an error or 0x8000 for busy, combined with the
    // offset.
    EXPECT_EQ(vesk::hfa384x_bap_seek(&hw, 0x0100, offset), vesk::error_code(vesk::errnum::einval, vesk::errfile_prism2));
    EXPECT_EQ(io_->log.size(), accesses);
  }
  model_->buffers[0x0100] = bytes(16, 0);
  EXPECT_EQ(vesk::hfa384x_bap_seek(&hw, 0x0100, 0x1000), 0);
  // An unknown frame: the error bit with the offset.
  EXPECT_EQ(vesk::hfa384x_bap_seek(&hw, 0x0222, 4), 0x4004);
  // Busy for ever: the path gives up after 5000 reads of the offset.
  model_->bap_busy_reads = 1'000'000;
  // Earlier seeks have read this register too, so the count is taken as a difference.
  size_t reads = io_->reads_of(0x1c);
  uint64_t started = state().now_ns;
  EXPECT_EQ(vesk::hfa384x_bap_seek(&hw, 0x0100, 8), 0x8008);
  EXPECT_EQ(io_->reads_of(0x1c) - reads, 5000u);
  // 10 us after the select, 2 us between reads.
  EXPECT_EQ(state().now_ns - started, 10'000u + 4999u * 2'000u);
  model_->bap_busy_reads = 0;
}

TEST_F(Prism2Core, AnOddLengthWritesItsLastByteIntoTheWordItReadAndReadsOneWordMore) {
  // The 0xee filler makes a wrong merge visible: 0x11 ORed into 0xee would give 0xff, while a
  // proper replacement gives 0x11 with the neighbouring 0xee kept.
  model_->buffers[0x0100] = bytes(16, 0xee);
  // The last byte shares no bit with the one it replaces.
  const u8 data[5] = {1, 2, 3, 4, 0x11};
  EXPECT_EQ(vesk::copy_to_bap(&hw, 0x0100, 2, data, 5), 0);
  EXPECT_EQ(model_->buffers[0x0100], (bytes{0xee, 0xee, 1, 2, 3, 4, 0x11, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee,
                                            0xee, 0xee}));
  // Five bytes are two whole words plus one byte. That byte needs its word read first and then
  // written back, hence one read and three writes.
  EXPECT_EQ(model_->data_reads, 1u);
  EXPECT_EQ(model_->data_writes, 3u);
  u8 back[7] = {};
  // Canary just behind the five bytes: the third word is read from the device in full, but its
  // upper byte must not be stored.
  back[5] = 0x55;
  EXPECT_EQ(vesk::copy_from_bap(&hw, 0x0100, 2, back, 5), 0);
  EXPECT_EQ(bytes(back, back + 7), (bytes{1, 2, 3, 4, 0x11, 0x55, 0}));
  // The count is cumulative, the one read of the write path plus three here.
  EXPECT_EQ(model_->data_reads, 4u);
  output();
  EXPECT_EQ(vesk::copy_from_bap(&hw, 0x0300, 0, back, 2), 0x4000);
  EXPECT_EQ(output(), "copy_from_bap(0x300, 0x0, 2) failed, result=0x4000\n");
  EXPECT_EQ(vesk::copy_to_bap(&hw, 0x0300, 0, back, 2), 0x4000);
  EXPECT_EQ(output(), "copy_to_bap(0x300, 0x0, 2) failed, result=0x4000\n");
}

TEST_F(Prism2Core, CommandsWaitBoundedAndReturnTheResultCode) {
  EXPECT_EQ(vesk::hfa384x_cmd(&hw, 0x0021, 0xfc01), 0);
  EXPECT_EQ(hw.last_command, 0x0021);
  EXPECT_EQ(hw.resp0, 0xfc01);
  EXPECT_EQ(model_->get(hfa_model::param0 + 2), 0u);
  // An unknown record: the firmware's result code.
  EXPECT_EQ(vesk::hfa384x_cmd(&hw, 0x0021, 0xfcff), 0x7f);
  u8 six[6];
  output();
  EXPECT_EQ(vesk::hfa384x_rid_read(&hw, 0xfcff, six), 0x7f);
  EXPECT_EQ(output(), "Call to hfa384x_cmd_access failed\n");
  // The record holds eight bytes and the caller's buffer six. The access command succeeds, so this
  // failure comes from the length check.
  model_->records[0xfc99] = bytes(8, 1);
  EXPECT_NE(vesk::hfa384x_rid_read(&hw, 0xfc99, six), 0);
  EXPECT_EQ(output(), "RID len mismatch, rid=0xfc99 hlen=6 fwlen=8\n");

  // Busy before the command: ten more reads, 10 us apart.
  model_->busy_reads = 1'000'000;
  size_t reads = io_->reads_of(0x00);
  // The last argument tells the two timeouts apart, 1 for busy before the command and 2 for no
  // completion, matching the number in the message.
  EXPECT_EQ(vesk::hfa384x_cmd(&hw, 0x0001, 0), vesk::error_code(vesk::errnum::etimedout, vesk::errfile_prism2, 1));
  EXPECT_EQ(io_->reads_of(0x00) - reads, 11u);
  // 0x8021 is the busy bit over 0x0021, the command issued before this one; the new command was
  // never written.
  EXPECT_EQ(output(), "hfa384x_cmd timeout(1), reg=0x8021.\n");
  model_->busy_reads = 0;
  // No completion: one read at once and 5000 more.
  model_->command_silent = true;
  reads = io_->reads_of(0x30);
  uint64_t started = state().now_ns;
  EXPECT_EQ(vesk::hfa384x_cmd(&hw, 0x0001, 0), vesk::error_code(vesk::errnum::etimedout, vesk::errfile_prism2, 2));
  EXPECT_EQ(io_->reads_of(0x30) - reads, 5001u);
  // 5000 waits of 200 us add up to at least one second of simulated time.
  EXPECT_GE(state().now_ns - started, 5000u * 200'000u);
  EXPECT_EQ(output(), "hfa384x_cmd timeout(2), reg=0x0.\n");
}

TEST_F(Prism2Core, ReceiveTakesFramesOfZeroLengthAndRefusesOversizeOnes) {
  EXPECT_EQ(vesk::prism2_rx_poll(&nic, 1), 0);
  model_->deliver(eth_frame(own, peer_mac, 0x0800, bytes(30, 9)), 0);
  // With 0 the poll only tells whether a frame is waiting and leaves it there, so the next call
  // can still take it.
  EXPECT_EQ(vesk::prism2_rx_poll(&nic, 0), 1);
  // A stale value, so that the zero below must have been stored by the poll.
  nic.packet_len = 99;
  EXPECT_EQ(vesk::prism2_rx_poll(&nic, 1), 1);
  EXPECT_EQ(nic.packet_len, 0u);
  EXPECT_EQ(vesk::prism2_rx_poll(&nic, 1), 0);
  // Longer than the packet buffer holds: dropped, nothing written past it.
  for (uint16_t length : {uint16_t{1509}, uint16_t{0xffff}}) {
    // The announced length includes the 8-byte LLC/SNAP header: 1509 stands for 1501 bytes of
    // payload and a 1515-byte frame, one more than fits.
    model_->deliver(eth_frame(own, peer_mac, 0x0800, bytes(30, 9)), length);
    EXPECT_EQ(vesk::prism2_rx_poll(&nic, 1), 0);
  }
  // The largest that fits.
  bytes big = eth_frame(own, peer_mac, 0x0800, bytes(1500, 0x42));
  model_->deliver(big);
  // Success here also shows that the refused frames were released and do not block the queue.
  EXPECT_EQ(vesk::prism2_rx_poll(&nic, 1), 1);
  EXPECT_EQ(nic.packet_len, 1514u);
  EXPECT_EQ(bytes(packet.begin(), packet.end()), big);
}

TEST_F(Prism2Core, ATransmitExceptionIsReportedBitByBit) {
  struct row {
    uint16_t status;
    const char* line;
  };
  const row rows[] = {{0x20, " ...acknowledgement error\n"}, {0x08, " ...format error\n"},
                      {0x04, " ...disconnected error\n"},    {0x02, " ...AGED error\n"},
                      {0x01, " ...retry error\n"}};
  model_->tx_exception = true;
  const u8 payload[3] = {1, 2, 3};
  output();
  for (const row& r : rows) {
    SCOPED_TRACE(r.status);
    model_->tx_error_status = r.status;
    size_t sent = model_->sent.size();
    // The return value is 0 even when the frame failed; the console text is the only report.
    EXPECT_EQ(vesk::prism2_tx_frame(&nic, peer_mac.data(), 0x88b5, 3, payload), 0);
    // The buffer number is chosen by the model, so the expected text is built after the send.
    char head[80];
    snprintf(head, sizeof(head), "Tx exception occurred with fid %#x\nhfa384x: Tx error occurred (status %#x):\n",
             model_->get(hfa_model::tx_fid), r.status);
    EXPECT_EQ(output(), std::string(head) + r.line);
    ASSERT_EQ(model_->sent.size(), sent + 1);
  }
  // This fixture never initialises the firmware, so the first command recorded is the transmit
  // buffer allocation.
  EXPECT_EQ(model_->commands[0], (std::pair<uint16_t, uint16_t>{0x000a, 0x093e}));
  EXPECT_EQ(bytes(model_->sent[0].data.begin(), model_->sent[0].data.begin() + 11),
            (bytes{0xaa, 0xaa, 0x03, 0, 0, 0, 0x88, 0xb5, 1, 2, 3}));
  // Sent without an exception: nothing to say.
  model_->tx_exception = false;
  EXPECT_EQ(vesk::prism2_tx_frame(&nic, peer_mac.data(), 0x88b5, 3, payload), 0);
  EXPECT_EQ(output(), "");
  // No allocation event: the frame is dropped after a bounded wait.
  model_->alloc_silent = true;
  // With no buffer allocated nothing may reach the model, though the call still returns 0.
  size_t sent = model_->sent.size();
  EXPECT_EQ(vesk::prism2_tx_frame(&nic, peer_mac.data(), 0x88b5, 3, payload), 0);
  EXPECT_EQ(output(), "hfa384x: Timed out waiting for Tx FID to be allocated\n\n");
  EXPECT_EQ(model_->sent.size(), sent);
}

// ---- The PLX9052 glue's card information structure ----

TEST_F(Prism2, ThePlxGlueNamesEveryProductAndStaysInsideTheWindow) {
  struct row {
    const char* name;
    cis_builder cis;
    std::string found;
    bool joins;
    uint32_t window = attribute_window;
  };
  // 1200 tuples of 3 bytes reach address 7198, well past the 0x1000 window, so only the window's
  // size can stop the walk.
  cis_builder endless;
  // Tuples with no end code, all the way past the window.
  for (int i = 0; i < 1200; i++) endless.tuple(0x20, {0x01});
  const row rows[] = {
      {"two strings", cis_builder().tuple(0x01, {0, 0}).version1({"Acme", "B"}).end(), "...found Acme B\n", true},
      {"two version-1 tuples", cis_builder().version1({"One"}).version1({"Two"}).end(),
       "...found One\n...found Two\n", true},
      {"no version-1 tuple", cis_builder().tuple(0x01, {0, 0}).end(), "...nothing found\n", false},
      {"no end code", endless, "...nothing found\n", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    make(glue::plx, r.cis);
    pci_->config().bar_size[2] = r.window;
    model_->link_reports = {1};
    int rc = pci_->probe();
    // The model would report a link in each row, so a failed probe can only come from the search
    // for the card.
    EXPECT_EQ(rc == 0, r.joins);
    std::string text = output();
    EXPECT_NE(text.find("Searching for PCMCIA card...\n" + r.found), std::string::npos) << text;
    // The option register is expected to be written even where no card was found.
    EXPECT_EQ(attr().regs[0x3e0], 0x41u);
    // The log covers the attribute memory only; its writes are left out, since the check is about
    // how far the walk reads.
    for (const auto& access : attr().log)
      if (!access.write) EXPECT_LT(access.reg, r.window);
    // No card: its firmware is never addressed.
    if (!r.joins) EXPECT_TRUE(model_->commands.empty());
    TearDown();
    heap_.restart();
  }
}

}  // namespace
}  // namespace prism2_test
