// The nx driver on a modelled adapter: a register file in the adapter's
// unified address space behind the BAR 0 window of each BAR size, a
// firmware that starts, creates and destroys contexts and walks the rings
// in host memory, MAC filters, the link word and the settings mailbox.
#include "drivers/net/nx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <set>

#include "core/byteorder.h"
#include "settings/predefined.h"
#include "settings/tree.h"
#include "support/driver_test.h"
#include "support/fake_platform.h"
#include "support/pci_id_lists.h"
#include "support/steered_heap.h"

namespace {

using namespace vesk::test;
using net_test::positive;
using vesk::network_device;

// Unified addresses, from the adapter's description.
constexpr uint32_t u_command = 0x2202218, u_arg1 = 0x220221c, u_arg2 = 0x2202220, u_arg3 = 0x2202224,
                   u_signature = 0x2202228, u_mb_command = 0x22020c0, u_mb_data0 = 0x22020c4,
                   u_mb_data1 = 0x22020c8, u_mb_control = 0x22020cc, u_ports = 0x22020fc, u_mac = 0x22021c0,
                   u_fw_state = 0x2202250, u_rx_fw_state = 0x220233c, u_link = 0x2202298, u_boot = 0x22021fc,
                   u_rom_start = 0x330005c, u_rom_status = 0x3300008, u_irq_status = 0x110100,
                   u_irq_state = 0x11206c;
// Indexed by port. The steps between the addresses are uneven (0x110128, then 0x110170), so they
// are listed and not computed.
constexpr uint32_t port_mask_reg[8] = {0x110128, 0x110170, 0x110174, 0x110178, 0x110370, 0x110374, 0x110378, 0x11037c};
constexpr uint32_t port_status_reg[8] = {0x110118, 0x110160, 0x110164, 0x110168,
                                         0x110360, 0x110364, 0x110368, 0x11036c};
// A driver that finds the firmware running must write each of these back with the value it holds;
// after a cold start it must leave them alone. The firmware test checks both.
constexpr uint32_t warm_regs[] = {0x1100030, 0x1200030, 0x1300030, 0x1400030, 0xf00030};
// Where the firmware puts the context registers (from 0x2202000).
constexpr uint32_t rx_producer_off = 0x100, status_consumer_off = 0x104, irq_mask_off = 0x108,
                   tx_producer_off = 0x10c;
// The create replies hand these out and the destroy commands must name them again. They differ, so
// a driver that mixes up the two contexts fails the check.
constexpr uint16_t rx_id = 0x21, tx_id = 0x31;
// Error codes as the driver reports them (positive form).
constexpr uint32_t e_inval = 0x1c224082, e_io = 0x1d224098, e_timeout = 0x4c224092, e_proto = 0x43224098,
                   e_notsup = 0x3c224083, e_nobufs = 0x2a224089, e_cancelled = 0x0b224095;

// The last two bytes both depend on the port and differ from each other, so a wrong port or a
// wrong byte order shows up as a wrong address.
mac_address mac_of_port(uint32_t p) { return {0x00, 0x0e, 0x1e, 0x00, uint8_t(p), uint8_t(0x10 + p)}; }
const mac_address port_mac[2] = {mac_of_port(0), mac_of_port(1)};

// The 2 MiB BAR's view: unified block -> window base.
const std::map<uint32_t, uint32_t> block_base = {{1, 0x773},   {34, 0x416},  {51, 0x421},  {2, 0x295}, {17, 0x340},
                                                 {18, 0x341}, {19, 0x342}, {20, 0x343}, {15, 0x34b}};

// The adapter and its firmware as seen through BAR 0. An access enters at bar_read or bar_write,
// is translated by unified() under the current window, logged, and then acted on by read_unified
// or write_unified. Commands, rings and mailbox transfers run to their end inside the register
// write that starts them; the fake clock matters only for the two firmware-ready states. Tests
// steer the model through its public fields and afterwards look at the log, the commands, the
// filters and the wire.
class nx_model {
 public:
  // The hooks capture this, so the object must stay where it is for as long as the driver can
  // touch the registers. The fixture keeps it behind a unique_ptr for that.
  nx_model(bench_function& f, uint32_t bar_size, uint32_t port) : f_(f), bar_size_(bar_size), port_(port) {
    f.resize_bar0(bar_size);
    f.regs.on_read = [this](uint32_t reg, uint32_t bytes) -> std::optional<uint64_t> { return bar_read(reg, bytes); };
    f.regs.on_write = [this](uint32_t reg, uint32_t bytes, uint64_t v) { bar_write(reg, bytes, uint32_t(v)); };
    // The MAC table entry of ports 0 and 1 holds both addresses, each
    // byte-reversed, in little-endian dwords.
    for (uint32_t e = 0; e < 4; e++) {
      uint8_t entry[12];
      // Ports 0 and 1 have 00:0e:1e:00:00:10 and 00:0e:1e:00:01:11, so entry 0 holds 10 00 00 1e
      // 0e 00 11 01 00 1e 0e 00 and its dwords are 0x1e000010, 0x0111000e and 0x000e1e00. The
      // middle dword is shared by both ports.
      for (uint32_t p = 0; p < 2; p++)
        for (int k = 0; k < 6; k++) entry[6 * p + k] = mac_of_port(2 * e + p)[5 - k];
      for (uint32_t i = 0; i < 3; i++) reg[u_mac + 12 * e + 4 * i] = vesk::load_le32(entry + 4 * i);
    }
    // One bit for each port, all eight present. A test that sets this to 2 leaves only port 1, and
    // the driver on port 0 must refuse.
    reg[u_ports] = 0xff;
    // Bit 1 says the mailbox can take a transfer; mailbox() sets it again with each answer.
    reg[u_mb_control] = 2;
    // The unified registers the adapter has, as its description lists
    // them; the context registers join as the firmware names them.
    for (uint32_t a : {u_command, u_arg1, u_arg2, u_arg3, u_signature, u_mb_command, u_mb_data0, u_mb_data1,
                       u_mb_control, u_ports, u_fw_state, u_rx_fw_state, u_link, u_boot, 0x2202198u, 0x2202240u,
                       0x220223cu, 0x22022fcu, u_rom_start, u_rom_status, u_irq_status, u_irq_state})
      known_.insert(a);
    for (uint32_t i = 0; i < 12; i++) known_.insert(u_mac + 4 * i);
    for (uint32_t r : warm_regs) known_.insert(r);
    for (uint32_t i = 0; i < 8; i++) {
      known_.insert(port_mask_reg[i]);
      known_.insert(port_status_reg[i]);
    }
    // A value other than zero, 0x1030 for all five, lets the tests tell a write-back of what was
    // read from a write of a constant.
    for (uint32_t r : warm_regs) reg[r] = 0x1000 + r % 0x100;
  }

  // The unified register file.
  std::map<uint32_t, uint32_t> reg;
  struct access {
    bool write;
    uint32_t address;
    uint32_t value;
  };
  // Holds unified addresses in the order of access. Window register accesses are counted apart,
  // and an access that reaches no known register fails the test without being logged.
  std::vector<access> log;
  // Writes to the window register, and reads of it.
  uint32_t window_writes = 0, window_reads = 0;

