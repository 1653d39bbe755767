// The SMC9000 driver on a modelled 91C9x-family controller with its PHY,
// through the legacy NIC wrapper.
#include "drivers/net/legacy/smc9000.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.h"
#include "isa_bench.h"
#include "smc9000_model.h"
#include "support/fake_platform.h"

namespace {

using isa_bench::bytes;
using vesk::test::smc9000_model;

constexpr uint8_t mac[6] = {0x00, 0x80, 0x0f, 0x12, 0x34, 0x56};
constexpr uint8_t peer[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
constexpr uint16_t base = 0x300;

// Tests pass peer as the destination for frames the stack sends and the card's own mac for frames
// that arrive.
bytes frame_of(size_t length, uint8_t seed, const uint8_t* destination) {
  return legacy_bench::frame_to(destination, length, seed, 5);
}

class Smc9000 : public isa_bench::IsaCard {
 protected:
  Smc9000() : IsaCard(base, vesk::smc9000_probe, vesk::smc9000_remove) {}
  // Puts a fresh controller on the card's ports, so it has to run before attach(). The returned
  // reference ends with the next chip() call or model.reset(), which is why loops take a new one
  // in each pass.
  smc9000_model& chip(uint16_t revision = 0x0091) {
    model.reset();  // its hooks go before the next chip installs its own
    model = std::make_unique<smc9000_model>(base, mac, revision);
    return *model;
  }
  // What the wire carries for a frame the stack sent.
  static bytes on_wire(bytes frame) {
    // Bytes 6 to 11 hold the Ethernet source address, which is expected to be the card's own
    // whatever the test frame carried there.
    std::memcpy(frame.data() + 6, mac, 6);
    // An Ethernet frame has at least 60 bytes before its checksum, so a shorter one is expected
    // with zeros behind it, and a longer one keeps its size.
    if (frame.size() < 60) frame.resize(60, 0);
    return frame;
  }

  std::unique_ptr<smc9000_model> model;
};

TEST_F(Smc9000, ChipNames) {
  // 0x46 and 0x45 differ only in their low four bits yet give two names, so the lookup can't go by
  // the upper digit alone. A revision without a name gives null, not a placeholder text.
  EXPECT_STREQ(vesk::smc9000_chip_name(0x0046), "SMC91C96");
  EXPECT_STREQ(vesk::smc9000_chip_name(0x0045), "SMC91C94");
  EXPECT_STREQ(vesk::smc9000_chip_name(0x0033), "SMC91C90/91C92");
  EXPECT_EQ(vesk::smc9000_chip_name(0x0061), nullptr);
}

TEST_F(Smc9000, ThePresenceCheck) {
  struct row {
    const char* name;
    uint16_t revision;
    uint16_t base_of;  // the address the base register gives
  };
  const row rows[] = {
      {"another I/O base in the base register", 0x0091, 0x320},
      {"a chip without a name", 0x0021, base},
  };
  // No model exists yet, so this first attach meets empty ports.
  EXPECT_TRUE(vesk::error_is(try_attach(), vesk::errnum::enodev)) << "nothing there";
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    smc9000_model& c = chip(r.revision);
    // The base register holds address bits 5 to 9 in its bits 8 to 12: 0x320 >> 5 is 0x19, giving
    // 0x1900, where the probed base 0x300 gives 0x1800. The second row keeps the right base, so
    // only its revision can make the probe fail.
    c.base_reg = static_cast<uint16_t>(((r.base_of >> 5) & 0x1f) << 8);
    EXPECT_TRUE(vesk::error_is(try_attach(), vesk::errnum::enodev));
    // A refused probe must leave no private data on the card.
    EXPECT_EQ(card.priv, nullptr);
    model.reset();
  }
}

TEST_F(Smc9000, StartFindsThePhyAndNegotiates) {
  smc9000_model& c = chip();
  // Address 1 answers 0x8000 in register 2 and is passed over.
  c.add_phy(1).regs[2] = 0x8000;
  c.phys[1]->regs[3] = 0x1234;
  auto& phy = c.add_phy(3);
  phy.regs[2] = 0x0016;
  phy.regs[3] = 0xf84d;  // the revision in the low four bits
  phy.regs[1] = 0x7829;  // 100/10 full and half, negotiation complete
  phy.regs[18] = 0x00c0;
  phy.reset_reads = 2;
  attach();
  // Both sides are cut to 140 characters. The first three lines take 125, so the comparison ends
  // after "WARNING: Using " and the rest of that line is not part of it.
  EXPECT_EQ(console().substr(0, 140), std::string("SMC9000 Version 0.99 98-09-30\n"
                                                  "SMC91C11xFD rev:1 I/O port:300 Interface:TP RAM:6144 bytes \n"
                                                  "PHY=LAN83C183 (LAN91C111 Internal)\n"
                                                  "WARNING: Using legacy NIC wrapper on 00:80:0f:12:34:56\n")
                                          .substr(0, 140));
  EXPECT_EQ(bytes(dev()->hw_address, dev()->hw_address + 6), bytes(mac, mac + 6));
  // Only the writes are kept, because the number of reads depends on how often the driver polls.
  std::vector<vesk::test::mii_phy::access> writes;
  for (const auto& a : phy.log)
    if (a.write) writes.push_back(a);
  // The order counts: reset, then the PHY's own register 19, then the advertisement, then enable
  // and restart of the negotiation (0x1000 | 0x0200). The advertisement follows from status
  // 0x7829, whose four ability bits 11 to 14 become 0x01e0, plus the selector 1.
  EXPECT_EQ(writes, (std::vector<vesk::test::mii_phy::access>{
                        {true, 0, 0x8000}, {true, 19, 0x3fc0}, {true, 4, 0x01e1}, {true, 0, 0x1200}}));
  EXPECT_TRUE(c.phys[1]->log.size() == 2u) << "two identifier reads only";
  EXPECT_EQ(c.mcr_writes, (std::vector<uint16_t>{0x38ac, 0x38ac}));
  EXPECT_EQ(c.tcr, 0x0081);
  EXPECT_EQ(c.rcr, 0x0300);
  EXPECT_EQ(c.irq_mask, 0);
  EXPECT_EQ(c.soft_resets, 1u);
  EXPECT_EQ(c.mmu_resets, 1u);

  detach();
  // The low byte held 0x81 after the start, and detach has to clear it. The high byte is not
  // checked.
  EXPECT_EQ(c.tcr & 0xff, 0);
  EXPECT_EQ(c.rcr & 0xff, 0);
}

TEST_F(Smc9000, ARemoteFaultRestartsTheNegotiation) {
  smc9000_model& c = chip();
  auto& phy = c.add_phy(0);
  phy.regs[2] = 0x0282;
  phy.regs[3] = 0x1c5f;
  phy.regs[1] = 0x0010;  // a remote fault; the negotiation never completes
  attach();
  EXPECT_NE(console().find("PHY=LAN83C180\n"), std::string::npos);
  size_t restarts = 0;
  // 0x3300 is 100 Mb/s, negotiation enable, restart and full duplex in the control register. As
  // the fault never goes away, the count of 20 shows where the driver gives up.
  for (const auto& a : phy.log)
    if (a.write && a.reg == 0 && a.value == 0x3300) restarts++;
  EXPECT_EQ(restarts, 20u);
  // Status 0x0010 has none of the ability bits 11 to 14, so only the selector 1 remains of the
  // advertisement.
  EXPECT_EQ(phy.regs[4], 0x0001) << "nothing to advertise";
}

TEST_F(Smc9000, WithoutAPhy) {
  chip();
  attach();
  EXPECT_NE(console().find("No PHY found\n"), std::string::npos);
}

TEST_F(Smc9000, SendAndReceiveThroughTheStack) {
  smc9000_model& c = chip();
  attach();
  exchange_with(c, "smc9000_wire");

  struct row {
    const char* name;
    size_t length;
    uint32_t pages;
    uint16_t count;
    uint8_t control;
  };
  // The count is the even part of the frame plus six bytes: 60 + 6 = 66, 61 also gives 60 + 6 = 66
  // with the last byte moved to the control word and 0x20 set, and 1514 + 6 = 1520. The allocation
  // asks for the count divided by 256, rounded down: 66 gives 0 and 1520 gives 5.
  const row rows[] = {
      {"a 46-byte payload", 60, 0, 66, 0},
      {"an odd frame carries its last byte in the control word", 61, 0, 66, 0x20},
      {"a full frame", 1514, 5, 1520, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // One chip serves all rows, so its records are emptied to make index 0 the current frame.
    c.sent.clear();
    c.sent_counts.clear();
    c.sent_controls.clear();
    c.alloc_pages.clear();
    bytes f = frame_of(r.length, 3, peer);
    ASSERT_EQ(send(f), 0);
    ASSERT_EQ(c.sent.size(), 1u);
    EXPECT_EQ(c.sent[0], on_wire(f));
    EXPECT_EQ(c.alloc_pages, (std::vector<uint32_t>{r.pages}));
    EXPECT_EQ(c.sent_counts[0], r.count);
    EXPECT_EQ(c.sent_controls[0], r.control);
    EXPECT_EQ(c.packets_in_use(), 0u) << "released after it went out";
  }
  // 64 and 65 take the even and the odd path on receive, and 1514 is the longest frame. The
  // comparison is exact, so no control byte or padding may reach the stack.
  for (size_t length : {64, 65, 1514}) {
    bytes f = frame_of(length, 9, mac);
    ASSERT_TRUE(c.arrive(f));
    auto got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], f);
  }
  EXPECT_EQ(c.packets_in_use(), 0u);
}

