// Tulip-family adapters: medium programming, reset and start with the
// descriptor rings and the station address, and the data path.
#include "drivers/net/legacy/tulip.h"

#include "platform.h"

namespace vesk {
namespace {

constexpr int frame_too_long = error_code(errnum::emsgsize, errfile_tulip, 1);
// The controller kept the frame past the transmit wait.
constexpr int tx_timed_out = error_code(errnum::etimedout, errfile_tulip, 2);

constexpr u32 setup_frame_bytes = 192;
constexpr u32 tx_wait_seconds = 2;
// Clears bits 0, 2, 4, 6 and 7. tulip_hw_init applies it to the register and to tp->mode alike
// before adding all_multicast.
constexpr u32 mode_keep_mask = 0xffffff2a;
// Drops bit 9 and the whole upper half, so a new medium starts without the duplex and port bits of
// the last one.
constexpr u32 mode_merge_mask = 0xfdff;

u32 rd(u32 reg) { return tulip_regs().read32(reg); }
void wr(u32 reg, u32 value) { tulip_regs().write32(reg, value); }

// Keeps the low 32 bits, so the DMA area has to lie below 4 GiB, at an address the controller can
// use unchanged.
u32 bus_address(const void* p) { return static_cast<u32>(reinterpret_cast<uptr>(p)); }

u8* tx_desc(u32 i) { return tulip_dma->tx_ring + i * tulip_desc_bytes; }
u8* rx_desc(u32 i) { return tulip_dma->rx_ring + i * tulip_desc_bytes; }

// Stores the status, with its ownership bit, before the other fields. That suits tulip_hw_init,
// which builds the rings with the controller stopped; a live descriptor needs its status written
// last.
void set_desc(u8* desc, u32 status, u32 control, const void* buffer, const void* next) {
  store_le32(desc + tulip_desc::status, status);
  store_le32(desc + tulip_desc::control, control);
  store_le32(desc + tulip_desc::buffer1, bus_address(buffer));
  store_le32(desc + tulip_desc::buffer2, bus_address(next));
}

bool has_phy(const tulip_state* tp) { return tp->phy_count > 0; }
bool is_mii(u32 media) { return tulip_media_caps(media) & tulip_media_mii; }
bool fdx_only(u32 media) { return tulip_media_caps(media) & tulip_media_fdx_only; }

// The bytes of a leaf, bounded by its block: a ROM that claims more reads
// as zeros past the end.
struct leaf_cursor {
  const u8* at;
  u32 left;
  u8 byte() {
    if (left == 0) return 0;
    left--;
    return *at++;
  }
  u16 word() {
    // The low byte is read in a statement of its own because the operands of | have no fixed order
    // of evaluation: bytes 34 12 must give 0x1234.
    u8 low = byte();
    return static_cast<u16>(low | byte() << 8);
  }
};

// Changes tp->mode alone; tulip_hw_init writes it to the register later. The duplex bit comes from
// tp->full_duplex, so a caller that forces full duplex sets that field first.
void merge_mode(tulip_state* tp, u32 bits) {
  tp->mode = (tp->mode & mode_merge_mask) | bits | (tp->full_duplex ? tulip_mode::full_duplex : 0);
}

void write_reset_leaf(tulip_state* tp) {
  u32 index = tp->table->flags >> tulip_table_reset_leaf_shift;
  if (index == 0 || index >= tp->table->leaf_count) return;
  const tulip_media_leaf& r = tp->table->leaves[index];
  leaf_cursor c{r.data, r.length};
  u32 count = c.byte();
  for (u32 i = 0; i < count && c.left >= 2; i++) wr(tulip_reg::sia_general, u32{c.word()} << 16);
}

// Programs the leaf that choose_leaf picked. A phase above 0 adds the reset steps; the leaf type
// decides how the bytes are laid out.
void apply_leaf(tulip_state* tp, int phase) {
  tulip_media_table* t = tp->table;
  const tulip_media_leaf& leaf = t->leaves[tp->leaf];
  leaf_cursor c{leaf.data, leaf.length};
  switch (leaf.type) {
    case 0: {
      u8 media = c.byte();
      u8 gpio = c.byte();
      u8 command = c.byte();
      tp->media = media;
      if (phase > 0) wr(tulip_reg::gpio, 0x100u | t->gpio_direction);
      wr(tulip_reg::gpio, gpio);
      // Moves command bits 0, 4, 5 and 6 up to mode bits 18, 22, 23 and 24: a command of 0x71
      // gives 0x01c40000, and 0x03c40000 with the fixed bit.
      merge_mode(tp, u32{static_cast<u8>(command & 0x71)} << 18 | 0x02000000);
      return;
    }
    case 1:
    case 3: {
      tp->media = tulip_media_mii_negotiated;
      bool words = leaf.type == 3;
      u32 phy_index = c.byte();
      // Byte sequences go to the GPIO port, word sequences to the upper
      // half of the SIA general register.
      auto sequence = [&](leaf_cursor& at, bool write) {
        u32 count = at.byte();
        // The check on at.left stops a count that overruns the leaf, so the cursor's filler zeros
        // are not written to the hardware.
        for (u32 i = 0; i < count && at.left >= (words ? 2u : 1u); i++) {
          u32 item = words ? at.word() : at.byte();
          if (write) wr(words ? tulip_reg::sia_general : tulip_reg::gpio, words ? item << 16 : item);
        }
      };
      // The init sequence is stored ahead of the reset sequence but has to run after it. The
      // cursor is copied at the start of each, while c skips over both to the words behind them.
      leaf_cursor init = c;
      sequence(c, false);
      leaf_cursor reset = c;
      sequence(c, false);
      if (phase > 0) {
        if (!words) wr(tulip_reg::gpio, 0x100u | t->gpio_direction);
        sequence(reset, true);
      }
      sequence(init, true);
      (void)c.word();  // capabilities
      u16 advertise = c.word();
      if (phy_index < tulip_max_phys) {
        tp->phy_advertise[phy_index] = static_cast<u16>(advertise | 1);
        if (phase <= 1) {
          if (!tp->mii_advertise) tp->mii_advertise = tp->phy_advertise[phy_index];
          tulip_mii_write(tp->phys[phy_index], 4, tp->mii_advertise);
        }
      }
      merge_mode(tp, 0x020e0000);
      return;
    }
    case 2:
    case 4: {
      u8 d0 = c.byte();
      tp->media = d0 & 0xfu;
      if (fdx_only(tp->media)) tp->full_duplex = 1;
      u16 w[5];
      // Missing words read as zero. With bit 0x40 in d0 the words are the SIA register values
      // themselves; otherwise the first two are upper halves for the general register.
      for (u16& v : w) v = c.word();
      if (phase > 0) write_reset_leaf(tp);
      if (d0 & 0x40) {
        // Zero in the connectivity register holds the SIA in reset while the other two registers
        // change; the last write starts it with its new setting.
        wr(tulip_reg::sia_connectivity, 0);
        wr(tulip_reg::sia_txrx, w[1]);
        wr(tulip_reg::sia_general, u32{w[3]} << 16 | w[2]);
        wr(tulip_reg::sia_general, u32{w[4]} << 16 | w[2]);
        wr(tulip_reg::sia_connectivity, w[0]);
      } else {
        static constexpr u32 txrx[5] = {0xffff, 0x0705, 0x0705, 0x0000, 0x7f3d};
        if (phase > 0) {
          wr(tulip_reg::sia_connectivity, 0);
          wr(tulip_reg::sia_txrx, tp->media < 5 ? txrx[tp->media] : 0x3ff7f);
        }
        wr(tulip_reg::sia_general, u32{w[0]} << 16 | 8);
        wr(tulip_reg::sia_general, u32{w[1]} << 16 | 8);
        if (phase > 0) wr(tulip_reg::sia_connectivity, 1);
      }
      // Type 4 takes its mode bits from the third word: 0x61 becomes 0x01840000, which with
      // 0x82020000 makes 0x83860000.
      merge_mode(tp, leaf.type == 4 ? u32{static_cast<u16>(w[2] & 0x71)} << 18 | 0x82020000 : 0x82420000);
      return;
    }
    default:
      merge_mode(tp, 0x020e0000);
      return;
  }
}

void apply_by_kind(tulip_state* tp, int phase) {
  switch (tp->kind) {
    case tulip_dc21041: {
      static constexpr u32 conn[5] = {0xef01, 0xef09, 0xef09, 0xef01, 0xef09};
      static constexpr u32 txrx[5] = {0xffff, 0xf7fd, 0xf7fd, 0x7f3f, 0x7f3d};
      static constexpr u32 general[5] = {8, 6, 0xe, 8, 8};
      u32 m = tp->media > 4 ? 0 : tp->media;
      wr(tulip_reg::sia_connectivity, 0);
      wr(tulip_reg::sia_txrx, txrx[m]);
      wr(tulip_reg::sia_general, general[m]);
      wr(tulip_reg::sia_connectivity, conn[m]);
      merge_mode(tp, 0x80020000);
      return;
    }
    case tulip_lc82c168:
      if (phase > 0) tp->media = has_phy(tp) ? tulip_media_mii_negotiated : 0;
      if (has_phy(tp)) {
        wr(tulip_reg::sia_general, 1);
        wr(tulip_reg::pnic_nway, 0x201b07a);
        merge_mode(tp, 0x810c0000);
      } else if (phase > 0) {
        wr(tulip_reg::gpio, 0x32);
        wr(tulip_reg::pnic_nway, 0x1b078);
        wr(tulip_reg::pnic_nway, 0x201b078);
        merge_mode(tp, 0x420000);
      } else if (tp->media == 5 || tp->media == 3) {
        wr(tulip_reg::gpio, 0x33);
        wr(tulip_reg::pnic_nway, 0x1f868);
        merge_mode(tp, 0x1860000);
      } else {
        wr(tulip_reg::gpio, 0x32);
        wr(tulip_reg::pnic_nway, 0x1f078);
        merge_mode(tp, 0x420000);
      }
      return;
    case tulip_dc21040: {
      static constexpr u8 conn[5] = {2, 0xc, 8, 4, 4};
      (void)rd(tulip_reg::gpio);
      if (fdx_only(tp->media)) tp->full_duplex = 1;
      wr(tulip_reg::gp_timer, 0x6969);
      wr(tulip_reg::sia_connectivity, 0);
      u32 c = conn[tp->media > 4 ? 0 : tp->media];
      // Bit 3 is set for media 1 and 2. Medium 1 has 0xc, so it gets 0x705 and 6 and ends with 0xc
      // | 0x8f01 = 0x8f0d in the connectivity register.
      if (c & 8) {
        wr(tulip_reg::sia_txrx, 0x705);
        wr(tulip_reg::sia_general, 6);
      } else {
        wr(tulip_reg::sia_txrx, 0xffff);
        wr(tulip_reg::sia_general, 0);
      }
      wr(tulip_reg::sia_connectivity, c | 0x8f01);
      merge_mode(tp, 0x20000);
      return;
    }
    default:
      tp->media = has_phy(tp) ? tulip_media_mii_negotiated : 3;
      if (is_mii(tp->media)) merge_mode(tp, 0x020e0000);
      else if (tulip_media_caps(tp->media) & tulip_media_fibre) merge_mode(tp, 0x28600000);
      else merge_mode(tp, 0x38600000);
      return;
  }
}

i32 find_leaf(const tulip_media_table* t, u32 media) {
  for (u32 i = 0; i < t->leaf_count; i++)
    if (t->leaves[i].media == media) return static_cast<i32>(i);
  return -1;
}

// Looks for a leaf in three steps: the medium asked for, the table's default, then the last leaf
// that works without full duplex. It runs before tulip_media_apply, which uses tp->leaf.
void choose_leaf(tulip_state* tp) {
  tulip_media_table* t = tp->table;
  tp->leaf = 0;
  if (!t) return;
  tp->saved_media = tp->media;
  i32 found = -1;
  if (tp->media != 0) {
    u32 wanted = tp->media;
    if (is_mii(wanted)) wanted = tulip_media_mii_negotiated;
    else if (wanted == tulip_media_forced_tp) wanted = 0;
    found = find_leaf(t, wanted);
  }
  if (found < 0 && !(t->default_media & 0x800)) found = find_leaf(t, t->default_media & 0xf);
  if (found < 0) {
    // With three leaves of which the last is full-duplex only, the scan starts at 2 and settles on
    // 1. Leaf 0 is taken without a test.
    found = t->leaf_count - 1;
    while (found > 0 && fdx_only(t->leaves[found].media)) found--;
  }
  tp->leaf = found;
}

void pnic_without_phy(tulip_state* tp) {
  if (!(rd(tulip_reg::status) & 0x10)) {
    wr(tulip_reg::gpio, 0x32);
    tp->mode = 0x420000;
    wr(tulip_reg::pnic_nway, 0x1b078);
    wr(tulip_reg::pnic_nway, 0x201b078);
    return;
  }
  u32 nway = rd(tulip_reg::pnic_nway);
  if (!(nway & 0x78000000)) return;
  // The tests are in order of preference: 0x60000000 has bits 29 and 30 set and gives medium 5.
  // Bit 27 alone leaves tp->media as it was.
  if (nway & (1u << 29)) tp->media = 5;
  else if (nway & (1u << 30)) tp->media = 3;
  else if (nway & (1u << 28)) tp->media = 4;
  wr(tulip_reg::gpio, 0x32u | (tp->media & 1));
  if (tp->media & 1) {
    wr(tulip_reg::pnic_nway, 0x1f868);
    tp->mode = 0x1860000;
  } else {
    tp->mode = 0x420000;
  }
  if (nway & (3u << 28)) {
    tp->full_duplex = 1;
    tp->mode |= tulip_mode::full_duplex;
  }
  wr(tulip_reg::mode, tp->mode | tulip_mode::rx_on);
  wr(tulip_reg::mode, tp->mode | tulip_mode::rx_tx);
}

void start_by_kind(tulip_state* tp) {
  u32 fdx = tp->full_duplex ? tulip_mode::full_duplex : 0;
  switch (tp->kind) {
    case tulip_dc21041:
    case tulip_pnic2:
      tulip_sia_autoneg_start();
      return;
    case tulip_dc21140:
    case tulip_dc21040:
    case tulip_i21145:
    case tulip_xircom:
      tulip_media_apply(1);
      return;
    case tulip_dc21142:
      if (!has_phy(tp)) {
        tulip_sia_autoneg_start();
        return;
      }
      tulip_media_apply(1);
      wr(tulip_reg::mode, 0x82020000);
      tp->mode = 0x820e0000;
      tp->media = tulip_media_mii_negotiated;
      wr(tulip_reg::sia_connectivity, 0);
      wr(tulip_reg::sia_txrx, 0);
      return;
    case tulip_lc82c168:
      if (has_phy(tp)) {
        tp->media = tulip_media_mii_negotiated;
        tp->mode = 0x814c0000 | fdx;
        wr(tulip_reg::sia_general, 1);
      } else {
        pnic_without_phy(tp);
      }
      return;
    case tulip_mx98713:
    case tulip_compex9881:
      tp->mode = 0x1880000 | fdx;
      wr(tulip_reg::mx_reg16, (rd(tulip_reg::mx_reg16) & 0xffff) | 0x0f370000);
      return;
    case tulip_mx98715:
    case tulip_mx98725:
      tp->mode = 0x1a80200;
      wr(tulip_reg::mx_reg16, (rd(tulip_reg::mx_reg16) & 0xffff) | 0x0f370000);
      wr(tulip_reg::pnic_mii, (rd(tulip_reg::pnic_mii) & 0xffff) | 0x11000);
      return;
    case tulip_ax88140:
    case tulip_ax88141:
      tp->mode = has_phy(tp) ? 0x40100 : 0x100;
      return;
    case tulip_comet:
      wr(tulip_reg::comet_reg17, rd(tulip_reg::comet_reg17) | 1);
      tp->mode = 0x40000;
      return;
    default:
      return;
  }
}

void pnic_link_check(tulip_state* tp) {
  u32 phy = tp->phys[0];
  u16 status = tulip_mii_read(phy, 1);
  u16 partner = tulip_mii_read(phy, 5);
  if (status == 0xffff) return;
  // The link bit latches low: a second read tells the present state.
  if (!(status & 4)) status = tulip_mii_read(phy, 1);
  if (!(status & 4)) return;
  // Bits 0x100 and 0x40 are the partner's 100 and 10 Mbit full-duplex abilities. A partner word of
  // 0x41e1 has both.
  tp->full_duplex = partner & 0x140;
  // The speed needs agreement of both ends: one shared ability among bits 7 to 9 selects 100 Mbit.
  // With 0x41e1 against our 0x01e1 the result is 0x180, so the 10 Mbit bit is cleared.
  if (partner & tp->phy_advertise[0] & 0x380) tp->mode &= ~tulip_mode::pnic_10mbit;
  else tp->mode |= tulip_mode::pnic_10mbit;
  if (tp->full_duplex) tp->mode |= tulip_mode::full_duplex;
  else tp->mode &= ~tulip_mode::full_duplex;
}

}  // namespace

// Phase 1 does the full job: the reset steps, which need a phase above 0, and the MII
// advertisement, which needs one of at most 1. The new mode is left in tp->mode and not written to
// the register here.
void tulip_media_apply(int phase) {
  tulip_state* tp = &tulip_nic;
  if (tp->table) apply_leaf(tp, phase);
  else apply_by_kind(tp, phase);
}

// Starts negotiation on the controller's own SIA and does not wait for the result. For tulip_pnic2
// it just prepares tp->mode.
void tulip_sia_autoneg_start() {
  tulip_state* tp = &tulip_nic;
  tp->media = 0;
  u32 adv = tp->sym_advertise;
  u32 fdx = (adv & 0x40) ? tulip_mode::full_duplex : 0;
  if (tp->kind == tulip_pnic2) {
    tp->mode = 0x01000000 | fdx;
    return;
  }
  wr(tulip_reg::sia_connectivity, 1);
  // Advertisement bits 7 to 10 move to 16 to 19, and bit 5 to bit 6, which 0xffbf leaves clear.
  // For 0x1e1 that is 0x30000 | 0x40 | 0xffbf = 0x3ffff.
  wr(tulip_reg::sia_txrx, (adv & 0x780) << 9 | (adv & 0x20) << 1 | 0xffbf);
  tp->mode = 0x82420000 | fdx;
  wr(tulip_reg::mode, tp->mode);
  u32 direction = tp->table ? tp->table->sia_direction : 0;
  if (direction) {
    wr(tulip_reg::sia_general, direction);
    wr(tulip_reg::sia_general, tp->table->sia_value);
  } else {
    // A 16-bit write leaves the upper half of the register, with the general-purpose pins,
    // untouched.
    tulip_regs().write16(tulip_reg::sia_general, 8);
  }
  wr(tulip_reg::gpio, tp->kind == tulip_dc21041 ? 0xef01 : 0x1301);
}

// Brings the controller up from a reset and leaves it receiving and transmitting. The kind, flags,
// bus_mode, table and PHY list have to be filled in before; a medium of 0 means that none is
// chosen yet.
void tulip_hw_init(const u8* address) {
  tulip_state* tp = &tulip_nic;
  tulip_dma_area* area = tulip_dma;
  wr(tulip_reg::mode, rd(tulip_reg::mode) & ~tulip_mode::rx_tx);
  if (has_phy(tp) || (tp->table && (tp->table->flags & tulip_table_has_mii))) wr(tulip_reg::mode, 0x814c0000);
  wr(tulip_reg::bus_mode, tulip_bus_mode::reset);
  tulip_tick_wait(1);
  wr(tulip_reg::bus_mode, tp->bus_mode);
  tulip_tick_wait(1);

  tp->rx_index = 0;
  for (u32 i = 0; i < tulip_rx_descs; i++) {
    u32 control = tulip_buffer_size | (i + 1 == tulip_rx_descs ? tulip_desc::end_of_ring : 0);
    set_desc(rx_desc(i), tulip_desc::owned, control, area->rx_buffers[i], rx_desc((i + 1) % tulip_rx_descs));
  }
  // Both descriptors point at the one transmit buffer. Descriptor 0 is the one handed to the
  // controller; descriptor 1 stays unowned, so the controller stops there.
  set_desc(tx_desc(0), 0, 0, area->tx_buffer, tx_desc(1));
  set_desc(tx_desc(1), 0, tulip_desc::end_of_ring | tulip_buffer_size, area->tx_buffer, tx_desc(0));

  if (tp->kind == tulip_pnic2) {
    // Address bytes 00 11 22 33 44 55 give 0x33225544 here and 0x11001100 in pnic_nway.
    wr(tulip_reg::comet_hash1, u32{address[3]} << 24 | u32{address[2]} << 16 | u32{address[5]} << 8 | address[4]);
    u32 low = address[0] | u32{address[1]} << 8;
    wr(tulip_reg::pnic_nway, low << 16 | low);
  }
  if (!(tp->flags & tulip_address_in_registers)) {
    // Sixteen perfect-filter slots: ours first, the others broadcast.
    u8* frame = area->tx_buffer;
    memset(frame, 0xff, setup_frame_bytes);
    static constexpr u32 slot_offsets[6] = {0, 1, 4, 5, 8, 9};
    // Each slot is three 32-bit words with two address bytes in the low half of each, hence the
    // gaps at 2, 3, 6 and 7.
    for (u32 i = 0; i < 6; i++) frame[slot_offsets[i]] = address[i];
    store_le32(tx_desc(0) + tulip_desc::control, tulip_desc::tx_setup | setup_frame_bytes);
    wmb();
    store_le32(tx_desc(0) + tulip_desc::status, tulip_desc::owned);
  } else if (tp->flags & tulip_asix_filter) {
    wr(tulip_reg::sia_connectivity, 0);
    wr(tulip_reg::sia_txrx, load_le32(address));
    wr(tulip_reg::sia_connectivity, 1);
    wr(tulip_reg::sia_txrx, load_le16(address + 4));
    wr(tulip_reg::sia_connectivity, 2);
    wr(tulip_reg::sia_txrx, 0);
    wr(tulip_reg::sia_connectivity, 3);
    wr(tulip_reg::sia_txrx, 0);
  } else if (tp->kind == tulip_comet) {
    wr(tulip_reg::comet_addr_low, load_le32(address));
    wr(tulip_reg::comet_addr_high, load_le16(address + 4));
    wr(tulip_reg::comet_hash0, 0);
    wr(tulip_reg::comet_hash1, 0);
  }
  wmb();
  wr(tulip_reg::rx_ring, bus_address(area->rx_ring));
  wr(tulip_reg::tx_ring, bus_address(area->tx_ring));

  choose_leaf(tp);
  tp->mode = 0;
  // tulip_nic outlives the call, so a nonzero medium settled by an earlier start also takes this
  // path, for instance in the re-init from tulip_shutdown.
  if (tp->media != 0) {
    if (tp->kind == tulip_dc21142 && is_mii(tp->media)) {
      wr(tulip_reg::sia_connectivity, 0);
      wr(tulip_reg::sia_txrx, 0);
      wr(tulip_reg::sia_general, 8);
    }
    tulip_media_apply(1);
  } else {
    start_by_kind(tp);
  }

  wr(tulip_reg::mode, tp->mode & ~tulip_mode::rx_tx);
  if (!(tp->flags & tulip_address_in_registers)) {
    // The transmitter runs alone first, so that the address filter is loaded before reception
    // starts. A timeout is ignored and the start goes on.
    wr(tulip_reg::mode, tp->mode | tulip_mode::tx_on);
    wr(tulip_reg::tx_poll, 0);
    (void)tulip_wait_released(tx_desc(0), tx_wait_seconds * efi_tick_rate());
  }
  if (tp->kind == tulip_lc82c168) pnic_link_check(tp);

  wr(tulip_reg::mode, (rd(tulip_reg::mode) & mode_keep_mask) | tulip_mode::all_multicast);
  tp->mode = (tp->mode & mode_keep_mask) | tulip_mode::all_multicast;
  wr(tulip_reg::mode, tp->mode | tulip_mode::rx_tx);
}

int tulip_rx_poll(wrapped_nic* nic, int retrieve) {
  tulip_state* tp = &tulip_nic;
  u8* desc = rx_desc(static_cast<u32>(tp->rx_index));
  u32 status = load_le32(desc + tulip_desc::status);
  if (status & tulip_desc::owned) return 0;
  // A caller that just asks whether a frame is there gets 1, and the frame stays for the next
  // call.
  if (!retrieve) return 1;
  rmb();
  u32 length = (status >> tulip_desc::rx_length_shift) & tulip_desc::rx_length_mask;
  bool good = !(status & tulip_desc::rx_error);
  if (good) {
    // The controller counts the CRC in and may claim more than its buffer
    // holds: no more than the packet buffer is stored, so a full-size
    // frame arrives with its CRC cut off.
    if (length > legacy_packet_size) length = legacy_packet_size;
    memcpy(nic->packet, tulip_dma->rx_buffers[tp->rx_index], length);
    nic->packet_len = length;
  }
  wmb();
  // Handing back the status alone is enough: control and addresses still stand from tulip_hw_init.
  // A frame with an error is dropped this way too and reported as 0.
  store_le32(desc + tulip_desc::status, tulip_desc::owned);
  tp->rx_index = (tp->rx_index + 1) % static_cast<i32>(tulip_rx_descs);
  return good ? 1 : 0;
}

int tulip_tx_frame(wrapped_nic* nic, const u8* destination, u16 type, u32 length, const u8* payload) {
  if (length > legacy_max_payload) return frame_too_long;
  u32 old = rd(tulip_reg::mode);
  // The transmitter has to be idle while the shared buffer and descriptor 0 are rewritten and the
  // ring base is set again.
  wr(tulip_reg::mode, old & ~tulip_mode::tx_on);
  u8* frame = tulip_dma->tx_buffer;
  memcpy(frame, destination, eth_address_length);
  memcpy(frame + 6, nic->node_addr, eth_address_length);
  store_be16(frame + 12, type);
  memcpy(frame + eth_header_length, payload, length);
  u32 size = (length + eth_header_length) & 0xfff;
  if (size < legacy_min_frame) {
    memset(frame + size, 0, legacy_min_frame - size);
    size = legacy_min_frame;
  }
  u8* desc = tx_desc(0);
  store_le32(desc + tulip_desc::control, size | tulip_desc::tx_last | tulip_desc::tx_first);
  wmb();
  store_le32(desc + tulip_desc::status, tulip_desc::owned);
  wmb();
  // Points the controller back at descriptor 0, the one used here for each frame.
  wr(tulip_reg::tx_ring, bus_address(tulip_dma->tx_ring));
  wr(tulip_reg::mode, old | tulip_mode::tx_on);
  wr(tulip_reg::tx_poll, 0);
  bool sent = tulip_wait_released(desc, tx_wait_seconds * efi_tick_rate());
  // The transmitter runs for one frame at a time.
  wr(tulip_reg::mode, old & ~tulip_mode::tx_on);
  return sent ? 0 : tx_timed_out;
}

void tulip_shutdown(wrapped_nic* nic, hw_device*) {
  // The re-init ends with both directions running, so interrupts and the two mode bits are
  // switched off after it, not before.
  tulip_hw_init(nic->node_addr);
  wr(tulip_reg::irq_enable, 0);
  wr(tulip_reg::mode, rd(tulip_reg::mode) & ~tulip_mode::rx_tx);
  (void)rd(tulip_reg::missed);
}

constexpr wrapped_nic_ops tulip_ops = {
    .connect = legacy_wrap_connect_stub,
    .poll = tulip_rx_poll,
    .transmit = tulip_tx_frame,
    .irq = legacy_wrap_irq_stub,
};

}  // namespace vesk
