// The RF modules of the RTL8180/8185: the radio chips behind the MAC, each
// programmed over the MAC's RF serial interface (registers 0x80-0x86) and
// set up with the MAC's baseband. GRF5101, MAX2820 and SA2400 take whole
// serial words in 0x80/0x82; the RTL8225 is bit-banged on its pins.
#include "drivers/wireless/rtl8180.h"

namespace vesk {
namespace {

// One write to a register of the radio chip, not of the MAC. How many bits of the value count
// depends on the chip's own write routine.
struct rf_write {
  u8 reg;
  u32 value;
};

// One baseband write, in the form rtl8180_bb_write takes.
struct bb_step {
  u8 reg;
  u32 value;  // with rtl8180_bb_cck for the CCK bank
};

// The channel of a wlan_channel as an index 0-13 into the per-channel
// tables; channels outside 1-14 fall back to channel 1.
u32 channel_index(const wlan_channel* channel) {
  // Channel 6 gives 5; a null channel gives 0, which init routines rely on when no channel is
  // known yet.
  return channel && channel->channel >= 1 && channel->channel <= rtl8180_channels ? channel->channel - 1u : 0;
}

// Null while the channel list does not reach the current index, which keeps init from reading past
// its end.
const wlan_channel* current_channel(wlan_device* dev) {
  return dev->channel < dev->channel_count ? &wlan_current_channel(dev) : nullptr;
}

u8 cck_power(const rtl8180_priv* p, u32 index) { return static_cast<u8>(p->tx_power[index]); }
u8 ofdm_power(const rtl8180_priv* p, u32 index) { return static_cast<u8>(p->tx_power[index] >> 8); }

// Board flags are read from the EEPROM only for the RTL8180; on an RTL8185 they stay 0 and both
// tests are false.
bool board_f0(const rtl8180_priv* p) { return p->board_flags & 0x01; }
bool board_f1(const rtl8180_priv* p) { return p->board_flags & 0x02; }
bool dma_poll_flag(const rtl8180_priv* p) { return p->io.read8(rtl_reg::config2) & rtl8180_config2_dma_poll; }

// Baseband register 0x10 of the three older radios.
constexpr u8 bb_antenna = 0x10;
// Starting from 0xa3, the board flag gives 0xe3 and channel 14 adds 0x0c, for 0xaf without the
// flag or 0xef with it. Init passes a null channel and so skips the channel 14 part, which
// set_channel supplies later.
u8 antenna(const rtl8180_priv* p, u8 base, const wlan_channel* channel) {
  u8 value = board_f1(p) ? base | 0x40 : base;
  if (channel && channel->channel == 14) value = static_cast<u8>(value + 0x0c);
  return value;
}

// The low half goes first so that it is in place when the high half arrives with the command in
// its top bits. The pause lets the MAC finish shifting the word out before the next one.
void serial_word(const rtl8180_priv* p, u32 word, u64 settle_us) {
  p->io.write16(rtl_reg::rf_pins_output, static_cast<u16>(word));
  p->io.write16(rtl_reg::rf_pins_enable, static_cast<u16>(word >> 16));
  efi_delay_us(settle_us);
}

// Writes the steps strictly in list order.
void bb_all(wlan_device* dev, const bb_step* steps, size_t count) {
  for (size_t n = 0; n < count; n++) rtl8180_bb_write(dev, steps[n].reg, steps[n].value);
}

// ---- GRF5101 ----

u32 reverse4(u32 x) { return (x & 1) << 3 | (x & 2) << 1 | (x & 4) >> 1 | (x & 8) >> 3; }

// The chip wants its fields with the lowest bit first, so every nibble is mirrored and the nibbles
// change places. Register 0x0b with value 5 gives 0x0001aa00: its low address bit at bit 16, the
// other address bits as 0xa, and the value 5 mirrored to 0xa. The high half then goes out as
// 0x9001.
void grf5101_write(rtl8180_priv* p, u8 r, u32 v) {
  u32 word = reverse4(v >> 12 & 0xf) << 24 | (r & 1u) << 16 | reverse4(r >> 1 & 0xf) << 12 |
             reverse4(v & 0xf) << 8 | reverse4(v >> 4 & 0xf) << 4 | reverse4(v >> 8 & 0xf);
  p->io.write16(rtl_reg::rf_pins_output, static_cast<u16>(word));
  p->io.write16(rtl_reg::rf_pins_enable, static_cast<u16>((word | 0x90000000) >> 16));
  delay_ms(3);
}

// A sequence, not a register map: register 0x1f is stepped through several values, and register
// 0x07 is written twice, ending at 0x1000.
constexpr rf_write grf5101_init_writes[] = {
    {0x1f, 0x0},    {0x1f, 0x0},    {0x1f, 0x40},   {0x1f, 0x60},   {0x1f, 0x61},   {0x1f, 0x61},
    {0x0, 0xae4},   {0x1f, 0x1},    {0x1f, 0x41},   {0x1f, 0x61},   {0x1, 0x1a23},  {0x2, 0x4971},
    {0x3, 0x41de},  {0x4, 0x2d80},  {0x5, 0x68ff},  {0x6, 0x0},     {0x7, 0x0},     {0x8, 0x7533},
    {0x9, 0xc401},  {0xa, 0x0},     {0xc, 0x1c7},   {0xd, 0x29d3},  {0xe, 0x2e8},   {0x10, 0x192},
    {0x11, 0x248},  {0x12, 0x0},    {0x13, 0x20c4}, {0x14, 0xf4fc}, {0x15, 0x0},    {0x16, 0x1500},
    {0x7, 0x1000},
};

void grf5101_init(wlan_device* dev) {
  rtl8180_priv* p = rtl8180_priv_of(dev);
  rtl8180_rf_param_write(p, p->rf_param);
  for (const rf_write& w : grf5101_init_writes) grf5101_write(p, w.reg, w.value);
  // Built at run time because the antenna value, register 0x12 and register 0x13 depend on the
  // card.
  const bb_step steps[] = {
      {0x00, 0xa8}, {0x03, 0x00}, {0x04, 0xc0}, {0x05, 0x90}, {0x06, 0x1e}, {0x07, 0x64},
      {bb_antenna, antenna(p, 0xa3, nullptr)}, {0x11, 0x88}, {0x12, dma_poll_flag(p) ? 0xc0u : 0x40u},
      {0x13, p->baseband | 0x90u}, {0x19, 0x00}, {0x1a, 0xa0}, {0x1b, 0x44},
  };
  bb_all(dev, steps, sizeof(steps) / sizeof(steps[0]));
}

void grf5101_stop(wlan_device* dev) {
  rtl8180_priv* p = rtl8180_priv_of(dev);
  // Keeps the low 20 bits of the card's parameter and replaces the rest: 0x12345678 would become
  // 0x3f945678. The next init writes the full value back.
  rtl8180_rf_param_write(p, (p->rf_param & 0xfffff) | 0x3f900000);
  grf5101_write(p, 0x07, 0x0);
  grf5101_write(p, 0x1f, 0x45);
  grf5101_write(p, 0x1f, 0x5);
  grf5101_write(p, 0x00, 0x8e4);
}

// Sets the power first, then the channel. Register 0x07 is cleared around the channel write and
// returned to 0x1000, the value init leaves there. Register 0x0b takes the index from zero, so
// channel 6 is written as 5.
void grf5101_set_channel(wlan_device* dev, const wlan_channel* channel) {
  rtl8180_priv* p = rtl8180_priv_of(dev);
  u32 index = channel_index(channel);
  grf5101_write(p, 0x15, 0x0);
  grf5101_write(p, 0x06, cck_power(p, index));
  grf5101_write(p, 0x15, 0x10);
  grf5101_write(p, 0x15, 0x0);
  grf5101_write(p, 0x07, 0x0);
  grf5101_write(p, 0x0b, index);
  grf5101_write(p, 0x07, 0x1000);
  rtl8180_bb_write(dev, bb_antenna, antenna(p, 0xa3, channel));
}

// ---- MAX2820 ----

void max2820_write(rtl8180_priv* p, u8 r, u32 v) {
  // The low nibble of the value sits in the top byte beside the command, the next eight bits at
  // the bottom, and the register number at bit 8. Register 3 with 0x16 becomes 0x96000301. Values
  // may therefore have 12 bits.
  u32 word = (0x90 + (v & 0xf)) << 24 | u32{r} << 8 | (v >> 4 & 0xff);
  serial_word(p, word, 1000);
}

// The channel frequency in MHz above 2400: 0x0c is 2412 for channel 1, 0x54 is 2484 for channel
// 14, which lies 12 MHz above channel 13 instead of the usual 5.
constexpr u16 max2820_synth[rtl8180_channels] = {0x0c, 0x11, 0x16, 0x1b, 0x20, 0x25, 0x2a,
                                                  0x2f, 0x34, 0x39, 0x3e, 0x43, 0x48, 0x54};

// On this radio the transmit power is set through baseband register 0x03, not through the radio.
void max2820_set_channel(wlan_device* dev, const wlan_channel* channel) {
  rtl8180_priv* p = rtl8180_priv_of(dev);
  u32 index = channel_index(channel);
  rtl8180_bb_write(dev, 0x03, cck_power(p, index));
  rtl8180_bb_write(dev, bb_antenna, antenna(p, 0xb3, channel));
  max2820_write(p, 0x03, max2820_synth[index]);
}

void max2820_init(wlan_device* dev) {
  rtl8180_priv* p = rtl8180_priv_of(dev);
  max2820_write(p, 0x0, 0x7);
  max2820_write(p, 0x1, 0x1e);
  max2820_write(p, 0x2, 0x1);
  // The radio tunes before its baseband is set and once more after it;
  // the stack sets the real channel right after open.
  max2820_set_channel(dev, current_channel(dev));
  max2820_write(p, 0x4, 0x313);
  max2820_write(p, 0x5, 0xf);
  const bb_step steps[] = {
      {0x00, 0x88}, {0x03, 0x08}, {0x04, 0xf8}, {0x05, 0x90}, {0x06, 0x1a}, {0x07, 0x64},
      {bb_antenna, antenna(p, 0xb3, nullptr)}, {0x11, 0x88}, {0x12, dma_poll_flag(p) ? 0xc7u : 0x47u},
      {0x13, 0x9b}, {0x19, 0x00}, {0x1a, 0x9f},
  };
  bb_all(dev, steps, sizeof(steps) / sizeof(steps[0]));
  // The steps above have just overwritten baseband registers 0x03 and 0x10, so the power and the
  // antenna value for the channel have to be written again.
  max2820_set_channel(dev, current_channel(dev));
}

// Returns baseband register 0x03 to the value from init's list, dropping the channel's power
// setting, and then clears radio register 1.
void max2820_stop(wlan_device* dev) {
  rtl8180_bb_write(dev, 0x03, 0x08);
  max2820_write(rtl8180_priv_of(dev), 0x1, 0x0);
}

// ---- SA2400 ----

void sa2400_write(rtl8180_priv* p, u8 r, u32 v) { serial_word(p, 0xb0000000 | (r & 0xfu) << 24 | (v & 0xffffff), 3000); }

// The low 12 bits are the frequency in MHz rounded down to a multiple of 4, and bits 19 and 20
// hold what is left over. Channel 2 is 0x80970: 0x970 is 2416, plus 1 makes 2417.
constexpr u32 sa2400_synth[rtl8180_channels] = {0x96c,    0x80970,  0x100974, 0x180978, 0x980,  0x80984, 0x100988,
                                                0x18098c, 0x994,    0x80998,  0x10099c, 0x1809a0, 0x9a8, 0x9b4};

// Runs the radio's register 4 through its start sequence, which differs with the first board flag,
// and then loads the baseband. The order of the writes matters: register 4 is written many times
// with slightly different values.
void sa2400_init(wlan_device* dev) {
  rtl8180_priv* p = rtl8180_priv_of(dev);
  bool f0 = board_f0(p);
  // Keeps bit 31 and the low 20 bits of the card's parameter; the bits between come from the board
  // flag.
  u32 param = (p->rf_param & 0x800fffff) | (f0 ? 0x02800000 : 0x30800000);
  u32 b = f0 ? 0 : 0x80;
  rtl8180_rf_param_write(p, param);
  const rf_write first[] = {{0, 0x96c}, {1, 0xbb50}, {2, 0x80}, {3, 0}, {4, b | 0x19340}, {5, 0xf9dfb}, {4, b | 0x19348}};
  for (const rf_write& w : first) sa2400_write(p, w.reg, w.value);
  // Only boards without the flag get this step; those with it go through the loopback calibration
  // further down.
  if (!f0) sa2400_write(p, 4, 0x1938c);
  const rf_write second[] = {{4, b | 0x19340}, {0, 0x96c}, {1, 0xbb50}, {2, 0x80}, {3, 0}, {4, b | 0x19344}, {6, 0x8013ff}, {8, 0}};
  for (const rf_write& w : second) sa2400_write(p, w.reg, w.value);
  if (f0) {
    // Calibration with the transmitter looped back inside the chip.
    rtl8180_rf_param_write(p, param | 0x08000000);
    u32 tx_config = p->io.read32(rtl_reg::tx_config);
    // Both loopback bits are set for the two radio writes only. The saved value must go back
    // afterwards, or frames would never leave the chip.
    p->io.write32(rtl_reg::tx_config, tx_config | 3u << 17);
    sa2400_write(p, 4, 0x19341);
    sa2400_write(p, 4, 0x19345);
    p->io.write32(rtl_reg::tx_config, tx_config);
    rtl8180_rf_param_write(p, param);
  }
  // Leaves register 4 at 0x19341 with the flag and at 0x193c1 without it.
  sa2400_write(p, 4, b | 0x19341);
  const bb_step steps[] = {
      {0x00, 0x98}, {0x03, 0x38}, {0x04, 0xe0}, {0x05, 0x90}, {0x06, 0x1a}, {0x07, 0x64},
      {bb_antenna, antenna(p, 0x91, nullptr)}, {0x11, 0x80}, {0x12, dma_poll_flag(p) ? 0xc7u : 0x47u},
      {0x13, p->baseband | 0x90u}, {0x19, 0x00}, {0x1a, 0xa0},
  };
  bb_all(dev, steps, sizeof(steps) / sizeof(steps[0]));
}

void sa2400_stop(wlan_device* dev) { sa2400_write(rtl8180_priv_of(dev), 4, 0); }

// Registers 0 to 3 are always written as a group. Only register 0 depends on the channel; the
// others repeat their values from init.
void sa2400_set_channel(wlan_device* dev, const wlan_channel* channel) {
  rtl8180_priv* p = rtl8180_priv_of(dev);
  u32 index = channel_index(channel);
  sa2400_write(p, 7, cck_power(p, index));
  rtl8180_bb_write(dev, bb_antenna, antenna(p, 0x91, channel));
  sa2400_write(p, 0, sa2400_synth[index]);
  sa2400_write(p, 1, 0xbb50);
  sa2400_write(p, 2, 0x80);
  sa2400_write(p, 3, 0);
}

// ---- RTL8225 ----

// Pins of register 0x80: data, clock, and an enable that selects the chip
// while low.
constexpr u16 pin_data = 0x1;
constexpr u16 pin_clock = 0x2;
constexpr u16 pin_enable = 0x4;
constexpr u16 pin_read = 0x8;

// The value read does not matter. The read pushes earlier writes out to the card, so that a
// following delay counts from the moment the pins change.
void flush(const port_region& io) { (void)io.read8(rtl_reg::eeprom_cmd); }

void pins(const port_region& io, u16 value) { io.write16(rtl_reg::rf_pins_output, value); }

// Sixteen bits, most significant first, one clock edge per bit: the chip
// takes a bit on either edge.
void rtl8225_write(rtl8180_priv* p, u8 r, u32 v) {
  const port_region& io = p->io;
  // The register takes the low 4 bits and the value the 12 above them: register 7 with 0x85c is
  // sent as 0x85c7. Higher bits of either argument are cut off.
  u32 data = (v << 4 | (r & 0xfu)) & 0xffff;
  // Keeps the levels of the unrelated pins but starts with the enable and read pins low.
  u16 b = io.read16(rtl_reg::rf_pins_output) & ~0x0c;
  // The three low pins become outputs under software control for the transfer.
  io.write16(rtl_reg::rf_pins_enable, io.read16(rtl_reg::rf_pins_enable) | 7);
  u16 select = io.read16(rtl_reg::rf_pins_select);
  io.write16(rtl_reg::rf_pins_select, select | 0x407);
  flush(io);
  efi_delay_us(10);
  // The enable pin goes high and then low, so the chip sees a fresh start of a transfer whatever
  // state the pin was in.
  pins(io, b | pin_enable);
  flush(io);
  efi_delay_us(2);
  pins(io, b);
  flush(io);
  efi_delay_us(10);
  // Odd bits are set up with the clock low and taken as it rises, even bits with the clock high
  // and taken as it falls. Each bit starts at the clock level the previous one ended on, so there
  // are no stray edges. The doubled writes hold a level longer.
  for (int bit = 15; bit >= 0; bit--) {
    u16 d = static_cast<u16>(b | (data >> bit & 1 ? pin_data : 0));
    if (bit & 1) {
      pins(io, d);
      pins(io, d | pin_clock);
      pins(io, d | pin_clock);
    } else {
      pins(io, d | pin_clock);
      pins(io, d | pin_clock);
      pins(io, d);
    }
  }
  // Raising the enable pin ends the transfer.
  pins(io, b | pin_enable);
  flush(io);
  efi_delay_us(10);
  pins(io, b | pin_enable);
  io.write16(rtl_reg::rf_pins_select, select | 0x400);
  io.write16(rtl_reg::rf_pins_enable, 0x1fff);
}

// Reading needs slower edges than writing, so here each pin change is flushed and followed by a
// pause.
void clocked(const port_region& io, u16 value, u64 pause_us) {
  pins(io, value);
  flush(io);
  efi_delay_us(pause_us);
}

// Sends a 5-bit register number, turns the data pin round and shifts in 12 bits, highest first.
// The pin direction is restored at the end, but the output register is left at 0x3a0, not at its
// earlier value.
u32 rtl8225_read(rtl8180_priv* p, u8 r) {
  const port_region& io = p->io;
  u16 b = io.read16(rtl_reg::rf_pins_output) & ~0x0f;
  u16 enable = io.read16(rtl_reg::rf_pins_enable);
  u16 select = io.read16(rtl_reg::rf_pins_select);
  io.write16(rtl_reg::rf_pins_enable, enable | 0x0f);
  io.write16(rtl_reg::rf_pins_select, select | 0x40f);
  clocked(io, b | pin_enable, 4);
  clocked(io, b, 5);
  // Here the even bits use the rising edge and the odd ones the falling edge. Five bits begin and
  // end with an even one.
  for (int bit = 4; bit >= 0; bit--) {
    u16 d = static_cast<u16>(b | (r >> bit & 1 ? pin_data : 0));
    if (bit & 1) {
      clocked(io, d | pin_clock, 1);
      clocked(io, d | pin_clock, 2);
      clocked(io, d, 2);
    } else {
      clocked(io, d, 1);
      clocked(io, d | pin_clock, 2);
      clocked(io, d | pin_clock, 2);
    }
  }
  // The data pin turns round and the chip drives it from here on.
  io.write16(rtl_reg::rf_pins_enable, 0x0e);
  io.write16(rtl_reg::rf_pins_select, 0x40e);
  flush(io);
  clocked(io, b | pin_read | pin_clock, 2);
  clocked(io, b | pin_read, 2);
  clocked(io, b | pin_read, 2);
  u32 value = 0;
  for (int bit = 11; bit >= 0; bit--) {
    clocked(io, b | pin_read, 1);
    clocked(io, b | pin_read | pin_clock, 2);
    clocked(io, b | pin_read | pin_clock, 2);
    clocked(io, b | pin_read | pin_clock, 2);
    // The answer is sampled while the clock is high, and it arrives on bit 1 of the input
    // register, not on the position of pin_data.
    if (io.read16(rtl_reg::rf_pins_input) & 0x02) value |= 1u << bit;
    clocked(io, b | pin_read, 2);
  }
  clocked(io, b | pin_read | pin_enable, 2);
  io.write16(rtl_reg::rf_pins_enable, enable);
  io.write16(rtl_reg::rf_pins_select, select | 0x400);
  pins(io, 0x3a0);
  return value;
}

// Both ends belong to the range.
struct gain_range {
  u16 first, last;
};
// The 95 table values written as runs. The last run repeats 0x7bb, so that value fills the last
// two entries.
constexpr gain_range rtl8225_gain_ranges[] = {
    {0x400, 0x405}, {0x408, 0x40b}, {0x502, 0x505}, {0x540, 0x545}, {0x580, 0x585}, {0x588, 0x58b}, {0x643, 0x645},
    {0x680, 0x685}, {0x688, 0x68c}, {0x742, 0x745}, {0x780, 0x785}, {0x788, 0x78d}, {0x790, 0x795}, {0x798, 0x79d},
    {0x7a0, 0x7a5}, {0x7a8, 0x7ad}, {0x7b0, 0x7b5}, {0x7b8, 0x7bb}, {0x7bb, 0x7bb},
};
constexpr u32 rtl8225_gain_count = 95;

struct gain_table {
  u16 values[rtl8225_gain_count];
};
// Runs during compilation, where a write past the end of the array is an error, so too many values
// cannot slip through.
constexpr gain_table make_gain_table() {
  gain_table t{};
  u32 n = 0;
  for (const gain_range& r : rtl8225_gain_ranges)
    for (u32 v = r.first; v <= r.last; v++) t.values[n++] = static_cast<u16>(v);
  return t;
}
constexpr gain_table rtl8225_gain = make_gain_table();
// Catches the other case: with too few values the tail would hold zeros. Checking 0x7b8 four
// places before the end also pins down the last runs.
static_assert(rtl8225_gain.values[rtl8225_gain_count - 1] == 0x7bb && rtl8225_gain.values[94 - 4] == 0x7b8,
              "the receive gain ranges add up to 95 values");

struct agc_table {
  u8 values[128];
};
// Eight entries of 0x9e, 30 falling from 0x9d to 0x80 and 63 falling from 0x3f to 1 make 101; the
// remaining 27 are filled with 1. The loops stop above zero, so the unsigned counter cannot wrap.
constexpr agc_table make_agc_table() {
  agc_table t{};
  u32 n = 0;
  for (u32 i = 0; i < 8; i++) t.values[n++] = 0x9e;
  for (u32 v = 0x9d; v >= 0x80; v--) t.values[n++] = static_cast<u8>(v);
  for (u32 v = 0x3f; v >= 1; v--) t.values[n++] = static_cast<u8>(v);
  while (n < 128) t.values[n++] = 1;
  return t;
}
constexpr agc_table rtl8225_agc = make_agc_table();

constexpr rf_write rtl8225_radio_v1[] = {
    {0x0, 0x067}, {0x1, 0xfe0}, {0x2, 0x44d}, {0x3, 0x441}, {0x4, 0x8be}, {0x5, 0xbf0}, {0x6, 0xae6}, {0x7, 0x85c},
    {0x8, 0x01f}, {0x9, 0x334}, {0xa, 0xfd4}, {0xb, 0x391}, {0xc, 0x050}, {0xd, 0x6db}, {0xe, 0x029}, {0xf, 0x914},
};
constexpr rf_write rtl8225_radio_v2[] = {
    {0x0, 0x0b7}, {0x1, 0xee0}, {0x2, 0x44d}, {0x3, 0x441}, {0x4, 0x8c3}, {0x5, 0xc72}, {0x6, 0x0e6}, {0x7, 0x82a},
    {0x8, 0x03f}, {0x9, 0x335}, {0xa, 0x9d4}, {0xb, 0x7bb}, {0xc, 0x850}, {0xd, 0xcdf}, {0xe, 0x02b}, {0xf, 0x114},
};

// Plain values without the CCK flag, so these go to the other baseband bank. Registers 0x0d, 0x1d
// and 0x23 are missing here and are written at the end of init instead.
constexpr bb_step rtl8225_ofdm_v1[] = {
    {0x00, 0x01}, {0x01, 0x02}, {0x02, 0x62}, {0x03, 0x00}, {0x04, 0x00}, {0x05, 0x00}, {0x06, 0x00}, {0x07, 0x00},
    {0x08, 0x00}, {0x09, 0xfe}, {0x0a, 0x09}, {0x0b, 0x80}, {0x0c, 0x01}, {0x0e, 0xd3}, {0x0f, 0x38}, {0x10, 0x84},
    {0x11, 0x03}, {0x12, 0x20}, {0x13, 0x20}, {0x14, 0x00}, {0x15, 0x40}, {0x16, 0x00}, {0x17, 0x40}, {0x18, 0xef},
    {0x19, 0x19}, {0x1a, 0x20}, {0x1b, 0x76}, {0x1c, 0x04}, {0x1e, 0x95}, {0x1f, 0x75}, {0x20, 0x1f}, {0x21, 0x27},
    {0x22, 0x16}, {0x24, 0x46}, {0x25, 0x20}, {0x26, 0x90}, {0x27, 0x88},
};
// Register 0x18 appears twice with the same value.
constexpr bb_step rtl8225_ofdm_v2[] = {
    {0x00, 0x01}, {0x01, 0x02}, {0x02, 0x62}, {0x03, 0x00}, {0x04, 0x00}, {0x05, 0x00}, {0x06, 0x40}, {0x07, 0x00},
    {0x08, 0x40}, {0x09, 0xfe}, {0x0a, 0x09}, {0x18, 0xef}, {0x0b, 0x80}, {0x0c, 0x01}, {0x0d, 0x43}, {0x0e, 0xd3},
    {0x0f, 0x38}, {0x10, 0x84}, {0x11, 0x06}, {0x12, 0x20}, {0x13, 0x20}, {0x14, 0x00}, {0x15, 0x40}, {0x16, 0x00},
    {0x17, 0x40}, {0x18, 0xef}, {0x19, 0x19}, {0x1a, 0x20}, {0x1b, 0x11}, {0x1c, 0x04}, {0x1d, 0xc5}, {0x1e, 0xb3},
    {0x1f, 0x75}, {0x20, 0x1f}, {0x21, 0x27}, {0x22, 0x16}, {0x23, 0x80}, {0x24, 0x46}, {0x25, 0x20}, {0x26, 0x90},
    {0x27, 0x88},
};

// The CCK bank; `settle` marks the writes followed by a millisecond.
struct cck_step {
  u8 reg;
  u8 value;
  bool settle;
};
// The eight values from register 0x44 on are only a starting point: cck_row replaces them whenever
// the power is set.
constexpr cck_step rtl8225_cck_v1[] = {
    {0x00, 0x98, true}, {0x03, 0x20, true}, {0x04, 0x7e, true}, {0x05, 0x12, true}, {0x06, 0xfc, true},
    {0x07, 0x78, true}, {0x08, 0x2e, true}, {0x10, 0x93, true}, {0x11, 0x88, true}, {0x12, 0x47, true},
    {0x13, 0xd0, false}, {0x19, 0x00, false}, {0x1a, 0xa0, false}, {0x1b, 0x08, false}, {0x40, 0x86, false},
    {0x41, 0x8d, true}, {0x42, 0x15, true}, {0x43, 0x18, true}, {0x44, 0x1f, true}, {0x45, 0x1e, true},
    {0x46, 0x1a, true}, {0x47, 0x15, true}, {0x48, 0x10, true}, {0x49, 0x0a, true}, {0x4a, 0x05, true},
    {0x4b, 0x02, true}, {0x4c, 0x05, true},
};
constexpr cck_step rtl8225_cck_v2[] = {
    {0x00, 0x98, true}, {0x03, 0x20, true}, {0x04, 0x7e, true}, {0x05, 0x12, true}, {0x06, 0xfc, true},
    {0x07, 0x78, true}, {0x08, 0x2e, true}, {0x10, 0x93, true}, {0x11, 0x88, true}, {0x12, 0x47, true},
    {0x13, 0xd0, false}, {0x19, 0x00, false}, {0x1a, 0xa0, false}, {0x1b, 0x08, false}, {0x40, 0x86, false},
    {0x41, 0x8a, true}, {0x42, 0x15, true}, {0x43, 0x18, true}, {0x44, 0x36, true}, {0x45, 0x35, true},
    {0x46, 0x2e, true}, {0x47, 0x25, true}, {0x48, 0x1c, true}, {0x49, 0x12, true}, {0x4a, 0x09, true},
    {0x4b, 0x04, true}, {0x4c, 0x05, true},
};

// Channels 1 to 13 rise by 0x80 each, so channel 6 is 0x85c + 5 * 0x80 = 0xadc. Channel 14 does
// not follow that step.
constexpr u16 rtl8225_channel_values[rtl8180_channels] = {0x85c, 0x8dc, 0x95c, 0x9dc, 0xa5c, 0xadc, 0xb5c,
                                                           0xbdc, 0xc5c, 0xcdc, 0xd5c, 0xddc, 0xe5c, 0xf72};

// Power is split into a coarse and a fine part. This table is indexed by power / 6; the CCK rows
// and OFDM levels are indexed by power % 6.
constexpr u8 rtl8225_gain_steps[6] = {0x02, 0x06, 0x0e, 0x1e, 0x3e, 0x7e};
constexpr u8 rtl8225_cck_rows[6][8] = {
    {0x18, 0x17, 0x15, 0x11, 0x0c, 0x08, 0x04, 0x02}, {0x1b, 0x1a, 0x17, 0x13, 0x0e, 0x09, 0x04, 0x02},
    {0x1f, 0x1e, 0x1a, 0x15, 0x10, 0x0a, 0x05, 0x02}, {0x22, 0x21, 0x1d, 0x18, 0x11, 0x0b, 0x06, 0x02},
    {0x26, 0x25, 0x21, 0x1b, 0x14, 0x0d, 0x06, 0x03}, {0x2b, 0x2a, 0x25, 0x1e, 0x16, 0x0e, 0x07, 0x03},
};
// For channel 14 only: the rows begin like those above, but the second half is zero.
constexpr u8 rtl8225_cck_rows_ch14[6][8] = {
    {0x18, 0x17, 0x15, 0x0c, 0, 0, 0, 0}, {0x1b, 0x1a, 0x17, 0x0e, 0, 0, 0, 0}, {0x1f, 0x1e, 0x1a, 0x0f, 0, 0, 0, 0},
    {0x22, 0x21, 0x1d, 0x11, 0, 0, 0, 0}, {0x26, 0x25, 0x21, 0x13, 0, 0, 0, 0}, {0x2b, 0x2a, 0x25, 0x15, 0, 0, 0, 0},
};
constexpr u8 rtl8225_ofdm_levels[6] = {0x80, 0x90, 0xa2, 0xb5, 0xcb, 0xe4};
constexpr u8 rtl8225v2_cck_ch14[8] = {0x36, 0x35, 0x2e, 0x1b, 0, 0, 0, 0};
constexpr u8 rtl8225v2_cck_12[8] = {0x30, 0x2f, 0x29, 0x21, 0x19, 0x10, 0x08, 0x04};
constexpr u8 rtl8225v2_cck_13[8] = {0x33, 0x32, 0x2b, 0x23, 0x1a, 0x11, 0x08, 0x04};
constexpr u8 rtl8225v2_cck_other[8] = {0x36, 0x35, 0x2e, 0x25, 0x1c, 0x12, 0x09, 0x04};
// Six coarse steps of six fine ones allow 0 to 35. A larger value from the EEPROM would index past
// rtl8225_gain_steps, so it is cut to this.
constexpr u8 rtl8225_max_power = 35;

// Fills CCK registers 0x44 to 0x4b, so the row must have eight entries.
void cck_row(wlan_device* dev, const u8* row) {
  for (u32 n = 0; n < 8; n++) rtl8180_bb_write(dev, static_cast<u8>(0x44 + n), row[n] | rtl8180_bb_cck);
}

void anaparam2(rtl8180_priv* p, u32 value) {
  const port_region& io = p->io;
  io.write8(rtl_reg::eeprom_cmd, rtl8180_config_unlock);
  u8 config3 = io.read8(rtl_reg::config3);
  io.write8(rtl_reg::config3, config3 | rtl8180_config3_anaparam_write);
  io.write32(rtl_reg::anaparam2, value);
  io.write8(rtl_reg::config3, config3);
  io.write8(rtl_reg::eeprom_cmd, rtl8180_config_lock);
}

// A CCK power of 20 gives 20 / 6 = 3, so the gain register gets 0x1e >> 1 = 0x0f, and 20 % 6 = 2
// picks the third row. Index 13 is channel 14 and has its own rows.
void rtl8225_set_power(wlan_device* dev, u32 index) {
  rtl8180_priv* p = rtl8180_priv_of(dev);
  u32 cck = cck_power(p, index) < rtl8225_max_power ? cck_power(p, index) : rtl8225_max_power;
  u32 ofdm = ofdm_power(p, index) < rtl8225_max_power ? ofdm_power(p, index) : rtl8225_max_power;
  p->io.write8(rtl_reg::cck_txagc, rtl8225_gain_steps[cck / 6] >> 1);
  cck_row(dev, index == 13 ? rtl8225_cck_rows_ch14[cck % 6] : rtl8225_cck_rows[cck % 6]);
  delay_ms(1);
  // rtl8225_stop leaves a different value in this register; since init also sets the power, the
  // working value is back after each open.
  anaparam2(p, 0x860dec11);
  p->io.write8(rtl_reg::ofdm_txagc, rtl8225_gain_steps[ofdm / 6] >> 1);
  rtl8180_bb_write(dev, 0x05, rtl8225_ofdm_levels[ofdm % 6]);
  rtl8180_bb_write(dev, 0x07, rtl8225_ofdm_levels[ofdm % 6]);
  delay_ms(1);
}

void rtl8225v2_set_power(wlan_device* dev, u32 index) {
  rtl8180_priv* p = rtl8180_priv_of(dev);
  u32 raw = cck_power(p, index);
  // The row is chosen by the raw EEPROM power, before any limit or shift, since 12 and 13 have
  // rows of their own.
  cck_row(dev, index == 13 ? rtl8225v2_cck_ch14 : raw == 12 ? rtl8225v2_cck_12 : raw == 13 ? rtl8225v2_cck_13
                                                                                          : rtl8225v2_cck_other);
  u32 cck = raw < rtl8225_max_power ? raw : rtl8225_max_power;
  // The second version's gain scale has no place for two of the levels: 12, 13 and 14 all end up
  // as 12, 15 becomes 13, and the maximum of 35 becomes 33.
  if (cck == 13 || cck == 14)
    cck = 12;
  else if (cck >= 15)
    cck -= 2;
  p->io.write8(rtl_reg::cck_txagc, static_cast<u8>(cck));
  flush(p->io);
  delay_ms(1);
  u32 ofdm = ofdm_power(p, index) < rtl8225_max_power ? ofdm_power(p, index) : rtl8225_max_power;
  p->io.write8(rtl_reg::ofdm_txagc, static_cast<u8>(ofdm));
  const bb_step steps[] = {{0x02, 0x62}, {0x05, 0x00}, {0x06, 0x40}, {0x07, 0x00}, {0x08, 0x40}};
  bb_all(dev, steps, sizeof(steps) / sizeof(steps[0]));
  delay_ms(1);
}

// Depends on the version found by rtl8225_init, so init has to run before any channel is set.
void set_power(wlan_device* dev, u32 index) {
  if (rtl8180_priv_of(dev)->rf_second_version)
    rtl8225v2_set_power(dev, index);
  else
    rtl8225_set_power(dev, index);
}

// The value goes to register 0x0b first; writing the entry number with bit 7 set to register 0x0a
// then stores it. With a millisecond per entry this takes at least 128 ms.
void rtl8225_agc_program(wlan_device* dev) {
  for (u32 n = 0; n < 128; n++) {
    rtl8180_bb_write(dev, 0x0b, rtl8225_agc.values[n]);
    rtl8180_bb_write(dev, 0x0a, 0x80 + n);
    delay_ms(1);
  }
}

void rtl8225_cck_bank(wlan_device* dev, const cck_step* steps, size_t count) {
  for (size_t n = 0; n < count; n++) {
    rtl8180_bb_write(dev, steps[n].reg, steps[n].value | rtl8180_bb_cck);
    if (steps[n].settle) delay_ms(1);
  }
}

// Finds out which version of the radio is fitted, sets up the MAC side, loads the radio and
// baseband tables for that version, and finishes with a provisional power setting for channel 1.
void rtl8225_init(wlan_device* dev) {
  rtl8180_priv* p = rtl8180_priv_of(dev);
  const port_region& io = p->io;
  io.write16(rtl_reg::rf_pins_output, 0x480);
  io.write16(rtl_reg::rf_pins_select, 0x488);
  io.write16(rtl_reg::rf_pins_enable, 0x1fff);
  flush(io);
  delay_ms(100);
  // The second version answers on the identification page.
  rtl8225_write(p, 0x0, 0x1b7);
  // Registers 8 and 9 show the identification only while the page chosen through register 0 is
  // active, so both are read before the page is switched back.
  u32 id8 = rtl8225_read(p, 8);
  u32 id9 = rtl8225_read(p, 9);
  rtl8225_write(p, 0x0, 0x0b7);
  // Both values must match; anything else is treated as the first version.
  bool v2 = id9 == 0x700 && id8 == 0x588;
  p->rf_second_version = v2 ? 1 : 0;

  // A fixed word, because read_eeprom fills rf_param only for the RTL8180.
  rtl8180_rf_param_write(p, 0xa0000b59);
  // The pins are set up a second time because the identification reads have changed their levels.
  io.write16(rtl_reg::rf_pins_output, 0x480);
  io.write16(rtl_reg::rf_pins_enable, 0x1fff);
  io.write16(rtl_reg::rf_pins_select, 0x488);
  io.write8(rtl_reg::gp_enable, 0);
  flush(io);
  delay_ms(200);
  io.write8(rtl_reg::gp_enable, 0xbf);
  if (!v2) io.write32(rtl_reg::rf_timing, 0xa8008);
  io.write16(rtl_reg::cw_retry, 0xffff);
  io.write32(rtl_reg::rf_ready, 0x100044);
  io.write8(rtl_reg::eeprom_cmd, rtl8180_config_unlock);
  io.write8(rtl_reg::config3, 0x44);
  io.write8(rtl_reg::eeprom_cmd, rtl8180_config_lock);

  if (!v2) {
    for (const rf_write& w : rtl8225_radio_v1) rtl8225_write(p, w.reg, w.value);
    delay_ms(1);
    rtl8225_write(p, 0x2, 0xc4d);
    delay_ms(100);
    rtl8225_write(p, 0x0, 0x127);
    // Loads the gain table: register 1 takes the entry number, counted from 1, and register 2 its
    // value. Register 0 has just selected another page, and the writes after the loop leave it
    // again.
    for (u32 n = 0; n < rtl8225_gain_count; n++) {
      rtl8225_write(p, 0x1, n + 1);
      rtl8225_write(p, 0x2, rtl8225_gain.values[n]);
    }
    rtl8225_write(p, 0x0, 0x027);
    rtl8225_write(p, 0x0, 0x22f);
    io.write16(rtl_reg::rf_pins_enable, 0x1fff);
    // This must come before the OFDM list. Loading the table uses baseband registers 0x0a and
    // 0x0b, and the list then gives them their working values, 0x09 and 0x80.
    rtl8225_agc_program(dev);
    bb_all(dev, rtl8225_ofdm_v1, sizeof(rtl8225_ofdm_v1) / sizeof(rtl8225_ofdm_v1[0]));
    rtl8225_cck_bank(dev, rtl8225_cck_v1, sizeof(rtl8225_cck_v1) / sizeof(rtl8225_cck_v1[0]));
  } else {
    io.write32(rtl_reg::rf_timing, 0x88008);
    io.write16(rtl_reg::rf_pins_enable, 0x1fff);
    for (const rf_write& w : rtl8225_radio_v2) {
      rtl8225_write(p, w.reg, w.value);
      delay_ms(1);
    }
    delay_ms(100);
    // If bit 7 of register 6 is not set, bit 11 of register 2 is raised and dropped once, with
    // long waits, before going on.
    if (!(rtl8225_read(p, 6) & 0x80)) {
      rtl8225_write(p, 0x2, 0xc4d);
      delay_ms(200);
      rtl8225_write(p, 0x2, 0x44d);
      delay_ms(100);
    }
    rtl8225_write(p, 0x0, 0x1b7);
    rtl8225_write(p, 0x3, 0x002);
    rtl8225_write(p, 0x5, 0x004);
    for (u32 n = 0; n < rtl8225_gain_count; n++) {
      rtl8225_write(p, 0x1, n + 1);
      // The second version uses the same table shifted down by 0x400, so the entries run from 0 to
      // 0x3bb.
      rtl8225_write(p, 0x2, rtl8225_gain.values[n] - 0x400u);
    }
    rtl8225_write(p, 0x0, 0x0b7);
    delay_ms(100);
    rtl8225_write(p, 0x2, 0xc4d);
    delay_ms(200);
    rtl8225_write(p, 0x2, 0x44d);
    delay_ms(100);
    rtl8225_write(p, 0x0, 0x2bf);
    // Both arguments are cut to size by rtl8225_write, which sends sixteen ones.
    rtl8225_write(p, 0xff, 0xffff);
    io.write16(rtl_reg::rf_pins_enable, 0x1fff);
    rtl8225_agc_program(dev);
    bb_all(dev, rtl8225_ofdm_v2, sizeof(rtl8225_ofdm_v2) / sizeof(rtl8225_ofdm_v2[0]));
    rtl8225_cck_bank(dev, rtl8225_cck_v2, sizeof(rtl8225_cck_v2) / sizeof(rtl8225_cck_v2[0]));
  }
  io.write8(rtl_reg::tesla, 0x0d);
  delay_ms(1);
  // Needs rf_second_version, set above. The power of the real channel follows when the stack sets
  // it.
  set_power(dev, 0);
  rtl8180_bb_write(dev, 0x10, 0x9b | rtl8180_bb_cck);
  rtl8180_bb_write(dev, 0x26, 0x90);
  io.write8(rtl_reg::ant_select, 3);
  delay_ms(1);
  io.write32(rtl_reg::tx_agc_ctl, 0x15c00002);
  io.write16(rtl_reg::rf_pins_enable, 0x1fff);
  // The second version's lists already cover the registers below that the first version's OFDM
  // list leaves out.
  if (v2) return;
  rtl8225_write(p, 0xc, 0x050);
  rtl8180_bb_write(dev, 0x0d, 0x43);
  rtl8180_bb_write(dev, 0x23, 0x78);
  rtl8180_bb_write(dev, 0x1b, 0x76);
  rtl8180_bb_write(dev, 0x1d, 0xc5);
  rtl8180_bb_write(dev, 0x41, 0x8d | rtl8180_bb_cck);
}

// The power is set before tuning, and the last pause gives the radio time to settle on the new
// frequency.
void rtl8225_set_channel(wlan_device* dev, const wlan_channel* channel) {
  rtl8180_priv* p = rtl8180_priv_of(dev);
  u32 index = channel_index(channel);
  set_power(dev, index);
  rtl8225_write(p, 0x7, rtl8225_channel_values[index]);
  delay_ms(10);
}

// Puts the radio down first, while it can still be reached, and then writes both parameter
// registers under a single unlock.
void rtl8225_stop(wlan_device* dev) {
  rtl8180_priv* p = rtl8180_priv_of(dev);
  const port_region& io = p->io;
  rtl8225_write(p, 0x4, 0x1f);
  delay_ms(1);
  io.write8(rtl_reg::eeprom_cmd, rtl8180_config_unlock);
  u8 config3 = io.read8(rtl_reg::config3);
  io.write8(rtl_reg::config3, config3 | rtl8180_config3_anaparam_write);
  io.write32(rtl_reg::anaparam2, 0x840dec11);
  io.write32(rtl_reg::rf_param, 0xa00beb59);
  io.write8(rtl_reg::config3, config3);
  io.write8(rtl_reg::eeprom_cmd, rtl8180_config_lock);
}

// Slot time is in microseconds: 9 for short slots, 0x14 = 20 for long ones. The spacing and
// contention values change along with it, except for the one at eifs, which is the same in both
// modes.
void rtl8225_configure_erp(wlan_device* dev) {
  const port_region& io = rtl8180_priv_of(dev)->io;
  bool short_slot = dev->phy_flags & wlan_phy_short_slot;
  io.write8(rtl_reg::slot, short_slot ? 9 : 0x14);
  io.write8(rtl_reg::sifs, short_slot ? 0x22 : 0x44);
  io.write8(rtl_reg::difs, short_slot ? 0x14 : 0x24);
  io.write8(rtl_reg::eifs, 0x51);
  io.write8(rtl_reg::cw_val, short_slot ? 0x73 : 0xa5);
}

}  // namespace

// Matched by id against the low byte of EEPROM word 6, so ids must be unique and nonzero, as a
// failed read gives 0. Only the last radio has ERP settings; rtl8180_config checks for the null in
// the others.
constinit const rf_module rtl8180_rf_modules[4] = {
    {"GCT GRF5101", 5, grf5101_init, grf5101_stop, grf5101_set_channel, nullptr},
    {"Maxim max2820", 4, max2820_init, max2820_stop, max2820_set_channel, nullptr},
    {"Philips SA2400", 3, sa2400_init, sa2400_stop, sa2400_set_channel, nullptr},
    {"rtl8225", 9, rtl8225_init, rtl8225_stop, rtl8225_set_channel, rtl8225_configure_erp},
};

}  // namespace vesk
