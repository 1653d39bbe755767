/*
 * Moves Ethernet frames in and out of a DP8390's packet memory through remote DMA and a data port,
 * for ISA and PCI cards. A start function binds the bus's static state to the NIC, finds the
 * transfer width, reads the station address, resets the controller and then installs the ops.
 * After that, transmit fills fixed pages at tx_start, and poll follows the receive ring from the
 * boundary page to the current page. The controller's registers are paged, and poll reads them
 * without selecting page 0 first, so code that switches to page 1 must switch back.
 */
#include "drivers/net/legacy/ne2k.h"

#include "platform.h"

namespace vesk {

// One static state per bus, so a second card on the same bus would overwrite the first one's. The
// bus field set here is kept when dp8390_start_state clears the rest.
constinit dp8390_state ne_isa_state = {.bus = dp8390_bus::isa};
constinit dp8390_state ne_pci_state = {.bus = dp8390_bus::pci};

namespace {

constexpr int not_present = error_code(errnum::enodev, errfile_ne2k, 1);
// More payload than the six-page transmit area holds.
constexpr int frame_too_long = error_code(errnum::emsgsize, errfile_ne2k, 2);

constexpr u32 page_size = 256;
constexpr u32 header_length = 4;
// Limits for the count in a ring header. Taking off the 4 header bytes leaves 60 to 1514, so an
// accepted frame fits the packet buffer.
constexpr u32 min_count = 64;
constexpr u32 max_count = 1518;
constexpr u16 prom_address = 0;
constexpr u32 prom_length = 16;
constexpr u16 pause_port = 0x84;
constexpr u8 data_config_8bit = 0x48;
constexpr u8 data_config_16bit = 0x49;
constexpr u8 rx_config_monitor = 0x20;
constexpr u8 rx_config_own = 0x04;
constexpr u8 rx_config_broadcast_multicast = 0x0c;
constexpr u8 tx_config_loopback = 0x02;
constexpr u8 tx_config_normal = 0x00;
constexpr u32 multicast_count = 8;
// Remote DMA completes within microseconds; a card that never says so
// is given this long.
constexpr u32 remote_done_polls = 2000;
// The overflow recovery waits for the tick counter to move on; a timer
// that cannot be read, or one that stands, ends the wait here.
constexpr u32 overflow_wait_polls = 100'000;

// 14 bytes with the terminator, an even length, so the 16-bit test moves exactly seven words.
constexpr char memory_pattern[] = "NE*000 memory";
static_assert(sizeof(memory_pattern) == 14);

// The first three fields are page numbers, test_address is a byte address. The transmit area runs
// up to rx_start and the ring up to, but not including, rx_stop.
struct memory_layout {
  u8 tx_start;
  u8 rx_start;
  u8 rx_stop;
  u16 test_address;
};
// Six transmit pages (0x20 to 0x25, 1536 bytes) and 26 ring pages (0x26 to 0x3f). The test address
// is the first transmit page: 0x20 * 256 = 0x2000.
constexpr memory_layout layout_8bit = {0x20, 0x26, 0x40, 0x2000};
constexpr memory_layout layout_16bit = {0x40, 0x46, 0x80, 0x4000};

dp8390_state* state_of(wrapped_nic* nic) { return static_cast<dp8390_state*>(nic->priv); }

struct dp8390_io {
  dp8390_state* s;
  port_region regs() const { return port_region(s->base); }
  void write(u32 reg, u8 value) const { regs().write8(reg, value); }
  u8 read(u32 reg) const { return regs().read8(reg); }
  bool words() const { return s->flags & dp8390_word_transfers; }
  // Writes a 16-bit value to two neighbouring registers, low byte first: 1514 (0x05ea) goes out as
  // 0xea, then 0x05. It serves addresses as well as counts.
  void set_count(u32 low_reg, u32 value) const {
    write(low_reg, static_cast<u8>(value));
    write(low_reg + 1, static_cast<u8>(value >> 8));
  }
};

// Copies from packet memory to the host. Count and address must be in place before the read
// command starts the transfer, and the controller is left on page 0.
void dp8390_remote_read(const dp8390_io& io, u16 card_address, u8* destination, u32 length) {
  io.write(dp8390_reg::command, dp8390_cmd::page0_start);
  io.set_count(dp8390_reg::remote_count_low, length);
  io.set_count(dp8390_reg::remote_addr_low, card_address);
  io.write(dp8390_reg::command, dp8390_cmd::remote_read);
  port_region data(io.s->data_port);
  if (!io.words()) {
    for (u32 i = 0; i < length; i++) destination[i] = data.read8(0);
    return;
  }
  for (u32 i = 0; i < length; i += 2) {
    u16 word = data.read16(0);
    destination[i] = static_cast<u8>(word);
    // An odd length takes one byte of the last word.
    if (i + 1 < length) destination[i + 1] = static_cast<u8>(word >> 8);
  }
}

void dp8390_remote_write(const dp8390_io& io, const u8* source, u16 card_address, u32 length) {
  io.write(dp8390_reg::command, dp8390_cmd::page0_start);
  // Writing the bit clears it. A flag left from an earlier transfer would otherwise end the wait
  // below at once.
  io.write(dp8390_reg::irq_status, dp8390_isr::remote_done);
  io.set_count(dp8390_reg::remote_count_low, length);
  io.set_count(dp8390_reg::remote_addr_low, card_address);
  io.write(dp8390_reg::command, dp8390_cmd::remote_write);
  port_region data(io.s->data_port);
  if (!io.words()) {
    for (u32 i = 0; i < length; i++) data.write8(0, source[i]);
  } else {
    for (u32 i = 0; i < length; i += 2) {
      u16 word = source[i];
      // With an odd length the last word keeps a zero high byte, so one byte past the length is
      // written in packet memory.
      if (i + 1 < length) word = static_cast<u16>(word | source[i + 1] << 8);
      data.write16(0, word);
    }
  }
  // Only the PCI card is waited for, up to about 2 ms. When that runs out the function returns
  // just the same, and the caller is not told.
  if (io.s->bus != dp8390_bus::pci) return;
  for (u32 i = 0; i < remote_done_polls; i++) {
    if (io.read(dp8390_reg::irq_status) & dp8390_isr::remote_done) return;
    efi_delay_us(1);
  }
}

void use_layout(dp8390_state* s, const memory_layout& layout) {
  s->tx_start = layout.tx_start;
  s->rx_start = layout.rx_start;
  s->rx_stop = layout.rx_stop;
}

// Overwrites packet memory at card_address and compares what comes back, using the transfer width
// in the state's flags. The flags and the data configuration must therefore agree before the call.
[[nodiscard]] bool memory_test(const dp8390_io& io, u16 card_address) {
  u8 back[sizeof(memory_pattern)] = {};
  dp8390_remote_write(io, reinterpret_cast<const u8*>(memory_pattern), card_address, sizeof(memory_pattern));
  dp8390_remote_read(io, card_address, back, sizeof(back));
  return memcmp(back, memory_pattern, sizeof(back)) == 0;
}

// Resets the adapter at the state's base and finds how its packet memory
// is reached: false when neither width passes (the PCI build compares the
// 16-bit read-back, the ISA build takes 16 bits on trust).
[[nodiscard]] bool dp8390_find_memory(dp8390_state* s) {
  // Expects a state fresh from dp8390_start_state: the 8-bit attempt relies on the byte-wide flags
  // and the 8-bit layout being set there.
  dp8390_io io{s};
  // Reading the reset port and writing the value back resets the board.
  u8 reset = io.read(dp8390_reg::reset_port);
  io.write(dp8390_reg::reset_port, reset);
  (void)inb(pause_port);

  io.write(dp8390_reg::command, dp8390_cmd::page0_stop);
  // Monitor mode keeps incoming frames out of packet memory, where they could overwrite the test
  // pattern.
  io.write(dp8390_reg::rx_config, rx_config_monitor);
  io.write(dp8390_reg::data_config, data_config_8bit);
  io.write(dp8390_reg::ring_start, layout_8bit.tx_start);
  io.write(dp8390_reg::ring_stop, layout_8bit.rx_stop);
  if (memory_test(io, layout_8bit.test_address)) return true;

  // The flag has to change before the test, since the remote copies look at it to choose between
  // bytes and words.
  s->flags = dp8390_remote_dma | dp8390_word_transfers;
  io.write(dp8390_reg::data_config, data_config_16bit);
  io.write(dp8390_reg::ring_start, layout_16bit.tx_start);
  io.write(dp8390_reg::ring_stop, layout_16bit.rx_stop);
  use_layout(s, layout_16bit);
  bool passed = memory_test(io, layout_16bit.test_address);
  return passed || s->bus == dp8390_bus::isa;
}

void dp8390_reset(wrapped_nic* nic) {
  // Used by the probe, by disable and by the poll when the ring cannot be followed. It needs
  // node_addr and the page layout filled in, and any frames still in the ring are lost.
  dp8390_state* s = state_of(nic);
  dp8390_io io{s};
  io.write(dp8390_reg::command, dp8390_cmd::page0_stop);
  s->recovering = false;
  io.write(dp8390_reg::data_config, io.words() ? data_config_16bit : data_config_8bit);
  io.set_count(dp8390_reg::remote_count_low, 0);
  io.write(dp8390_reg::rx_config, rx_config_monitor);
  io.write(dp8390_reg::tx_config, tx_config_loopback);
  io.write(dp8390_reg::tx_start, s->tx_start);
  io.write(dp8390_reg::ring_start, s->rx_start);
  io.write(dp8390_reg::ring_stop, s->rx_stop);
  // The boundary names the last page already read. With the current page at rx_start the ring is
  // then empty: in the 8-bit layout the boundary is 0x3f, the next page 0x40 wraps to 0x26, and
  // that equals the current page.
  io.write(dp8390_reg::boundary, static_cast<u8>(s->rx_stop - 1));
  io.write(dp8390_reg::irq_status, 0xff);
  // No interrupt is enabled, as the driver finds its frames by polling.
  io.write(dp8390_reg::irq_mask, 0);

  // The station address and current page exist only on page 1. On page 0 offset 0x07 is the
  // interrupt status, so these writes must stay between the two page switches.
  io.write(dp8390_reg::command, dp8390_cmd::page1_stop);
  for (u32 i = 0; i < eth_address_length; i++) io.write(dp8390_reg::station_addr + i, nic->node_addr[i]);
  for (u32 i = 0; i < 6; i++) io.write(dp8390_reg::multicast + i, 0xff);
  io.write(dp8390_reg::current_page, s->rx_start);

  io.write(dp8390_reg::command, dp8390_cmd::page0_start);
  io.write(dp8390_reg::irq_status, 0xff);
  io.write(dp8390_reg::tx_config, tx_config_normal);
  io.write(dp8390_reg::rx_config, rx_config_own);
  io.write(dp8390_reg::rx_config, rx_config_own);

  io.write(dp8390_reg::command, dp8390_cmd::page1_nodma);
  for (u32 i = 0; i < multicast_count; i++) {
    io.write(dp8390_reg::multicast + i, 0xff);
    u8 back = io.read(dp8390_reg::multicast + i);
    if (s->bus == dp8390_bus::pci && back != 0xff)
      printf("Error SMC 83C690 Multicast filter read/write mishap %d\n", i);
  }
  // Offset 0x0c is a multicast byte on page 1 and the receive configuration on page 0, so the page
  // changes first. Multicast reception is turned on only once the filter bytes are filled.
  io.write(dp8390_reg::command, dp8390_cmd::page0_nodma);
  io.write(dp8390_reg::rx_config, rx_config_broadcast_multicast);
}

int dp8390_transmit(wrapped_nic* nic, const u8* destination, u16 type, u32 length, const u8* payload) {
  dp8390_state* s = state_of(nic);
  dp8390_io io{s};
  // The transmit area holds one frame of six pages.
  if (length > legacy_max_payload) return frame_too_long;
  // Page number to byte address: page 0x40 is 0x4000. The destination goes there, the source to
  // 0x4006, the type to 0x400c and the payload to 0x400e.
  u16 at = static_cast<u16>(s->tx_start * page_size);
  u8 type_bytes[2];
  store_be16(type_bytes, type);
  dp8390_remote_write(io, destination, at, eth_address_length);
  dp8390_remote_write(io, nic->node_addr, static_cast<u16>(at + 6), eth_address_length);
  dp8390_remote_write(io, type_bytes, static_cast<u16>(at + 12), 2);
  dp8390_remote_write(io, payload, static_cast<u16>(at + eth_header_length), length);

  u32 frame = length + eth_header_length;
  // Raises the count given to the controller for a short frame; the payload length is not changed.
  if (frame < legacy_min_frame) frame = legacy_min_frame;
  io.write(dp8390_reg::command, dp8390_cmd::page0_start);
  io.write(dp8390_reg::tx_start, s->tx_start);
  io.set_count(dp8390_reg::tx_count_low, frame);
  io.write(dp8390_reg::command, dp8390_cmd::transmit);
  // The controller reports nothing we wait for: taken means sent.
  return 0;
}

int dp8390_poll(wrapped_nic* nic, int retrieve);

// Receive overflow: stop, drain what the ring holds, start again.
void dp8390_recover(wrapped_nic* nic) {
  dp8390_state* s = state_of(nic);
  dp8390_io io{s};
  io.write(dp8390_reg::command, dp8390_cmd::page0_stop);
  // Gives a frame in progress time to end after the stop. A difference of more than one guarantees
  // at least one whole tick: started at tick 7, the wait ends at 9. The loop limit ends it after
  // about a second.
  u64 start = efi_ticks();
  for (u32 i = 0; i < overflow_wait_polls; i++) {
    u64 now = efi_ticks();
    if (now == ~u64{0} || now - start > 1) break;
    efi_delay_us(10);
  }
  // Must be set before the drain: the overflow bit is still on, and without this flag dp8390_poll
  // would call back into this function.
  s->recovering = true;
  io.set_count(dp8390_reg::remote_count_low, 0);
  // Loopback keeps the restarted controller off the wire until the ring has been drained.
  io.write(dp8390_reg::tx_config, tx_config_loopback);
  io.write(dp8390_reg::command, dp8390_cmd::page0_start);
  // Every frame takes at least one page, so the ring empties within as
  // many polls as it has pages.
  u8* saved_packet = nic->packet;
  // Drained frames are thrown away here, so the buffer the caller supplied is not overwritten.
  u8 scratch[legacy_packet_size];
  nic->packet = scratch;
  for (u32 i = 0; i < page_size && s->recovering; i++)
    if (!dp8390_poll(nic, 1)) break;
  nic->packet = saved_packet;
  io.write(dp8390_reg::irq_status, dp8390_isr::overflow);
  io.write(dp8390_reg::tx_config, tx_config_normal);
  s->recovering = false;
}

int dp8390_poll(wrapped_nic* nic, int retrieve) {
  dp8390_state* s = state_of(nic);
  dp8390_io io{s};
  if (s->bus == dp8390_bus::pci && !s->recovering &&
      (io.read(dp8390_reg::irq_status) & dp8390_isr::overflow)) {
    dp8390_recover(nic);
    return 0;
  }
  // On reading, this offset gives the receive status; bit 0 is set when a frame was received
  // intact.
  if (!(io.read(dp8390_reg::rx_config) & 1)) return 0;

  // The page after the boundary holds the oldest unread frame. In the 16-bit layout a boundary of
  // 0x7f gives 0x80, which wraps to 0x46.
  u32 next = io.read(dp8390_reg::boundary) + 1u;
  if (next >= s->rx_stop) next = s->rx_start;
  io.write(dp8390_reg::command, dp8390_cmd::page1);
  u32 current = io.read(dp8390_reg::current_page);
  io.write(dp8390_reg::command, dp8390_cmd::page0);
  if (current >= s->rx_stop) current = s->rx_start;
  if (current == next) return 0;
  // A peek stops before the boundary moves, so the same frame is still there for the retrieving
  // call.
  if (!retrieve) return 1;

  // The controller puts four bytes before each frame: status, page of the next frame, and a
  // little-endian count. A frame starts on a page boundary, so the header itself never wraps.
  u8 header[header_length];
  dp8390_remote_read(io, static_cast<u16>(next * page_size), header, header_length);
  u32 status = header[0];
  u32 next_page = header[1];
  u32 count = load_le16(header + 2);
  if (!(status & 1) || count < min_count || count > max_count || next_page < s->rx_start ||
      next_page >= s->rx_stop) {
    if (s->bus == dp8390_bus::pci) printf("Bogus packet, ignoring\n");
    // The boundary cannot be moved past a header that cannot be trusted:
    // start the ring again empty rather than meet it at every poll.
    bool recovering = s->recovering;
    dp8390_reset(nic);
    s->recovering = recovering;
    return 0;
  }

  u32 length = count - header_length;
  u32 from = next * page_size + header_length;
  u32 ring_end = s->rx_stop * page_size;
  u32 first = length;
  // A frame that runs past the ring's end continues at rx_start. In the 16-bit layout, 1000 bytes
  // from 0x7e04 leave 508 up to 0x8000 and 492 to read from 0x4600.
  if (from + length > ring_end) first = ring_end - from;
  dp8390_remote_read(io, static_cast<u16>(from), nic->packet, first);
  if (first < length)
    dp8390_remote_read(io, static_cast<u16>(s->rx_start * page_size), nic->packet + first, length - first);
  nic->packet_len = length;

  // One page behind the next frame, wrapped: next page 0x46 gives 0x7f, next page 0x50 gives 0x4f.
  // It is written after the copy, because it hands the pages back to the controller.
  u32 boundary = next_page == s->rx_start ? s->rx_stop - 1u : next_page - 1;
  io.write(dp8390_reg::boundary, static_cast<u8>(boundary));
  return 1;
}

constexpr wrapped_nic_ops dp8390_ops = {
    .connect = legacy_wrap_connect_stub,
    .poll = dp8390_poll,
    .transmit = dp8390_transmit,
    .irq = legacy_wrap_irq_stub,
};

void dp8390_disable(wrapped_nic* nic, hw_device*) { dp8390_reset(nic); }

// The station address from the PROM; with 16-bit transfers each PROM
// byte comes doubled.
void dp8390_finish_probe(wrapped_nic* nic) {
  dp8390_state* s = state_of(nic);
  dp8390_io io{s};
  // A base above 0x400 switches to word transfers even when the 8-bit memory test passed; the page
  // layout picked by that test stays.
  if (nic->ioaddr > 0x400) s->flags |= dp8390_word_transfers;
  u8 prom[prom_length];
  dp8390_remote_read(io, prom_address, prom, prom_length);
  u32 step = io.words() ? 2 : 1;
  // In word mode the address bytes sit at prom[0], prom[2] and so on up to prom[10], within the 16
  // bytes read.
  for (u32 i = 0; i < eth_address_length; i++) nic->node_addr[i] = prom[i * step];
  // Comes after the address is known, since the reset programs node_addr into the controller.
  dp8390_reset(nic);
  nic->ops = &dp8390_ops;
}

void dp8390_start_state(wrapped_nic* nic, dp8390_state* s, u16 base) {
  // Saved because clearing the state would turn a PCI state into an ISA one, whose enumerator is
  // zero.
  dp8390_bus bus = s->bus;
  *s = {};
  s->bus = bus;
  s->flags = dp8390_remote_dma;
  s->base = base;
  s->data_port = static_cast<u16>(base + dp8390_reg::data_port);
  use_layout(s, layout_8bit);
  nic->ioaddr = base;
  nic->priv = s;
}

// The memory test's result is dropped, as it is true for an ISA state at either width. Whether a
// card is there was settled by ne_isa_present before the attach.
int ne_isa_start(wrapped_nic* nic, hw_device* bus_dev) {
  isa_card* card = isa_card_from_dev(bus_dev);
  nic->irqno = 0;
  dp8390_start_state(nic, &ne_isa_state, card->ioaddr);
  (void)dp8390_find_memory(&ne_isa_state);
  if (nic->ioaddr == 0) return 0;
  dp8390_finish_probe(nic);
  return 1;
}

int ne_pci_start(wrapped_nic* nic, hw_device* bus_dev) {
  pci_function* func = pci_function_from_dev(bus_dev);
  // The function is enabled before its I/O ports are touched, since it may not answer on them
  // until then.
  pci_enable_function(func);
  u16 candidates[] = {static_cast<u16>(func->ioaddr)};
  for (u16 base : candidates) {
    if (base == 0) break;
    // Runs before each memory test, so every attempt begins with byte transfers and the 8-bit
    // layout.
    dp8390_start_state(nic, &ne_pci_state, base);
    if (!dp8390_find_memory(&ne_pci_state)) continue;
    dp8390_finish_probe(nic);
    return 1;
  }
  return 0;
}

// Keeps the network device in the card's priv, where ne_isa_fetch finds it again at detach.
void ne_isa_store(hw_device* bus_dev, network_device* netdev) { isa_card_from_dev(bus_dev)->priv = netdev; }
network_device* ne_isa_fetch(hw_device* bus_dev) {
  return static_cast<network_device*>(isa_card_from_dev(bus_dev)->priv);
}

// Page 1 with the controller stopped: a DP8390 reads register 0x0d (a
// multicast byte there) as 0 after this, where an empty port reads high.
[[nodiscard]] int ne_isa_present(u16 base) {
  port_region regs(base);
  u8 command = regs.read8(dp8390_reg::command);
  regs.write8(dp8390_reg::command, dp8390_cmd::page1_stop);
  u8 kept = regs.read8(dp8390_reg::tx_config);
  if (regs.read8(dp8390_reg::tx_config) == 0) return 0;
  // The ports may belong to some other device, so both registers are written back before the
  // address is given up. A detected card is left stopped, and dp8390_find_memory resets it later.
  regs.write8(dp8390_reg::command, command);
  regs.write8(dp8390_reg::tx_config, kept);
  return not_present;
}

}  // namespace

constinit const u16 ne_isa_addresses[6] = {0x300, 0x280, 0x320, 0x340, 0x380, 0x220};

int ne_isa_attach(isa_card* card) {
  // A busy wrapper would refuse the card anyway: leave it untouched.
  if (int rc = legacy_wrap_check_free(); rc != 0) return rc;
  // This test writes to the ports, so it runs only after the wrapper is known to be free.
  if (int rc = ne_isa_present(card->ioaddr); rc != 0) return rc;
  return legacy_wrap_attach(&card->dev, ne_isa_store, &card->dev, ne_isa_start, dp8390_disable);
}

void ne_isa_detach(isa_card* card) { legacy_wrap_detach(&card->dev, ne_isa_fetch, dp8390_disable); }

// No port test is needed before attaching: the bus has identified the function, and ne_pci_start
// refuses it when neither memory width works.
int ne_pci_attach(pci_function* func) {
  return legacy_wrap_attach(&func->dev, legacy_pci_store, &func->dev, ne_pci_start, dp8390_disable);
}

void ne_pci_detach(pci_function* func) { legacy_wrap_detach(&func->dev, legacy_pci_fetch, dp8390_disable); }

// Each entry gives a name, the PCI vendor id and the device id. The array size is repeated in the
// header, so a new entry means changing both.
constinit const pci_id_entry ne_pci_ids[11] = {
    {"rtl8029", 0x10ec, 0x8029, 0},      {"dlink-528", 0x1186, 0x0300, 0},
    {"winbond940", 0x1050, 0x0940, 0},   {"winbond940f", 0x1050, 0x5a5a, 0},
    {"compexrl2000", 0x11f6, 0x1401, 0}, {"ktiet32p2", 0x8e2e, 0x3000, 0},
    {"nv5000sc", 0x4a14, 0x5000, 0},     {"holtek80232", 0x12c3, 0x0058, 0},
    {"holtek80229", 0x12c3, 0x5598, 0},  {"surecom-ne34", 0x10bd, 0x0e34, 0},
    {"via86c926", 0x1106, 0x0926, 0},
};

}  // namespace vesk
