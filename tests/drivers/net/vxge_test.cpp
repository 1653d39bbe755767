// The vxge driver and its register layer on a modelled X3100: the legacy
// block with its byte-order test, the table of contents and the blocks it
// names, a firmware behind the command register of each path, the path's
// FIFO doorbell and receive ring with the adapter's receive credit, and
// the link alarm.
#include "drivers/net/vxge.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/byteorder.h"
#include "drivers/net/vxge_hw.h"
#include "support/driver_test.h"
#include "support/fake_console.h"
#include "support/fake_platform.h"
#include "support/pci_id_lists.h"

namespace {

using namespace vesk::test;
using net_test::positive;
using vesk::network_device;

// The model's layout of BAR 0 (the table of contents tells the driver).
constexpr uint32_t toc_at = 0x1000, common_at = 0x10000, privileged_at = 0x14000, functions_at = 0x18000,
                   management_at = 0x20000, paths_at = 0x40000, doorbells_at = 0x100000, doorbell_stride = 0x20;
// Management blocks lie 0x400 apart, so the last of the seventeen starts at 0x24000, well below
// the path blocks at 0x40000.
uint32_t management_of(uint32_t i) { return management_at + 0x400 * i; }
// Path blocks lie 0x4000 apart: path 16 starts at 0x80000 and ends at 0x84000, below the doorbells
// at 0x100000. The spacing also lets a test turn a logged address back into a register offset by
// subtracting the path's base.
uint32_t path_of(uint32_t i) { return paths_at + 0x4000 * i; }
constexpr uint64_t all = ~uint64_t{0};
// Eight bytes that all differ, so a swapped byte order and a swapped bit order each turn the word
// into a different value the driver can tell apart.
constexpr uint64_t right_order = 0x0123456789abcdef;
// Error codes as the driver reports them (positive form).
constexpr uint32_t e_inval = 0x1c1e4082, e_access = 0x021e408f, e_perm = 0x411e408f, e_nobufs = 0x2a1e4089,
                   e_netdown = 0x261e4090, e_io = 0x1d1e4098;

// The first byte is even, so this is a station address and not a group address, which the driver's
// walk of the list passes over.
const mac_address station = {0x00, 0x0c, 0xfc, 0x00, 0x12, 0x34};

// Packs a version as the firmware replies with it. version_word(12, 3, 2010, 1, 6, 3) gives
// 0x0c0307da01060003, which the driver prints as 1.6.3 and 3/12/2010: `b` comes first in the date
// text. The build number has the low 16 bits, so larger values would run into the minor number.
uint64_t version_word(uint32_t a, uint32_t b, uint32_t year, uint32_t major, uint32_t minor, uint32_t build) {
  return uint64_t{a} << 56 | uint64_t{b} << 48 | uint64_t{year} << 32 | major << 24 | minor << 16 | build;
}

// Puts the address in the top six bytes, first byte highest, and leaves the low 16 bits zero: the
// station becomes 0x000cfc0012340000.
uint64_t mac_word(const mac_address& m) {
  uint64_t w = 0;
  for (int k = 0; k < 6; k++) w |= uint64_t{m[k]} << (56 - 8 * k);
  return w;
}

// Plays the adapter behind a bench function's BAR 0. Register hooks run the firmware commands,
// resets and doorbells as the driver writes them; descriptors and buffers are read and written
// straight in DMA memory. Tests set the public fields before the probe or open that reads them,
// and look at the recorded writes afterwards. The model keeps references into the bench function,
// so it has to go before the bench does.
class vxge_model {
 public:
  // Lays out the registers the driver finds its way by: legacy block, table of contents, then the
  // blocks the table names. The BAR is resized first because the doorbell hooks are placed by
  // comparing against its length.
  vxge_model(bench_function& f, uint32_t bar_size) : f_(f), r_(f.regs) {
    f.resize_bar0(bar_size);
    // A 16 MiB BAR has the legacy block in its upper half, at 0x800000; with another size it is at
    // offset 0.
    legacy_ = bar_size == 0x1000000 ? 0x800000 : 0;
    // The legacy block: the byte-order word reads as the pattern until the
    // controls that undo it are set.
    r_.hooks[legacy_ + 0x10].read = [this](uint64_t&, uint32_t) -> uint64_t {
      // The two sets must be equal, so setting a control that was not needed leaves the pattern
      // wrong just as leaving one out does.
      return swaps_written_ == swaps_needed() ? right_order : pattern;
    };
    for (uint32_t c : {0x18u, 0x20u, 0x28u, 0x30u})
      r_.hooks[legacy_ + c].write = [this, c](uint64_t& s, uint64_t v, uint32_t) {
        s = v;
        // A control counts as set when written with all ones; another value is stored but changes
        // nothing in the byte-order word.
        if (v == all) swaps_written_.insert(c);
      };
    r_.regs[legacy_ + 0x38] = toc_at;
    r_.regs[toc_at + 0x50] = common_at;
    r_.regs[toc_at + 0x1e0] = privileged_at;
    for (uint32_t i = 0; i < 17; i++) {
      // Each table has one 8-byte entry per path or function, and an entry holds an offset from
      // the start of BAR 0.
      r_.regs[toc_at + 0x1e8 + 8 * i] = functions_at + 0x100 * i;
      r_.regs[toc_at + 0x278 + 8 * i] = management_of(i);
      r_.regs[toc_at + 0x390 + 8 * i] = path_of(i);
      // Frame-length limits: the largest counts.
      r_.regs[management_of(i) + 0x1d8] = 1000;
      r_.regs[management_of(i) + 0x1e0] = 1200;
      // The largest of the three words, 9000, plus 26 bytes of framing gives the path maximum of
      // 9026 that the frame-size test relies on.
      r_.regs[management_of(i) + 0x1e8] = 9000;
      install_path(i);
    }
    r_.regs[toc_at + 0x4a0] = doorbells_at;
    r_.regs[toc_at + 0x4b0] = doorbell_stride;
    // A path reset holds the path's busy bit for a few reads.
    r_.hooks[common_at + 0xd04].write = [this](uint64_t& s, uint64_t v, uint32_t) {
      // Path i is bit 31 - i, so path 0 is 0x80000000 and path 16 is 0x8000. The comparison is
      // with the whole word: a write naming two paths at once would start neither reset.
      s = v;
      for (uint32_t i = 0; i < 17; i++)
        if (v == 1u << (31 - i)) reset_reads_[i] = reset_reads;
      // Counts writes, whether or not they matched a path.
      resets++;
    };
    // Reading the status is what makes a reset progress: the path's bit, 63 - i, shows for as many
    // reads as `reset_reads` said at the time of the reset, then drops. The value `never` is not
    // counted down, so such a reset stays busy for good.
    r_.hooks[common_at + 0xee0].read = [this](uint64_t& s, uint32_t) -> uint64_t {
      uint64_t v = s;
      for (auto& [i, left] : reset_reads_)
        if (left) {
          v |= uint64_t{1} << (63 - i);
          if (left != never) left--;
        }
      return v;
    };
    r_.regs[common_at + 0x1108] = uint64_t{1} << 63;  // path 0
    // Bits 63 to 47 belong to paths 0 to 16 and start clear. The ones below them catch a driver
    // that waits for the whole word to become zero.
    r_.regs[common_at + 0xee0] = 0x00007fffffffffff;  // bits below the paths' are not resets
    // The host type sits from bit 56 up; type 0 is one of those for which the driver does the
    // privileged write.
    r_.regs[common_at + 0x1118] = uint64_t{0} << 56;
    // Port p is bit 63 - p, so this gives the path port 0 alone.
    r_.regs[management_of(0) + 0x240] = uint64_t{1} << 63;
    declare_registers();
    fw_word = version_word(12, 3, 2010, 1, 6, 3);
    flash_word = version_word(4, 7, 2009, 1, 4, 9);
    // The text for selector 1 has 17 characters, one more than a reply can carry, so the final 9
    // is cut off. The 64 bytes of selector 4 are read in four replies and leave no room for a
    // terminator.
    texts = {{1, "SERIAL-0123456789"}, {0, "X3100 Card 42"}, {4, std::string(64, 'P')}};
    // A group address and a zero entry come before the station, so a driver that took the first
    // entry would end up with the wrong address.
    macs[0] = {{0x01, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 0}, station};
  }

  // What the firmware holds and does.
  uint64_t pattern = right_order;
  uint64_t fw_word = 0, flash_word = 0;
  std::map<uint32_t, std::string> texts;  // selector 4 gives the 64 bytes of 4..7
  std::map<uint32_t, std::vector<mac_address>> macs;  // per path, in list order
  // Counted down by one for each list command answered without success; the list position does not
  // move meanwhile, so a retry loses no entry.
  uint32_t unsuccessful_list_replies = 0;  // replies without the success bit first
  // The selector whose reply lacks the success bit; 99 matches none that the tests refuse on
  // purpose.
  uint32_t unsuccessful_text_selector = 99;
  uint64_t function_mode = 0;
  // Copied when a reset is written, so a test must set it before the open it is meant for.
  uint64_t reset_reads = 3;
  // While set, posted descriptors stay owned by the adapter and wait for complete_tx(). The frame
  // itself is captured at once either way.
  bool hold_tx = false;
  // Goes into bits 48 to 51 of the completed descriptor's word 0; anything but zero is a failed
  // send to the driver.
  uint32_t tx_code = 0;
  // What the adapter leaves in word 3 of a completed transmit descriptor
  // (unset: the word as posted).
  std::optional<uint64_t> tx_word3;
  // What it saw.
  std::vector<uint64_t> actions;  // action << 8 | bits 48-55
  uint32_t resets = 0;
  wire_capture wire;
  std::vector<uint64_t> doorbells;  // receive doorbell writes
  // Receive credit in 8-byte words. A descriptor costs four, and so does the record at the block's
  // end.
  uint64_t credit = 0;