TEST_F(Smc9000, BadReceivedPacketsAreReleasedAndCutToTheBuffer) {
  smc9000_model& c = chip();
  attach();
  (void)console();
  ASSERT_TRUE(c.arrive(frame_of(100, 1, mac), 0x2000));  // an alignment error
  ASSERT_TRUE(c.arrive(frame_of(100, 2, mac), 0, 4));    // a count shorter than its own words
  ASSERT_TRUE(c.arrive(frame_of(100, 3, mac), 0, 0x7ff));
  // The good frame waits behind the three bad ones, so it arrives only if each of them was taken
  // off the chip.
  bytes good = frame_of(200, 4, mac);
  ASSERT_TRUE(c.arrive(good));
  auto got = received(8);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], good);
  std::string out = console();
  // Three bad packets leave two lines, so not every one is reported on the console.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  EXPECT_NE(out.find("SMC9000: RX error\n"), std::string::npos);
  EXPECT_EQ(dev()->rx_stats.bad, 1u) << "the overlong one";
  EXPECT_EQ(c.packets_in_use(), 0u);
}

TEST_F(Smc9000, TransmitFaults) {
  struct row {
    const char* name;
    // A pointer to member lets each row switch on a different fault of the model through
    // c.*r.fault.
    bool smc9000_model::*fault;
    const char* message;
    size_t messages;
    uint64_t bound_ms;
  };
  const row rows[] = {
      {"allocation never completes: thirty tries", &smc9000_model::alloc_stuck,
       "SMC9000: Memory allocation timed out, resetting MMU.\n", 30, 160'000},
      {"transmission never completes", &smc9000_model::tx_stuck, "SMC9000: TX timed out, resetting board\n", 1, 6'000},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    smc9000_model& c = chip();
    attach();
    (void)console();
    c.*r.fault = true;
    uint64_t before = vesk::test::now_ms();
    // send() returns 0 even when the frame is lost; the failure shows only in tx_stats.bad and on
    // the console.
    ASSERT_EQ(send(frame_of(100, 1, peer)), 0);
    EXPECT_LT(vesk::test::now_ms() - before, r.bound_ms);
    std::string out = console();
    size_t messages = 0;
    for (size_t at = 0; (at = out.find(r.message, at)) != std::string::npos; at++) messages++;
    EXPECT_EQ(messages, r.messages);
    EXPECT_EQ(c.mmu_resets, 1 + r.messages) << "the start's, and one after each message";
    EXPECT_EQ(dev()->tx_stats.bad, 1u);
    // Detaching writes to the chip's registers, so it comes before the model goes.
    detach();
    model.reset();
  }
}

TEST_F(Smc9000, AFailedTransmissionTurnsTheTransmitterBackOn) {
  smc9000_model& c = chip();
  attach();
  c.fail_next_tx = true;
  ASSERT_EQ(send(frame_of(100, 1, peer)), 0);
  EXPECT_TRUE(c.sent.empty());
  EXPECT_TRUE(c.tcr & smc9000_model::tcr_txena);
  bytes f = frame_of(100, 2, peer);
  // Taken after the failed frame, so the writes that turned the transmitter back on are not
  // counted against the next one.
  uint32_t writes = c.tcr_writes;
  ASSERT_EQ(send(f), 0);
  ASSERT_EQ(c.sent.size(), 1u);
  EXPECT_EQ(c.sent[0], on_wire(f));
  EXPECT_EQ(c.tcr_writes, writes) << "a transmission that went out leaves the transmitter alone";
}

TEST_F(Smc9000, ABusyWrapperLeavesTheChipAlone) {
  vesk::legacy_wrap_in_use = 1;
  smc9000_model& c = chip();
  EXPECT_EQ(vesk::error_generic(try_attach()), vesk::errnum::ebusy);
  // Not even a read is allowed, so the busy check has to come before the presence check.
  EXPECT_EQ(c.accesses, 0u);
  // The flag is global, and left set it would make later attaches fail as busy.
  vesk::legacy_wrap_in_use = 0;
}

}  // namespace