  // The firmware.
  uint64_t boot_ns = 3'000'000'000;  // from the start command to ready; never: not at all
  bool rx_firmware_ready = true;
  // An absolute time on the fake clock, unlike boot_ns, which counts from the start command.
  uint64_t rx_firmware_at_ns = 0;
  // A command listed with a result other than 1 is recorded and answered but has no other effect:
  // no context is made or destroyed. A command not listed succeeds.
  std::map<uint32_t, uint32_t> command_result;  // command -> result (0x80000000: busy for ever)
  struct command {
    uint32_t number, arg1, arg2, arg3;
  };
  std::vector<command> commands;
  bool rx_context = false, tx_context = false;
  std::set<mac_address> filters;
  std::vector<uint64_t> filter_ops;
  wire_capture wire;
  std::map<uint32_t, std::vector<uint8_t>> settings;
  uint32_t rx_producer_reply = rx_producer_off;  // what the firmware names
  // Makes mailbox() answer without the ready bit, so the driver's wait has to run out.
  bool mailbox_stuck = false;
  uint32_t mailbox_transfers = 0;

  uint32_t count(bool write, uint32_t address) const {
    uint32_t n = 0;
    for (const access& a : log) n += a.write == write && a.address == address;
    return n;
  }
  std::vector<uint32_t> writes_to(uint32_t address) const {
    std::vector<uint32_t> out;
    for (const access& a : log)
      if (a.write && a.address == address) out.push_back(a.value);
    return out;
  }
  // The fewest window writes that reach the logged addresses in order.
  uint32_t window_changes() const {
    uint32_t n = 0;
    // No window equals this start value, so the first access counts as a change. The driver is
    // thus expected to set the window once before it relies on it.
    uint64_t current = UINT64_MAX;
    for (const access& a : log) {
      uint64_t w = window_for(a.address);
      if (w != current) n++;
      current = w;
    }
    return n;
  }
  size_t posted() const { return posted_.size(); }
  // A frame through the filters into the next posted buffer, `offset`
  // bytes in; the status entry names `handle` (the buffer's own when -1).
  bool receive(const bytes& frame, uint32_t offset = 0, int64_t handle = -1, uint32_t opcode = 3, uint64_t valid = 1) {
    mac_address dest;
    std::copy(frame.begin(), frame.begin() + 6, dest.begin());
    if (!filters.count(dest)) return false;
    if (posted_.empty()) return false;
    // The oldest posted buffer is used whichever handle the status entry will name, so a test can
    // report a handle that does not belong to the buffer.
    auto [given, address, descriptor] = posted_.front();
    posted_.erase(posted_.begin());
    uint8_t* buffer = dma_at(address, offset + frame.size());
    if (!buffer) return false;
    // The adapter leaves the length it used in the descriptor.
    vesk::store_le32(dma_at(rx_ring_ + 16 * descriptor + 4, 4), uint32_t(offset + frame.size()));
    std::memcpy(buffer + offset, frame.data(), frame.size());
    uint8_t* entry = dma_at(status_ring_ + 16 * (status_index_ % 32), 16);
    // The driver must zero a status entry once it has read it. After 32 frames the index is back
    // at the same entry, and an old valid bit there would pass for a new frame.
    EXPECT_EQ(vesk::load_le64(entry), 0u) << "status entry " << status_index_ % 32 << " given back";
    uint64_t h = handle < 0 ? given : uint64_t(handle);
    // Length from bit 12, handle from 28, offset from 48, valid bits at 56 and 57, opcode from 58.
    // The length counts the offset too: 60 bytes at offset 2 with handle 5, opcode 3 and valid 1
    // give a length of 62 and the entry 0x0d0200005003e000.
    vesk::store_le64(entry, valid << 56 | uint64_t{opcode} << 58 | uint64_t(offset + frame.size()) << 12 |
                                h << 28 | uint64_t{offset} << 48);
    status_index_++;
    interrupt();
    return true;
  }
  // Status bit 7 belongs to port 0, bit 8 to port 1 and so on. The driver must find its own bit
  // and the state 2 in bits 8 and up before it delivers; a test that wants one without the other
  // overwrites the register after this call.
  void interrupt() {
    reg[u_irq_status] |= 1u << (port_ + 7);
    reg[u_irq_state] = 2u << 8;
  }

 private:
  // The window value that reaches an address. In the two larger BARs it is just bit 25. In the 2
  // MiB BAR 0x110100 lies in block 1, so the window is 0x77310000 and the register appears at BAR
  // offset 0x1e0100. A block that is not in the map gives a value unlike the start value in
  // window_changes().
  uint64_t window_for(uint32_t a) const {
    if (bar_size_ != 0x200000) return a & 0x2000000;
    auto it = block_base.find(a >> 20);
    return it == block_base.end() ? UINT64_MAX - 1 : (uint64_t{it->second} << 20 | (a & 0xf0000));
  }
  uint32_t window_reg() const {
    return bar_size_ == 0x8000000 ? 0x6110210 : bar_size_ == 0x2000000 ? 0x110210 : 0x130060;
  }
  // The unified address behind a BAR offset under the current window.
  bool unified(uint32_t offset, uint32_t* a) const {
    switch (bar_size_) {
      case 0x8000000:
        // The registers fill the upper part of this BAR: with the window at 0x2000000, offset
        // 0x6202218 is u_command at 0x2202218.
        if (offset < 0x6000000) return false;
        *a = (offset - 0x6000000) | (window_ & 0x2000000);
        return true;
      case 0x2000000:
        *a = offset | (window_ & 0x2000000);
        return true;
      default: {
        if (offset < 0x1e0000 || offset >= 0x1f0000) return false;
        // The map is searched backwards here, from window base to block, so the bases must be
        // distinct. A window that matches no base reaches nothing, and the access fails the test.
        for (auto [block, base] : block_base)
          if (base == window_ >> 20) {
            *a = block << 20 | (window_ & 0xf0000) | (offset - 0x1e0000);
            return true;
          }
        return false;
      }
    }
  }

  std::optional<uint64_t> bar_read(uint32_t offset, uint32_t bytes) {
    EXPECT_EQ(bytes, 4u);
    // This comes before the translation because in the larger BARs the window register lies inside
    // the range that unified() accepts, and would be reported there as an unknown register.
    if (offset == window_reg()) {
      window_reads++;
      return window_;
    }
    uint32_t a = 0;
    if (!unified(offset, &a)) {
      ADD_FAILURE() << "read of BAR offset " << std::hex << offset << " outside the window";
      return 0xffffffff;
    }
    if (!known_.count(a)) {
      ADD_FAILURE() << "read of unified address " << std::hex << a << ": no register there";
      return 0xffffffff;
    }
    uint32_t v = read_unified(a);
    log.push_back({false, a, v});
    return v;
  }
  void bar_write(uint32_t offset, uint32_t bytes, uint32_t v) {
    EXPECT_EQ(bytes, 4u);
    if (offset == window_reg()) {
      // The low 16 bits must be clear, since the offset within the 64 KiB window supplies them,
      // and so must bits 20 to 0 apart from the four that pick the 64 KiB part of the block.
      if (bar_size_ == 0x200000) EXPECT_EQ(v & 0xfffff, v & 0xf0000) << "a 64 KiB window";
      else reg_device::check_bits("window", offset, v, 0x2000000);
      window_writes++;
      window_ = v;
      return;
    }
    uint32_t a = 0;
    if (!unified(offset, &a)) {
      ADD_FAILURE() << "write of BAR offset " << std::hex << offset << " outside the window";
      return;
    }
    if (!known_.count(a)) {
      ADD_FAILURE() << "write of unified address " << std::hex << a << ": no register there";
      return;
    }
    log.push_back({true, a, v});
    write_unified(a, v);
  }