  // Places the doorbell region and its stride in the table of contents.
  void place_doorbells(uint64_t region, uint64_t stride) {
    r_.regs[toc_at + 0x4a0] = region;
    r_.regs[toc_at + 0x4b0] = stride;
    // The model's own copy has to change before the hooks are installed again, since
    // install_bell() and declare_bell() work out the addresses from it and not from the table.
    bell_region_ = region;
    bell_stride_ = stride;
    for (uint32_t i = 0; i < 17; i++) {
      install_bell(i);
      declare_bell(i);
    }
  }
  // Moves a table-of-contents entry.
  void toc_entry(uint32_t entry, uint64_t at) { r_.regs[toc_at + entry] = at; }
  // Moves the table of contents itself, with all its entries.
  void move_toc(uint32_t at) {
    // The entries are copied as they stand now, so a test that also moves the doorbells must call
    // place_doorbells() first; that one writes to the table's first place.
    std::vector<uint32_t> entries = {0x50, 0x1e0, 0x4a0, 0x4b0};
    for (uint32_t i = 0; i < 17; i++)
      for (uint32_t table : {0x1e8u, 0x278u, 0x390u}) entries.push_back(table + 8 * i);
    for (uint32_t e : entries) {
      r_.regs[at + e] = r_.regs[toc_at + e];
      r_.declare(at + e, reg_device::w64);
    }
    // The legacy block's pointer is what the driver follows, so changing it puts the copy into
    // use.
    r_.regs[legacy_ + 0x38] = at;
  }
  void set_path_register(uint32_t i, uint32_t reg, uint64_t v) { r_.regs[path_of(i) + reg] = v; }
  uint64_t path_register(uint32_t i, uint32_t reg) { return r_.regs[path_of(i) + reg]; }
  uint64_t common(uint32_t reg) { return r_.regs[common_at + reg]; }
  std::vector<uint64_t> path_writes(uint32_t i, uint32_t reg) { return r_.writes_to(path_of(i) + reg); }
  std::vector<uint64_t> common_writes(uint32_t reg) { return r_.writes_to(common_at + reg); }
  std::set<uint32_t> swaps() const { return swaps_written_; }

  // Completes the transmits held back, oldest first.
  void complete_tx(size_t n = SIZE_MAX) {
    // The default count of SIZE_MAX empties the list; a smaller count leaves the younger transmits
    // with the adapter.
    while (n-- && !held_.empty()) {
      finish(held_.front());
      held_.erase(held_.begin());
    }
  }
  // How many posted descriptors the adapter still has.
  size_t held() const { return held_.size(); }

  // A frame into the ring's next descriptor, with its check sequence,
  // when the adapter owns it and the doorbell gave credit for it.
  bool receive(const bytes& frame, uint32_t code = 0, bool spoil_cookie = false) {
    // Plays the adapter for path 0 alone. The ring's address is read afresh from the path's
    // register at each frame, while `rx_index_` runs on, so the index fits a ring opened once per
    // model.
    uint64_t block = path_register(0, 0xa68);
    uint8_t* d = dma_at(block + 32 * rx_index_, 32);
    // Without four words of credit the adapter may not take a descriptor, even one it owns. A test
    // that asserts the result therefore notices a doorbell the driver left out.
    if (!d || credit < 4) return false;
    uint64_t control = vesk::load_le64(d + 8);
    reg_device::check_bits("receive descriptor word 1", block + 32 * rx_index_, control, uint64_t{1} << 56);
    // Bit 56 is the adapter's ownership. If it is clear, the driver has not yet given the
    // descriptor back and the frame is turned away with no change to the ring.
    if (!(control & (uint64_t{1} << 56))) return false;
    // The posted buffer size is a 14-bit field from bit 48: 1526 is a 1500-byte payload plus 26
    // bytes of framing.
    EXPECT_EQ(vesk::load_le64(d + 16) >> 48 & 0x3fff, 1526u);
    uint8_t* buffer = dma_at(vesk::load_le64(d + 24), frame.size() + 4);
    if (!buffer) return false;
    std::memcpy(buffer, frame.data(), frame.size());
    // The four bytes stand where the check sequence goes and are counted in the length below, so a
    // driver that did not cut them off would hand up a frame four bytes too long.
    std::memset(buffer + frame.size(), 0xee, 4);
    vesk::store_le64(d + 16, uint64_t(frame.size() + 4) << 48);
    // Written after the length, because this store also clears bit 56 and so hands the descriptor
    // back to the driver. The transfer code goes in from bit 48.
    vesk::store_le64(d + 8, uint64_t{code} << 48);
    // Moves the driver's own word 0 by 64, so that it no longer names the buffer the descriptor
    // was posted with.
    if (spoil_cookie) vesk::store_le64(d, vesk::load_le64(d) + 64);
    credit -= 4;
    // A 4096-byte block holds 127 descriptors of 32 bytes; the remaining 32 bytes at offset 4064
    // are the block-end record.
    rx_index_ = (rx_index_ + 1) % 127;
    if (rx_index_ == 0) {
      // The block-end record takes its four words of credit at the wrap.
      uint8_t* end = dma_at(block + 4064, 32);
      // Words 2 and 3 of the record lead back to the block itself: the ring is a single block that
      // follows itself.
      EXPECT_EQ(vesk::load_le64(end + 16), block);
      EXPECT_EQ(vesk::load_le64(end + 24), block);
      credit = credit >= 4 ? credit - 4 : 0;
    }
    // Bit 60 of the general status reports traffic, bit 61 an alarm; link() below sets the latter.
    r_.regs[common_at + 0xe60] |= uint64_t{1} << 60;
    return true;
  }
  // A link alarm; `low_pair` reports it through bits 48 and 52 instead of
  // 56 and 60; `alarm` is the path's alarm status.
  void link(bool up, bool low_pair = false, uint64_t alarm = uint64_t{1} << 44) {
    // Sets the whole chain the driver walks: general status, then the path's alarm status, then
    // the link alarm words. The poll that follows acts on it.
    r_.regs[common_at + 0xe60] |= uint64_t{1} << 61;
    r_.regs[path_of(0) + 0x2000] = alarm;
    r_.regs[path_of(0) + 0xd30] = uint64_t{1} << 60;
    // Up is the lower bit of either pair: 56 against 60, or 48 against 52 with `low_pair`.
    uint32_t up_bit = low_pair ? 48 : 56, down_bit = low_pair ? 52 : 60;
    r_.regs[path_of(0) + 0xd40] = uint64_t{1} << (up ? up_bit : down_bit);
  }

 private:
  // Names the controls that undo the pattern. 0x18 and 0x28 undo reversed bytes (01 23 ... ef read
  // as ef cd ... 01), 0x20 and 0x30 undo reversed bits within each byte (0x23 read as 0xc4), and a
  // word with both faults needs the four. The default names 0xff, which is no control, so the sets
  // can't become equal.
  std::set<uint32_t> swaps_needed() const {
    switch (pattern) {
      case 0xefcdab8967452301: return {0x18, 0x28};
      case 0x80c4a2e691d5b3f7: return {0x20, 0x30};
      case 0xf7b3d591e6a2c480: return {0x18, 0x20, 0x28, 0x30};
      case right_order: return {};
      default: return {0xff};  // nothing fixes it
    }
  }

  void install_path(uint32_t i) {
    uint32_t p = path_of(i);
    r_.hooks[p + 0xc98].write = [this, i](uint64_t& s, uint64_t v, uint32_t bytes) {
      s = v;
      // Bit 48 starts the command. A 4-byte write here is just the low half and waits for the
      // upper half at 0xc9c.
      if (bytes == 8 && (v & (uint64_t{1} << 48))) run(i, v);
    };
    r_.hooks[p + 0xc9c].write = [this, i, p](uint64_t& s, uint64_t v, uint32_t) {
      s = v;
      // Joins the upper half with the low half stored earlier, so in a command written as two
      // halves the low one has to come first: bit 48 is in the upper half and starts it.
      uint64_t word = v << 32 | (r_.regs[p + 0xc98] & 0xffffffff);
      if (word & (uint64_t{1} << 48)) run(i, word);
    };
    r_.hooks[p + 0x22b8].write = [this, p](uint64_t& s, uint64_t v, uint32_t) {
      s = v;
      // Bit 63 starts a read of PCI configuration space through the path's registers; without it
      // the write is just stored.
      if (!(v >> 63)) return;
      // The offset is the top 12 bits of 0x22b0. The value is in place at 0x22c0 before the start
      // bit clears, which is how the driver learns that the read is done.
      uint32_t offset = uint32_t(r_.regs[p + 0x22b0] >> 52) & 0xfff;
      r_.regs[p + 0x22c0] = f_.config().get32(offset);
      s = 0;
    };
    r_.hooks[p + 0xa88].write = [this](uint64_t& s, uint64_t v, uint32_t) {
      s = v;
      doorbells.push_back(v);
      // The doorbell adds to the credit instead of replacing it, so the driver must ring for newly
      // armed words and not for the ring's total.
      credit += v;
    };
    install_bell(i);
    // The link alarm word clears when written with ones.
    r_.hooks[p + 0xd40].write = [this, p](uint64_t& s, uint64_t v, uint32_t) {
      // Clearing the alarm word also drops the alarm status and bit 61 of the general status. A
      // driver that skipped this write would find the same alarm at its next poll.
      if (v == all) {
        s = 0;
        r_.regs[p + 0x2000] = 0;
        r_.regs[common_at + 0xe60] &= ~(uint64_t{1} << 61);
      }
    };
  }

