// sis190 and sis191 adapters.
#include "drivers/net/pci_netdev.h"
#include "drivers/net/sis190.h"

namespace vesk {
namespace {

namespace reg {
constexpr u32 tx_control = 0x00;
constexpr u32 tx_ring = 0x04;
constexpr u32 rx_control = 0x10;
constexpr u32 rx_ring = 0x14;
constexpr u32 irq_status = 0x20;
constexpr u32 irq_mask = 0x24;
constexpr u32 irq_control = 0x28;
constexpr u32 eeprom_control = 0x38;
constexpr u32 eeprom_interface = 0x3c;
constexpr u32 station_control = 0x40;
constexpr u32 gmii_control = 0x44;
constexpr u32 tx_mac_control = 0x50;
constexpr u32 rgmii_delay = 0x58;
constexpr u32 rx_mac_control = 0x60;  // 16 bits
constexpr u32 station_address = 0x62;
constexpr u32 hash_low = 0x68;
constexpr u32 hash_high = 0x6c;
constexpr u32 reserved_70 = 0x70;
constexpr u32 reserved_74 = 0x74;
}  // namespace reg

constexpr u32 engine_stop = 0x1a00;
constexpr u32 tx_start = 0x1a01;
constexpr u32 tx_poll = 0x1a11;
constexpr u32 rx_start = 0x1a1d;
constexpr u32 irq_all = 0xffffffff;
constexpr u32 irq_enabled = 0x100d7;
constexpr u32 cause_tx = 1u << 2;
constexpr u32 cause_rx = 1u << 6;
constexpr u32 cause_link = 1u << 16;
constexpr u32 soft_reset = 0x8000;
constexpr u32 eeprom_present = 1u << 1;
constexpr u32 eeprom_read_start = 0x280;
constexpr u32 eeprom_busy = 1u << 7;
constexpr u32 gmii_request = 1u << 4;
constexpr u32 gmii_write = 1u << 5;
constexpr u16 rx_mac_filter_bits = 0x0f00;
constexpr u16 rx_mac_start = 2;
constexpr u16 rx_mac_filter = 0xe02;

// Configuration space of the controller and of the bridge.
constexpr u32 config_cmos_flag = 0x73;  // bit 0: the address is in the bridge's CMOS
constexpr u32 bridge_cmos_control = 0x48;
constexpr u8 bridge_cmos_lock = 1u << 1;
// CMOS behind the bridge.
constexpr u16 cmos_index_port = 0x78;
constexpr u8 cmos_address = 9;
constexpr u8 cmos_rgmii = 0x12;

// MII registers and bits.
constexpr u32 mii_control = 0;
constexpr u32 mii_status = 1;
constexpr u32 mii_id2 = 2;
constexpr u32 mii_id3 = 3;
constexpr u32 mii_advertise = 4;
constexpr u32 mii_partner = 5;
constexpr u32 mii_expansion = 6;
constexpr u32 mii_gigabit_control = 9;
constexpr u32 mii_gigabit_status = 10;
constexpr u16 bmcr_reset = 0x8000;
constexpr u16 bmcr_isolate = 0x0400;
// In the MII control register this is isolate plus auto-negotiation enable (0x1000); the
// power-down bit, 0x0800, is not part of it.
constexpr u16 bmcr_isolate_power_down = 0x1400;
// Reset, auto-negotiation enable and restart in one write; sis190_check_link waits for the reset
// bit to clear.
constexpr u16 bmcr_restart_auto = 0x9200;
constexpr u16 bmsr_link = 1u << 2;
constexpr u16 bmsr_auto_done = 1u << 5;

constexpr u32 slots = 8;
constexpr u32 descriptor_bytes = 16;
constexpr u32 ring_bytes = slots * descriptor_bytes;
constexpr u32 ring_alignment = 256;
constexpr u32 rx_buffer_size = 0x600;
constexpr u32 min_frame = 60;
constexpr u32 fcs_length = 4;
// Descriptor words.
constexpr u32 d_length = 0x0;
constexpr u32 d_status = 0x4;
constexpr u32 d_address = 0x8;
constexpr u32 d_size = 0xc;
constexpr u32 owned = 1u << 31;
constexpr u32 ring_end = 1u << 31;
constexpr u32 rx_handed = 0xc0000000;
constexpr u32 tx_handed = 0xc0230000;
constexpr u32 tx_errors = 0x000f0000;
constexpr u32 rx_good = 1;  // bits 16-23 of the returned length word
constexpr u32 no_buffer = 0xdeadbeef;

constexpr u32 mii_polls = 100;
constexpr u32 eeprom_polls = 200;
constexpr u32 reset_polls = 100;
// Rounds of stopping the engines at close until the mask reads back 0.
constexpr u32 close_rounds = 100;

enum : u32 {
  feature_rgmii = 1u << 0,
  feature_88e1111 = 1u << 1,
  feature_bcm5461 = 1u << 2,
};
enum : u8 { phy_unknown = 0, phy_home = 1, phy_lan = 2 };

constexpr int err_nomem = error_code(errnum::enomem, errfile_sis190);
constexpr int err_io = error_code(errnum::eio, errfile_sis190);
constexpr int err_inval = error_code(errnum::einval, errfile_sis190);

struct known_phy {
  const char* name;
  u16 id0;
  u16 id1;
  u8 type;
  u32 features;
};
// The second id is compared with its low four bits masked off, so one entry covers every revision
// of a chip. The phy_unknown row ends the table.
constexpr known_phy known_phys[] = {
    {"Atheros PHY", 0x004d, 0xd010, phy_lan, 0},
    {"Atheros PHY AR8012", 0x004d, 0xd020, phy_lan, 0},
    {"Broadcom PHY BCM5461", 0x0020, 0x60c0, phy_lan, feature_bcm5461},
    {"Broadcom PHY AC131", 0x0143, 0xbc70, phy_lan, 0},
    {"Agere PHY ET1101B", 0x0282, 0xf010, phy_lan, 0},
    {"Marvell PHY 88E1111", 0x0141, 0x0cc0, phy_lan, feature_88e1111},
    {"Realtek PHY RTL8201", 0x0000, 0x8200, phy_lan, 0},
    {nullptr, 0, 0, phy_unknown, 0},
};

struct sis190_phy {
  list_node links;
  u32 address;
  u16 id2;
  u16 id3;
  u16 status;
  u8 type;
};

struct sis190_nic {
  mmio_region regs;
  pci_function* func;
  network_device* dev;
  // Counters run on and are reduced modulo slots at use. For receive, rx_current is the next slot
  // to look at and rx_dirty the next to refill, with rx_current at most 8 ahead; for transmit, the
  // frames from tx_dirty up to tx_current are in flight.
  u32 rx_current;
  u32 tx_current;
  u32 rx_dirty;
  u32 tx_dirty;
  u32 rx_ring_bus;
  u32 tx_ring_bus;
  u8* rx_ring;
  u8* tx_ring;
  iochunk* rx_buffers[slots];
  // Borrowed from the network layer: cleared at completion or close, not freed here. A non-null
  // entry also marks the slot as busy.
  iochunk* tx_buffers[slots];
  u32 phy_address;
  u32 features;
  list_node phys;
};

sis190_nic* nic_of(network_device* dev) { return static_cast<sis190_nic*>(dev->priv); }
u32 bus_address(const void* p) { return static_cast<u32>(reinterpret_cast<uptr>(p)); }
u8* descriptor(u8* ring, u32 index) { return ring + (index % slots) * descriptor_bytes; }

// No error comes back after the 100 polls, so a read then yields whatever the top half of the
// register holds; scan_phys takes a status of 0 or 0xffff for no PHY.
void sis190_mii_cmd(const mmio_region& regs, u32 command) {
  regs.write32(reg::gmii_control, command);
  delay_ms(1);
  for (u32 i = 0; i < mii_polls; i++) {
    if (!(regs.read32(reg::gmii_control) & gmii_request)) return;
    delay_ms(1);
  }
}
u16 sis190_mdio_read(const mmio_region& regs, u32 phy, u32 r) {
  // PHY 1, register 4 gives 0x40 | 0x2000 | 0x10 = 0x2050; the result arrives in the upper 16 bits
  // of the same register.
  sis190_mii_cmd(regs, (phy << 6) | (r << 11) | gmii_request);
  return static_cast<u16>(regs.read32(reg::gmii_control) >> 16);
}
void sis190_mdio_write(const mmio_region& regs, u32 phy, u32 r, u16 value) {
  sis190_mii_cmd(regs, (phy << 6) | (r << 11) | (u32{value} << 16) | gmii_request | gmii_write);
}
// The status register latches a lost link until read: the second read
// tells how the link stands now.
u16 sis190_mdio_read_latched(const mmio_region& regs, u32 phy) {
  (void)sis190_mdio_read(regs, phy, mii_status);
  return sis190_mdio_read(regs, phy, mii_status);
}

u32 sis190_eeprom_read(const mmio_region& regs, u32 word) {
  if (!(regs.read32(reg::eeprom_control) & eeprom_present)) return 0;
  // Word 3 is requested as 0xc00 | 0x280 = 0xe80. The data takes the upper half once the busy bit
  // clears; 0 means no EEPROM and all ones a timeout.
  regs.write32(reg::eeprom_interface, (word << 10) | eeprom_read_start);
  for (u32 i = 0; i < eeprom_polls; i++) {
    delay_ms(1);
    u32 v = regs.read32(reg::eeprom_interface);
    if (!(v & eeprom_busy)) return v >> 16;
  }
  return 0xffffffff;
}

// Brings the adapter to a standstill in probe, open and remove. The reads of irq_control push
// posted writes out before the next step, so the reset bit has reached the adapter before it is
// cleared. Mask and status are written again after the reset pulse, once the engines have been
// told to stop.
void quiet(const mmio_region& regs) {
  regs.write32(reg::irq_mask, 0);
  regs.write32(reg::irq_status, irq_all);
  (void)regs.read32(reg::irq_control);
  regs.write32(reg::irq_control, soft_reset);
  (void)regs.read32(reg::irq_control);
  regs.write32(reg::irq_control, 0);
  regs.write32(reg::tx_control, engine_stop);
  regs.write32(reg::rx_control, engine_stop);
  regs.write32(reg::irq_mask, 0);
  regs.write32(reg::irq_status, irq_all);
  (void)regs.read32(reg::irq_control);
}

void sis190_free_phys(sis190_nic* nic) {
  list_for_each_safe(pos, tmp, &nic->phys) {
    list_unlink(pos);
    free(list_entry(pos, sis190_phy, links));
  }
}

void sis190_check_link(sis190_nic* nic) {
  const mmio_region& regs = nic->regs;
  u32 phy = nic->phy_address;
  u32 polls = 0;
  while (sis190_mdio_read(regs, phy, mii_control) & bmcr_reset) {
    // A PHY still in reset after 100 tries leaves the link state as it was; a later poll can look
    // again.
    if (++polls >= reset_polls) return;
    delay_ms(1);
  }
  if (!(sis190_mdio_read_latched(regs, phy) & bmsr_auto_done)) {
    ndev_report_link_down(nic->dev);
    return;
  }
  (void)sis190_mdio_read(regs, phy, 0x1f);
  u16 partner = sis190_mdio_read(regs, phy, mii_partner);
  u16 advertised = sis190_mdio_read(regs, phy, mii_advertise);
  u16 expansion = sis190_mdio_read(regs, phy, mii_expansion);
  struct mode {
    u16 bits;
    u32 control;
  };
  // Ordered from the fastest, so the first common bit wins: 100 full, 100 half, 10 full, 10 half.
  // Partner 0x45e1 and advertised 0x01e1 share 0x01e1, which picks 0x04001800.
  const mode modes[] = {
      {0x100, 0x04001800}, {0x080, 0x04000800}, {0x040, 0x04001400}, {0x020, 0x04000400}};
  u32 chosen = 0;
  if ((partner & 0x8000) && (expansion & 1)) {
    // The gigabit status register holds the partner's abilities two bits above the matching bits
    // of the control register: 0x800 >> 2 is 0x200, full duplex.
    u16 g = sis190_mdio_read(regs, phy, mii_gigabit_control) &
            static_cast<u16>(sis190_mdio_read(regs, phy, mii_gigabit_status) >> 2);
    if (g & 0x200)
      chosen = 0x07001c00;
    else if (g & 0x100)
      chosen = 0x07000c00;
  }
  if (!chosen) {
    u16 common = partner & advertised;
    // With no common bit the result is the same word as for 10 half.
    chosen = 0x04000400;
    for (const mode& m : modes)
      if (common & m.bits) {
        chosen = m.control;
        break;
      }
  }
  // The mask clears bits 10 to 12 and 24 to 27, the ones the mode words occupy, and keeps the rest
  // of the register.
  u32 value = chosen | (regs.read32(reg::station_control) & 0xf0ffe3ff);
  if ((nic->features & feature_rgmii) && (nic->features & feature_bcm5461)) {
    sis190_mdio_write(regs, phy, 0x18, 0xf1c7);
    efi_delay_us(200);
    sis190_mdio_write(regs, phy, 0x1c, 0x8c00);
    value |= 0x03000000;
  }
  regs.write32(reg::station_control, value);
  if (nic->features & feature_rgmii) {
    regs.write32(reg::rgmii_delay, 0x441);
    regs.write32(reg::rgmii_delay, 0x440);
  }
  ndev_set_link_status(nic->dev, 0);
}

// Status goes last, behind the barrier: with 0 there the adapter does not own the slot. The
// ring-end bit is kept, or the adapter would run past slot 7.
void make_empty(u8* d) {
  store_le32(d + d_length, 0);
  store_le32(d + d_address, no_buffer);
  store_le32(d + d_size, load_le32(d + d_size) & ring_end);
  mb();
  store_le32(d + d_status, 0);
}

// The address word is left alone, so a buffer whose frame was bad can be reused as it is;
// sis190_rx_fill stores a new address before calling this.
void sis190_give_to_nic(u8* d) {
  store_le32(d + d_length, 0);
  store_le32(d + d_size, (load_le32(d + d_size) & ring_end) | rx_buffer_size);
  mb();
  store_le32(d + d_status, rx_handed);
}

// Works on counter values, not slot numbers, and returns how far it got. Slots that still have a
// buffer, handed back by poll_rx after a bad frame, count as done. When memory runs out the slot
// is left empty and the return value falls short, so the caller can resume there.
u32 sis190_rx_fill(sis190_nic* nic, u32 first, u32 last) {
  u32 i = first;
  for (; i < last; i++) {
    u32 n = i % slots;
    if (nic->rx_buffers[n]) continue;
    u8* d = descriptor(nic->rx_ring, n);
    iochunk* buffer = iochunk_alloc(rx_buffer_size);
    if (!buffer) {
      make_empty(d);
      break;
    }
    nic->rx_buffers[n] = buffer;
    store_le32(d + d_address, bus_address(buffer->data));
    sis190_give_to_nic(d);
  }
  return i - first;
}

// Serves close and the failures in open, so either ring may be null. Transmit entries are only
// cleared, as their chunks are borrowed.
void sis190_free_rings(sis190_nic* nic) {
  for (u32 n = 0; n < slots; n++) {
    iochunk_free(nic->rx_buffers[n]);
    nic->rx_buffers[n] = nullptr;
    nic->tx_buffers[n] = nullptr;
  }
  if (nic->rx_ring) heap_free_sized(nic->rx_ring, ring_bytes);
  if (nic->tx_ring) heap_free_sized(nic->tx_ring, ring_bytes);
  nic->rx_ring = nic->tx_ring = nullptr;
  nic->rx_ring_bus = nic->tx_ring_bus = 0;
  nic->rx_current = nic->rx_dirty = nic->tx_current = nic->tx_dirty = 0;
}

int sis190_open(network_device* dev) {
  sis190_nic* nic = nic_of(dev);
  const mmio_region& regs = nic->regs;
  nic->tx_ring = static_cast<u8*>(heap_alloc_aligned(ring_bytes, ring_alignment, 0));
  nic->rx_ring = static_cast<u8*>(heap_alloc_aligned(ring_bytes, ring_alignment, 0));
  if (!nic->tx_ring || !nic->rx_ring) {
    sis190_free_rings(nic);
    return err_nomem;
  }
  memset(nic->tx_ring, 0, ring_bytes);
  memset(nic->rx_ring, 0, ring_bytes);
  nic->tx_ring_bus = bus_address(nic->tx_ring);
  nic->rx_ring_bus = bus_address(nic->rx_ring);
  nic->rx_current = nic->rx_dirty = nic->tx_current = nic->tx_dirty = 0;
  for (u32 n = 0; n < slots; n++) nic->rx_buffers[n] = nic->tx_buffers[n] = nullptr;
  if (sis190_rx_fill(nic, 0, slots) != slots) {
    sis190_free_rings(nic);
    return err_nomem;
  }
  u8* last = descriptor(nic->rx_ring, slots - 1);
  // Set once here, since the memset cleared it; from now on make_empty and sis190_give_to_nic
  // carry the bit along.
  store_le32(last + d_size, load_le32(last + d_size) | ring_end);

  u16 saved = regs.read16(reg::rx_mac_control);
  regs.write16(reg::rx_mac_control, saved & static_cast<u16>(~rx_mac_filter_bits));
  for (u32 i = 0; i < 6; i++) regs.write8(reg::station_address + i, dev->link_address[i]);
  regs.write16(reg::rx_mac_control, saved);

  quiet(regs);
  // The call to quiet pulses the reset, so the ring addresses and the rest are programmed after
  // it, and the engines start last, when both rings are in place.
  regs.write32(reg::tx_ring, nic->tx_ring_bus);
  regs.write32(reg::rx_ring, nic->rx_ring_bus);
  regs.write32(reg::irq_status, irq_all);
  regs.write32(reg::irq_mask, 0);
  regs.write32(reg::gmii_control, 0);
  regs.write32(reg::tx_mac_control, 0x60);
  regs.write16(reg::rx_mac_control, rx_mac_start);
  regs.write32(reg::hash_low, 0);
  regs.write32(reg::hash_high, 0);
  regs.write32(reg::reserved_70, 0);
  regs.write32(reg::reserved_74, 0);
  (void)regs.read32(reg::irq_control);

  regs.write16(reg::rx_mac_control, rx_mac_filter);
  regs.write32(reg::hash_low, 0xffffffff);
  regs.write32(reg::hash_high, 0xffffffff);

  regs.write32(reg::tx_control, tx_start);
  regs.write32(reg::rx_control, rx_start);
  return 0;
}

void sis190_close(network_device* dev) {
  sis190_nic* nic = nic_of(dev);
  const mmio_region& regs = nic->regs;
  // An adapter whose mask never reads back 0 does not hold close for ever.
  for (u32 round = 0; round < close_rounds; round++) {
    regs.write32(reg::tx_control, engine_stop);
    regs.write32(reg::rx_control, engine_stop);
    regs.write32(reg::irq_mask, 0);
    regs.write32(reg::irq_status, irq_all);
    (void)regs.read32(reg::irq_control);
    if (regs.read32(reg::irq_mask) == 0) break;
    delay_ms(1);
  }
  sis190_free_rings(nic);
}

int sis190_transmit(network_device* dev, borrowed_chunk chunk) {
  sis190_nic* nic = nic_of(dev);
  if (int rc = iochunk_pad(chunk.get(), min_frame); rc != 0) return rc;
  u32 n = nic->tx_current % slots;
  u8* d = descriptor(nic->tx_ring, n);
  // A slot whose completion has not been reaped yet is as busy as one the
  // adapter owns: taking it would lose the frame it still holds.
  if ((load_le32(d + d_status) & owned) || nic->tx_buffers[n]) return err_inval;
  u32 length = static_cast<u32>(iochunk_len(chunk.get()));
  nic->tx_buffers[n] = chunk.get();
  store_le32(d + d_length, length);
  store_le32(d + d_address, bus_address(chunk->data));
  // The length appears in two words; in slot 7 the second also carries the ring end, so 60 bytes
  // give 0x8000003c.
  store_le32(d + d_size, n == slots - 1 ? length | ring_end : length);
  mb();
  store_le32(d + d_status, tx_handed);
  mb();  // the ownership bit is in memory before the poll demand
  nic->tx_current++;
  nic->regs.write32(reg::tx_control, tx_poll);
  return 0;
}

void poll_rx(sis190_nic* nic) {
  u32 cur = nic->rx_current;
  // The bound keeps the walk from going round the ring onto slots that have not been refilled yet.
  for (; cur < nic->rx_dirty + slots; cur++) {
    u32 n = cur % slots;
    u8* d = descriptor(nic->rx_ring, n);
    if (load_le32(d + d_status) & owned) break;
    // A slot the refill could not fill is where the ring stops.
    if (!nic->rx_buffers[n]) break;
    rmb();
    // Status byte and length share a word: 0x00010040 is a good frame of 64 bytes, 60 without the
    // checksum.
    u32 word = load_le32(d + d_length);
    u32 length = word & 0xffff;
    // The adapter's length is trusted only once it lies within the buffer.
    if (((word >> 16) & 0xff) == rx_good && length >= fcs_length && length - fcs_length <= rx_buffer_size) {
      make_empty(d);
      iochunk_handle buffer(nic->rx_buffers[n]);
      nic->rx_buffers[n] = nullptr;
      iochunk_put(buffer.get(), length - fcs_length);
      ndev_queue_received(nic->dev, static_cast<iochunk_handle&&>(buffer));
    } else {
      // A bad frame costs no allocation: the same buffer goes back to the adapter and the refill
      // skips the slot.
      sis190_give_to_nic(d);
    }
  }
  nic->rx_current = cur;
  // If the refill falls short, rx_dirty stays behind rx_current and the next call tries again from
  // the slot that got no buffer.
  nic->rx_dirty += sis190_rx_fill(nic, nic->rx_dirty, cur);
}

void poll_tx(sis190_nic* nic) {
  for (; nic->tx_dirty < nic->tx_current; nic->tx_dirty++) {
    u32 n = nic->tx_dirty % slots;
    u8* d = descriptor(nic->tx_ring, n);
    u32 status = load_le32(d + d_status);
    // Frames are finished in ring order. The entry is cleared before the frame is handed back,
    // which frees the slot for sis190_transmit.
    if ((status & owned) || !nic->tx_buffers[n]) break;
    iochunk* buffer = nic->tx_buffers[n];
    nic->tx_buffers[n] = nullptr;
    ndev_finish_send(nic->dev, borrowed_chunk(buffer), (status & tx_errors) ? err_inval : 0);
  }
}

void sis190_poll(network_device* dev) {
  sis190_nic* nic = nic_of(dev);
  u32 status = nic->regs.read32(reg::irq_status);
  // All ones is what reads from a vanished PCI device give, so it is not taken for a set of
  // causes.
  if (status == 0 || status == 0xffffffff) return;
  // Acknowledged before the work, so that events arriving meanwhile set the status again.
  nic->regs.write32(reg::irq_status, status);
  // While the link is down any other cause also triggers a look, so negotiation that ended without
  // a link event can still be noticed.
  if ((status & cause_link) || !ndev_link_ok(dev)) sis190_check_link(nic);
  if (status & cause_rx) poll_rx(nic);
  if (status & cause_tx) poll_tx(nic);
}

void sis190_irq(network_device* dev, int enable) {
  const mmio_region& regs = nic_of(dev)->regs;
  regs.write32(reg::irq_status, irq_all);
  regs.write32(reg::irq_mask, enable ? irq_enabled : 0);
  (void)regs.read32(reg::irq_control);
}

constexpr ndev_ops sis190_ops = {
    .open = sis190_open,
    .close = sis190_close,
    .transmit = sis190_transmit,
    .poll = sis190_poll,
    .irq = sis190_irq,
};

// A function on the same bus and device that is one of the bridges.
bool find_bridge(const pci_function* func, pci_function* bridge) {
  // A PCI device has up to eight functions. On success bridge holds the match; on false it holds
  // the last function looked at.
  for (u32 f = 0; f < 8; f++) {
    *bridge = pci_function{};
    bridge->location =
        pci_location(pci_location_bus(func->location), pci_location_device(func->location), f);
    if (bridge->location == func->location) continue;
    if (pci_function_read_ids(bridge) != 0) continue;
    for (const pci_id_entry& id : sis190_bridge_ids)
      if (id.vendor == bridge->vendor && id.device == bridge->device) return true;
  }
  return false;
}

// The address is kept in CMOS behind the bridge and is read with the bridge's lock bit cleared.
// The old register value is put back at the end, and failing to do so fails the call although the
// address was read.
[[nodiscard]] int read_cmos_address(sis190_nic* nic, u8* address) {
  u8 flag = 0;
  if (pci_read_config_byte(nic->func, config_cmos_flag, &flag) != 0 || !(flag & 1)) return err_io;
  pci_function bridge;
  if (!find_bridge(nic->func, &bridge)) return err_io;
  u8 saved = 0;
  if (pci_read_config_byte(&bridge, bridge_cmos_control, &saved) != 0) return err_io;
  if (pci_write_config_byte(&bridge, bridge_cmos_control, saved & static_cast<u8>(~bridge_cmos_lock)) != 0)
    return err_io;
  efi_delay_us(50);
  u8 again = 0;
  (void)pci_read_config_byte(&bridge, bridge_cmos_control, &again);
  port_region cmos(cmos_index_port);
  for (u32 i = 0; i < 6; i++) {
    // The index goes to the first port and the data comes from the one above it: bytes 9 to 14 are
    // the address.
    cmos.write8(0, static_cast<u8>(cmos_address + i));
    address[i] = cmos.read8(1);
  }
  cmos.write8(0, cmos_rgmii);
  if (cmos.read8(1) & 0x80) nic->features |= feature_rgmii;
  return pci_write_config_byte(&bridge, bridge_cmos_control, saved) == 0 ? 0 : err_io;
}

[[nodiscard]] int read_address(sis190_nic* nic, u8* address) {
  u32 signature = sis190_eeprom_read(nic->regs, 0);
  // A word 0 of 0 or 0xffff means a blank or absent EEPROM and sends the search to the CMOS.
  if (signature == 0 || signature == 0xffff) return read_cmos_address(nic, address);
  for (u32 i = 0; i < 3; i++) {
    u32 w = sis190_eeprom_read(nic->regs, 3 + i);
    // Each word holds two address bytes, low one first: 0x1234 gives 0x34, 0x12.
    address[2 * i] = static_cast<u8>(w);
    address[2 * i + 1] = static_cast<u8>(w >> 8);
  }
  if (sis190_eeprom_read(nic->regs, 2) & 0x80) nic->features |= feature_rgmii;
  return 0;
}

[[nodiscard]] int scan_phys(sis190_nic* nic) {
  const mmio_region& regs = nic->regs;
  for (u32 address = 0; address < 32; address++) {
    u16 status = sis190_mdio_read_latched(regs, address);
    if (status == 0 || status == 0xffff) continue;
    auto* phy = static_cast<sis190_phy*>(malloc_zeroed(sizeof(sis190_phy)));
    if (!phy) {
      sis190_free_phys(nic);
      return err_nomem;
    }
    phy->address = address;
    phy->status = status;
    phy->id2 = sis190_mdio_read(regs, address, mii_id2);
    phy->id3 = sis190_mdio_read(regs, address, mii_id3);
    phy->type = phy_unknown;
    // An id of 0x0141, 0x0cc2 masks to 0x0cc0 and matches the 88E1111 row. Features are added for
    // each PHY that matches, whether it is chosen later or not.
    for (const known_phy* k = known_phys; k->type != phy_unknown; k++)
      if (phy->id2 == k->id0 && (phy->id3 & 0xfff0) == k->id1) {
        phy->type = k->type;
        nic->features |= k->features;
        break;
      }
    // Inserting at the front leaves the PHY with the highest address at the head, which select_phy
    // falls back on.
    list_insert_front(&phy->links, &nic->phys);
  }
  return list_empty(&nic->phys) ? err_io : 0;
}

void select_phy(sis190_nic* nic) {
  const mmio_region& regs = nic->regs;
  sis190_phy* linked = nullptr;
  sis190_phy* home = nullptr;
  sis190_phy* lan = nullptr;
  list_for_each(pos, &nic->phys) {
    sis190_phy* phy = list_entry(pos, sis190_phy, links);
    u16 status = sis190_mdio_read_latched(regs, phy->address);
    // Only the first known PHY with a link stays connected; every other one is isolated, so that
    // no two drive the shared bus.
    if ((status & bmsr_link) && phy->type != phy_unknown && !linked) {
      linked = phy;
      continue;
    }
    u16 control = sis190_mdio_read(regs, phy->address, mii_control);
    sis190_mdio_write(regs, phy->address, mii_control, control | bmcr_isolate_power_down);
    if (phy->type == phy_home) home = phy;
    if (phy->type == phy_lan) lan = phy;
  }
  sis190_phy* chosen = linked ? linked : home ? home : lan;
  if (!chosen) chosen = list_entry(nic->phys.next, sis190_phy, links);
  nic->phy_address = chosen->address;
  u16 control = sis190_mdio_read(regs, chosen->address, mii_control);
  // The chosen PHY may have been isolated in the loop above, so the bit is cleared here in either
  // case.
  sis190_mdio_write(regs, chosen->address, mii_control, control & static_cast<u16>(~bmcr_isolate));
  (void)sis190_mdio_read_latched(regs, chosen->address);
}

}  // namespace

int sis190_probe(pci_function* func) {
  network_device* dev = pci_netdev_create(func, &sis190_ops, sizeof(sis190_nic));
  if (!dev) return err_nomem;
  sis190_nic* nic = nic_of(dev);
  *nic = sis190_nic{};
  nic->dev = dev;
  nic->func = func;
  list_init(&nic->phys);
  pci_enable_function(func);
  int rc = 0;
  if (!func->membase) rc = err_io;
  if (rc == 0) {
    nic->regs = mmio_map(func->membase);
    quiet(nic->regs);
    // The address is read first because this also settles feature_rgmii, which the PHY setup below
    // depends on.
    rc = read_address(nic, dev->hw_address);
  }
  if (rc == 0) rc = scan_phys(nic);
  if (rc == 0) {
    select_phy(nic);
    if (nic->features & feature_88e1111) {
      bool rgmii = nic->features & feature_rgmii;
      sis190_mdio_write(nic->regs, nic->phy_address, 0x1b, rgmii ? 0x808b : 0x808f);
      efi_delay_us(200);
      sis190_mdio_write(nic->regs, nic->phy_address, 0x14, rgmii ? 0x0ce1 : 0x0c60);
      efi_delay_us(200);
    }
    rc = ndev_attach(dev);
  }
  if (rc != 0) {
    sis190_free_phys(nic);
    pci_netdev_release(func, dev);
    return rc;
  }
  const mmio_region& regs = nic->regs;
  u32 phy = nic->phy_address;
  // Keeps the low 8 bits and offers 10 and 100 in both duplexes; 0x200 in the gigabit register
  // offers full duplex only.
  sis190_mdio_write(regs, phy, mii_advertise, (sis190_mdio_read(regs, phy, mii_advertise) & 0xff) | 0x1e0);
  sis190_mdio_write(regs, phy, mii_gigabit_control, 0x200);
  sis190_mdio_write(regs, phy, mii_control, bmcr_restart_auto);
  // The restart was only just written, so negotiation may still be running; the link is then
  // reported down and sis190_poll can pick it up later.
  sis190_check_link(nic);
  return 0;
}

void sis190_remove(pci_function* func) {
  auto* dev = static_cast<network_device*>(func->priv);
  sis190_nic* nic = nic_of(dev);
  // The list can go first: link checks use the copied phy_address, not the list.
  sis190_free_phys(nic);
  quiet(nic->regs);
  ndev_detach(dev);
  pci_netdev_release(func, dev);
}

// The bridge needs no driver state; find_bridge looks it up by location when the address is read.
int sis190_bridge_probe(pci_function*) { return 0; }
void sis190_bridge_remove(pci_function*) {}

const pci_id_entry sis190_ids[sis190_id_count] = {
    {"sis190", 0x1039, 0x0190, 0},
    {"sis191", 0x1039, 0x0191, 0},
};
const pci_id_entry sis190_bridge_ids[sis190_bridge_id_count] = {
    {nullptr, 0x1039, 0x0965, 0},
    {nullptr, 0x1039, 0x0966, 0},
    {nullptr, 0x1039, 0x0968, 0},
};

}  // namespace vesk