  uint32_t read_unified(uint32_t a) {
    uint64_t now = state().now_ns;
    // Readiness is worked out when the driver looks, as the model has no timer of its own. Once
    // the driver has answered with 0xf00f the state is left alone, or a later read would turn it
    // back to 0xff01.
    if (a == u_fw_state && booting_ && reg[a] != 0xf00f && boot_ns != never && now >= boot_started_ + boot_ns)
      reg[a] = 0xff01;
    // The receive side reports ready only after the driver has acknowledged the main firmware with
    // 0xf00f, so a driver that waits for the two in the other order times out.
    if (a == u_rx_fw_state)
      return rx_firmware_ready && reg[u_fw_state] == 0xf00f && now >= rx_firmware_at_ns ? 0xff01 : 0;
    return reg[a];
  }

  void write_unified(uint32_t a, uint32_t v) {
    // Stored before it is acted on, because the handlers below read their arguments from reg and
    // then overwrite this very register with the answer.
    reg[a] = v;
    if (a == u_rom_start && v == 0x31) {
      // The driver has to clear the boot word and write 5 to 0x2202198 before the start command,
      // not after it.
      EXPECT_EQ(reg[u_boot], 0u);
      EXPECT_EQ(reg[0x2202198], 5u);
      booting_ = true;
      boot_started_ = state().now_ns;
    } else if (a == u_command && (v & 0x80000000)) {
      // The top bit marks the command as pending and the rest is its number. run_command()
      // replaces the word with a result, which clears the bit the driver waits on.
      run_command(v & 0x7fffffff);
    } else if (a == port_status_reg[port_] && v == 0xffffffff) {
      // All ones written to the port's own status register acknowledge the interrupt. Another
      // port's status register is stored and changes nothing here, so a driver using the wrong one
      // would keep seeing its interrupt.
      reg[u_irq_status] &= ~(1u << (port_ + 7));
      reg[u_irq_state] = 0;
    } else if (rx_context && a == 0x2202000 + rx_producer_reply) {
      // Reached only while a receive context exists and only at the offset its reply named, so
      // posted() grows only if the driver took the register from the reply.
      take_rx_descriptors(v);
    } else if (tx_context && a == 0x2202000 + tx_producer_off) {
      run_tx(v);
    } else if (a == u_mb_control && v == 1) {
      mailbox();
    }
  }

  void run_command(uint32_t number) {
    // The arguments are read at the moment of the command, so the driver must have written them
    // first.
    command c{number, reg[u_arg1], reg[u_arg2], reg[u_arg3]};
    commands.push_back(c);
    EXPECT_EQ(reg[u_signature], 0xcafe0100u | port_);
    uint32_t result = 1;
    if (auto it = command_result.find(number); it != command_result.end()) result = it->second;
    if (result != 1) {
      reg[u_command] = result;
      return;
    }
    // The host address of the request, high half in the first argument. The destroy commands carry
    // a context id in that argument instead and do not use this value.
    uint64_t request = uint64_t{c.arg1} << 32 | c.arg2;
    switch (number) {
      case 7: {
        EXPECT_EQ(c.arg3, 224u);
        // Request and reply share one host area: 224 bytes of request, then 176 bytes for the
        // reply, whose address the request gives in its first 8 bytes.
        uint8_t* q = dma_at(request, 400);
        if (!q) break;
        EXPECT_EQ(vesk::load_le64(q), request + 224);
        EXPECT_EQ(vesk::load_le32(q + 8), 5u);
        EXPECT_EQ(vesk::load_le32(q + 24), 1u);
        EXPECT_EQ(vesk::load_le32(q + 36), 24u);
        EXPECT_EQ(vesk::load_le16(q + 40), 1u);
        EXPECT_EQ(vesk::load_le16(q + 42), 1u);
        EXPECT_EQ(vesk::load_le64(q + 184), 1546u);
        EXPECT_EQ(vesk::load_le32(q + 192), 32u);
        EXPECT_EQ(vesk::load_le32(q + 208), 32u);
        rx_ring_ = vesk::load_le64(q + 176);
        status_ring_ = vesk::load_le64(q + 200);
        // The 32 receive descriptors of 16 bytes take 512 bytes and the status ring must follow
        // directly.
        EXPECT_EQ(status_ring_, rx_ring_ + 512);
        uint8_t* reply = q + 224;
        vesk::store_le16(reply + 20, rx_id);
        vesk::store_le32(reply + 152, rx_producer_reply);
        vesk::store_le32(reply + 160, status_consumer_off);
        vesk::store_le32(reply + 164, irq_mask_off);
        // From here on the named registers exist. Touching them before the reply has been given
        // would fail as an unknown address.
        for (uint32_t off : {rx_producer_reply, status_consumer_off, irq_mask_off}) known_.insert(0x2202000 + off);
        rx_context = true;
        // A new context starts at slot 0 of both rings, so a driver that opens again must reset
        // its own indices too.
        rx_seen_ = 0;
        status_index_ = 0;
        posted_.clear();
        break;
      }
      case 9: {
        EXPECT_EQ(c.arg3, 208u);
        // The same layout as for the receive context, with 208 bytes of request and 144 of reply.
        uint8_t* q = dma_at(request, 352);
        if (!q) break;
        EXPECT_EQ(vesk::load_le64(q), request + 208);
        EXPECT_EQ(vesk::load_le32(q + 24), 5u);
        EXPECT_EQ(vesk::load_le32(q + 40), 1u);
        EXPECT_EQ(vesk::load_le32(q + 64), 8u);
        tx_consumer_ = vesk::load_le64(q + 8);
        tx_ring_ = vesk::load_le64(q + 56);
        // Eight transmit entries of 64 bytes take 512 bytes; the consumer index that run_tx()
        // writes back sits right behind them.
        EXPECT_EQ(tx_consumer_, tx_ring_ + 512);
        uint8_t* reply = q + 208;
        vesk::store_le16(reply + 4, tx_id);
        vesk::store_le32(reply + 8, tx_producer_off);
        known_.insert(0x2202000 + tx_producer_off);
        tx_context = true;
        tx_seen_ = 0;
        break;
      }
      case 8:
        EXPECT_EQ(c.arg1, rx_id);
        rx_context = false;
        break;
      case 10:
        EXPECT_EQ(c.arg1, tx_id);
        tx_context = false;
        break;
      default: ADD_FAILURE() << "command " << number;
    }
    reg[u_command] = 1;
  }

  void take_rx_descriptors(uint32_t producer) {
    EXPECT_LT(producer, 32u);
    // Equal indices mean that nothing is new, so one write can hand over at most 31 descriptors.
    // Going from 30 to producer 2 takes slots 30, 31, 0 and 1.
    while (rx_seen_ != producer % 32) {
      uint8_t* d = dma_at(rx_ring_ + 16 * rx_seen_, 16);
      // receive() leaves a length in this field, so a driver that reuses a descriptor has to clear
      // it before posting it again.
      EXPECT_EQ(vesk::load_le32(d + 4), 0u);
      posted_.push_back({vesk::load_le32(d), vesk::load_le64(d + 8), rx_seen_});
      rx_seen_ = (rx_seen_ + 1) % 32;
    }
  }