  // The adapter's registers in the blocks where the table puts them, as
  // the adapter's description lists them: 64-bit unless it says 32.
  void declare_registers() {
    // The width and, where given, the bits a register accepts are declared here, so that an access
    // the adapter does not define shows up in a test instead of being quietly stored.
    const uint32_t w32 = reg_device::w32, w64 = reg_device::w64;
    for (uint32_t reg : {0x10u, 0x18u, 0x20u, 0x28u, 0x30u, 0x38u}) r_.declare(legacy_ + reg, w64);
    for (uint32_t reg : {0x50u, 0x1e0u, 0x4a0u, 0x4b0u}) r_.declare(toc_at + reg, w64);
    for (uint32_t table : {0x1e8u, 0x278u, 0x390u}) r_.declare_block(toc_at + table, 17, 8, w64);
    // Common block: path reset and enable take one bit per path (bits
    // 31 down to 15); the adapter-wide mask its two values.
    r_.declare(common_at + 0xd04, w32, 0xffff8000);
    r_.declare(common_at + 0xd0c, w32, 0xffff8000);
    r_.declare(common_at + 0xe74, w32, 0x1010000);
    for (uint32_t reg : {0xe60u, 0xe80u, 0xe88u, 0xeb0u, 0xee0u, 0x1108u, 0x1118u}) r_.declare(common_at + reg, w64);
    // The two traffic bits of path 16, whose place would lie past the end of the 64-bit pair at
    // 0xe80.
    r_.declare(common_at + 0xe94, w32, 0xc0000000);
    r_.declare(common_at + 0xe9c, w32);
    r_.declare(privileged_at + 0x1eb0, w64);
    for (uint32_t i = 0; i < 17; i++) {
      for (uint32_t reg : {0x40u, 0x1d8u, 0x1e0u, 0x1e8u, 0x240u, 0x260u}) r_.declare(management_of(i) + reg, w64);
      uint32_t p = path_of(i);
      for (uint32_t reg : {0xa48u, 0xa60u, 0xa68u, 0xa70u, 0xa80u, 0xa98u, 0xc00u, 0xc08u, 0xc10u, 0xc28u, 0xc48u,
                           0xc88u, 0xc90u, 0xca0u, 0xca8u, 0xd00u, 0xd30u, 0xd40u, 0xd88u, 0x2000u, 0x2020u, 0x2028u,
                           0x2048u, 0x2200u, 0x2220u, 0x22c0u})
        r_.declare(p + reg, w64);
      r_.declare(p + 0xa88, w64, 0x1fff);  // receive doorbell: a count of words
      r_.declare(p + 0xc98, w32 | w64);  // firmware command: whole, or its low half
      r_.declare(p + 0xc9c, w32);
      r_.declare(p + 0xd48, w64, uint64_t{1} << 60 | uint64_t{1} << 56);
      r_.declare(p + 0x22b0, w64, uint64_t{0xfff} << 52 | uint64_t{1} << 48);
      r_.declare(p + 0x22b8, w64, uint64_t{1} << 63);
      // Eighteen registers of 8 bytes, 0x1000 to 0x1088.
      r_.declare_block(p + 0x1000, 18, 8, w64);
      for (uint32_t reg : {0x2044u, 0x205cu, 0x2074u, 0x208cu, 0x2014u, 0x1e24u, 0x1e04u, 0xa34u, 0xa04u, 0xd44u,
                           0xd34u, 0x1e0cu, 0x1e2cu, 0x2094u, 0x207cu, 0x2064u, 0x204cu, 0x202cu, 0x201cu, 0xa3cu,
                           0xa0cu, 0xd3cu, 0xd4cu, 0x200cu})
        r_.declare(p + reg, w32);
      declare_bell(i);
    }
  }
  void declare_bell(uint32_t i) {
    // Worked out in 64 bits because the tests give strides that would not fit in 32.
    uint64_t bell = bell_region_ + uint64_t{i} * bell_stride_;
    // A doorbell is two 8-byte words, and both must be inside the BAR; one that ends exactly at
    // the BAR's end still counts.
    if (bell + 16 > r_.length) return;
    r_.declare(uint32_t(bell), reg_device::w64, 0);  // word 0: control, always 0 here
    r_.declare(uint32_t(bell) + 8, reg_device::w64);
  }

  void install_bell(uint32_t i) {
    uint64_t bell = bell_region_ + uint64_t{i} * bell_stride_;
    if (bell + 16 > r_.length) return;  // where no adapter would put it
    // The write to word 1 carries the descriptor's address and is what starts the transmit; word 0
    // has to be written before it.
    r_.hooks[uint32_t(bell) + 8].write = [this, i](uint64_t& s, uint64_t v, uint32_t) {
      s = v;
      transmit(i, v);
    };
  }

  // Answers a firmware command at once, inside the driver's own register write. The reply words go
  // into 0xca0 and 0xca8, and the command word comes back with bit 48 clear and, on success, bit
  // 63 set.
  void run(uint32_t path, uint64_t word) {
    uint32_t p = path_of(path);
    // Bit 48 is both the start bit and the lowest bit of the low byte, which is why the values
    // compared below, 0xd1 and 0x01, are odd.
    uint64_t action = word >> 56, memo = (word >> 48) & 0xff;
    actions.push_back(action << 8 | memo);
    bool ok = true;
    uint64_t d0 = 0, d1 = 0;
    if (memo == 0xd1 && action == 0) {
      d0 = fw_word;
      d1 = flash_word;
    } else if (memo == 0xd1 && action == 3) {
      // The selector comes in the same register that the reply's first word goes out in, so it has
      // to be read before the reply is stored.
      uint32_t selector = uint32_t(r_.regs[p + 0xca0]);
      std::string t;
      if (selector >= 4 && selector <= 7) {
        t = texts.count(4) ? texts[4] : "";
        // Selectors 4 to 7 are successive 16-byte pieces of one text: selector 5 gives bytes 16 to
        // 31. A piece that starts past the end comes back as zeros.
        t = t.size() > 16 * (selector - 4) ? t.substr(16 * (selector - 4)) : "";
      } else if (texts.count(selector)) {
        t = texts[selector];
      }
      // Pads a short text with zeros and cuts a long one, so that the two loops below can read 16
      // bytes.
      t.resize(16, '\0');
      // The first character goes into the highest byte: a text starting with S gives a word whose
      // top byte is 0x53.
      for (int k = 0; k < 8; k++) d0 = d0 << 8 | uint8_t(t[k]);
      for (int k = 8; k < 16; k++) d1 = d1 << 8 | uint8_t(t[k]);
      // The text is returned even when the success bit is withheld, so a driver that ignored the
      // bit would show a text it was refused.
      ok = selector != unsuccessful_text_selector;
    } else if (memo == 0x01 && (action == 2 || action == 3)) {
      if (unsuccessful_list_replies) {
        unsuccessful_list_replies--;
        ok = false;
      } else {
        // A path without a list gets an empty one, so the answer is a successful zero address, the
        // same as past the end of a list.
        auto& list = macs[path];
        // Action 2 starts the list again from its first entry and action 3 goes on to the next;
        // each path has its own position.
        if (action == 2) list_pos_[path] = 0;
        size_t at = list_pos_[path]++;
        if (at < list.size()) {
          d0 = mac_word(list[at]);
          d1 = 0xffffffffffff0000;
        }
      }
    } else if (memo == 0xd1 && action == 0x1d) {
      d0 = function_mode;
    } else {
      // A command the model does not know fails the test, so nothing new the driver sends can pass
      // by unseen.
      ADD_FAILURE() << "action " << action << " bits " << memo;
    }
    r_.regs[p + 0xca0] = d0;
    r_.regs[p + 0xca8] = d1;
    r_.regs[p + 0xc98] = (word & ~(uint64_t{1} << 48)) | (ok ? uint64_t{1} << 63 : 0);
    r_.regs[p + 0xc9c] = 0;
  }

  void transmit(uint32_t path, uint64_t address) {
    // Each transmit must have added exactly one write to word 0 by the time word 1 arrives. The
    // count runs over the model's whole life, so it fits tests that send on a single path.
    EXPECT_EQ(r_.writes_to(uint32_t(bell_region_ + path * bell_stride_)).size(), ++bells_) << "word 0 before word 1";
    uint8_t* d = dma_at(address, 32);
    ASSERT_NE(d, nullptr);
    uint64_t w0 = vesk::load_le64(d);
    // Outside the length, the first and last marks and the ownership bit, a posted word 0 must be
    // clear; a code left from the slot's last use would show here.
    reg_device::check_bits("transmit descriptor word 0", address, w0, 0xffff | uint64_t{3} << 40 | uint64_t{1} << 56);
    EXPECT_TRUE(w0 >> 56 & 1) << "owned by the adapter";
    EXPECT_EQ(w0 >> 40 & 3, 3u) << "first and last";
    // The path's FIFO interrupt number is four times the path: path 5 posts 20 in bits 24 and up.
    EXPECT_EQ(vesk::load_le64(d + 8), uint64_t{4 * path} << 24 | 0x20000);
    uint32_t length = uint32_t(w0 & 0xffff);
    // The frame is copied at posting time, so what the driver does with the buffer after
    // completion can't change what the test compares.
    if (uint8_t* frame = dma_at(vesk::load_le64(d + 16), length)) wire.add(frame, length);
    if (hold_tx) held_.push_back(address);
    else finish(address);
  }
  void finish(uint64_t address) {
    uint8_t* d = dma_at(address, 32);
    uint64_t w0 = vesk::load_le64(d);
    // Clears the ownership bit and the old transfer code, then puts in the new code; the length
    // and the marks stay as posted.
    vesk::store_le64(d, (w0 & ~(uint64_t{1} << 56) & ~(uint64_t{0xf} << 48)) | uint64_t{tx_code} << 48);
    if (tx_word3) vesk::store_le64(d + 24, *tx_word3);
  }

