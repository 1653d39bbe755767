/*
 * Brings up one Tulip-family adapter over port I/O and gives the rest of the driver its register,
 * serial ROM and MII access. The probe clears the shared tulip_nic, quiets the chip, finds its row
 * in the match table and reads the station address by the method that kind uses. It then turns the
 * ROM image into a media table, looks for PHYs, does the chip-specific setup and hands over to
 * tulip_hw_init. The order matters: register access takes its port base from tulip_nic, the parser
 * needs the chip flags and any fixup bytes in place, and chip_setup looks at the PHY count that
 * scan_mii leaves.
 */
#include "drivers/net/legacy/tulip.h"

#include "platform.h"

namespace vesk {

// One state for the driver: each probe clears it and every register access goes through its
// ioaddr, so a second adapter probed later takes it over from the first.
constinit tulip_state tulip_nic = {};
namespace {
constinit tulip_dma_area tulip_dma_storage = {};
}  // namespace
constinit tulip_dma_area* tulip_dma = &tulip_dma_storage;
// Kept outside tulip_nic so that it survives the clearing at the start of a probe. A board without
// a usable address gets this value with the last byte one higher, and the result is stored back:
// the first such board ends in 0x79, the next in 0x7a.
constinit u8 tulip_last_address[6] = {0x00, 0x4c, 0x69, 0x6e, 0x75, 0x78};

// Indexed by tulip_kind, so the rows must stay in the order of that enum. The probe takes its
// flags from here, while the name it prints comes from the match row.
constinit const tulip_chip tulip_chip_info[16] = {
    {"Digital DC21040 Tulip", 0x000},   {"Digital DC21041 Tulip", 0x042},
    {"Digital DS21140 Tulip", 0x007},   {"Digital DS21143 Tulip", 0x15b},
    {"Lite-On 82c168 PNIC", 0x081},     {"Macronix 98713 PMAC", 0x007},
    {"Macronix 98715 PMAC", 0x002},     {"Macronix 98725 PMAC", 0x002},
    {"ASIX AX88140", 0x227},            {"ASIX AX88141", 0x227},
    {"Lite-On PNIC-II", 0x441},         {"ADMtek Comet", 0x021},
    {"Compex 9881 PMAC", 0x007},        {"Intel DS21145 Tulip", 0x05b},
    {"Xircom tulip work-alike", 0x05b}, {"SGThomson STE10/100A", 0x021},
};

// Searched in order; the first row with the function's ids wins, so the
// later rows that repeat a pair (other revisions) are never chosen.
constinit const tulip_match tulip_chip_match[22] = {
    {0x1011, 0x0002, "Digital DC21040 Tulip", tulip_dc21040},
    {0x1011, 0x0014, "Digital DC21041 Tulip", tulip_dc21041},
    {0x1011, 0x0009, "Digital DS21140A Tulip", tulip_dc21140},
    {0x1011, 0x0019, "Digital DS21143 Tulip", tulip_dc21142},
    {0x11ad, 0x0002, "Kingston KNE110tx (PNIC)", tulip_lc82c168},
    {0x10d9, 0x0512, "Macronix 98713 PMAC", tulip_mx98713},
    {0x10d9, 0x0531, "Macronix 98715 PMAC", tulip_mx98715},
    {0x125b, 0x1400, "ASIX AX88141", tulip_ax88140},
    {0x11ad, 0xc115, "Lite-On LC82C115 PNIC-II", tulip_pnic2},
    {0x1317, 0x0981, "ADMtek AN981 Comet", tulip_comet},
    {0x1113, 0x1216, "ADMTek AN983 Comet", tulip_comet},
    {0x1317, 0x9511, "ADMTek Comet AN983b", tulip_comet},
    {0x1317, 0x0985, "ADMtek Centaur-P", tulip_comet},
    {0x1317, 0x1985, "ADMtek Centaur-C", tulip_comet},
    {0x11f6, 0x9881, "Compex RL100-TX", tulip_compex9881},
    {0x8086, 0x0039, "Intel 21145 Tulip", tulip_i21145},
    {0x115d, 0x0003, "Xircom Tulip clone", tulip_xircom},
    {0x1282, 0x9102, "Davicom DM9102", tulip_dc21140},
    {0x1282, 0x9100, "Davicom DM9100", tulip_dc21140},
    {0x1113, 0x1217, "Macronix mxic-98715 (EN1217)", tulip_mx98715},
    {0x10b7, 0x9300, "3Com 3cSOHO100B-TX (ADMtek Centuar)", tulip_comet},
    {0x104a, 0x2774, "SG Thomson STE10/100A", tulip_comet},
};

// ROMs without the standard layout, recognised by the address prefix.
constinit const tulip_srom_fixup tulip_srom_fixups[5] = {
    {"Asante", {0x00, 0x00, 0x94},
     {0x00, 0x1e, 0x00, 0x00, 0x00, 0x08, 0x00, 0x01, 0x8c, 0x01, 0x00, 0x00, 0x00, 0x00, 0x78, 0xe0,
      0x01, 0x00, 0x50, 0x00, 0x18}},
    {"SMC9332DST", {0x00, 0x00, 0xc0},
     {0x00, 0x1e, 0x00, 0x00, 0x00, 0x08, 0x1f, 0x04, 0x00, 0x00, 0x9e, 0x00, 0x04, 0x00, 0x9e, 0x00,
      0x03, 0x09, 0x6d, 0x00, 0x05, 0x09, 0x6d}},
    {"Cogent EM100", {0x00, 0x00, 0x92},
     {0x00, 0x1e, 0x00, 0x00, 0x00, 0x08, 0x3f, 0x06, 0x07, 0x01, 0x21, 0x80, 0x08, 0x01, 0x21, 0x80,
      0x00, 0x01, 0x9e, 0x00, 0x04, 0x01, 0x9e, 0x00, 0x03, 0x01, 0x6d, 0x00, 0x05, 0x01, 0x6d}},
    {"Maxtech NX-110", {0x00, 0x00, 0xe8},
     {0x00, 0x1e, 0x00, 0x00, 0x00, 0x08, 0x13, 0x05, 0x01, 0x10, 0x9e, 0x00, 0x00, 0x00, 0x9e, 0x00,
      0x04, 0x00, 0x9e, 0x00, 0x03, 0x03, 0x6d, 0x00, 0x05, 0x03, 0x6d}},
    {"Accton EN1207", {0x00, 0x00, 0xe8},
     {0x00, 0x1e, 0x00, 0x00, 0x00, 0x08, 0x1f, 0x05, 0x01, 0x1b, 0x00, 0x00, 0x00, 0x0b, 0x9e, 0x00,
      0x04, 0x0b, 0x9e, 0x00, 0x03, 0x1b, 0x6d, 0x00, 0x05, 0x1b, 0x6d}},
};

// An entry here only brings a function to the probe. Ids without a row in tulip_chip_match, such
// as 0x1282 with 0x9132, are turned down there with 0, so a new device needs a row in both tables.
constinit const pci_id_entry tulip_pci_ids[36] = {
    {"dc21040", 0x1011, 0x0002, 0},       {"ds21140", 0x1011, 0x0009, 0},
    {"dc21041", 0x1011, 0x0014, 0},       {"ds21142", 0x1011, 0x0019, 0},
    {"3csoho100b-tx", 0x10b7, 0x9300, 0}, {"ali1563", 0x10b9, 0x5261, 0},
    {"mx98713", 0x10d9, 0x0512, 0},       {"mx98715", 0x10d9, 0x0531, 0},
    {"mxic-98715", 0x1113, 0x1217, 0},    {"lc82c115", 0x11ad, 0xc115, 0},
    {"82c168", 0x11ad, 0x0002, 0},        {"dm9100", 0x1282, 0x9100, 0},
    {"dm9102", 0x1282, 0x9102, 0},        {"dm9009", 0x1282, 0x9009, 0},
    {"dm9132", 0x1282, 0x9132, 0},        {"centaur-p", 0x1317, 0x0985, 0},
    {"an981", 0x1317, 0x0981, 0},         {"an983", 0x1113, 0x1216, 0},
    {"an983b", 0x1317, 0x9511, 0},        {"centaur-c", 0x1317, 0x1985, 0},
    {"intel21145", 0x8086, 0x0039, 0},    {"ax88140", 0x125b, 0x1400, 0},
    {"rl100tx", 0x11f6, 0x9881, 0},       {"xircomtulip", 0x115d, 0x0003, 0},
    {"tulip-0981", 0x104a, 0x0981, 0},    {"SGThomson-STE10100A", 0x104a, 0x2774, 0},
    {"tulip-9511", 0x1113, 0x9511, 0},    {"tulip-1561", 0x1186, 0x1561, 0},
    {"tulip-a120", 0x1259, 0xa120, 0},    {"tulip-ab02", 0x13d1, 0xab02, 0},
    {"tulip-ab03", 0x13d1, 0xab03, 0},    {"tulip-ab08", 0x13d1, 0xab08, 0},
    {"lanfinity", 0x14f1, 0x1803, 0},     {"tulip-8410", 0x1626, 0x8410, 0},
    {"tulip-1737-ab08", 0x1737, 0xab08, 0}, {"tulip-ab09", 0x1737, 0xab09, 0},
};

namespace {

// Indexed by media code, with tulip_media_* flags as values. Code 5 holds 0x13: 100 Mbit, full
// duplex possible and full duplex only. Code 11, the negotiated MII, holds 0x05. Entries past the
// twenty written out are zero, that is, no capabilities.
constexpr u8 media_caps_table[32] = {
    0x00, 0x00, 0x00, 0x10, 0x03, 0x13, 0x10, 0x18, 0x1b, 0x04,
    0x07, 0x05, 0x00, 0x14, 0x17, 0x14, 0x14, 0x1f, 0x00, 0x00,
};

// Register 0x48 as the serial ROM port.
namespace srom {
// Present in every value tulip_srom_read16 writes; writing it alone drops the select bit and ends
// the transfer.
constexpr u32 idle = 0x4800;
constexpr u32 select = 0x0001;
constexpr u32 clock = 0x0002;
constexpr u32 data_in = 0x0004;
constexpr u32 data_out = 0x0008;
// Three bits, 110, sent ahead of the word address.
constexpr u32 read_command = 6;
}  // namespace srom

// Register 0x48 as the MII management port.
namespace mdio {
constexpr u32 clock = 0x10000;
constexpr u32 data = 0x20000;
constexpr u32 read_enable = 0x40000;
constexpr u32 data_in_bit = 19;
// One more than the 32 ones that the MII management frame asks for as preamble.
constexpr u32 preamble_bits = 33;
// Only the low six bits, 110110, survive the 16-bit send: two more ones, the start pattern 01 and
// the read code 10.
constexpr u32 read_header = 0xf6;
// Start 01 and write code 01 in the top four bits, turnaround 10 in bits 17 and 16; PHY, register
// and value are ORed into the gaps.
constexpr u32 write_header = 0x50020000;
}  // namespace mdio

namespace pnic_mdio {
constexpr u32 read = 0x60020000;
constexpr u32 write = 0x50020000;
constexpr u32 busy = 1u << 31;
constexpr u32 polls = 1000;
}  // namespace pnic_mdio

constexpr u32 address_rom_polls = 100'000;
constexpr u32 address_rom_busy = 1u << 31;
constexpr u32 rom_select_21041 = 1u << 15;
constexpr u32 pci_wake_register = 0x40;
constexpr u32 pci_revision = 0x08;
// Six bytes of 0xff add up to 6 * 255 = 1530 = 0x5fa, the byte sum of an address read from a blank
// ROM.
constexpr u32 sum_unprogrammed = 0x5fa;
constexpr u8 byte26_accton = 0x55;
constexpr u32 probe_settle_seconds = 4;

// Builds the port region from tulip_nic.ioaddr on each call, so nothing may use rd or wr before
// the probe has set that field.
u32 rd(u32 reg) { return tulip_regs().read32(reg); }
void wr(u32 reg, u32 value) { tulip_regs().write32(reg, value); }

// The ROM bits of a leaf, bounded by its block.
struct rom_cursor {
  const u8* at;
  u32 left;
  // Past the end this yields 0 and does not move, so a block shorter than its type calls for reads
  // as zeros instead of running into the next block.
  u8 take8() {
    if (left == 0) return 0;
    left--;
    return *at++;
  }
};

// Appends the blocks after the controller header: false when a block
// does not fit in the image.
bool parse_block(tulip_state* tp, u32& at) {
  // The caller makes sure that leaf_count is below tulip_max_leaves, as the append at the end has
  // no check of its own. On false, the leaves appended so far stay in the table.
  tulip_media_table& t = tp->table_storage;
  const u8* image = tp->srom;
  if (at >= tulip_srom_bytes) return false;
  u8 first = image[at];
  tulip_media_leaf leaf{};
  // With the top bit clear this is a compact leaf of four bytes: the media code in the low six
  // bits of the first, and an MII mark in the third. A third byte of 0x6d gives 0x6d & 0x61 =
  // 0x61, which is not 1, so that leaf is not MII.
  if (!(first & 0x80)) {
    if (at + 4 > tulip_srom_bytes) return false;
    leaf = {0, static_cast<u8>(first & 0x3f), image + at, 4};
    if ((image[at + 2] & 0x61) == 1) t.flags |= tulip_table_has_mii;
    at += 4;
  } else {
    // The low six bits count the bytes after this one, hence the + 1. A first byte of 0x8c makes a
    // block of 13 bytes: length, type and 11 bytes of data.
    u32 length = (first & 0x3fu) + 1;
    // A block holds at least its length and type bytes.
    if (length < 2 || at + length > tulip_srom_bytes) return false;
    const u8* data = image + at + 2;
    u8 data_length = static_cast<u8>(length - 2);
    u8 type = image[at + 1];
    // Moved on before the type is looked at, so a leaf dropped below still leaves the cursor at
    // the next block.
    at += length;
    leaf = {type, 0, data, data_length};
    u8 d0 = data_length ? data[0] : 0;
    switch (type) {
      case 1:
      case 3:
        // Only four PHYs are tracked: a leaf for any other is of no use.
        if (d0 >= tulip_max_phys) return true;
        leaf.media = tulip_media_mii_negotiated;
        t.flags |= tulip_table_has_mii;
        break;
      case 2:
      case 0:
      case 4:
        if (type == 2 && (d0 & 0x3f) == 0) {
          rom_cursor c{data + 1, data_length > 0 ? data_length - 1u : 0u};
          // Media code 0 of a type 2 block also supplies the two SIA words. Their common low half
          // is 8 unless bit 0x40 of the first data byte says that the block carries its own, in
          // which case reading starts at data + 5. A direction of 0x0821 with base 8 is stored as
          // 0x08210008.
          u16 base = 8;
          if (d0 & 0x40) {
            c = {data + 5, data_length > 5 ? data_length - 5u : 0u};
            base = static_cast<u16>(c.take8() | c.take8() << 8);
          }
          u16 direction = static_cast<u16>(c.take8() | c.take8() << 8);
          u16 value = static_cast<u16>(c.take8() | c.take8() << 8);
          t.sia_direction = u32{direction} << 16 | base;
          t.sia_value = u32{value} << 16 | base;
        }
        t.flags |= tulip_table_has_sym;
        leaf.media = static_cast<u8>(d0 & 0x1f);
        // The bits follow the MII advertisement register: 0x20 and 0x40 for 10 Mbit half and full
        // duplex, 0x80 and 0x100 for 100 Mbit half and full, 0x200 for 100BASE-T4. They gather
        // over all blocks.
        switch (leaf.media) {
          case 0: tp->sym_advertise |= 0x20; break;
          case 3: tp->sym_advertise |= 0x80; break;
          case 4: tp->sym_advertise |= 0x40; break;
          case 5: tp->sym_advertise |= 0x100; break;
          case 6: tp->sym_advertise |= 0x200; break;
          default: break;
        }
        break;
      case 5:
        leaf.media = static_cast<u8>(d0 & 0xf);
        // The reset leaf's index goes above the two low flag bits: index 3 adds 3 << 2 = 0x0c. The
        // largest index, 15, gives 0x3c and fits the byte. Masking with 3 first lets a later reset
        // block replace an earlier one.
        t.flags = static_cast<u8>((t.flags & 3) | t.leaf_count << tulip_table_reset_leaf_shift);
        break;
      default:
        leaf.media = tulip_media_unknown_leaf;
        break;
    }
  }
  t.leaves[t.leaf_count++] = leaf;
  return true;
}

// Bit 31 means that the byte is not there yet. If it never clears within the polls, the low byte
// of the last read is used.
void read_address_rom_byte(u8* out) {
  u32 value = 0;
  for (u32 i = 0; i < address_rom_polls; i++) {
    value = rd(tulip_reg::rom_mii);
    if (!(value & address_rom_busy)) break;
  }
  *out = static_cast<u8>(value);
}

// Waits like read_address_rom_byte, but delivers 16 bits; the caller must have written the word's
// index to pnic_rom_index first.
u32 pnic_address_word() {
  u32 value = 0;
  for (u32 i = 0; i < address_rom_polls; i++) {
    value = rd(tulip_reg::rom_mii);
    if (!(value & address_rom_busy)) break;
  }
  return value & 0xffff;
}

// The byte comes in as a value because the caller then copies the fixup over the image from byte
// 26 on. The second 0xe8 row is reached only through the first one, so the two must stay
// neighbours in this order.
const tulip_srom_fixup* find_fixup(const u8* address, u8 byte26) {
  for (u32 i = 0; i < 5; i++) {
    const tulip_srom_fixup& f = tulip_srom_fixups[i];
    if (memcmp(f.prefix, address, 3) != 0) continue;
    // Two boards share this prefix; the ROM's byte 26 tells them apart.
    if (f.prefix[2] == 0xe8 && byte26 == byte26_accton && i + 1 < 5) return &tulip_srom_fixups[i + 1];
    return &f;
  }
  return nullptr;
}

// Judges MII status register 1. An absent PHY reads as 0xffff and a dead bus as 0, and both fail;
// a typical 0x7809 passes the second test, with bit 15 clear and at least one 10 or 100 Mbit
// ability bit set.
bool phy_answers(u16 status) {
  if ((status & 0x8301) == 0x8001) return true;
  return !(status & 0x8000) && (status & 0x7800);
}

// Fills tp->phys with the first tulip_max_phys addresses that answer and restarts them with
// auto-negotiation enabled.
void scan_mii(tulip_state* tp) {
  tulip_media_table* t = tp->table;
  if (t && (t->flags & tulip_table_has_mii)) {
    for (u32 i = 0; i < t->leaf_count; i++) {
      if (t->leaves[i].media != tulip_media_mii_negotiated) continue;
      // The first MII leaf is applied before any PHY is addressed. The medium is saved around the
      // call so that this preparation does not count as choosing one; tp->leaf does stay on the
      // leaf.
      u32 media = tp->media;
      tp->leaf = static_cast<i32>(i);
      tulip_media_apply(2);
      tp->media = media;
      break;
    }
  }
  u32 count = 0;
  for (u32 phy = 0; phy < 32 && count < tulip_max_phys; phy++) {
    if (!phy_answers(tulip_mii_read(phy, 1))) continue;
    u16 control = tulip_mii_read(phy, 0);
    u16 advertised = tulip_mii_read(phy, 4);
    // A driver-wide advertisement wins over the one for this PHY. With neither set, the PHY's own
    // value is adopted for the whole driver, so if the first PHY advertises 0x01e1, a second one
    // showing 0x0061 is rewritten to 0x01e1.
    u16 wanted = tp->mii_advertise ? tp->mii_advertise : tp->phy_advertise[count];
    if (!wanted) {
      wanted = advertised;
      tp->mii_advertise = advertised;
    }
    tp->phys[count] = static_cast<u8>(phy);
    if (wanted != advertised) tulip_mii_write(phy, 4, wanted);
    // 0x1000 is auto-negotiation enable and 0x100 full duplex in the MII control register; the
    // other bits keep what was read.
    tulip_mii_write(phy, 0, control | 0x1000u | (tp->full_duplex ? 0x100u : 0u));
    count++;
  }
  tp->phy_count = static_cast<u8>(count);
  // The table promises a PHY but none answered: address 1 is put in the first slot, while
  // phy_count stays 0 so that chip_setup still sees that none was found.
  if (count == 0 && t && (t->flags & tulip_table_has_mii)) tp->phys[0] = 1;
}

// Must run after scan_mii, since several branches depend on phy_count. Within a branch the order
// of writes counts: the SIA connectivity register is set to 0 before its final value, and the
// reverse would leave it at 0.
void chip_setup(tulip_state* tp) {
  switch (tp->kind) {
    case tulip_dc21040:
      wr(tulip_reg::sia_connectivity, 0);
      wr(tulip_reg::sia_connectivity, 4);
      break;
    case tulip_dc21041:
      // 0x61 is 10 Mbit half and full duplex plus the selector bit of the advertisement word.
      if (!tp->sym_advertise) tp->sym_advertise = 0x61;
      wr(tulip_reg::sia_connectivity, 0);
      wr(tulip_reg::sia_txrx, 0xffffffff);
      wr(tulip_reg::sia_general, 8);
      wr(tulip_reg::mode, rd(tulip_reg::mode) | tulip_mode::full_duplex);
      wr(tulip_reg::sia_connectivity, 0xef01);
      break;
    case tulip_dc21142:
    case tulip_pnic2:
      // Only a board with neither a PHY nor an MII medium negotiates through the chip's own SIA;
      // otherwise the SIA registers are cleared and the mode register is set for the MII port.
      if (tp->phy_count == 0 && !(tulip_media_caps(tp->media) & tulip_media_mii)) {
        tulip_sia_autoneg_start();
      } else {
        wr(tulip_reg::mode, 0x82020000);
        wr(tulip_reg::sia_connectivity, 0);
        wr(tulip_reg::sia_txrx, 0);
        wr(tulip_reg::mode, 0x820e0000);
      }
      break;
    case tulip_lc82c168:
      if (tp->phy_count == 0) {
        wr(tulip_reg::mode, 0x420000);
        wr(tulip_reg::gpio, 0x30);
        wr(tulip_reg::pnic_nway, 0x1f078);
        wr(tulip_reg::pnic_nway, 0x201f078);
      }
      break;
    case tulip_mx98713:
    case tulip_compex9881:
      wr(tulip_reg::mode, 0);
      wr(tulip_reg::sia_txrx, 0x711c0);
      wr(tulip_reg::sia_connectivity, 1);
      break;
    case tulip_mx98715:
    case tulip_mx98725:
      wr(tulip_reg::mode, 0x1a80000);
      wr(tulip_reg::sia_txrx, 0xffffffff);
      wr(tulip_reg::gpio, 0x1000);
      break;
    case tulip_comet:
      break;
    default:
      // Chips with a media table get the ROM's direction byte with bit 8 added: 0x1f is written as
      // 0x11f. Without a table the port is left alone.
      if (tp->table) wr(tulip_reg::gpio, 0x100u | tp->table->gpio_direction);
      break;
  }
}

// How long the DMA area's 32-bit addresses reach.
bool area_below_4g(const tulip_dma_area* area) {
  // An area ending exactly at 4 GiB still passes, because its last byte is at 0xffffffff.
  return reinterpret_cast<uptr>(area) + sizeof(*area) <= (u64{1} << 32);
}

}  // namespace

// The bound keeps codes 32 to 63, which a compact ROM leaf can name, from reading past the table.
u8 tulip_media_caps(u32 media) { return media < sizeof(media_caps_table) ? media_caps_table[media] : 0; }

port_region tulip_regs() { return port_region(tulip_nic.ioaddr); }

// Without a descriptor the wait below can end only by time, which makes it a plain delay.
void tulip_tick_wait(u64 ticks) { (void)tulip_wait_released(nullptr, ticks); }

// The descriptor is looked at before the clock, so even a wait of 0 ticks checks it once. A null
// desc makes running out of time the success case.
bool tulip_wait_released(const u8* desc, u64 ticks) {
  u64 rate = efi_tick_rate();
  if (rate == 0) rate = 1;
  // What the wait takes at the timer's rate; a timer that cannot be read,
  // or one that stands, is outrun by the delays summed up to twice that.
  u64 budget_us = ticks * 1'000'000 / rate + 1;
  // Coarser steps for longer waits keep the loop count down: a wait of 4 s steps by 1000 us, one
  // of 5 ms by 10 us.
  u64 step_us = budget_us >= 100'000 ? 1000 : budget_us >= 1000 ? 10 : 1;
  u64 start = efi_ticks();
  for (u64 spent = 0;; spent += step_us) {
    if (desc) {
      rmb();
      if (!(load_le32(desc + tulip_desc::status) & tulip_desc::owned)) return true;
    }
    u64 now = efi_ticks();
    // All ones from efi_ticks counts as a failed reading; such a reading must not end the wait
    // early, so only the summed delays can end it then.
    if (start != ~u64{0} && now != ~u64{0} && now - start >= ticks) break;
    if (spent >= 2 * budget_us) break;
    efi_delay_us(step_us);
  }
  return !desc;
}

u16 tulip_srom_read16(u32 location, u32 address_length) {
  // The loop sends address_length + 5 bits, high bit first. For location 5 with six address bits
  // the command is 6 << 6 | 5 = 0x185, sent as 11 bits: two leading zeros, 110, then 000101.
  u32 command = srom::read_command << address_length | location;
  wr(tulip_reg::rom_mii, srom::idle);
  wr(tulip_reg::rom_mii, srom::idle | srom::select);
  for (i32 bit = static_cast<i32>(address_length + 4); bit >= 0; bit--) {
    u32 value = srom::idle | srom::select | ((command >> bit) & 1 ? srom::data_in : 0);
    // The data bit is put out with the clock low and held while it rises. The read after each
    // write paces the edges.
    wr(tulip_reg::rom_mii, value);
    (void)rd(tulip_reg::rom_mii);
    wr(tulip_reg::rom_mii, value | srom::clock);
    (void)rd(tulip_reg::rom_mii);
  }
  wr(tulip_reg::rom_mii, srom::idle | srom::select);
  u32 word = 0;
  for (u32 i = 0; i < 16; i++) {
    wr(tulip_reg::rom_mii, srom::idle | srom::select | srom::clock);
    (void)rd(tulip_reg::rom_mii);
    // Sampled while the clock is high; the first bit in ends up as bit 15.
    u32 sample = rd(tulip_reg::rom_mii);
    word = word << 1 | ((sample & srom::data_out) ? 1 : 0);
    wr(tulip_reg::rom_mii, srom::idle | srom::select);
    (void)rd(tulip_reg::rom_mii);
  }
  wr(tulip_reg::rom_mii, srom::idle);
  return static_cast<u16>(word);
}

namespace {

// Sends the low count bits, highest first; anything above them is dropped, which the read header
// relies on.
void mdio_send(u32 bits, u32 count) {
  for (i32 bit = static_cast<i32>(count) - 1; bit >= 0; bit--) {
    u32 value = (bits >> bit) & 1 ? mdio::data : 0;
    wr(tulip_reg::rom_mii, value);
    (void)rd(tulip_reg::rom_mii);
    wr(tulip_reg::rom_mii, value | mdio::clock);
    (void)rd(tulip_reg::rom_mii);
  }
}

void mdio_preamble() {
  for (u32 i = 0; i < mdio::preamble_bits; i++) {
    wr(tulip_reg::rom_mii, mdio::data);
    (void)rd(tulip_reg::rom_mii);
    wr(tulip_reg::rom_mii, mdio::data | mdio::clock);
    (void)rd(tulip_reg::rom_mii);
  }
}

// The port of a Comet PHY register; 0 for registers it does not have.
u32 comet_port(u32 reg) {
  if (reg < 7) return tulip_reg::comet_phy + 4 * reg;
  if (reg == 17) return tulip_reg::comet_phy17;
  if (reg >= 29 && reg <= 31) return tulip_reg::comet_phy29 + 4 * (reg - 29);
  return 0;
}

}  // namespace

// Returns 0xffff when the PNIC stays busy or the Comet has no such PHY or register, a value
// phy_answers rejects. The PNIC and the Comet have registers for this; the others get the frame
// clocked out by hand.
u16 tulip_mii_read(u32 phy, u32 reg) {
  phy &= 31;
  reg &= 31;
  if (tulip_nic.kind == tulip_lc82c168) {
    wr(tulip_reg::pnic_mii, pnic_mdio::read | phy << 23 | reg << 18);
    (void)rd(tulip_reg::pnic_mii);
    (void)rd(tulip_reg::pnic_mii);
    for (u32 i = 0; i < pnic_mdio::polls - 1; i++) {
      u32 value = rd(tulip_reg::pnic_mii);
      if (!(value & pnic_mdio::busy)) return static_cast<u16>(value);
    }
    return 0xffff;
  }
  if (tulip_nic.kind == tulip_comet) {
    u32 port = comet_port(reg);
    // The Comet's built-in PHY shows up at address 1 only, so a scan finds it once.
    if (phy != 1 || port == 0) return 0xffff;
    return static_cast<u16>(rd(port));
  }
  mdio_preamble();
  // For PHY 1, register 1 the 16 bits sent are 0xd821.
  mdio_send(mdio::read_header << 10 | phy << 5 | reg, 16);
  u32 collected = 0;
  // Of the 19 samples the first two precede the data and the last follows it. The shift drops the
  // last one and the cast to 16 bits the first two.
  for (u32 i = 0; i < 19; i++) {
    wr(tulip_reg::rom_mii, mdio::read_enable);
    (void)rd(tulip_reg::rom_mii);
    collected = collected << 1 | ((rd(tulip_reg::rom_mii) >> mdio::data_in_bit) & 1);
    wr(tulip_reg::rom_mii, mdio::read_enable | mdio::clock);
    (void)rd(tulip_reg::rom_mii);
  }
  return static_cast<u16>(collected >> 1);
}

void tulip_mii_write(u32 phy, u32 reg, u32 value) {
  phy &= 31;
  reg &= 31;
  value &= 0xffff;
  if (tulip_nic.kind == tulip_lc82c168) {
    wr(tulip_reg::pnic_mii, pnic_mdio::write | phy << 23 | reg << 18 | value);
    for (u32 i = 0; i < pnic_mdio::polls; i++)
      if (!(rd(tulip_reg::pnic_mii) & pnic_mdio::busy)) break;
    return;
  }
  if (tulip_nic.kind == tulip_comet) {
    u32 port = comet_port(reg);
    if (phy == 1 && port != 0) wr(port, value);
    return;
  }
  mdio_preamble();
  // Writing 0x01e1 to register 4 of PHY 1 sends 0x509201e1.
  mdio_send(mdio::write_header | phy << 23 | reg << 18 | value, 32);
  // Two more clock pulses after the frame, with the data bit no longer set.
  constexpr u32 idle_clocks[4] = {mdio::read_enable, mdio::read_enable | mdio::clock, mdio::read_enable,
                                  mdio::read_enable | mdio::clock};
  for (u32 v : idle_clocks) {
    wr(tulip_reg::rom_mii, v);
    (void)rd(tulip_reg::rom_mii);
  }
}

void tulip_parse_srom(tulip_state* tp) {
  // Cleared first, so each early return below leaves the state without a table.
  tp->table = nullptr;
  tp->table_storage = {};
  const u8* image = tp->srom;
  // Byte 27 holds the offset of the controller's header. The fixups are copied to byte 26 and have
  // 0x1e as their second byte, so their header begins at byte 30, two bytes further on.
  u32 at = image[27];
  if (at == 0 || tp->kind == tulip_dc21041) return;
  bool gpio_byte = tp->flags & tulip_srom_gpio_byte;
  u32 header = gpio_byte ? 4 : 3;
  if (at + header > tulip_srom_bytes) return;
  tulip_media_table& t = tp->table_storage;
  t.default_media = load_le16(image + at);
  at += 2;
  if (gpio_byte) t.gpio_direction = image[at++];
  u32 claimed = image[at++];
  // The count byte can claim up to 255 blocks; the loop also ends when the leaf array is full or a
  // block does not fit.
  for (u32 i = 0; i < claimed && t.leaf_count < tulip_max_leaves; i++)
    if (!parse_block(tp, at)) break;
  // A table without a leaf gives no leaf to run on: treated as none.
  if (t.leaf_count == 0) return;
  // The table pointer aims into the state, and its leaves point into tp->srom, so the state must
  // not be copied elsewhere nor the image changed while the table is in use.
  tp->table = &t;
}

int tulip_card_probe(wrapped_nic* nic, hw_device* bus_dev) {
  pci_function* func = pci_function_from_dev(bus_dev);
  if (func->ioaddr == 0) return 0;
  tulip_state* tp = &tulip_nic;
  *tp = {};
  // The low two bits of an I/O BAR are type bits, not address.
  nic->ioaddr = static_cast<u32>(func->ioaddr & ~u64{3});
  nic->irqno = 0;
  nic->priv = tp;
  tp->ioaddr = static_cast<u16>(nic->ioaddr);
  tp->vendor = func->vendor;
  tp->device = func->device;
  tp->media = 0;
  // The controller is handed 32-bit addresses of the area: one it cannot
  // reach would have it write elsewhere.
  if (!area_below_4g(tulip_dma)) {
    printf("Tulip: DMA area at %p lies above 4 GiB\n", static_cast<void*>(tulip_dma));
    return 0;
  }
  pci_enable_function(func);

  // Interrupts go off and both DMA directions stop before anything else, since the chip may still
  // be running from an earlier owner.
  wr(tulip_reg::irq_enable, 0);
  wr(tulip_reg::mode, rd(tulip_reg::mode) & ~tulip_mode::rx_tx);
  (void)rd(tulip_reg::missed);

  const tulip_match* match = nullptr;
  for (const tulip_match& m : tulip_chip_match) {
    if (m.vendor == func->vendor && m.device == func->device) {
      match = &m;
      break;
    }
  }
  if (!match) return 0;
  i32 kind = match->kind;
  tp->flags = tulip_chip_info[kind].flags;
  if (tp->flags & tulip_wake_config40) (void)pci_write_config_dword(func, pci_wake_register, 0);
  // A PCI function that does not respond reads as all ones.
  if (rd(tulip_reg::status) == 0xffffffff) return 0;
  u8 revision = 0;
  (void)pci_read_config_byte(func, pci_revision, &revision);

  u8 address[6] = {};
  u32 sum = 0;
  if (kind == tulip_dc21040 || (kind == tulip_dc21041 && (rd(tulip_reg::rom_mii) & rom_select_21041))) {
    wr(tulip_reg::rom_mii, 0);
    for (u8& b : address) read_address_rom_byte(&b);
    // A 21041 with the select bit set is handled as a 21040 from here on, but tp->flags stay those
    // of its matched row.
    kind = tulip_dc21040;
  } else if (kind == tulip_lc82c168) {
    for (u32 i = 0; i < 3; i++) {
      wr(tulip_reg::pnic_rom_index, i | 0x600);
      u32 value = pnic_address_word();
      // Low byte first: a word of 0x2301 becomes the bytes 01 23.
      store_le16(address + 2 * i, static_cast<u16>(value));
      sum += value;
    }
  } else if (kind == tulip_comet) {
    store_le32(address, rd(tulip_reg::comet_addr_low));
    store_le16(address + 4, static_cast<u16>(rd(tulip_reg::comet_addr_high)));
  } else {
    (void)tulip_srom_read16(0xff, 8);
    // Six address bits reach exactly the 64 words of the 128-byte image.
    for (u32 i = 0; i < tulip_srom_bytes / 2; i++) store_le16(tp->srom + 2 * i, tulip_srom_read16(i, 6));
    u32 at = 0;
    // When the first 8 bytes repeat at byte 16, the ROM lacks the standard layout and the address
    // is at its start; otherwise it is at byte 20. A start of ff ff 00 overrides both and puts it
    // at byte 2.
    if (memcmp(tp->srom, tp->srom + 16, 8) != 0) at = 20;
    if (tp->srom[0] == 0xff && tp->srom[1] == 0xff && tp->srom[2] == 0) at = 2;
    memcpy(address, tp->srom + at, 6);
  }
  // A leading c0 00 or a0 00 shows that the bytes of each word are swapped: c0 00 01 02 03 04
  // becomes 00 c0 02 01 04 03.
  if ((address[0] == 0xc0 || address[0] == 0xa0) && address[1] == 0) {
    for (u32 i = 0; i < 6; i += 2) {
      u8 b = address[i];
      address[i] = address[i + 1];
      address[i + 1] = b;
    }
  }
  if (kind != tulip_lc82c168)
    for (u8 b : address) sum += b;
  sum &= 0xffff;
  if (sum == sum_unprogrammed || sum == 0) {
    memcpy(address, tulip_last_address, 6);
    address[5]++;
  }
  memcpy(tulip_last_address, address, 6);
  memcpy(nic->node_addr, address, 6);

  tp->kind = kind;
  tp->revision = revision;
  tp->bus_mode = 0x01a08000;
  if (kind == tulip_dc21142 && revision == 0x41) tp->bus_mode = 0x00a08000;
  else if (tp->flags & tulip_asix_filter) tp->bus_mode = 0x01a0a000;
  printf("%s at %#x\n", match->name, nic->ioaddr);

  if (tp->flags & tulip_has_srom) {
    // The comparison that located the address also decides here whether the image can be parsed as
    // it stands.
    if (memcmp(tp->srom, tp->srom + 16, 8) == 0) {
      // Without the standard layout: known boards get their table.
      if (const tulip_srom_fixup* f = find_fixup(address, tp->srom[26])) {
        memcpy(tp->srom + 26, f->bytes, sizeof(f->bytes));
        tulip_parse_srom(tp);
      }
    } else {
      tulip_parse_srom(tp);
    }
  }

  // A chip flagged only for scanning without a table, like the 21140, is not scanned when its ROM
  // gives a table without an MII leaf.
  tulip_media_table* t = tp->table;
  if ((tp->flags & tulip_always_scan_mii) || (t && (t->flags & tulip_table_has_mii)) ||
      (!t && (tp->flags & tulip_scan_mii_without_table)))
    scan_mii(tp);

  chip_setup(tp);
  tulip_hw_init(address);
  nic->ops = &tulip_ops;
  // The link negotiates meanwhile.
  tulip_tick_wait(probe_settle_seconds * efi_tick_rate());
  // The only return that claims the device; nic->ops is set just before, so a refused probe never
  // installs the operations.
  return 1;
}

int tulip_pci_attach(pci_function* func) {
  // The embedded device serves both as the probe's argument and as the place legacy_pci_store
  // works on; detach has to use the matching legacy_pci_fetch on the same device.
  return legacy_wrap_attach(&func->dev, legacy_pci_store, &func->dev, tulip_card_probe, tulip_shutdown);
}

void tulip_pci_detach(pci_function* func) { legacy_wrap_detach(&func->dev, legacy_pci_fetch, tulip_shutdown); }

}  // namespace vesk