  // Works through the entries up to the producer index at once, then publishes the consumer index.
  // No interrupt is raised, so the driver learns of the completion only when it reads that index.
  void run_tx(uint32_t producer) {
    EXPECT_LT(producer, 8u);
    while (tx_seen_ != producer % 8) {
      uint8_t* d = dma_at(tx_ring_ + 64 * tx_seen_, 64);
      uint64_t w[8];
      for (int i = 0; i < 8; i++) w[i] = vesk::load_le64(d + 8 * i);
      // This first word marks a filter request. Filters travel through the transmit ring and take
      // up entries like frames do, which is why they need a transmit context.
      if (w[0] == 0xa000000) {
        EXPECT_EQ(w[1], uint64_t{port_} << 16 | 1);
        mac_address mac;
        // The operation is in the low 16 bits and the address above it, first byte lowest. Adding
        // 00:0e:1e:00:00:10 is therefore 0x1000001e0e000001.
        for (int k = 0; k < 6; k++) mac[k] = uint8_t(w[2] >> (16 + 8 * k));
        filter_ops.push_back(w[2]);
        if ((w[2] & 0xffff) == 1) filters.insert(mac);
        else if ((w[2] & 0xffff) == 2) filters.erase(mac);
        else ADD_FAILURE() << "filter operation " << (w[2] & 0xffff);
      } else {
        // The low 40 bits are fixed and the length sits above them, so a 60-byte frame gives
        // 0x3c0100800000. The length must appear again in word 5.
        EXPECT_EQ(w[0] & 0xffffffffffull, 0x100800000ull);
        uint32_t length = uint32_t(w[0] >> 40);
        EXPECT_EQ(w[5], length);
        // The port goes into two neighbouring nibbles: port 3 gives 0x33 shifted up by 32.
        EXPECT_EQ(w[2], uint64_t{port_} << 32 | uint64_t{port_} << 36);
        if (uint8_t* f = dma_at(w[4], length)) wire.add(f, length);
      }
      // The words a request does not use must be zero. Ring entries are used again, so leftovers
      // of an earlier request would show here; word 1 is exempt for filter requests, which carry
      // the port in it.
      for (int i : {1, 3, 6, 7})
        if (w[0] != 0xa000000 || i != 1) EXPECT_EQ(w[i], 0u) << "word " << i;
      tx_seen_ = (tx_seen_ + 1) % 8;
    }
    vesk::store_le32(dma_at(tx_consumer_, 4), tx_seen_);
  }

  // One transfer of up to 8 bytes. A length in the command makes it a store to setting op; a
  // length of 0 makes it a fetch, and then op is the setting's number plus one: setting 1 is
  // stored with 1 and fetched with 2.
  void mailbox() {
    mailbox_transfers++;
    uint32_t c = reg[u_mb_command];
    uint32_t piece = c >> 24, length = (c >> 16) & 0xff, last = (c >> 7) & 1, op = c & 0x7f;
    EXPECT_EQ((c >> 8) & 0xff, port_);
    if (mailbox_stuck) {
      reg[u_mb_control] = 0;
      return;
    }
    uint8_t buf[8];
    // The first data register holds the last four bytes. The address 02:0e:1e:aa:bb:cc is
    // right-aligned in the 8 bytes, so data1 is 0x0000020e and data0 is 0x1eaabbcc.
    vesk::store_be32(buf, reg[u_mb_data1]);
    vesk::store_be32(buf + 4, reg[u_mb_data0]);
    uint32_t offset = piece * 8;
    uint32_t error = 0, reported = 0;
    if (length) {
      // A store of setting `op`, 8 bytes right-aligned per piece.
      std::vector<uint8_t>& v = pending_;
      // The first piece sizes the value and clears what an earlier store left behind. The setting
      // itself changes only with the last piece.
      if (offset == 0) v.assign(length, 0);
      // A value of 20 bytes comes as 8, 8 and 4. The last 4 sit in the lower half of the buffer,
      // which is data0 alone.
      uint32_t n = std::min<uint32_t>(length - offset, 8);
      std::memcpy(v.data() + offset, buf + 8 - n, n);
      EXPECT_EQ(last, length - offset <= 8 ? 1u : 0u);
      if (last) settings[op] = v;
      reported = length;
    } else {
      auto it = settings.find(op - 1);
      if (it == settings.end()) {
        error = 1;
      } else {
        const std::vector<uint8_t>& v = it->second;
        std::memset(buf, 0, 8);
        if (offset < v.size()) {
          uint32_t n = std::min<uint32_t>(uint32_t(v.size()) - offset, 8);
          std::memcpy(buf + 8 - n, v.data() + offset, n);
        }
        // The full length is reported with each piece, so the driver knows from the first answer
        // how many pieces there are, even when its own buffer is shorter.
        reported = uint32_t(v.size());
        reg[u_mb_data1] = vesk::load_be32(buf);
        reg[u_mb_data0] = vesk::load_be32(buf + 4);
      }
    }
    // Ready, with the error in bits 8 and up and the length from bit 16: a fetched 6-byte value
    // gives 0x60002, an unknown setting 0x102.
    reg[u_mb_control] = 2 | error << 8 | reported << 16;
  }

  bench_function& f_;
  uint32_t bar_size_, port_;
  uint64_t window_ = 0;
  bool booting_ = false;
  uint64_t boot_started_ = 0;
  uint64_t rx_ring_ = 0, status_ring_ = 0, tx_ring_ = 0, tx_consumer_ = 0;
  // The first two are kept within their rings (32 and 8). The status index runs on and is reduced
  // where it is used.
  uint32_t rx_seen_ = 0, tx_seen_ = 0, status_index_ = 0;
  struct posted_buffer {
    uint32_t handle;
    uint64_t address;
    uint32_t descriptor;
  };
  std::vector<posted_buffer> posted_;
  // Collects the pieces of a store until the last one has come.
  std::vector<uint8_t> pending_;
  // The addresses the driver may touch. It grows as contexts are created and does not shrink when
  // they are destroyed.
  std::set<uint32_t> known_;
};

// The fixture puts the adapter at device 9 with the port as its function number, and attaches a
// model. A test calls make() once, or fresh() for each case that needs an untouched adapter.
class Nx : public DriverTest {
 protected:
  void TearDown() override {
    DriverTest::TearDown();
    // Goes after the base class has torn down, so function 0 is still there while that happens.
    function0_.reset();
  }
  void make(uint32_t bar_size = 0x2000000, uint32_t port = 0) {
    model_.reset();
    if (port != 0) {
      // Another function of the device exists only on a multi-function one.
      function0_ = std::make_unique<bench_function>(vesk::pci_location(0, 9, 0), 0x4040, 0x0100);
      // Bit 7 of the PCI header type marks a multi-function device. It has to be set in function
      // 0, which is why a port above 0 needs this second function.
      function0_->config().set8(0x0e, 0x80);
    }
    bench_function& f = bench(vesk::pci_location(0, 9, port), 0x4040, 0x0100, bar_size);
    if (port == 0) f.config().set8(0x0e, 0x80);
    model_ = std::make_unique<nx_model>(f, bar_size, port);
  }
  void fresh(uint32_t bar_size = 0x2000000, uint32_t port = 0) {
    // Ending and starting the fixture by hand keeps the calls in pairs, as the test framework
    // makes one more TearDown at the end.
    TearDown();
    SetUp();
    make(bar_size, port);
  }
  void poll() { dev()->op->poll(dev()); }
  nx_model& m() { return *model_; }
  mac_address mac() const {
    mac_address a;
    std::copy(dev()->hw_address, dev()->hw_address + 6, a.begin());
    return a;
  }
  // A frame to `to` (the adapter filters on the port's address).
  static bytes frame(const mac_address& to, uint8_t fill, size_t length = 60) {
    // The header takes 14 bytes, so length is that of the whole frame and must be at least 14.
    return eth_frame(to, {2, 0, 0, 0, 0, 9}, 0x88b5, bytes(length - 14, fill));
  }
  vesk::settings_block* clp() { return vesk::cfg_find_child(&dev()->settings.block, "clp"); }