  bench_function& f_;
  reg_device& r_;
  uint32_t legacy_ = 0;
  std::set<uint32_t> swaps_written_;
  // Reads of the reset status, by path, that will still show the path busy.
  std::map<uint32_t, uint64_t> reset_reads_;
  // Where each path's address list has got to, as an index.
  std::map<uint32_t, size_t> list_pos_;
  // Descriptor addresses in posting order, so completion keeps the order too.
  std::vector<uint64_t> held_;
  uint64_t bell_region_ = doorbells_at, bell_stride_ = doorbell_stride;
  uint32_t rx_index_ = 0;
  // Transmits seen so far, compared with the writes to doorbell word 0.
  size_t bells_ = 0;
};

// Puts the model behind the driver. SetUp() makes a 32 MiB adapter with the usual id; tests that
// go through rows call fresh() for each one, set the model up, and then probe or open.
class Vxge : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    make();
  }
  void make(uint32_t bar_size = 0x2000000, uint16_t device = 0x5833) {
    // The model goes first, since it refers to the bench function and its registers that
    // drop_bench() takes away.
    model_.reset();
    drop_bench();
    model_ = std::make_unique<vxge_model>(bench(vesk::pci_location(0, 10, 0), 0x17d5, device, bar_size), bar_size);
  }
  // Starts over within a test. It runs the base class's set-up and not this class's, which would
  // first build an adapter with the default BAR and id.
  void fresh(uint32_t bar_size = 0x2000000, uint16_t device = 0x5833) {
    TearDown();
    DriverTest::SetUp();
    make(bar_size, device);
  }
  // The driver's own record is the PCI function's; the network device
  // hangs off it.
  vesk::vxge_adapter* adapter() const { return static_cast<vesk::vxge_adapter*>(pci_->func.priv); }
  // Needs a successful probe: after a failed one the function's record is null, and there is no
  // adapter to follow.
  network_device* dev() const override { return adapter()->dev; }
  void poll() { dev()->op->poll(dev()); }
  vxge_model& m() { return *model_; }
  // Reports the link up by an alarm and polls once so that the driver takes it in. The device must
  // be open.
  void link_up() {
    m().link(true);
    poll();
    ASSERT_TRUE(vesk::ndev_link_ok(dev()));
  }

  std::unique_ptr<vxge_model> model_;
  console_install consoles_;
};

TEST_F(Vxge, TheBarLengthPlacesTheLegacyBlockAndEachByteOrderIsPutRight) {
  struct row {
    const char* name;
    uint32_t bar_size;
    uint64_t pattern;
    std::set<uint32_t> writes;
    uint32_t code;
  };
  const row rows[] = {
      {"16 MiB, right already", 0x1000000, right_order, {}, 0},
      {"32 MiB, right already", 0x2000000, right_order, {}, 0},
      {"bytes swapped", 0x2000000, 0xefcdab8967452301, {0x18, 0x28}, 0},
      {"bits swapped", 0x1000000, 0x80c4a2e691d5b3f7, {0x20, 0x30}, 0},
      {"both", 0x2000000, 0xf7b3d591e6a2c480, {0x18, 0x20, 0x28, 0x30}, 0},
      {"anything else", 0x2000000, 0x1122334455667788, {}, e_inval},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fresh(r.bar_size);
    m().pattern = r.pattern;
    (void)console().take_output();
    ASSERT_EQ(positive(pci_->probe()), r.code);
    // Also holds for the pattern nothing fixes: the driver must then leave the controls alone and
    // not try them one by one.
    EXPECT_EQ(m().swaps(), r.writes);
    if (r.code) {
      EXPECT_EQ(console().take_output(), "vxge: WARNING!! Driver loading failed!!\r\n");
      EXPECT_EQ(pci_->func.priv, nullptr);
      continue;
    }
    EXPECT_EQ(0, std::memcmp(dev()->hw_address, station.data(), 6));
    // Writes swapped: the FIFO doorbells are swapped too.
    open();
    // The value is written when control 0x28 was set, so the two rows that undo reversed bytes
    // expect it, and the row with reversed bits alone expects 0.
    EXPECT_EQ(m().path_register(0, 0x2220), r.writes.count(0x28) ? 0x7000000000000000u : 0u);
  }
}

TEST_F(Vxge, CardInformationTextsAndTheAddressListSkippingGroupAndZeroEntries) {
  m().unsuccessful_text_selector = 0;
  m().function_mode = 9;
  ASSERT_EQ(pci_->probe(), 0);
  const vesk::vxge_card_info& info = adapter()->info;
  EXPECT_STREQ(info.firmware_version.text, "1.6.3");
  EXPECT_STREQ(info.firmware_date.text, "3/12/2010");
  EXPECT_STREQ(info.flash_version.text, "1.4.9");
  EXPECT_STREQ(info.flash_date.text, "7/4/2009");
  // The text fills its 16 bytes, so it is compared with an explicit length and not up to a
  // terminator.
  EXPECT_EQ(std::string(info.identity[0], 16), std::string("SERIAL-012345678", 16));
  EXPECT_EQ(info.identity[1][0], 0) << "the refused text starts empty";
  EXPECT_EQ(std::string(info.identity[2]), std::string(63, 'P')) << "64 bytes, the last forced to 0";
  EXPECT_EQ(info.function_mode, 9u);
  EXPECT_EQ(info.host_type, 0u);
  EXPECT_EQ(0, std::memcmp(info.mac[0], station.data(), 6));
  EXPECT_EQ(0, std::memcmp(dev()->hw_address, station.data(), 6));
  // The list was walked: first entry (a group address), the next (zero),
  // the next (the station).
  std::vector<uint64_t> list;
  for (uint64_t a : m().actions)
    if ((a & 0xff) == 0x01) list.push_back(a >> 8);
  // One start and two steps: the walk stops at the first usable entry and does not read on to the
  // end of the list.
  EXPECT_EQ(list, (std::vector<uint64_t>{2, 3, 3}));
  // Access rights of host 0, function 0 include 4: the privileged word.
  EXPECT_EQ(pci_->regs.writes_to(privileged_at + 0x1eb0), std::vector<uint64_t>{0});
  // The adapter record's creation sets command bits 6 and 8.
  EXPECT_EQ(pci_->config().get16(0x04) & 0x140, 0x140);
  EXPECT_EQ(adapter()->magic, 0x12345678u);

  // Replies without the success bit repeat the command, up to a bound.
  struct row {
    const char* name;
    uint32_t unsuccessful;
    uint32_t code;
  };
  // Three failed replies are within the driver's patience; 1000 are far more than the 64 commands
  // it may send, so that row must end in an error.
  for (row r : {row{"three retries", 3, 0}, row{"never successful", 1000, e_inval}}) {
    SCOPED_TRACE(r.name);
    fresh();
    m().unsuccessful_list_replies = r.unsuccessful;
    EXPECT_EQ(positive(pci_->probe()), r.code);
    size_t list_commands = 0;
    for (uint64_t a : m().actions) list_commands += (a & 0xff) == 0x01;
    EXPECT_LE(list_commands, 64u) << "bounded";
  }
  // A list of nothing but group addresses ends too.
  fresh();
  m().macs[0] = std::vector<mac_address>(100, mac_address{0x01, 2, 3, 4, 5, 6});
  EXPECT_EQ(positive(pci_->probe()), e_inval);
}

TEST_F(Vxge, OnlyFirmwareOnePointSixOnIsAccepted) {
  struct row {
    uint32_t major, minor, build;
    bool accepted;
  };
  // 1.6.0 is the lowest accepted version. 2.0.0 is refused although it is higher, so the major
  // number must be 1 and a plain greater-than comparison would be wrong.
  for (row r : {row{1, 5, 9, false}, row{2, 0, 0, false}, row{0, 9, 1, false}, row{1, 6, 0, true},
                row{1, 9, 77, true}}) {
    SCOPED_TRACE(std::to_string(r.major) + "." + std::to_string(r.minor));
    fresh();
    m().fw_word = version_word(1, 1, 2011, r.major, r.minor, r.build);
    (void)console().take_output();
    int rc = pci_->probe();
    if (r.accepted) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(console().take_output(), "");
      continue;
    }
    EXPECT_EQ(positive(rc), e_access);
    EXPECT_EQ(console().take_output(), "vxge: Adapter's current firmware version: " + std::to_string(r.major) + "." +
                                           std::to_string(r.minor) + "." + std::to_string(r.build) +
                                           "\r\nvxge: Upgrade firmware to version 1.6.0\r\n"
                                           "vxge: WARNING!! Driver loading failed!!\r\n");
    EXPECT_EQ(pci_->func.priv, nullptr);
  }
  // Another function of the first path: refused without a word.
  fresh();
  // The function number is in bits 56 to 60, so this path reports function 2.
  pci_->regs.regs[management_of(0) + 0x40] = uint64_t{2} << 56;
  (void)console().take_output();
  EXPECT_EQ(positive(pci_->probe()), e_inval);
  EXPECT_EQ(console().take_output(), "");
  // A path with the flag bit in any of its frame-length words: refused.
  for (uint32_t word : {0x1d8u, 0x1e0u, 0x1e8u}) {
    fresh();
    // The bit is added to the length already there, so the word fails because of the flag and not
    // because of a changed length.
    pci_->regs.regs[management_of(0) + word] |= uint64_t{1} << 56;
    (void)console().take_output();
    EXPECT_EQ(positive(pci_->probe()), e_inval) << word;
    EXPECT_EQ(console().take_output(), "vxge: WARNING!! Driver loading failed!!\r\n");
  }
}

