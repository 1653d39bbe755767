// The 8255x receive unit under a steady stream of frames: frames arrive
// while the driver works, not only between its polls, so a restart of the
// unit that comes too late or at the wrong descriptor shows as frames lost,
// repeated or written into buffers the driver no longer owns.
//
// The model is just what that needs: the control block's status, command
// and pointer registers, a command unit that runs the address setup and
// configure blocks at open, and a receive unit that walks the descriptor
// list as the hardware does. The unit reads a descriptor's command and link
// when a frame begins and writes the frame, its count and its status when
// the frame ends; the end-of-list bit it read then stops it in "no
// resources", the suspend bit in "suspended", whatever the driver wrote to
// the descriptor meanwhile. The peer holds its frames while the unit is not
// ready (as the emulator's queue does), so every frame must arrive exactly
// once and in order.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "support/driver_test.h"
#include "support/fake_platform.h"

namespace {

using namespace vesk::test;
using vesk::network_device;

constexpr uint16_t io_base = 0xe000;

// The system control block, as the adapter lays it out.
namespace scb {
constexpr uint32_t status = 0x00;
constexpr uint32_t command = 0x02;
constexpr uint32_t pointer = 0x04;
constexpr uint32_t port = 0x08;
}  // namespace scb
// Receive unit states (status bits 2-5).
enum ru_state : uint32_t { ru_idle = 0, ru_suspended = 1, ru_no_resources = 2, ru_ready = 4 };
// Command unit states (status bits 6-7).
enum cu_state : uint32_t { cu_idle = 0, cu_suspended = 1 };
constexpr uint16_t int_cx = 0x8000, int_fr = 0x4000, int_cna = 0x2000, int_rnr = 0x1000;
// Descriptor and block words.
constexpr uint16_t done_ok = 0xa000;  // complete, OK
constexpr uint16_t el = 0x8000, s_bit = 0x4000;
constexpr uint16_t count_eof_f = 0xc000;

struct stream_model {
  stream_model() : window(io, io_base, 0x40) {
    io.on_read = [this](uint32_t reg, uint32_t) -> std::optional<uint64_t> {
      tick();
      if (reg == scb::status) return irq | ru << 2 | cu << 6;
      if (reg == scb::command) return 0;  // every command is taken at once
      return std::nullopt;
    };
    io.on_write = [this](uint32_t reg, uint32_t, uint64_t v) {
      tick();
      if (reg == scb::status) irq &= ~(v & 0xff00);
      if (reg == scb::command) command(static_cast<uint8_t>(v), static_cast<uint32_t>(io.regs[scb::pointer]));
      if (reg == scb::port) ru = ru_idle, cu = cu_idle, in_flight.reset();
    };
  }

  void command(uint8_t c, uint32_t pointer) {
    switch (c & 7) {
      case 1:  // RU start; a frame already coming in still lands where it began
        ru_at = pointer;
        ru = ru_ready;
        if (in_flight) in_flight->restarted = true;
        break;
      case 2:  // RU resume: on at the link of the descriptor it stopped after
        if (ru == ru_suspended) ru = ru_ready;
        break;
      default:
        break;
    }
    if ((c >> 4) == 1) run_cu(pointer);
  }
  // Address setup and configure run at once; the configure block at open
  // suspends the unit.
  void run_cu(uint32_t at) {
    for (int blocks = 0; blocks < 8; blocks++) {
      uint8_t* b = dma_at(at, 8);
      if (!b) return;
      uint16_t command = vesk::load_le16(b + 2);
      vesk::store_le16(b, done_ok);
      irq |= int_cx;
      if (command & (el | s_bit)) {
        cu = (command & el) ? cu_idle : cu_suspended;
        irq |= int_cna;
        return;
      }
      at = vesk::load_le32(b + 4);
    }
  }

  // The wire's clock is the driver's register accesses: a frame lands
  // `duration` accesses after it began, and the next one begins `spacing`
  // accesses after the last, once the unit is ready.
  void tick() {
    if (spacing == 0) return;
    accesses++;
    if (in_flight && accesses >= in_flight->lands) finish();
    if (!in_flight && ru == ru_ready && sent < backlog.size() && accesses >= next_begin) begin();
  }
  void begin() {
    uint8_t* d = dma_at(ru_at, 16);
    if (!d) return;
    in_flight = flight{ru_at, vesk::load_le16(d + 2), vesk::load_le32(d + 4), vesk::load_le16(d + 0x0e),
                       sent++, accesses + duration, false};
    next_begin = accesses + spacing;
    ru_at = in_flight->link;
    if (duration == 0) finish();
  }
  void finish() {
    flight f = *in_flight;
    in_flight.reset();
    const bytes& frame = backlog[f.frame];
    ASSERT_GE(f.size, frame.size()) << "a descriptor too small for the frame";
    uint8_t* d = dma_at(f.at, 16 + frame.size());
    if (!d) return;
    std::memcpy(d + 16, frame.data(), frame.size());
    vesk::store_le16(d + 0x0c, static_cast<uint16_t>(frame.size()) | count_eof_f);
    vesk::store_le16(d, done_ok);
    irq |= int_fr;
    if (ru != ru_ready || f.restarted) return;
    if (f.command & el) {
      ru = ru_no_resources;
      irq |= int_rnr;
    } else if (f.command & s_bit) {
      ru = ru_suspended;
      irq |= int_rnr;
    }
  }

