/*
 * Runs a 3Com adapter by port I/O alone. Attaching leads to elink595_start, which resets the chip,
 * reads the fitted media and the station address, and ends in elink595_reset, which programs the
 * address, filter and medium. Poll and transmit then pass the I/O base on to the shared el3_take
 * and el3_send. The single global elink595 holds the state, so ioaddr must be set before a
 * register helper runs and a second start replaces the first. Registers are banked by window: code
 * that selects another window has to go back to window 1, where the data path works.
 */
#include "drivers/net/legacy/t59x.h"

#include "platform.h"

namespace vesk {

constinit elink595_state elink595 = {};

namespace {

constexpr u32 station_word = 10;
// Counts pauses of 1 ms: a busy EEPROM is read 1001 times over about a second before the wait
// fails.
constexpr u32 eeprom_waits = 1000;
constexpr u64 media_settle_ms = 8;
constexpr u32 tx_status_depth = 31;
constexpr u16 available_mask = 0x7f;
constexpr u16 autoselect_flag = 0x10;
constexpr u16 media_tp_on = 0xc0;
constexpr u16 media_link_beat = 0x80;
constexpr u16 irq_mask_all = 0x1e;
constexpr u16 rx_filter_station_broadcast_group = 0x07;
// The acknowledge command takes eleven argument bits; the status's upper
// bits (command in progress, the window) must not reach the command field.
constexpr u16 ack_argument = 0x07ff;

struct medium {
  u16 mask;
  const char* name;
};
// Indexed by the transceiver number from the internal configuration; mask is the matching bit of
// the available media. Numbers 2 and 7 have mask 0, so they can never pass the availability test
// in the reset.
constexpr medium media[8] = {
    {0x08, "utp"}, {0x20, "aui"}, {0, "???"}, {0x10, "bnc"}, {0x02, "tx"}, {0x04, "fx"}, {0x40, "mii"}, {0, "???"},
};
enum : u16 { medium_utp = 0, medium_bnc = 3, medium_tx = 4, medium_fx = 5 };

void command(u16 value) { outw(value, static_cast<u16>(elink595.ioaddr + el3_reg::command)); }
void window(u16 w) { command(static_cast<u16>(el3_cmd::window + w)); }
port_region regs() { return port_region(elink595.ioaddr); }
void wait_command() { el3_wait_command(elink595.ioaddr); }

[[nodiscard]] bool elink595_eeprom_wait() {
  for (u32 i = 0;; i++) {
    if (!(regs().read16(el3_reg::eeprom_command) & el3_eeprom_busy)) return true;
    if (i == eeprom_waits) break;
    delay_ms(1);
  }
  printf("3c595: eeprom is busy.\n");
  return false;
}

// Used at start and again at disable. It relies on elink595.available, elink595.default_medium and
// nic->node_addr being filled in already.
void elink595_reset(wrapped_nic* nic) {
  port_region io = regs();
  command(el3_cmd::rx_disable);
  command(el3_cmd::rx_discard);
  wait_command();
  command(el3_cmd::tx_disable);
  command(el3_cmd::stop_coax);
  delay_ms(media_settle_ms);
  command(el3_cmd::rx_reset);
  wait_command();
  command(el3_cmd::tx_reset);
  wait_command();
  command(static_cast<u16>(el3_cmd::ack_irq + el3_status::latch));
  // A zero argument turns everything off, so no event or frame gets through until the enables
  // further down.
  command(el3_cmd::set_status_enable);
  command(el3_cmd::set_irq_enable);
  command(el3_cmd::set_rx_filter);
  wait_command();

  window(0);
  window(2);
  for (u32 i = 0; i < eth_address_length; i++) io.write8(el3_reg::station_address + i, nic->node_addr[i]);
  command(el3_cmd::rx_reset);
  wait_command();
  command(el3_cmd::tx_reset);
  wait_command();
  window(1);
  // Reading discards stale transmit statuses; the count is fixed, so the loop ends whatever the
  // chip returns.
  for (u32 i = 0; i < tx_status_depth; i++) (void)io.read8(el3_reg::tx_status);
  command(static_cast<u16>(el3_cmd::set_status_enable + irq_mask_all));
  command(static_cast<u16>(el3_cmd::set_irq_enable + irq_mask_all));
  command(static_cast<u16>(el3_cmd::ack_irq + 0xff));
  command(static_cast<u16>(el3_cmd::set_rx_filter + rx_filter_station_broadcast_group));

  u16 m = elink595.default_medium & 7;
  const char* mark = "default";
  // With available 0x0a, medium 4 (mask 0x02) is kept. With available 0x08 it is not fitted, and
  // utp is forced instead.
  if (!(media[m].mask & elink595.available)) {
    printf("warning: %s\n", "strange connector type in EEPROM.");
    m = medium_utp;
    mark = "forced";
  }
  printf("selected %s. (%s)\n", media[m].name, mark);

  window(3);
  u32 config = io.read32(el3_w3::internal_config);
  // Replaces only the transceiver field and clears autoselect, so the chip stays on the chosen
  // medium. Medium 4 gives 4 << 20 = 0x400000; the other bits are written back as read.
  config = (config & ~(el3_internal::xcvr_mask | el3_internal::autoselect)) | u32{m} << el3_internal::xcvr_shift;
  io.write32(el3_w3::internal_config, config);

  command(el3_cmd::stop_coax);
  delay_ms(media_settle_ms);
  window(4);
  // Clears the bits of an earlier medium first, since coax and the default case write no media
  // status of their own.
  io.write16(el3_reg::media_status, 0);
  switch (m) {
    case medium_utp:
      window(4);
      io.write16(el3_reg::media_status, media_tp_on);
      break;
    case medium_bnc:
      command(el3_cmd::start_coax);
      delay_ms(media_settle_ms);
      break;
    case medium_tx:
    case medium_fx:
      window(4);
      io.write16(el3_reg::media_status, media_link_beat);
      break;
    default: break;
  }
  window(1);
  command(el3_cmd::rx_enable);
  command(el3_cmd::tx_enable);
}

int elink595_poll(wrapped_nic* nic, int retrieve) {
  u16 s = inw(static_cast<u16>(elink595.ioaddr + el3_reg::command));
  if (!(s & el3_status::rx_complete)) {
    // Writes the events just read back as the acknowledge argument, so one that arrives after the
    // read stays pending.
    command(static_cast<u16>(el3_cmd::ack_irq | (s & ack_argument)));
    command(static_cast<u16>(el3_cmd::ack_irq + el3_status::latch));
    return 0;
  }
  // A call without retrieve only reports whether a frame without error is waiting; it takes
  // nothing from the FIFO.
  if (!retrieve) {
    u16 rx = regs().read16(el3_reg::rx_status);
    return !(rx & el3_rx::error) && (rx & el3_rx::count) ? 1 : 0;
  }
  return el3_take(elink595.ioaddr, el3_window1, nic, false);
}

int elink595_transmit(wrapped_nic* nic, const u8* destination, u16 type, u32 length, const u8* payload) {
  return el3_send(elink595.ioaddr, el3_window1, nic, destination, type, length, payload);
}

constexpr wrapped_nic_ops elink595_ops = {
    .connect = legacy_wrap_connect_stub,
    .poll = elink595_poll,
    .transmit = elink595_transmit,
    .irq = legacy_wrap_irq_stub,
};

// Returns 0 when the device has no I/O base and 1 otherwise; missing media or an EEPROM timeout do
// not make it fail.
int elink595_start(wrapped_nic* nic, hw_device* dev) {
  pci_function* func = pci_function_from_dev(dev);
  if (func->ioaddr == 0) return 0;
  nic->irqno = 0;
  elink595 = {};
  elink595.ioaddr = static_cast<u16>(func->ioaddr);
  nic->ioaddr = elink595.ioaddr;
  port_region io = regs();

  window(0);
  command(el3_cmd::global_reset);
  wait_command();
  window(3);
  elink595.available = io.read16(el3_w3::available_media) & available_mask;
  const char* separator = "";
  for (const medium& m : media) {
    if (!(m.mask & elink595.available)) continue;
    printf("%s%s", separator, m.name);
    separator = "/";
  }
  if (elink595.available == 0) {
    printf("no connectors!");
  } else {
    u32 config = io.read32(el3_w3::internal_config);
    // For config 0x01400000 the field is 4 and bit 24 is set, so v is 0x14, the default medium
    // becomes 4 and the autoselect hint is printed.
    u16 v = static_cast<u16>((config & el3_internal::xcvr_mask) >> el3_internal::xcvr_shift);
    if (config & el3_internal::autoselect) v |= autoselect_flag;
    elink595.default_medium = static_cast<u16>(v & ~autoselect_flag);
    printf("[*%s*]", media[elink595.default_medium].name);
    if (v & autoselect_flag) printf(": disable 'auto select' with DOS util!");
  }

  for (u32 i = 0; i < 3; i++) {
    window(0);
    // This value stays if either wait times out, giving two address bytes of 0xff.
    u16 word = 0xffff;
    if (elink595_eeprom_wait()) {
      io.write16(el3_reg::eeprom_command, static_cast<u16>(el3_eeprom_read + station_word + i));
      if (elink595_eeprom_wait()) word = io.read16(el3_reg::eeprom_data);
    }
    // The high byte goes first: a word of 0x1234 is stored as 0x12, 0x34.
    store_be16(nic->node_addr + 2 * i, word);
  }
  // Has to follow the EEPROM loop, because the reset copies node_addr into the chip.
  elink595_reset(nic);
  nic->ops = &elink595_ops;
  return 1;
}

// Repeats the full reset, then undoes the medium selection by stopping coax and clearing the media
// bits.
void elink595_disable(wrapped_nic* nic, hw_device*) {
  elink595_reset(nic);
  command(el3_cmd::stop_coax);
  delay_ms(media_settle_ms);
  window(4);
  regs().write16(el3_reg::media_status, 0);
  window(1);
}

void t59x_store(hw_device* dev, network_device* netdev) { pci_function_from_dev(dev)->priv = netdev; }
network_device* t59x_fetch(hw_device* dev) { return static_cast<network_device*>(pci_function_from_dev(dev)->priv); }

}  // namespace

constinit const pci_id_entry t59x_ids[14] = {
    {"3c590", 0x10b7, 0x5900, 0},           {"3c595", 0x10b7, 0x5950, 0},
    {"3c595-1", 0x10b7, 0x5951, 0},         {"3c595-2", 0x10b7, 0x5952, 0},
    {"3c900-tpo", 0x10b7, 0x9000, 0},       {"3c900-t4", 0x10b7, 0x9001, 0},
    {"3c900b-tpo", 0x10b7, 0x9004, 0},      {"3c900b-combo", 0x10b7, 0x9005, 0},
    {"3c900b-tpb2", 0x10b7, 0x9006, 0},     {"3c900b-fl", 0x10b7, 0x900a, 0},
    {"3c980-cyclone-1", 0x10b7, 0x9800, 0}, {"3c9805-1", 0x10b7, 0x9805, 0},
    {"3csoho100-tx-1", 0x10b7, 0x7646, 0},  {"3c450-1", 0x10b7, 0x4500, 0},
};

int t59x_probe(pci_function* func) {
  return legacy_wrap_attach(&func->dev, t59x_store, &func->dev, elink595_start, elink595_disable);
}

void t59x_remove(pci_function* func) { legacy_wrap_detach(&func->dev, t59x_fetch, elink595_disable); }

}  // namespace vesk