TEST_F(Vxge, OpenSetsThePathUpAndAPathMaximumBelow1526FailsIt) {
  m().function_mode = 9;
  m().set_path_register(0, 0xc48, uint64_t{6} << 33);
  // Registers the set-up rewrites hold ones before.
  // Ones where the set-up only clears bits, alternating bits where it
  // also sets some.
  constexpr uint64_t alternate = 0xaaaaaaaaaaaaaaaa;
  // With ones stored beforehand, a bit the set-up clears shows as a zero and a bit it wrongly
  // clears shows as well; with zeros neither could be seen.
  for (uint32_t reg : {0xa80u, 0xc88u, 0xc90u, 0x1068u, 0x1078u, 0x1080u}) m().set_path_register(0, reg, all);
  for (uint32_t reg : {0xa60u, 0xa70u, 0xc10u, 0xd88u}) m().set_path_register(0, reg, alternate);
  pci_->regs.regs[management_of(0) + 0x240] = uint64_t{1} << 63 | uint64_t{1} << 61;  // ports 0 and 2
  pci_->config().set32(0x78, 0x5000);
  ASSERT_EQ(pci_->probe(), 0);
  // Taken after the probe, so that what the probe keeps is not counted as a leak of the open and
  // close below.
  size_t baseline = heap_in_use();
  open();
  // Values of the path set-up, from the adapter's description.
  struct expect {
    uint32_t reg;
    uint64_t value;
  };
  // Several values keep the part of the old contents that the set-up must not touch. In 0xc88, for
  // example, the 14 bits from 48 become 1526 while the surrounding ones survive, which a plain
  // store of the size would lose.
  for (expect e : {expect{0xd00, uint64_t{2} << 56}, expect{0xc00, uint64_t{11} << 32},
                   expect{0xc08, 0x0100000000000000}, expect{0xc28, 0}, expect{0x1070, uint64_t{1} << 56},
                   expect{0x1000, 0x000e064d0b050f28}, expect{0x1008, 0x0000039702050f28},
                   expect{0x1020, 0x00050028003c0064}, expect{0x1028, 0x00010005000a000f},
                   expect{0x1040, 0x44000e5c}, expect{0x1048, 0x4800016f}, expect{0x1068, 0}, expect{0x1078, 0},
                   expect{0x1080, 0}, expect{0xa80, 0},
                   expect{0xc88, (all & ~(uint64_t{0x3fff} << 48)) | uint64_t{1526} << 48},
                   expect{0xa70, (alternate & 0xfffffe00f007ffff) | 0x0400000300780000},
                   expect{0xa60, (alternate & 0xfffcffffffffffff) | 0x0100000100000000},
                   expect{0xc10, (alternate & 0xfffcffff00ffffff) | 0x0001010000000000},
                   expect{0xc90, all & ~(uint64_t{1} << 16 | uint64_t{1} << 20 | uint64_t{1} << 21)},
                   expect{0xa48, 0x10000000},
                   expect{0xd88, (alternate & ~(uint64_t{7} << 40) & ~(uint64_t{7} << 24)) | uint64_t{5} << 40 |
                                     uint64_t{1} << 44 | 0x12000000},
                   expect{0x2200, uint64_t{1} << 48}, expect{0x1088, uint64_t{1} << 56}})
    EXPECT_EQ(m().path_register(0, e.reg), e.value) << std::hex << e.reg;
  EXPECT_EQ(m().path_register(0, 0xa68) % 4096, 0u);
  EXPECT_EQ(m().common_writes(0xd0c), std::vector<uint64_t>{0x80000000}) << "path 0 enabled";
  // Sixteen words are credit for four descriptors, whatever the number the ring has armed.
  EXPECT_EQ(m().path_writes(0, 0xa88), std::vector<uint64_t>{16}) << "the first doorbell";
  EXPECT_EQ(m().common(0xe74), 0x1010000u);
  // Path 0 has the top two bits of the traffic pair, and the mask at 0xe88 is the exact
  // complement.
  EXPECT_EQ(m().common(0xe80), 0x8000000000000000u | 0x4000000000000000u);
  EXPECT_EQ(m().common(0xe88), ~(0x8000000000000000u | 0x4000000000000000u));
  EXPECT_EQ(m().path_register(0, 0xd4c), 0x1100u) << "the first path's link alarm unmasked";
  EXPECT_EQ(m().path_register(0, 0x200c), 0u);
  EXPECT_FALSE(vesk::ndev_link_ok(dev())) << "management word: link down";
  dev()->op->irq(dev(), 1);
  EXPECT_EQ(m().common(0xe74), 0x10000u);
  // Close twice: the second does nothing; poll after close neither.
  close();
  EXPECT_EQ(m().path_register(0, 0xc88), all & ~(uint64_t{0x3fff} << 48)) << "frame size cleared";
  EXPECT_EQ(m().path_register(0, 0x200c), 0xffffffffu);
  EXPECT_EQ(m().common(0xe74), 0x10000u) << "mode 9 unmasks the adapter again";
  EXPECT_EQ(heap_in_use(), baseline);
  // Any register access counts here, reads included, so closing again and polling a closed device
  // must not touch the adapter.
  size_t accesses = pci_->regs.log.size();
  dev()->op->close(dev());
  dev()->op->poll(dev());
  EXPECT_EQ(pci_->regs.log.size(), accesses);
  // Opening again after a close must work and give back what it took, twice over, so that nothing
  // left from the first round helps or hurts the second.
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(vesk::ndev_open_device(dev()), 0);
    vesk::ndev_close_device(dev());
    EXPECT_EQ(heap_in_use(), baseline);
  }
  // Frame-length words of 1499 give a path maximum of 1525.
  fresh();
  // 1499 + 26 is 1525, one byte short of the 1526 an open asks for. The probe accepts this; the
  // open is where it fails.
  for (uint32_t l : {0x1d8u, 0x1e0u, 0x1e8u}) pci_->regs.regs[management_of(0) + l] = 1499;
  ASSERT_EQ(pci_->probe(), 0);
  baseline = heap_in_use();
  EXPECT_EQ(positive(vesk::ndev_open_device(dev())), e_perm);
  EXPECT_EQ(heap_in_use(), baseline);
  // 1500 is enough.
  for (uint32_t l : {0x1d8u, 0x1e0u, 0x1e8u}) pci_->regs.regs[management_of(0) + l] = 1500;
  open();
}

// The path's alarm registers as the adapter's description orders them:
// unmask at open, mask at close.
TEST_F(Vxge, AlarmsAreUnmaskedAtOpenAndMaskedAtCloseInOrder) {
  struct alarm {
    uint32_t reg, bytes;
    uint64_t value;
    bool operator==(const alarm&) const = default;
  };
  const uint32_t w = 0xffffffff;
  const std::vector<alarm> unmask = {
      {0x2020, 8, all},       {0x2044, 4, w},         {0x205c, 4, w},    {0x2074, 4, w},    {0x208c, 4, w},
      {0x2014, 4, w},         {0x1e24, 4, w},         {0x1e04, 4, w},    {0xa34, 4, w},     {0xa04, 4, w},
      {0xd44, 4, w},          {0xd34, 4, w},          {0x1e0c, 4, w},    {0x1e2c, 4, w},    {0x2094, 4, w},
      {0x207c, 4, w},         {0x2064, 4, w},         {0x2048, 8, 0x1111000}, {0x202c, 4, 0x1101100},
      {0x201c, 4, 0},         {0xa3c, 4, 0x80000000}, {0xa0c, 4, 0},     {0xd3c, 4, 0},     {0xd4c, 4, 0x1100},
      {0x200c, 4, 0}};
  const std::vector<alarm> mask = {{0x200c, 4, w}, {0x2028, 8, all}, {0x204c, 4, w}, {0x2064, 4, w}, {0x207c, 4, w},
                                   {0x2094, 4, w}, {0x201c, 4, w},   {0x1e2c, 4, w}, {0x1e0c, 4, w}, {0xa0c, 4, w},
                                   {0xa3c, 4, w},  {0xd3c, 4, w},    {0xd4c, 4, w}};
  // The union of both lists is the filter, so a mask register written during the open would appear
  // as an extra entry and fail the comparison.
  std::set<uint32_t> alarm_regs;
  for (const alarm& a : unmask) alarm_regs.insert(a.reg);
  for (const alarm& a : mask) alarm_regs.insert(a.reg);
  // Picks the alarm writes to path 0 out of the log from a given position, with width and value.
  // Addresses below the path's base are left out before subtracting, as the unsigned difference
  // would wrap.
  auto writes = [&](size_t from) {
    std::vector<alarm> out;
    const auto& log = pci_->regs.log;
    for (size_t i = from; i < log.size(); i++)
      if (log[i].write && log[i].reg >= path_of(0) && alarm_regs.count(log[i].reg - path_of(0)))
        out.push_back({log[i].reg - path_of(0), log[i].bytes, log[i].value});
    return out;
  };
  ASSERT_EQ(pci_->probe(), 0);
  size_t before = pci_->regs.log.size();
  ASSERT_EQ(vesk::ndev_open_device(dev()), 0);
  EXPECT_EQ(writes(before), unmask);
  size_t reads = 0;
  for (size_t i = before; i < pci_->regs.log.size(); i++)
    reads += !pci_->regs.log[i].write && pci_->regs.log[i].reg == path_of(0) + 0x2000;
  EXPECT_EQ(reads, 1u) << "the alarm status read back once";
  before = pci_->regs.log.size();
  vesk::ndev_close_device(dev());
  EXPECT_EQ(writes(before), mask);
}