  struct flight {
    uint32_t at;
    uint16_t command;
    uint32_t link;
    uint16_t size;
    size_t frame;
    uint64_t lands;
    bool restarted;
  };
  reg_device io;
  port_window window;
  uint64_t irq = 0;
  uint32_t ru = ru_idle, cu = cu_idle;
  uint32_t ru_at = 0;
  std::optional<flight> in_flight;
  std::vector<bytes> backlog;
  size_t sent = 0;
  uint32_t spacing = 0;  // 0: no frames move
  uint32_t duration = 0;
  uint64_t accesses = 0, next_begin = 0;
};

class Eepro100Stream : public DriverTest32 {
 protected:
  void SetUp() override {
    DriverTest32::SetUp();
    bench(vesk::pci_location(0, 8, 0), 0x8086, 0x2449, 0x20000);
    pci_->config().set32(vesk::pci_reg_bar0 + 4, io_base | 1);
    pci_->config().bar_size[1] = 0x40;
    model_ = std::make_unique<stream_model>();
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_EQ(model_->ru, ru_ready);
  }
  void TearDown() override {
    DriverTest32::TearDown();
    model_.reset();
  }
  static bytes frame(uint16_t n) {
    bytes payload(80, static_cast<uint8_t>(n));
    payload[0] = static_cast<uint8_t>(n >> 8);
    payload[1] = static_cast<uint8_t>(n);
    return eth_frame(broadcast_mac, {2, 0, 0, 0, 0, 9}, 0x88b5, payload);
  }
  // Polls as the network process does, taking (and freeing) what arrived,
  // until every frame came or the polls run out; the frames' numbers.
  std::vector<uint16_t> stream(uint16_t frames, uint32_t spacing, uint32_t duration, uint32_t between) {
    for (uint16_t n = 0; n < frames; n++) model_->backlog.push_back(frame(n));
    model_->spacing = spacing;
    model_->duration = duration;
    std::vector<uint16_t> got;
    for (int polls = 0; polls < 50 * frames && got.size() < frames; polls++) {
      poll();
      for (uint32_t i = 0; i < between; i++) model_->tick();
      for (const bytes& f : received()) got.push_back(f.size() >= 16 ? uint16_t(f[14] << 8 | f[15]) : 0xffff);
    }
    model_->spacing = 0;
    return got;
  }

  std::unique_ptr<stream_model> model_;
};

// Frames from one at every register access to one every 10, each taking
// from no time to all of its gap to come in, and the network process
// busy elsewhere for a while between polls (frames keep coming, the list
// runs out). A unit restarted on a stop that a status read earlier showed,
// or on a descriptor it filled while the driver was refilling, loses
// frames here.
TEST_F(Eepro100Stream, EveryFrameArrivesOnceAndInOrderWhateverTheWiresPace) {
  constexpr uint16_t frames = 200;
  std::vector<uint16_t> expected(frames);
  for (uint16_t n = 0; n < frames; n++) expected[n] = n;
  for (uint32_t between : {0, 3, 5, 7, 9, 13, 17, 20, 29, 40}) {
    for (uint32_t spacing = 1; spacing <= 10; spacing++) {
      for (uint32_t duration = 0; duration < spacing; duration++) {
        TearDown();
        SetUp();
        std::vector<uint16_t> got = stream(frames, spacing, duration, between);
        if (got != expected || dev()->rx_stats.bad != 0) {
          size_t same = 0;
          while (same < got.size() && got[same] == same) same++;
          ADD_FAILURE() << "a frame every " << spacing << " register accesses, landing after " << duration
                        << ", " << between << " between polls: " << got.size() << " frames came, " << same
                        << " in order before the first one lost or repeated, " << dev()->rx_stats.bad << " bad";
          return;  // one pace is enough to show it
        }
      }
    }
  }
}

}  // namespace