  std::unique_ptr<bench_function> function0_;
  std::unique_ptr<nx_model> model_;
};

TEST_F(Nx, EachBarSizeReachesTheRegistersThroughItsWindowMovedOnlyWhenItMust) {
  struct row {
    const char* name;
    uint32_t bar_size;
    uint32_t code;
  };
  const row rows[] = {
      {"128 MiB", 0x8000000, 0},
      {"32 MiB", 0x2000000, 0},
      {"2 MiB", 0x200000, 0},
      {"another size: refused", 0x1000000, e_inval},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fresh(r.bar_size);
    // The firmware counts as running, so the probe neither starts it nor waits for it.
    m().reg[u_fw_state] = 0xf00f;
    ASSERT_EQ(positive(pci_->probe()), r.code);
    if (r.code) {
      // The BAR size is judged before any register is touched; with an unknown layout there would
      // be no valid offset to use.
      EXPECT_TRUE(m().log.empty());
      continue;
    }
    for (uint32_t a : warm_regs) EXPECT_EQ(m().writes_to(a), std::vector<uint32_t>{0x1000 + a % 0x100}) << a;
    open();
    EXPECT_EQ(mac(), port_mac[0]);
    dev()->op->irq(dev(), 1);
    ASSERT_EQ(send(dev(), frame(broadcast_mac, 1)), 0);
    ASSERT_TRUE(m().receive(frame(port_mac[0], 2)));
    for (int i = 0; i < 3; i++) poll();
    // Three polls and one acknowledgement: it clears the interrupt, and the later polls find
    // nothing to do.
    EXPECT_EQ(m().writes_to(port_status_reg[0]), std::vector<uint32_t>{0xffffffff});
    ASSERT_EQ(m().wire.frames.size(), 1u);
    vesk::iochunk_handle c = vesk::ndev_take_received(dev());
    ASSERT_TRUE(c);
    EXPECT_EQ(bytes(c->data, c->tail), frame(port_mac[0], 2));
    // Every access reached the address it meant (the model saw it there),
    // and the window moved only where the next address needed another.
    EXPECT_EQ(m().window_writes, m().window_changes());
    EXPECT_EQ(m().window_reads, m().window_writes) << "each move read back";
    EXPECT_LT(m().window_writes * 4, m().log.size()) << "most accesses share the window";
  }
  fresh();
  pci_->drop_bar();
  EXPECT_EQ(positive(pci_->probe()), e_inval);
}

TEST_F(Nx, TheFirmwareIsStartedOrFoundRunningAndMustBeReady) {
  struct row {
    const char* name;
    uint32_t state, boot_loader, rom_status;
    uint64_t boot_ns;
    bool rx_ready;
    uint64_t rx_at_ns;
    uint32_t ports;
    uint32_t code;
    uint64_t took_ms;
  };
  const row rows[] = {
      {"cold: started, ready after 3 s", 0, 0, 0, 3'000'000'000, true, 0, 3, 0, 3000},
      {"boot loader done: started", 0, 0x55555555, 0x80000f, 0, true, 0, 3, 0, 0},
      {"boot loader not done: refused", 0, 0x55555555, 0x7, 0, true, 0, 3, e_io, 0},
      {"never ready: 50 s", 0, 0, 0, never, true, 0, 3, e_timeout, 50000},
      {"running already: not started again", 0xf00f, 0, 0, never, true, 0, 3, 0, 0},
      {"receive side ready after a second", 0xf00f, 0, 0, never, true, 1'000'000'000, 3, 0, 1000},
      {"receive side never ready", 0xf00f, 0, 0, never, false, 0, 3, e_timeout, 2000},
      {"the port is not present", 0xf00f, 0, 0, never, true, 0, 2, e_notsup, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fresh();
    m().reg[u_fw_state] = r.state;
    m().reg[u_boot] = r.boot_loader;
    m().reg[u_rom_status] = r.rom_status;
    m().boot_ns = r.boot_ns;
    m().rx_firmware_ready = r.rx_ready;
    // Made relative to the present, as the clock need not stand at zero after fresh().
    m().rx_firmware_at_ns = state().now_ns + r.rx_at_ns;
    m().reg[u_ports] = r.ports;
    uint64_t start = state().now_ns;
    EXPECT_EQ(positive(pci_->probe()), r.code);
    // Each wait is a whole second, so giving up takes exactly 50 of them for the firmware and 2
    // for the receive side. A condition that holds at once must cost no wait.
    EXPECT_EQ(state().now_ns - start, r.took_ms * 1'000'000) << "waits of 1 s";
    bool started = !m().writes_to(u_rom_start).empty();
    // A failed boot loader check must come before the start command, so that row leaves the ROM
    // register untouched.
    EXPECT_EQ(started, r.state != 0xf00f && r.code != e_io);
    if (started) {
      EXPECT_EQ(m().writes_to(u_rom_start), std::vector<uint32_t>{0x31});
      for (uint32_t a : {0x2202240u, 0x220223cu, 0x22022fcu}) EXPECT_EQ(m().writes_to(a), std::vector<uint32_t>{0});
    }
    if (r.state == 0xf00f) {
      for (uint32_t a : warm_regs) EXPECT_EQ(m().writes_to(a), std::vector<uint32_t>{0x1000 + a % 0x100}) << a;
    } else {
      for (uint32_t a : warm_regs) EXPECT_TRUE(m().writes_to(a).empty());
    }
    // The driver has acknowledged the ready state. The receive side waits for this value, and the
    // next probe knows the running firmware by it.
    if (r.code == 0) EXPECT_EQ(m().reg[u_fw_state], 0xf00fu);
  }
  // A probe after a successful start finds the firmware running.
  fresh();
  ASSERT_EQ(pci_->probe(), 0);
  // Removing the device leaves the firmware state alone, so the model still reads 0xf00f for the
  // second probe.
  pci_->remove();
  m().log.clear();
  ASSERT_EQ(pci_->probe(), 0);
  EXPECT_TRUE(m().writes_to(u_rom_start).empty());
}

TEST_F(Nx, FunctionZeroSetsEveryFunctionAndPortOneTakesItsReversedAddress) {
  make(0x2000000, 0);
  ASSERT_EQ(pci_->probe(), 0);
  EXPECT_EQ(mac(), port_mac[0]);
  // All eight function numbers are written, not just the ones the bench has. The driver on port 1
  // must write none of them.
  for (uint32_t fn = 0; fn < 8; fn++) {
    uint16_t at = vesk::pci_location(0, 9, fn);
    auto w = pci().writes_to(at, 0xc8);
    ASSERT_EQ(w.size(), 1u) << fn;
    EXPECT_EQ(w[0].value, 0xf1000u);
    size_t reads = 0;
    for (const auto& a : pci().log) reads += !a.write && a.busdevfn == at && a.reg == 0xc8;
    EXPECT_EQ(reads, 2u) << fn;
  }
  fresh(0x2000000, 1);
  ASSERT_EQ(pci_->probe(), 0);
  EXPECT_EQ(mac(), port_mac[1]);
  for (uint32_t fn = 0; fn < 8; fn++) EXPECT_TRUE(pci().writes_to(vesk::pci_location(0, 9, fn), 0xc8).empty());
  open();
  // Port 1's frames, filters, interrupt registers and link nibble.
  ASSERT_EQ(send(dev(), frame(broadcast_mac, 3)), 0);
  ASSERT_EQ(m().wire.frames.size(), 1u);
  EXPECT_TRUE(m().filters.count(port_mac[1]));
  dev()->op->irq(dev(), 1);
  EXPECT_EQ(m().writes_to(port_mask_reg[1]), std::vector<uint32_t>{0xfbff});
  // The link word has one nibble for each port and 1 means up, so 0x10 is port 1 up while port 0's
  // nibble is not.
  m().reg[u_link] = 0x10;
  poll();
  EXPECT_TRUE(vesk::ndev_link_ok(dev()));
}

TEST_F(Nx, EachPortHasItsAddressAndInterruptRegisters) {
  for (uint32_t port = 0; port < 8; port++) {
    SCOPED_TRACE(port);
    // The smallest BAR is the strictest here, as it shows just 64 KiB at a time.
    fresh(0x200000, port);
    open();
    EXPECT_EQ(mac(), mac_of_port(port));
    dev()->op->irq(dev(), 1);
    EXPECT_EQ(m().writes_to(port_mask_reg[port]), std::vector<uint32_t>{0xfbff});
    ASSERT_TRUE(m().receive(frame(mac_of_port(port), 1)));
    poll();
    EXPECT_TRUE(vesk::ndev_take_received(dev()));
    EXPECT_EQ(m().writes_to(port_status_reg[port]), std::vector<uint32_t>{0xffffffff});
  }
}

// The firmware names the context registers by their offset from the
// context base: each must be a whole, aligned register of the base's
// block, which the 2 MiB window reaches.
TEST_F(Nx, ContextRegisterOffsetsMustBeWholeRegistersOfTheBlock) {
  struct row {
    const char* name;
    uint32_t offset;
    uint32_t code;
  };
  // The context base is 0x2202000, so 0xfdffc is 0x22ffffc, the last dword of the block, and
  // 0xfe000 is 0x2300000, where no window leads. All ones wraps in 32 bits to 0x2201fff, back
  // inside the block, so a range check on the wrapped sum would not catch it.
  for (row r : {row{"the block's last register", 0xfdffc, 0}, row{"one past it", 0xfe000, e_proto},
                row{"straddling the end", 0xfdffe, e_proto}, row{"unaligned", 0x102, e_proto},
                row{"all ones", 0xffffffff, e_proto}}) {
    SCOPED_TRACE(r.name);
    fresh(0x200000, 0);
    m().rx_producer_reply = r.offset;
    ASSERT_EQ(pci_->probe(), 0);
    size_t baseline = heap_in_use();
    EXPECT_EQ(positive(vesk::ndev_open_device(dev())), r.code);
    if (r.code) {
      // The bad offset is found only after the firmware has made the context, so the driver has to
      // send the destroy command on its way out.
      EXPECT_FALSE(m().rx_context) << "destroyed again";
      EXPECT_EQ(heap_in_use(), baseline);
      continue;
    }
    EXPECT_EQ(m().posted(), 16u) << "through the named register";
    close();
  }
}

TEST_F(Nx, ContextsAndFiltersFollowOpenAndCloseAndCommandFailuresUnwind) {
  make();
  ASSERT_EQ(pci_->probe(), 0);
  size_t baseline = heap_in_use();
  // Repeated so that a leak, or an index kept over from the last open, shows up.
  for (int i = 0; i < 3; i++) {
    m().commands.clear();
    m().filter_ops.clear();
    ASSERT_EQ(vesk::ndev_open_device(dev()), 0);
    EXPECT_TRUE(m().rx_context && m().tx_context);
    EXPECT_EQ(m().filters, (std::set<mac_address>{broadcast_mac, port_mac[0]}));
    EXPECT_EQ(m().posted(), 16u);
    vesk::ndev_close_device(dev());
    EXPECT_FALSE(m().rx_context || m().tx_context);
    EXPECT_TRUE(m().filters.empty());
    std::vector<uint32_t> order;
    for (auto& c : m().commands) order.push_back(c.number);
    // Destroyed in the reverse order of creation. The filter removals need the transmit ring, so
    // they must come before command 10.
    EXPECT_EQ(order, (std::vector<uint32_t>{7, 9, 10, 8}));
    // Broadcast first on the way up, last on the way down.
    ASSERT_EQ(m().filter_ops.size(), 4u);
    EXPECT_EQ(m().filter_ops[0] & 0xffff, 1u);
    EXPECT_EQ(m().filter_ops[0] >> 16, 0xffffffffffffull);
    EXPECT_EQ(m().filter_ops[2] & 0xffff, 2u);
    // The same address with operation 2 in place of 1.
    EXPECT_EQ(m().filter_ops[3], m().filter_ops[0] - 1 + 2);
    EXPECT_EQ(heap_in_use(), baseline) << i;
  }
  struct row {
    const char* name;
    uint32_t command, result;
    uint32_t code;
    std::vector<uint32_t> order;
  };
  const row rows[] = {
      {"receive context: error", 7, 2, e_io, {7}},
      {"receive context: time-out", 7, 3, e_timeout, {7}},
      {"receive context: other", 7, 9, e_proto, {7}},
      {"transmit context: busy for ever", 9, 0x80000000, e_timeout, {7, 9, 8}},
      {"a register past the context block", 0, 0, e_proto, {7, 8}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    m().commands.clear();
    // Command 0 marks the row that spoils a register offset in the reply instead of a command
    // result.
    if (r.command) m().command_result = {{r.command, r.result}};
    else m().rx_producer_reply = 0xfe004;
    uint64_t start = now_ms();
    EXPECT_EQ(positive(vesk::ndev_open_device(dev())), r.code);
    // Command 9 uses up all its 2000 waits, while commands 7 and 8 take one each.
    if (r.result == 0x80000000) EXPECT_EQ(now_ms() - start, 2000u + 2) << "2000 waits of 1 ms, one for each other";
    std::vector<uint32_t> order;
    for (auto& c : m().commands) order.push_back(c.number);
    EXPECT_EQ(order, r.order);
    EXPECT_FALSE(m().rx_context);
    EXPECT_EQ(heap_in_use(), baseline);
    m().command_result.clear();
    m().rx_producer_reply = rx_producer_off;
    m().reg[u_command] = 1;
  }
}

TEST_F(Nx, RingsWrapHandlesOutOfRangeAreDroppedAndCloseCancelsTransmits) {
  make();
  open();
  // Seven frames fill the eight-entry ring (two entries went to filters
  // and are complete).
  for (int i = 0; i < 20; i++) {
    ASSERT_EQ(send(dev(), frame(broadcast_mac, uint8_t(i), 60 + i)), 0);
    poll();
  }
  ASSERT_EQ(m().wire.frames.size(), 20u);
  for (int i = 0; i < 20; i++) EXPECT_EQ(m().wire.frames[i].bytes, frame(broadcast_mac, uint8_t(i), 60 + i));
  // The model raises no interrupt for transmits, so these were reaped with interrupts off and
  // without one pending. The two filter entries are not counted.
  EXPECT_EQ(dev()->tx_stats.good, 20u);
  // 40 frames across both 32-entry rings, at offsets in the buffer.
  for (int i = 0; i < 40; i++) {
    // The offsets run through 0, 2 and 4. The driver must start the frame there and take the
    // offset off the reported length.
    ASSERT_TRUE(m().receive(frame(port_mac[0], uint8_t(i), 100 + i), i % 3 * 2)) << i;
    poll();
    vesk::iochunk_handle c = vesk::ndev_take_received(dev());
    ASSERT_TRUE(c) << i;
    EXPECT_EQ(bytes(c->data, c->tail), frame(port_mac[0], uint8_t(i), 100 + i));
  }
  // Opcode 4 and either valid bit are frames too.
  ASSERT_TRUE(m().receive(frame(port_mac[0], 0x60), 0, -1, 4, 2));
  ASSERT_TRUE(m().receive(frame(port_mac[0], 0x61), 0, -1, 3, 3));
  poll();
  for (uint8_t fill : {0x60, 0x61}) {
    vesk::iochunk_handle c = vesk::ndev_take_received(dev());
    ASSERT_TRUE(c);
    EXPECT_EQ(bytes(c->data, c->tail), frame(port_mac[0], fill));
  }
  // Handles the driver never gave are dropped and their entries passed.
  for (int64_t bad : {16, 0xffff}) ASSERT_TRUE(m().receive(frame(port_mac[0], 0x70), 0, bad));
  ASSERT_TRUE(m().receive(frame(port_mac[0], 0x71)));
  poll();
  EXPECT_EQ(error_count(dev()->rx_stats, e_inval), 2u);
  vesk::iochunk_handle c = vesk::ndev_take_received(dev());
  ASSERT_TRUE(c);
  EXPECT_EQ(bytes(c->data, c->tail), frame(port_mac[0], 0x71));
  EXPECT_FALSE(vesk::ndev_take_received(dev()));
  // A full ring: the eighth outstanding entry is refused.
  dev()->op->irq(dev(), 1);  // no interrupt: polls reap nothing
  m().reg[u_irq_status] = 0;
  // With eight entries and equal indices meaning empty, seven can be outstanding. The model has
  // finished all seven, but the driver counts an entry as taken until a poll reaps it.
  for (int i = 0; i < 7; i++) ASSERT_EQ(send(dev(), frame(broadcast_mac, uint8_t(0x40 + i))), 0);
  // The null chunk shows that the ring is checked before the chunk is looked at.
  EXPECT_EQ(positive(dev()->op->transmit(dev(), vesk::borrowed_chunk(nullptr))), e_nobufs);
  poll();
  EXPECT_EQ(dev()->tx_stats.good, 20u) << "no interrupt, nothing reaped";
  close();
  EXPECT_EQ(error_count(dev()->tx_stats, e_cancelled), 7u);
}

TEST_F(Nx, InterruptsGatePollAndTheLinkIsReadEvery4096Polls) {
  make();
  open();
  EXPECT_FALSE(vesk::ndev_link_ok(dev())) << "no link state at probe";
  dev()->op->irq(dev(), 1);
  EXPECT_EQ(m().reg[0x2202000 + irq_mask_off], 1u);
  EXPECT_EQ(m().writes_to(port_mask_reg[0]), std::vector<uint32_t>{0xfbff});
  m().reg[u_link] = 0x21;  // port 0 up, port 1 down
  ASSERT_TRUE(m().receive(frame(port_mac[0], 1)));
  // receive() raised the interrupt; taking it back leaves the frame in the ring with nothing to
  // announce it.
  m().reg[u_irq_status] = 0;  // not for this port
  poll();
  EXPECT_TRUE(vesk::ndev_link_ok(dev())) << "read on the first poll";
  EXPECT_FALSE(vesk::ndev_take_received(dev()));
  m().reg[u_irq_status] = 1u << 8;  // port 1's
  poll();
  EXPECT_FALSE(vesk::ndev_take_received(dev()));
  m().interrupt();
  m().reg[u_irq_state] = 1u << 8;  // not yet in the state that delivers
  poll();
  EXPECT_FALSE(vesk::ndev_take_received(dev()));
  m().interrupt();
  poll();
  EXPECT_TRUE(vesk::ndev_take_received(dev()));
  EXPECT_EQ(m().writes_to(port_status_reg[0]), std::vector<uint32_t>{0xffffffff});
  EXPECT_EQ(m().count(false, u_link), 1u);
  m().reg[u_link] = 0x22;
  // The first poll read the link. Three more polls above and these 4093 make 4096 without a read,
  // and the poll after them reads again.
  for (int i = 0; i < 4093; i++) poll();
  EXPECT_EQ(m().count(false, u_link), 1u);
  EXPECT_TRUE(vesk::ndev_link_ok(dev()));
  poll();
  EXPECT_EQ(m().count(false, u_link), 2u) << "the countdown of 4096 ran out";
  EXPECT_FALSE(vesk::ndev_link_ok(dev()));
  dev()->op->irq(dev(), 0);
  EXPECT_EQ(m().reg[0x2202000 + irq_mask_off], 0u);
}

TEST_F(Nx, ClpSettingsGoThroughTheMailboxInEightBytePieces) {
  make();
  ASSERT_EQ(pci_->probe(), 0);
  ASSERT_NE(clp(), nullptr);
  // "mac" is setting 1: stored with operation 1, one piece.
  const uint8_t new_mac[6] = {0x02, 0x0e, 0x1e, 0xaa, 0xbb, 0xcc};
  ASSERT_EQ(vesk::cfg_store(clp(), &vesk::setting_mac, new_mac, 6), 0);
  EXPECT_EQ(m().mailbox_transfers, 1u);
  EXPECT_EQ(m().settings[1], std::vector<uint8_t>(new_mac, new_mac + 6));
  uint8_t back[6] = {};
  m().mailbox_transfers = 0;
  EXPECT_EQ(vesk::cfg_fetch_raw(clp(), &vesk::setting_mac, back, sizeof(back)), 6);
  EXPECT_EQ(0, std::memcmp(back, new_mac, 6));
  EXPECT_EQ(m().mailbox_transfers, 1u);
  // A numeric setting of the block's own scope has its tag as id.
  vesk::setting_descriptor five{.name = "", .description = "", .codec = nullptr, .tag = 5,
                                .scope = clp()->default_scope};
  EXPECT_TRUE(vesk::cfg_applies(clp(), &five));
  vesk::setting_descriptor other = five;
  other.scope = nullptr;
  EXPECT_FALSE(vesk::cfg_applies(clp(), &other));
  std::vector<uint8_t> long_value(20);
  for (int i = 0; i < 20; i++) long_value[i] = uint8_t(0x30 + i);
  m().mailbox_transfers = 0;
  ASSERT_EQ(vesk::cfg_store(clp(), &five, long_value.data(), 20), 0);
  // 20 bytes need pieces of 8, 8 and 4.
  EXPECT_EQ(m().mailbox_transfers, 3u);
  EXPECT_EQ(m().settings[5], long_value);
  m().mailbox_transfers = 0;
  uint8_t got[32] = {};
  EXPECT_EQ(vesk::cfg_fetch_raw(clp(), &five, got, sizeof(got)), 20);
  EXPECT_EQ(std::vector<uint8_t>(got, got + 20), long_value);
  EXPECT_EQ(m().mailbox_transfers, 3u);
  // A short buffer takes pieces only while they fit, and the length.
  m().mailbox_transfers = 0;
  uint8_t part[9] = {};
  EXPECT_EQ(vesk::cfg_fetch_raw(clp(), &five, part, sizeof(part)), 20);
  EXPECT_EQ(std::vector<uint8_t>(part, part + 9), std::vector<uint8_t>(long_value.begin(), long_value.begin() + 9));
  // Offsets 0 and 8 lie inside the 9 bytes, offset 16 does not. Only one byte of the second piece
  // may be copied, yet the result is still the full 20.
  EXPECT_EQ(m().mailbox_transfers, 2u);
  // Another port's transfers carry its own number (the model checks it).
  {
    SCOPED_TRACE("port 3");
    fresh(0x2000000, 3);
    ASSERT_EQ(pci_->probe(), 0);
    ASSERT_EQ(vesk::cfg_store(clp(), &vesk::setting_mac, new_mac, 6), 0);
    EXPECT_EQ(m().settings[1], std::vector<uint8_t>(new_mac, new_mac + 6));
    uint8_t again[6] = {};
    EXPECT_EQ(vesk::cfg_fetch_raw(clp(), &vesk::setting_mac, again, sizeof(again)), 6);
    EXPECT_EQ(0, std::memcmp(again, new_mac, 6));
  }
  // The block that five took its scope from went away with the device that fresh() replaced.
  five.scope = clp()->default_scope;
  // Over 255 bytes: refused before the mailbox.
  m().mailbox_transfers = 0;
  // The command has 8 bits for the length. 256 would leave that field at 0, which means a fetch.
  std::vector<uint8_t> huge(256, 1);
  EXPECT_EQ(positive(vesk::cfg_store(clp(), &five, huge.data(), huge.size())), e_inval);
  EXPECT_EQ(m().mailbox_transfers, 0u);
  // An unknown setting is the firmware's error; a mailbox that never gets
  // ready times out in 500 ms (the tree reports either as not found, so
  // the block is asked itself).
  vesk::setting_descriptor nine = five;
  nine.tag = 9;
  EXPECT_EQ(positive(clp()->ops->fetch(clp(), &nine, got, sizeof(got))), e_io);
  m().mailbox_stuck = true;
  uint64_t start = now_ms();
  EXPECT_EQ(positive(clp()->ops->fetch(clp(), &five, got, sizeof(got))), e_timeout);
  EXPECT_EQ(now_ms() - start, 500u);
}

// The open takes the host area and the two context requests, then fills
// the 16 receive slots. An area or a request that cannot be had fails the
// open with "Not enough space" and undoes it; a buffer that cannot be had
// is counted as a receive error of that code and the fill stops, the open
// goes on, and the next poll's fill posts the rest. The same holds for the
// fill after frames are taken.
TEST_F(Nx, AReceiveFillThatCannotAllocateCountsTheErrorAndCarriesOn) {
  constexpr uint32_t e_nomem = 0x31224089;
  steered_heap steer;
  make();
  probe();
  // A trial run that counts the allocations of a good open, so that the loop below can fail each
  // one in turn.
  const uint64_t count = allocations_of(steer, [this] { open(); });
  ASSERT_EQ(m().posted(), 16u);
  ASSERT_GE(count, 3u + 16);
  ASSERT_EQ((count - 3) % 16, 0u) << "each buffer takes the same allocations";
  const uint64_t per_buffer = (count - 3) / 16;
  auto works = [this](uint8_t fill) {
    ASSERT_EQ(send(dev(), frame(broadcast_mac, fill)), 0);
    ASSERT_TRUE(m().receive(frame(port_mac[0], uint8_t(fill + 1), 80)));
    poll();
    ASSERT_FALSE(m().wire.frames.empty());
    EXPECT_EQ(m().wire.frames.back().bytes, frame(broadcast_mac, fill));
    vesk::iochunk_handle c = vesk::ndev_take_received(dev());
    ASSERT_TRUE(c);
    EXPECT_EQ(bytes(c->data, c->tail), frame(port_mac[0], uint8_t(fill + 1), 80));
  };
  for (uint64_t n = 0; n < count; n++) {
    SCOPED_TRACE(n);
    fresh();
    probe();
    steer.fail_at(int64_t(n));
    if (n < 3) {
      const size_t baseline = heap_in_use();
      EXPECT_EQ(positive(vesk::ndev_open_device(dev())), e_nomem);
      EXPECT_TRUE(steer.failed());
      EXPECT_FALSE(m().rx_context || m().tx_context);
      EXPECT_TRUE(m().filters.empty());
      EXPECT_EQ(heap_in_use(), baseline);
      // A failed open is reported by its return value and is not counted as a receive error as
      // well.
      EXPECT_EQ(error_count(dev()->rx_stats, e_nomem), 0u);
      steer.fail_at(-1);
      open();
      EXPECT_EQ(m().posted(), 16u);
    } else {
      open();
      EXPECT_TRUE(steer.failed());
      // With two allocations for a buffer, for example, n = 8 fails inside the third buffer, and
      // (8 - 3) / 2 = 2 buffers are posted.
      EXPECT_EQ(m().posted(), (n - 3) / per_buffer) << "the fill stops at the first failure";
      EXPECT_EQ(error_count(dev()->rx_stats, e_nomem), 1u);
      EXPECT_TRUE(m().rx_context && m().tx_context);
      poll();
      EXPECT_EQ(m().posted(), 16u);
      EXPECT_EQ(error_count(dev()->rx_stats, e_nomem), 1u);
    }
    // The fill bytes change with n, so an old frame is not mistaken for the new one.
    works(uint8_t(2 * n));
  }

  fresh();
  open();
  for (uint8_t i = 0; i < 3; i++) ASSERT_TRUE(m().receive(frame(port_mac[0], i)));
  const uint64_t refill = allocations_of(steer, [this] { poll(); });
  // The poll allocates for the three new buffers and for nothing else, which the counts in the
  // loop below depend on.
  ASSERT_EQ(refill, 3 * per_buffer);
  while (vesk::ndev_take_received(dev())) {
  }
  for (uint64_t n = 0; n < refill; n++) {
    SCOPED_TRACE(n);
    for (uint8_t i = 0; i < 3; i++) ASSERT_TRUE(m().receive(frame(port_mac[0], uint8_t(0x40 + i))));
    steer.fail_at(int64_t(n));
    poll();
    EXPECT_TRUE(steer.failed());
    // Frames that have arrived are delivered even though their replacements could not be
    // allocated.
    for (uint8_t i = 0; i < 3; i++) {
      vesk::iochunk_handle c = vesk::ndev_take_received(dev());
      ASSERT_TRUE(c);
      EXPECT_EQ(bytes(c->data, c->tail), frame(port_mac[0], uint8_t(0x40 + i)));
    }
    // 13 buffers were left after three frames, plus those posted before the failure. The device is
    // not renewed in this loop, so the error count adds up, one for each round.
    EXPECT_EQ(m().posted(), 13 + n / per_buffer);
    EXPECT_EQ(error_count(dev()->rx_stats, e_nomem), n + 1);
    poll();
    EXPECT_EQ(m().posted(), 16u);
    EXPECT_EQ(error_count(dev()->rx_stats, e_nomem), n + 1);
  }
  works(0x70);
}

TEST_F(Nx, ArpAndUdpThroughTheStack) {
  make();
  open();
  m().reg[u_link] = 1;
  poll();
  // Offset 2 puts the IP header at byte 16 of the buffer, behind the 14-byte Ethernet header.
  exchange_through_stack(dev(), m().wire, [this](const bytes& f) { ASSERT_TRUE(m().receive(f, 2)); }, "nx_wire");
}

// The id table as the adapters' list gives it, and the PCI record.
TEST(NxIds, TheTableIsTheAdaptersList) {
  vesk::test::expect_pci_ids_whole({"nx", vesk::nx_ids, {{"nx", 0x4040, 0x0100, 0}}});
  vesk::test::expect_pci_record(vesk::nx_probe, vesk::nx_remove, vesk::nx_ids, 1u);
}

}  // namespace