TEST_F(Vxge, TheRingSharesTenBuffersAndAPollTakesEightDescriptors) {
  pci_->config().set8(8, 1);
  // Twelve frames need 48 words, more than the 16 of the usual first doorbell. A revision 1
  // adapter takes its first credit from this register, so 64 words are there before the first
  // poll.
  m().set_path_register(0, 0xa98, 64);  // sixteen descriptors of first credit
  open();
  link_up();
  uint8_t* block = dma_at(m().path_register(0, 0xa68), 4096);
  ASSERT_NE(block, nullptr);
  auto buffer_of = [&](int k) { return vesk::load_le64(block + 32 * k + 24); };
  // Nine buffers repeat through descriptors 0 to 125, which is fourteen full rounds; descriptor
  // 126 has a tenth of its own.
  for (int k = 0; k + 9 < 126; k++) EXPECT_EQ(buffer_of(k), buffer_of(k + 9)) << k;
  std::set<uint64_t> distinct;
  for (int k = 0; k < 127; k++) distinct.insert(buffer_of(k));
  EXPECT_EQ(distinct.size(), 10u);
  for (int k = 0; k < 126; k++) EXPECT_NE(buffer_of(k), buffer_of(126)) << "descriptor 126 has the tenth";
  // Descriptors 0 and 9 share a buffer, so the later frame overwrites the earlier one before the
  // poll. That is why the test counts frames and does not compare their contents.
  for (int i = 0; i < 12; i++) ASSERT_TRUE(m().receive(test_frame(uint8_t(i)))) << i;
  poll();
  EXPECT_EQ(dev()->rx_stats.good, 8u);
  poll();
  EXPECT_EQ(dev()->rx_stats.good, 12u);
}

TEST_F(Vxge, LinkAlarmsComeThroughEitherPairOfBitsAndOnlyAlone) {
  open();
  struct row {
    const char* name;
    bool up, low_pair;
    uint64_t alarm;
    bool handled;
  };
  const uint64_t b44 = uint64_t{1} << 44;
  // The rows build on each other: the link state at the end of one is what a refused alarm in a
  // later row must leave unchanged. Bits 48, 56 and 60 may stand beside bit 44; bit 40 may not,
  // and bit 48 without bit 44 is no link alarm.
  const row rows[] = {
      {"up, high pair", true, false, b44, true},
      {"down, low pair", false, true, b44, true},
      {"up, low pair, with the other link bits", true, true, b44 | uint64_t{1} << 48 | uint64_t{1} << 56 | uint64_t{1} << 60,
       true},
      {"down, high pair", false, false, b44 | uint64_t{1} << 56, true},
      {"another alarm latched beside it", true, false, b44 | uint64_t{1} << 40, false},
      {"no link alarm", true, false, uint64_t{1} << 48, false},
  };
  bool link = false;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    m().link(r.up, r.low_pair, r.alarm);
    poll();
    if (r.handled) link = r.up;
    EXPECT_EQ(vesk::ndev_link_ok(dev()), link);
    if (!r.handled) {
      EXPECT_NE(m().path_register(0, 0x2000), 0u) << "left latched";
    }
    // An alarm the driver left latched would still be there in the next row, so both status words
    // are cleared by hand.
    pci_->regs.regs[path_of(0) + 0x2000] = 0;
    pci_->regs.regs[common_at + 0xe60] = 0;
  }
}

// A general status of all ones with the second status word all ones too
// is an adapter that is gone: the poll stops there.
TEST_F(Vxge, AnAdapterThatReadsAllOnesIsLeftAlone) {
  open();
  m().link(true);
  pci_->regs.regs[common_at + 0xe60] = all;
  pci_->regs.regs[common_at + 0xeb0] = all;
  // The alarm status is the next thing a poll would read, so an unchanged count shows that it
  // stopped before handling the alarm that is pending.
  size_t alarm_reads = pci_->regs.reads_of(path_of(0) + 0x2000);
  poll();
  EXPECT_EQ(pci_->regs.reads_of(path_of(0) + 0x2000), alarm_reads);
  EXPECT_FALSE(vesk::ndev_link_ok(dev()));
  // All ones in the general status alone is a status like any other.
  pci_->regs.regs[common_at + 0xeb0] = 0;
  poll();
  EXPECT_EQ(pci_->regs.reads_of(path_of(0) + 0x2000), alarm_reads + 1);
}

TEST_F(Vxge, CloseUnmasksTheAdapterAgainInSomeFunctionModes) {
  for (uint64_t mode : {0u, 1u, 2u, 5u, 8u, 9u, 17u}) {
    SCOPED_TRACE(mode);
    fresh();
    m().function_mode = mode;
    open();
    close();
    // The adapter-wide mask ends as 0x10000 in modes 1, 5, 8 and 9 and keeps 0x1010000 in the
    // others.
    bool unmasks = mode == 1 || mode == 5 || mode == 8 || mode == 9;
    EXPECT_EQ(m().common(0xe74), unmasks ? 0x10000u : 0x1010000u);
  }
}

// Has ids the driver's own table lacks, so that the probe can be run on them.
constexpr vesk::pci_id_entry x3100_ids[] = {{"x3100", 0x17d5, 0x5833, 0}, {"x3100-early", 0x17d5, 0x5733, 0},
                                             {"other", 0x17d5, 0x5732, 0}, {"other", 0x17d5, 0x5834, 0}};
constexpr vesk::pci_driver_desc any_x3100[] = {{.ids = x3100_ids, .probe = vesk::vxge_probe, .remove = vesk::vxge_remove}};

TEST_F(Vxge, ARevisionOneAdapterTakesItsFirstReceiveCreditFromTheAdapter) {
  struct row {
    uint16_t device;
    uint8_t revision;
    uint64_t first_doorbell;
  };
  // The early X3100 id counts too; another device of revision 1 does not.
  for (row r : {row{0x5833, 1, 0x40}, row{0x5833, 2, 16}, row{0x5733, 1, 0x40}, row{0x5732, 1, 16},
                row{0x5834, 1, 16}}) {
    SCOPED_TRACE(std::to_string(r.device) + " revision " + std::to_string(r.revision));
    fresh(0x2000000, r.device);
    pci_->config().set8(8, r.revision);
    // The low 13 bits, which are what a doorbell accepts, are 0x40; the higher ones must not reach
    // the doorbell.
    m().set_path_register(0, 0xa98, 0xfe040);
    // Ids outside the table reach the probe through one of the test's own.
    ASSERT_EQ(pci_->probe(any_x3100), 0);
    open();
    EXPECT_EQ(m().path_writes(0, 0xa88), std::vector<uint64_t>{r.first_doorbell});
    close();
  }
}

// Runs one path at a time through open, send and close to show that bits and offsets follow the
// path's number and are not fixed for path 0.
TEST_F(Vxge, ThePathInUseDecidesItsBitsRegistersAndInterruptNumber) {
  struct row {
    uint32_t path;
    uint64_t traffic;   // the 64-bit pair
    uint32_t traffic16;  // the path-16 pair
  };
  // A path has two bits, starting at 63 - 4 times its number: path 1 has 59 and 58, path 5 has 43
  // and 42. For path 16 that place would be below bit 0, so it uses the 32-bit pair instead.
  for (row r : {row{1, uint64_t{3} << 58, 0}, row{5, uint64_t{3} << 42, 0}, row{16, 0, 0xc0000000}}) {
    SCOPED_TRACE(r.path);
    fresh();
    pci_->regs.regs[common_at + 0x1108] = uint64_t{1} << (63 - r.path);
    // Bit 60 of this word reports the link up at open, which the send below needs.
    pci_->regs.regs[management_of(r.path) + 0x260] = uint64_t{1} << 60;
    m().macs[r.path] = {station};
    open();
    EXPECT_EQ(0, std::memcmp(dev()->hw_address, station.data(), 6));
    EXPECT_EQ(m().common_writes(0xd04), std::vector<uint64_t>{1u << (31 - r.path)});
    EXPECT_EQ(m().common_writes(0xd0c), std::vector<uint64_t>{1u << (31 - r.path)});
    // The ring's interrupt number is one more than the FIFO's: path 16 gives 65, or 0x41 in the
    // top byte.
    EXPECT_EQ(m().path_register(r.path, 0x1070), uint64_t{4 * r.path + 1} << 56);
    EXPECT_EQ(m().path_writes(r.path, 0xa88), std::vector<uint64_t>{16});
    if (r.traffic) {
      EXPECT_EQ(m().common(0xe80), r.traffic);
      EXPECT_TRUE(m().common_writes(0xe94).empty());
    } else {
      EXPECT_EQ(m().common(0xe94), r.traffic16);
      EXPECT_EQ(m().common(0xe9c), uint32_t(~r.traffic16));
      EXPECT_TRUE(m().common_writes(0xe80).empty());
    }
    // The path's FIFO interrupt number goes into each descriptor (the
    // model checks it) through the path's doorbell.
    ASSERT_EQ(send(dev(), test_frame(1)), 0);
    EXPECT_EQ(m().wire.frames.size(), 1u);
    close();
  }
}

// The register layer's own status numbers, as its callers see them.
TEST_F(Vxge, TheRegisterLayerAnswersWithItsStatusNumbers) {
  // The function number is bits 56-60 of the management word: bit 61 is
  // not part of it.
  pci_->regs.regs[management_of(0) + 0x40] = uint64_t{1} << 61;
  ASSERT_EQ(pci_->probe(), 0);
  vesk::vxge_adapter* a = adapter();
  EXPECT_EQ(a->function_number, 0u);
  EXPECT_EQ(a->info.function_number, 0u);
  // A zeroed path counts as one that was not opened, so close and reset answer with a status and
  // do not follow its empty fields.
  vesk::vxge_path closed{};
  EXPECT_EQ(vesk::vxge_path_close(&closed), 0xccu) << "not open";
  EXPECT_EQ(vesk::vxge_path_reset(&closed), 0xccu);
  uint32_t first = a->first_path;
  a->first_path = 3;  // a path not assigned to this function
  EXPECT_EQ(vesk::vxge_path_open(a), 0xcbu);
  // Restored before the real open, as the record is used for the rest of the test.
  a->first_path = first;
  ASSERT_EQ(vesk::vxge_path_open(a), 0u);
  // Path maximum 9000 + 26: 1500 fits, 9001 and 41 do not.
  EXPECT_EQ(vesk::vxge_path_set_frame_size(&a->path, 1500), 0u);
  EXPECT_EQ(vesk::vxge_path_set_frame_size(&a->path, 9000), 0u);
  EXPECT_EQ(vesk::vxge_path_set_frame_size(&a->path, 9001), 0xcfu);
  EXPECT_EQ(vesk::vxge_path_set_frame_size(&a->path, 42), 0u) << "68 bytes";
  EXPECT_EQ(vesk::vxge_path_set_frame_size(&a->path, 41), 0xcfu) << "67 bytes";
  EXPECT_EQ(vesk::vxge_path_close(&a->path), 0u);
  // No legacy block that passes the byte-order test: no register map.
  m().pattern = 0x1122334455667788;
  // The driver's own record is left out of this: the pattern is spoiled after a good probe, and
  // the card is read again into a separate record.
  vesk::vxge_card_info info;
  EXPECT_EQ(vesk::vxge_read_card_info(&pci_->func, pci_->bar_base(), &info), 0xddu);
}

TEST_F(Vxge, TheHostTypeDecidesThePrivilegedWriteAndTheAddressListRules) {
  struct row {
    uint32_t host_type, function;
    bool privileged;
  };
  for (row r : {row{0, 0, true}, row{1, 0, true}, row{2, 0, true}, row{3, 0, false}, row{5, 0, false},
                row{7, 0, false}}) {
    SCOPED_TRACE(r.host_type);
    fresh();
    pci_->regs.regs[common_at + 0x1118] = uint64_t{r.host_type} << 56;
    ASSERT_EQ(pci_->probe(), 0);
    EXPECT_EQ(pci_->regs.writes_to(privileged_at + 0x1eb0).size(), r.privileged ? 1u : 0u);
  }
  struct list_row {
    const char* name;
    std::vector<mac_address> list;
    mac_address expected;
  };
  // Zero apart from byte 4, to catch a zero test that leaves a byte out; the rows below do the
  // same for bytes 1, 2, 3 and 5.
  const mac_address odd_zero = {0, 0, 0, 0, 1, 0};
  // Bit 0 of the first byte marks a group address, so 0x03 is skipped while 2 is accepted. In each
  // list the expected address is the first that is neither a group address nor zero.
  const list_row lists[] = {
      {"first entry", {station}, station},
      {"a group address skipped", {{0x03, 1, 2, 3, 4, 5}, station}, station},
      {"zero skipped; an address zero but for byte 4 is one", {{0, 0, 0, 0, 0, 0}, odd_zero}, odd_zero},
      {"byte 1 alone", {{0, 2, 0, 0, 0, 0}}, {0, 2, 0, 0, 0, 0}},
      {"byte 2 alone", {{0, 0, 2, 0, 0, 0}}, {0, 0, 2, 0, 0, 0}},
      {"byte 3 alone", {{0, 0, 0, 2, 0, 0}}, {0, 0, 0, 2, 0, 0}},
      {"byte 5 alone", {{0, 0, 0, 0, 0, 2}}, {0, 0, 0, 0, 0, 2}},
      {"byte 0 even", {{2, 0, 0, 0, 0, 0}}, {2, 0, 0, 0, 0, 0}},
  };
  for (const list_row& l : lists) {
    SCOPED_TRACE(l.name);
    fresh();
    m().macs[0] = l.list;
    ASSERT_EQ(pci_->probe(), 0);
    EXPECT_EQ(0, std::memcmp(dev()->hw_address, l.expected.data(), 6));
  }
}

TEST_F(Vxge, APathResetThatNeverEndsFailsTheOpenAfterTheBoundedWait) {
  ASSERT_EQ(pci_->probe(), 0);
  // Set after the probe, so that the open is the part that meets the endless reset.
  m().reset_reads = never;
  // The clock is the test platform's, so the wait costs no real time and can be compared exactly:
  // 1,002,010 microseconds in total.
  uint64_t start = state().now_ns;
  EXPECT_EQ(positive(vesk::ndev_open_device(dev())), e_perm);
  // 10 us, ten reads 100 us apart, then 1001 reads 1 ms apart.
  EXPECT_EQ(state().now_ns - start, (10 + 10 * 100 + 1001 * 1000) * uint64_t{1000});
}

TEST_F(Vxge, TransmitNeedsTheLinkAndAFreeDescriptorAndPollReapsOneAtATime) {
  pci_->regs.regs[management_of(0) + 0x260] = uint64_t{1} << 60;
  open();
  EXPECT_TRUE(vesk::ndev_link_ok(dev())) << "up from the management word";
  m().hold_tx = true;
  // Fills the 128 descriptors with none completed. The lengths vary from 60 to 66 bytes so that a
  // length taken from the wrong slot shows up in the comparison at the end.
  for (int i = 0; i < 128; i++) ASSERT_EQ(send(dev(), test_frame(uint8_t(i), 60 + i % 7)), 0) << i;
  // No chunk is given, so the check for a free descriptor must come before the frame is looked at.
  EXPECT_EQ(positive(dev()->op->transmit(dev(), vesk::borrowed_chunk(nullptr))), e_nobufs);
  m().complete_tx(3);
  for (int i = 0; i < 3; i++) poll();
  EXPECT_EQ(dev()->tx_stats.good, 3u) << "one per poll";
  // New sends now complete at once, but 125 older ones are still held. The three new ones fill the
  // ring again, as their completion does not free the slots ahead of them.
  m().hold_tx = false;
  for (int i = 0; i < 3; i++) ASSERT_EQ(send(dev(), test_frame(uint8_t(0x80 + i))), 0);
  EXPECT_EQ(positive(dev()->op->transmit(dev(), vesk::borrowed_chunk(nullptr))), e_nobufs);
  m().complete_tx();
  // More polls than the 128 descriptors outstanding, so the total doesn't hang on how the
  // completions fall.
  for (int i = 0; i < 200; i++) poll();
  EXPECT_EQ(dev()->tx_stats.good, 131u);
  ASSERT_EQ(m().wire.frames.size(), 131u);
  for (int i = 0; i < 128; i++) EXPECT_EQ(m().wire.frames[i].bytes, test_frame(uint8_t(i), 60 + i % 7));
  // A transfer code is a failed send.
  m().tx_code = 3;
  ASSERT_EQ(send(dev(), test_frame(0x99)), 0);
  poll();
  EXPECT_EQ(error_count(dev()->tx_stats, e_inval), 1u);
  // Link down: nothing posted.
  m().link(false);
  poll();
  EXPECT_FALSE(vesk::ndev_link_ok(dev()));
  // One write since the open: bit 60 goes out when the link is lost, and bit 56 when it comes
  // back.
  EXPECT_EQ(m().path_writes(0, 0xd48), std::vector<uint64_t>{uint64_t{1} << 60});
  size_t sent = m().wire.frames.size();
  // The chunk is lent to transmit() and stays the test's, so the same one serves for the refusal
  // after close too.
  vesk::iochunk_handle c = vesk::iochunk_new(60);
  vesk::iochunk_put(c.get(), 60);
  EXPECT_EQ(positive(dev()->op->transmit(dev(), vesk::borrowed_chunk(c.get()))), e_netdown);
  EXPECT_EQ(m().wire.frames.size(), sent);
  m().link(true);
  poll();
  EXPECT_TRUE(vesk::ndev_link_ok(dev()));
  EXPECT_EQ(m().path_writes(0, 0xd48).back(), uint64_t{1} << 56);
  close();
  EXPECT_EQ(positive(dev()->op->transmit(dev(), vesk::borrowed_chunk(c.get()))), e_io);
}

// Word 3 of a transmit descriptor is the driver's; a completion is the
// slot's own buffer whatever the adapter left there.
TEST_F(Vxge, ATransmitCompletesItsOwnBufferWhateverWord3Says) {
  pci_->regs.regs[management_of(0) + 0x260] = uint64_t{1} << 60;
  open();
  uint8_t* fifo = nullptr;
  m().hold_tx = true;
  ASSERT_EQ(send(dev(), test_frame(1)), 0);
  ASSERT_EQ(send(dev(), test_frame(2)), 0);
  ASSERT_EQ(send(dev(), test_frame(3)), 0);
  // The first doorbell carried the address of slot 0, which is the start of the descriptor ring,
  // so the other slots can be reached from it.
  fifo = dma_at(pci_->regs.writes_to(doorbells_at + 8).at(0), 4096);  // slot 0 first
  ASSERT_NE(fifo, nullptr);
  // Word 3 of slot 1, taken while that send is still outstanding, so it names a live buffer that
  // is not slot 0's.
  uint64_t second = vesk::load_le64(fifo + 32 + 24);
  struct row {
    const char* name;
    uint64_t word3;
  };
  // Another slot's buffer, none, a pointer to nothing.
  for (row r : {row{"the next slot's buffer", second}, row{"zero", 0}, row{"nowhere", 0x00007ff012345678}}) {
    SCOPED_TRACE(r.name);
    size_t good = dev()->tx_stats.good;
    m().tx_word3 = r.word3;
    m().complete_tx(1);
    poll();
    EXPECT_EQ(dev()->tx_stats.good, good + 1);
    // Lets this send complete at once, with the same odd word 3, and then holds back again so that
    // the next pass completes a single older frame.
    m().hold_tx = false;
    ASSERT_EQ(send(dev(), test_frame(4)), 0);
    m().hold_tx = true;
    poll();
  }
  m().tx_word3.reset();
  m().complete_tx();
  for (int i = 0; i < 8; i++) poll();
  // Three sends held back and three from the loop, each completed once; a buffer finished twice or
  // missed would leave the count or the queue wrong.
  EXPECT_EQ(dev()->tx_stats.good, 6u);
  EXPECT_TRUE(dev()->tx_queue.empty());
}

// The table of contents places the blocks and the doorbells: each must lie,
// with the registers used in it, inside BAR 0.
TEST_F(Vxge, BlocksAndDoorbellsTheTableOfContentsPlacesPastBar0AreRefused) {
  constexpr uint64_t end = 0x2000000;
  struct row {
    const char* name;
    uint32_t path;
    uint32_t entry;  // table-of-contents entry moved (0: none)
    uint64_t at;
    uint64_t bells, stride;
    uint32_t probe_code, open_code;
  };
  // The limits are exact. Path 1's doorbell may start at 16 bytes before the end but not at 8, and
  // the table's last entry, at 0x4b0, needs 8 bytes, so the table may start 0x4b8 before the end.
  // With a stride of all ones, 16 strides wrap to -16 and the sum lands at 0xffff0, inside the
  // BAR: checking the wrapped sum alone would let it through.
  const row rows[] = {
      {"path 5's doorbell 3.75 GiB out", 5, 0, 0, doorbells_at, 0x30000000, 0, e_perm},
      {"a stride past the BAR for path 1", 1, 0, 0, doorbells_at, end, 0, e_perm},
      {"a stride of all ones", 16, 0, 0, doorbells_at, all, 0, e_perm},
      {"path 1's doorbell at the very end", 1, 0, 0, doorbells_at, end - 16 - doorbells_at, 0, 0},
      {"path 1's doorbell 8 bytes over", 1, 0, 0, doorbells_at, end - 8 - doorbells_at, 0, e_perm},
      {"the doorbell region out", 0, 0, 0, end + 0x1000, 0x20, 0, e_perm},
      {"the common block too near the end", 0, 0x50, end - 0x1000, doorbells_at, 0x20, e_inval, 0},
      {"the path's management block too near the end", 0, 0x278, end - 0x100, doorbells_at, 0x20, e_inval, 0},
      {"the path's register block too near the end", 0, 0x390, end - 0x2000, doorbells_at, 0x20, e_inval, 0},
      {"path 3's register block far out", 3, 0x390 + 24, 0xfffffff000, doorbells_at, 0x20, e_inval, 0},
      {"the privileged block too near the end", 0, 0x1e0, end - 0x1000, doorbells_at, 0x20, e_inval, 0},
      {"the table's last entry at the very end", 0, 0, end - 0x4b8, doorbells_at, 0x20, 0, 0},
      {"the table's last entry 4 bytes over", 0, 0, end - 0x4b4, doorbells_at, 0x20, e_inval, 0},
  };
  // A bad block must fail the probe, a bad doorbell the open, and in either case before the driver
  // touches the address.
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fresh();
    pci_->regs.regs[common_at + 0x1108] = uint64_t{1} << (63 - r.path);
    pci_->regs.regs[management_of(r.path) + 0x260] = uint64_t{1} << 60;
    m().macs[r.path] = {station};
    // Comes before the table is moved, because the copy takes over the doorbell entries as they
    // are at that moment.
    m().place_doorbells(r.bells, r.stride);
    if (r.entry) m().toc_entry(r.entry, r.at);
    // A row with no entry but with an address moves the table itself.
    if (r.entry == 0 && r.at) m().move_toc(uint32_t(r.at));
    (void)console().take_output();
    ASSERT_EQ(positive(pci_->probe()), r.probe_code);
    EXPECT_TRUE(pci_->regs.refusals.empty());
    if (r.probe_code) {
      EXPECT_EQ(console().take_output(), "vxge: WARNING!! Driver loading failed!!\r\n");
      continue;
    }
    size_t baseline = heap_in_use();
    EXPECT_EQ(positive(vesk::ndev_open_device(dev())), r.open_code);
    EXPECT_TRUE(pci_->regs.refusals.empty());
    if (r.open_code) {
      // A refused doorbell must give back what the open had already taken.
      EXPECT_EQ(heap_in_use(), baseline);
      continue;
    }
    ASSERT_EQ(send(dev(), test_frame(5)), 0);
    EXPECT_EQ(m().wire.frames.size(), 1u) << "through the doorbell at the end";
    close();
  }
}

TEST_F(Vxge, ReceiveCreditComesByDoorbellInBatchesWithTheWrapsExtraWords) {
  open();
  link_up();
  // Four descriptors of credit from the first doorbell; then four words
  // per re-armed descriptor, 16 at a time, four more at each wrap.
  size_t frames = 0;
  // 538 frames: four times round the 127 descriptors and 30 more, so the extra credit at the wrap
  // is needed four times. Without it the adapter would run short and receive() would return false.
  for (int i = 0; i < 127 * 4 + 30; i++) {
    bytes f = test_frame(uint8_t(i), 60 + i % 50);
    ASSERT_TRUE(m().receive(f)) << i;
    poll();
    vesk::iochunk_handle c = vesk::ndev_take_received(dev());
    ASSERT_TRUE(c) << i;
    // The frame comes up without the four bytes of check sequence that the model added.
    EXPECT_EQ(bytes(c->data, c->tail), f);
    frames++;
  }
  uint64_t credited = 0;
  for (uint64_t d : m().doorbells) {
    EXPECT_GE(d, 16u);
    EXPECT_EQ(d % 4, 0u);
    credited += d;
  }
  uint64_t wraps = frames / 127;
  // After 538 frames with four wraps the total is at most 16 + 2152 + 16 = 2184 words. More would
  // promise descriptors that are not armed; the next line allows less than one batch of 16 to be
  // outstanding.
  EXPECT_LE(credited, 16 + 4 * frames + 4 * wraps);
  EXPECT_GT(credited + 16, 16 + 4 * frames + 4 * wraps) << "less than a batch left over";
  // A transfer code is a counted error and the descriptor comes back:
  // the credit keeps up.
  for (int i = 0; i < 200; i++) {
    ASSERT_TRUE(m().receive(test_frame(0x50), i % 2 ? 5 : 0)) << i;
    poll();
  }
  // Every second one of the 200 frames had code 5: half are errors and half are good.
  EXPECT_EQ(error_count(dev()->rx_stats, e_inval), 100u);
  EXPECT_EQ(dev()->rx_stats.good, frames + 100);
  // A descriptor whose cookie no longer names its buffer: counted, and the
  // descriptor gets its own buffer back.
  ASSERT_TRUE(m().receive(test_frame(0x51), 0, true));
  poll();
  EXPECT_EQ(error_count(dev()->rx_stats, e_inval), 101u);
  // 130 frames go once round the whole ring, so the descriptor with the spoiled cookie is used
  // again and must deliver like the others.
  for (int i = 0; i < 130; i++) {
    ASSERT_TRUE(m().receive(test_frame(0x52))) << i;
    poll();
  }
  EXPECT_EQ(dev()->rx_stats.good, frames + 230);
}

TEST_F(Vxge, ArpAndUdpThroughTheStack) {
  open();
  link_up();
  // The model is both ends of the wire: sent frames are read from its capture, and replies go in
  // through the ring, where each must find a descriptor with credit.
  exchange_through_stack(dev(), m().wire, [this](const bytes& f) { ASSERT_TRUE(m().receive(f)); }, "vxge_wire");
}

// The id table as the adapters' list gives it, and the PCI record.
TEST(VxgeIds, TheTableIsTheAdaptersList) {
  vesk::test::expect_pci_ids_whole({"vxge", vesk::vxge_ids, {{"vxge-x3100", 0x17d5, 0x5833, 0}}});
  // Checks that the registered record ties this table to the driver's own probe and remove
  // functions.
  vesk::test::expect_pci_record(vesk::vxge_probe, vesk::vxge_remove, vesk::vxge_ids, 1u);
}

}  // namespace
