// The AR9300 EEPROM image: assembled at attach from a built-in default
// image and the compressed blocks at the top of the adapter's EEPROM or
// OTP memory, read by parameter number, and turned into board registers at
// every reset.
//
// The default images are board data of reference designs that this tree
// does not carry: a build-time file may supply them
// (VESK_AR9300_EEPROM_FILE); without them the load refuses with
// "Operation not supported" and a console line.
#include "drivers/wireless/ar5416_hw.h"

namespace vesk {

#ifdef VESK_AR9300_EEPROM_FILE
#include VESK_AR9300_EEPROM_FILE
#else
constinit table<const u8*> ar9300_default_images{};
#endif

namespace {

// Image offsets.
enum : u32 {
  img_version = 0x000,
  img_template = 0x001,
  img_mac = 0x002,
  img_regdmn = 0x01c,
  img_chainmask = 0x020,
  img_op_flags = 0x021,
  img_rfsilent = 0x023,
  img_param7 = 0x025,
  img_tuning = 0x028,
  img_feature = 0x02a,
  img_misc = 0x02b,
  img_gain_types = 0x030,
  img_regulator = 0x031,
  img_modal_2g = 0x035,
  img_ext1 = 0x07c,
  img_modal_5g = 0x1a2,
  img_ext2 = 0x1e9,
};
// Modal header offsets.
enum : u32 {
  // Offsets from modal(), valid for either band's header. Antenna switch values take two bytes for
  // each of three chains, attenuation and margin one byte each.
  modal_ant_common = 0x00,
  modal_ant_common2 = 0x04,
  modal_ant_chain = 0x08,
  modal_atten = 0x0e,
  modal_margin = 0x11,
  modal_spurs = 0x16,
  modal_bias = 0x2a,
};
// Extension 2 offsets.
enum : u32 { ext2_atten_low = 2, ext2_margin_low = 5, ext2_atten_high = 8, ext2_margin_high = 11 };

// Version numbers of ar9300_default_images, index for index, so both lists need the same order.
// The first image is the one loading starts from.
constexpr u32 template_versions[] = {2, 5, 4, 3, 6};
constexpr size_t work_size = 2048;
constexpr u32 max_blocks = 100;
constexpr u32 code_whole = 0;
constexpr u32 code_patch = 3;

namespace reg {
constexpr u32 otp_base = 0x14000;
constexpr u32 otp_status = 0x15f18;
constexpr u32 otp_data = 0x15f1c;
constexpr u32 bias_9485 = 0x16284;
constexpr u32 bias_a = 0x16288;
constexpr u32 bias_b = 0x16290;
constexpr u32 ant_common = 0xa288;
constexpr u32 ant_common2 = 0xa28c;
constexpr u32 ant_chain0 = 0xa284;
constexpr u32 ant_9485 = 0x9e28;
constexpr u32 ant_9485_b = 0x9fc0;
constexpr u32 drive_1 = 0x160c0;
constexpr u32 drive_2 = 0x160c4;
constexpr u32 drive_3 = 0x160cc;
constexpr u32 atten_chain0 = 0x9e18;
constexpr u32 regulator_9485_ctl = 0x16c44;
constexpr u32 regulator_9485 = 0x16c40;
constexpr u32 regulator_ctl = 0x700c;
constexpr u32 regulator = 0x7008;
constexpr u32 rtc_sleep_clock = 0x7048;
}  // namespace reg

constexpr u32 chain_offset = 0x1000;

u16 le16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }
u32 le32(const u8* p) { return le16(p) | u32{le16(p + 2)} << 16; }

bool is_9485(const ar5416_hw* hw) { return hw->mac_version == ar5416_mac_9485; }

const u8* default_image(u32 template_version) {
  for (size_t i = 0; i < ar9300_default_images.size() && i < 5; ++i)
    if (template_versions[i] == template_version) return ar9300_default_images[i];
  return nullptr;
}

using byte_reader = bool (*)(ar5416_hw* hw, int address, u8* buffer, int count);

// Blocks are stored from high addresses to low, so buffer[k] is the byte at address - k. Odd bytes
// are the upper half of a word: from 0x3ff the first two bytes are the high and the low half of
// word 0x1ff.
bool eeprom_read_bytes(ar5416_hw* hw, int address, u8* buffer, int count) {
  if (address < 0 || address + count > 0x7fff) return false;
  for (int k = 0; k < count; ++k) {
    const int byte = address - k;
    if (byte < 0) return false;
    u16 word;
    if (!hw->bus_ops || !hw->bus_ops->eeprom_read(&hw->common, static_cast<u32>(byte) / 2, &word)) return false;
    buffer[k] = static_cast<u8>(byte & 1 ? word >> 8 : word);
  }
  return true;
}

// Same order as eeprom_read_bytes. The value of the first read is dropped; the data come from
// otp_data once otp_status reads as expected, hence the wait between the two.
bool otp_read_bytes(ar5416_hw* hw, int address, u8* buffer, int count) {
  for (int k = 0; k < count; ++k) {
    const int byte = address - k;
    if (byte < 0) return false;
    (void)rd(hw, reg::otp_base + 4 * (static_cast<u32>(byte) / 4));
    if (!ar5416_wait_reg(hw, reg::otp_status, 7, 4, 1000)) return false;
    buffer[k] = static_cast<u8>(rd(hw, reg::otp_data) >> (8 * (byte % 4)));
  }
  return true;
}

// Memory that reads all zeros or all ones is taken as blank; in walk() it marks the end of the
// blocks.
bool plausible(const u8* word) {
  const u32 v = le32(word);
  return v != 0 && v != ~0u;
}

// Applies one checked block to the image.
void apply_block(ar5416_hw* hw, u32 code, u32 reference, const u8* data, u32 length) {
  if (code == code_whole) {
    if (length == ar9300_eeprom_size) memcpy(hw->eeprom, data, ar9300_eeprom_size);
    return;
  }
  if (code != code_patch) return;
  // Reference 0 patches the image as built so far. Another number starts over from that default
  // image, which drops what earlier blocks changed; if there is no such image, nothing is altered.
  if (reference != 0) {
    const u8* base = default_image(reference);
    if (!base) return;
    memcpy(hw->eeprom, base, ar9300_eeprom_size);
  }
  // A patch is a run of records: bytes to skip, bytes to copy, then the data. 05 02 aa bb 03 01 cc
  // writes aa and bb at offsets 5 and 6, skips 3 and writes cc at 10.
  u32 offset = 0;
  for (u32 i = 0; i + 2 <= length;) {
    offset += data[i];
    const u32 count = data[i + 1];
    i += 2;
    // Both ends are checked before the copy: the place in the image and the bytes left in the
    // block. Records already applied remain.
    if (offset + count > ar9300_eeprom_size || i + count > length) return;
    memcpy(hw->eeprom + offset, data + i, count);
    offset += count;
    i += count;
  }
}

// Walks the blocks downwards from the start address.
bool walk(ar5416_hw* hw, byte_reader read, int address, u8* work) {
  const int max_length = is_9485(hw) ? 1088 : 1023;
  for (u32 block = 0; block < max_blocks; ++block) {
    u8 header[4];
    if (!read(hw, address, header, 4)) return false;
    if (!plausible(header)) break;
    // The header packs three bits of code, six of reference (the top one from bit 7 of the second
    // byte) and eleven of length. 62 04 70 is code 3, reference 2, length 4 << 4 | 7 = 71.
    const u32 code = header[0] >> 5;
    const u32 reference = (header[0] & 0x1f) | (header[1] & 0x80) >> 2;
    const int length = (header[1] & 0x7f) << 4 | header[2] >> 4;
    // A longer length is not taken as a block. This bounds what is read into `work`: 1088 data
    // bytes with header and checksum are 1094 of its 2048. The next four bytes down are tried as a
    // header.
    if (length > max_length) {
      address -= 4;
      continue;
    }
    (void)read(hw, address, work, length + 6);
    // The block was read again from its header: 4 bytes, the data, then a 2-byte checksum that
    // covers the data alone. A block that fails it is skipped and the walk goes on.
    const u8* data = work + 4;
    u16 sum = 0;
    for (int i = 0; i < length; ++i) sum = static_cast<u16>(sum + data[i]);
    if (sum == le16(data + length))
      apply_block(hw, code, reference, data, static_cast<u32>(length));
    else
      printf("ar5416: EEPROM block at 0x%x has a bad checksum\n", address);
    // The next header lies directly below: a block of 71 data bytes at 0x3ff is followed by one at
    // 0x3b2.
    address -= length + 6;
  }
  return address >= 0;
}

struct start_point {
  byte_reader read;
  int address;
};

const u8* modal(const ar5416_hw* hw, bool is_2ghz) { return hw->eeprom + (is_2ghz ? img_modal_2g : img_modal_5g); }

}  // namespace

// Starts from the first default image and applies the adapter's blocks on top, so hw->eeprom may
// have been overwritten even when the result is false.
bool ar9300_eeprom_load(ar5416_hw* hw) {
  const u8* first = ar9300_default_images.size() ? ar9300_default_images[0] : nullptr;
  if (!first) return false;
  auto* work = static_cast<u8*>(malloc_zeroed(work_size));
  if (!work) return false;
  memcpy(hw->eeprom, first, ar9300_eeprom_size);
  // Tried in order, EEPROM before OTP. The first place with a plausible word is the one walked,
  // and no other is tried if that walk fails.
  const start_point starts[] = {{eeprom_read_bytes, is_9485(hw) ? 0xfff : 0x3ff},
                                {eeprom_read_bytes, 0x1ff},
                                {otp_read_bytes, 0x3ff},
                                {otp_read_bytes, 0x1ff}};
  bool ok = false;
  for (const start_point& s : starts) {
    u8 word[4];
    if (s.read(hw, s.address, word, 4) && plausible(word)) {
      ok = walk(hw, s.read, s.address, work);
      break;
    }
  }
  if (!ok) printf("ar5416: no EEPROM or OTP image found\n");
  free(work);
  return ok;
}

// Numbers 2-9, 15 and 16 mean the same fields as in ar5416_eep_header_param.
// ar9300_board_values_set acts on 28, 29 and 30, ar9300_tx_power_set on 31. An unknown number
// reads as 0.
u32 ar9300_eeprom_param(ar5416_hw* hw, u32 id) {
  const u8* e = hw->eeprom;
  switch (id) {
    case 2: return u32{e[img_mac + 4]} << 8 | e[img_mac + 5];
    case 3: return u32{e[img_mac + 2]} << 8 | e[img_mac + 3];
    case 4: return u32{e[img_mac]} << 8 | e[img_mac + 1];
    case 5: return le16(e + img_regdmn);
    case 6: return le16(e + img_regdmn + 2);
    case 7: return e[img_param7];
    case 8: return e[img_op_flags];
    case 9: return e[img_rfsilent];
    case 15: return e[img_chainmask] >> 4;
    case 16: return e[img_chainmask] & 0xf;
    case 28: return e[img_misc] & 1;
    case 29: return e[img_feature] >> 4 & 1;
    case 30: return le32(e + img_regulator);
    case 31: return e[img_feature] >> 5 & 1;
    case 33: return e[img_ext1];
    case 34: return e[img_misc] >> 3 & 1;
    default: return 0;
  }
}

u32 ar9300_eeprom_tx_gain_type(ar5416_hw* hw) { return hw->eeprom[img_gain_types] >> 4; }
u32 ar9300_eeprom_rx_gain_type(ar5416_hw* hw) { return hw->eeprom[img_gain_types] & 0xf; }
const u8* ar9300_eeprom_spur_list(ar5416_hw* hw, bool is_2ghz) { return modal(hw, is_2ghz) + modal_spurs; }

// Finds the nearest points at or below and at or above f, so x need not be sorted. Outside the
// points the end value holds. With no points the answer is 0xc0000000 as a negative int.
int ar9300_eeprom_interpolate(int f, const int* x, const int* y, int n) {
  int low = -1, up = -1;
  for (int i = 0; i < n; ++i) {
    if (x[i] <= f && (low < 0 || x[i] > x[low])) low = i;
    if (x[i] >= f && (up < 0 || x[i] < x[up])) up = i;
  }
  if (low < 0) return up < 0 ? static_cast<int>(0xc0000000u) : y[up];
  if (up < 0 || x[up] == x[low]) return y[low];
  // The quotient is doubled so that its last bit can round: from 10 at 5180 to 20 at 5500, f =
  // 5300 gives q = 7 and 10 + 3 + 1 = 14 for an exact 13.75.
  const int q = (2 * (y[up] - y[low]) * (f - x[low])) / (x[up] - x[low]);
  return y[low] + q / 2 + q % 2;
}

// Reads first, so a register that already holds the value is not written. Up to 100 tries follow,
// 10 microseconds each; false means the value did not stick.
bool ar9300_write_verify(ar5416_hw* hw, u32 r, u32 value) {
  u32 v = rd(hw, r);
  for (u32 i = 0; i < 100 && v != value; ++i) {
    wr(hw, r, value);
    efi_delay_us(10);
    v = rd(hw, r);
  }
  return v == value;
}

// Needs a loaded image and the chain masks in hw, since these choose which chains' registers are
// written.
void ar9300_board_values_set(ar5416_hw* hw, ar5416_channel* chan) {
  const bool is_2ghz = chan->flags & ar5416_chan_2ghz;
  const u8* m = modal(hw, is_2ghz);
  const u8* e = hw->eeprom;

  // The 9485 takes the value in one four-bit field; other chips split it, so 9 puts 1 in bias_a
  // and 2 in bias_b.
  const u32 bias = m[modal_bias];
  if (is_9485(hw)) {
    ar5416_field_write(hw, reg::bias_9485, 0xf000, bias);
  } else {
    ar5416_field_write(hw, reg::bias_a, 0x300, bias & 3);
    ar5416_field_write(hw, reg::bias_b, 3, bias >> 2 & 3);
    set_bits(hw, reg::bias_b, 4);
  }

  ar5416_field_write(hw, reg::ant_common, 0xffff, le32(m + modal_ant_common) & 0xffff);
  ar5416_field_write(hw, reg::ant_common2, 0xffffff, le32(m + modal_ant_common2) & 0xffffff);
  for (u32 c = 0; c < 3; ++c)
    if ((hw->rx_chainmask | hw->tx_chainmask) & (1u << c))
      ar5416_field_write(hw, reg::ant_chain0 + c * chain_offset, 0xfff, le16(m + modal_ant_chain + 2 * c) & 0xfff);

  if (is_9485(hw)) {
    // The low six bits go to bits 25-30 and bit 6 to bit 24. When bits 6 and 7 are both set, the
    // six-bit field is written again with 9, so that write has to follow the rmw.
    const u32 x = e[img_ext1];
    rmw(hw, reg::ant_9485, (x & 0x3f) << 25 | (x >> 6 & 1) << 24, 0x7f000000);
    ar5416_field_write(hw, reg::ant_9485_b, 1u << 13, x >> 7 & 1);
    if ((x & 0xc0) == 0xc0) ar5416_field_write(hw, reg::ant_9485, 0x7e000000, 9);
  }

  if (ar9300_eeprom_param(hw, 28)) {
    wr(hw, reg::drive_1, (rd(hw, reg::drive_1) & 0xff00003f) | 0xb6db40);
    wr(hw, reg::drive_2, (rd(hw, reg::drive_2) & 0x1f) | 0xb6db6da0);
    wr(hw, reg::drive_3, (rd(hw, reg::drive_3) & 0x7fffff) | 0xb6800000);
  }

  const u8* x2 = e + img_ext2;
  for (u32 c = 0; c < 3; ++c) {
    if (!(hw->tx_chainmask & (1u << c))) continue;
    int a = m[modal_atten + c];
    int mg = m[modal_margin + c];
    if (!is_2ghz) {
      // The modal value stands for 5500 MHz and the extension holds those for 5180 and 5785. A low
      // value of 0 turns interpolation off, and the modal value is used across the band.
      const int freqs[3] = {5180, 5500, 5785};
      if (x2[ext2_atten_low + c]) {
        const int ys[3] = {x2[ext2_atten_low + c], a, x2[ext2_atten_high + c]};
        a = ar9300_eeprom_interpolate(chan->frequency, freqs, ys, 3);
      }
      if (x2[ext2_margin_low + c]) {
        const int ys[3] = {x2[ext2_margin_low + c], mg, x2[ext2_margin_high + c]};
        mg = ar9300_eeprom_interpolate(chan->frequency, freqs, ys, 3);
      }
    }
    const u32 r = reg::atten_chain0 + c * chain_offset;
    ar5416_field_write(hw, r, 0x3f, static_cast<u32>(a));
    ar5416_field_write(hw, r, 0x1f000, static_cast<u32>(mg));
  }

  if (ar9300_eeprom_param(hw, 29)) {
    if (is_9485(hw)) {
      // Bit 21 of the control register is cleared before the regulator value changes and set again
      // at the end. Each write has to be confirmed before the next, so a failure leaves the
      // sequence where it stopped.
      const u32 ctl = rd(hw, reg::regulator_9485_ctl);
      if (ar9300_write_verify(hw, reg::regulator_9485_ctl, ctl & ~(1u << 21)) &&
          ar9300_write_verify(hw, reg::regulator_9485, 0x131c817a)) {
        const u32 now = rd(hw, reg::regulator_9485_ctl);
        if (ar9300_write_verify(hw, reg::regulator_9485_ctl, (now & 0x3fffff) | 0x10000000))
          (void)ar9300_write_verify(hw, reg::regulator_9485_ctl, rd(hw, reg::regulator_9485_ctl) | (1u << 21));
      }
    } else {
      clear_bits(hw, reg::regulator_ctl, 1);
      wr(hw, reg::regulator, ar9300_eeprom_param(hw, 30));
      set_bits(hw, reg::regulator_ctl, 1);
    }
  } else if (is_9485(hw)) {
    // Each wait is bounded at 10 ms; the regulator settles in microseconds.
    clear_bits(hw, reg::regulator_9485_ctl, 1u << 21);
    (void)ar5416_wait_reg(hw, reg::regulator_9485_ctl, 1u << 21, 0, 10000);
    set_bits(hw, reg::regulator_9485, 1);
    (void)ar5416_wait_reg(hw, reg::regulator_9485, 1, 1, 10000);
    set_bits(hw, reg::regulator_9485_ctl, 1u << 21);
    (void)ar5416_wait_reg(hw, reg::regulator_9485_ctl, 1u << 21, 1u << 21, 10000);
  } else {
    set_bits(hw, reg::rtc_sleep_clock, 4);
  }

  // One seven-bit value goes into both fields, provided feature bit 6 of the image is set.
  if (is_9485(hw) && (e[img_feature] & 0x40)) {
    const u32 t = e[img_tuning] & 0x7f;
    ar5416_field_write(hw, reg::bias_b, 0x7f000000, t);
    ar5416_field_write(hw, reg::bias_b, 0x00fe0000, t);
  }
}

namespace {
// Block checksums are compared in walk() while the image is assembled, so this answers 0 without
// looking at it.
int check(ar5416_hw*) { return 0; }
int version(ar5416_hw* hw) { return hw->eeprom[img_version]; }
int revision(ar5416_hw*) { return 0; }
void converter(ar5416_hw*, ar5416_channel*) {}
u16 spur(ar5416_hw*, u32, bool) { return 0x8000; }
}  // namespace

// ---- Transmit power ----

namespace {

// Image offsets of the power tables.
enum : u32 {
  // Within a band the tables follow each other without gaps, so a change of size moves the ones
  // behind it: 2.4 GHz calibration data at 0x8d take 3 chains * 3 points * 6 bytes = 54 and end at
  // 0xc3, where the CCK frequencies begin.
  img_cal_freqs_2g = 0x08a,
  img_cal_data_2g = 0x08d,
  img_cck_freqs = 0x0c3,
  img_legacy_freqs_2g = 0x0c5,
  img_ht20_freqs_2g = 0x0c8,
  img_ht40_freqs_2g = 0x0cb,
  img_cck_powers = 0x0ce,
  img_legacy_powers_2g = 0x0d6,
  img_ht20_powers_2g = 0x0e2,
  img_ht40_powers_2g = 0x10c,
  img_ctl_index_2g = 0x136,
  img_ctl_freqs_2g = 0x142,
  img_ctl_powers_2g = 0x172,
  img_cal_freqs_5g = 0x1f7,
  img_cal_data_5g = 0x1ff,
  img_legacy_freqs_5g = 0x28f,
  img_ht20_freqs_5g = 0x297,
  img_ht40_freqs_5g = 0x29f,
  img_legacy_powers_5g = 0x2a7,
  img_ht20_powers_5g = 0x2c7,
  img_ht40_powers_5g = 0x337,
  img_ctl_index_5g = 0x3a7,
  img_ctl_freqs_5g = 0x3b0,
  img_ctl_powers_5g = 0x3f8,
};
enum : u32 { modal_temp_slope = 0x14, modal_antenna_gain = 0x2e, modal_mcs_reduce = 0x35, modal_reduce_low = 0x39 };
enum : u32 { ext2_slope_low = 0, ext2_slope_high = 1 };
constexpr u32 cal_record = 6;

// Target array positions.
enum : u32 { t_legacy = 0, t_cck = 4, t_ht20 = 8, t_ht40 = 22, t_count = 36 };
constexpr u32 legacy_groups = 4, ht_groups = 14;

namespace preg {
constexpr u32 rate_power_reset = 0xa458;
constexpr u32 olpc_correction = 0xa420;
constexpr u32 olpc_control = 0xa40c;
constexpr u32 cal_temperature = 0xa43c;
constexpr u32 temp_slope = 0xa440;
}  // namespace preg

// Rate power registers in the order they are written, with the targets of
// their four bytes (none: the byte is 0).
constexpr u8 no_target = 0xff;
struct rate_register {
  u32 reg;
  u8 targets[4];
};
constexpr rate_register rate_registers[] = {
    {0xa3c0, {0, 0, 0, 0}},     {0xa3c4, {0, 1, 2, 3}},     {0xa3c8, {4, no_target, 4, 4}},
    {0xa3cc, {4, 5, 6, 7}},     {0xa3e0, {4, 0, 4, 0}},     {0xa3d0, {8, 9, 10, 11}},
    {0xa3d4, {12, 13, 14, 15}}, {0xa3e4, {16, 17, 18, 19}}, {0xa3e8, {20, 21, 34, 35}},
    {0xa3d8, {22, 23, 24, 25}}, {0xa3dc, {26, 27, 28, 29}}, {0xa3ec, {30, 31, 32, 33}},
};

// The 20 MHz modes come first and those a 40 MHz channel adds come after, so ctl_apply can stop
// early with the ctl_modes_20mhz counts.
constexpr u16 ctl_modes_2g[] = {1, 2, 5, 0x8001, 0x8002, 7};
constexpr u16 ctl_modes_5g[] = {0, 6, 0x8000, 8};
constexpr u32 ctl_modes_20mhz_2g = 3, ctl_modes_20mhz_5g = 2;
constexpr u32 ctl_count_2g = 12, ctl_count_5g = 9;
constexpr u32 ctl_edges_2g = 4, ctl_edges_5g = 8;
constexpr u32 ctl_extension = 0x8000;
constexpr u32 ctl_world = 0xe0;
constexpr u8 ctl_no_edge = 0xff;
constexpr u16 ctl_no_limit = 63;

// Indexed by the record's power-reduction index 1-4.
constexpr u16 power_reductions[] = {0, 3, 6, 9, 63};

constexpr int slope_freqs[3] = {5180, 5500, 5785};
constexpr int olpc_reach_mhz = 999;

int freq_2g(u8 b) { return 2300 + b; }
int freq_5g(u8 b) { return 4800 + 5 * b; }
int band_freq(u8 b, bool is_2ghz) { return is_2ghz ? freq_2g(b) : freq_5g(b); }

bool is_ht40(const ar5416_channel* chan) { return chan->mode & (ar5416_chan_ht40plus | ar5416_chan_ht40minus); }
bool is_ht20(const ar5416_channel* chan) { return chan->mode & ar5416_chan_ht20; }

// One target group interpolated over `n` frequency bytes and the group's
// column in a [frequency][groups] table.
u8 target_at(const u8* e, int f, u32 freqs, bool freq_is_2ghz, u32 powers, u32 groups, u32 group, u32 n) {
  // Room for the longest list, the 5 GHz one, so n may not exceed 8.
  int x[8], y[8];
  for (u32 i = 0; i < n; ++i) {
    x[i] = band_freq(e[freqs + i], freq_is_2ghz);
    y[i] = e[powers + i * groups + group];
  }
  return static_cast<u8>(ar9300_eeprom_interpolate(f, x, y, static_cast<int>(n)));
}

void targets_fill(const u8* e, int f, bool is_2ghz, u8 t[t_count]) {
  const u32 n = is_2ghz ? 3 : 8;
  const u32 legacy_f = is_2ghz ? img_legacy_freqs_2g : img_legacy_freqs_5g;
  const u32 ht20_f = is_2ghz ? img_ht20_freqs_2g : img_ht20_freqs_5g;
  const u32 ht40_f = is_2ghz ? img_ht40_freqs_2g : img_ht40_freqs_5g;
  const u32 legacy_p = is_2ghz ? img_legacy_powers_2g : img_legacy_powers_5g;
  const u32 ht20_p = is_2ghz ? img_ht20_powers_2g : img_ht20_powers_5g;
  const u32 ht40_p = is_2ghz ? img_ht40_powers_2g : img_ht40_powers_5g;
  for (u32 g = 0; g < legacy_groups; ++g) {
    t[t_legacy + g] = target_at(e, f, legacy_f, is_2ghz, legacy_p, legacy_groups, g, n);
    // The CCK frequencies are 2.4 GHz ones in either band.
    t[t_cck + g] = target_at(e, f, img_cck_freqs, true, img_cck_powers, legacy_groups, g, 2);
  }
  for (u32 g = 0; g < ht_groups; ++g) {
    t[t_ht20 + g] = target_at(e, f, ht20_f, is_2ghz, ht20_p, ht_groups, g, n);
    t[t_ht40 + g] = target_at(e, f, ht40_f, is_2ghz, ht40_p, ht_groups, g, n);
  }
}

// The per-MCS power reduction of the EEPROM's mask.
void mcs_reduce(const u8* m, int f, bool is_2ghz, bool ht40, u8 t[t_count]) {
  // The low 24 bits of `word` select MCS 0-23. The amount is a three-bit field chosen by
  // frequency: bits 25-27 of `word` for 2.4 GHz and above 5699 MHz, else one of two fields in
  // `low`, split at 5400 MHz.
  const u32 word = le32(m + modal_mcs_reduce);
  const u32 low = le32(m + modal_reduce_low);
  u32 d;
  if (is_2ghz || f > 5699)
    d = word >> 25 & 7;
  else if (f >= 5400)
    d = low >> 28 & 7;
  else
    d = low >> 25 & 7;
  const u32 base = ht40 ? t_ht40 : t_ht20;
  // Several MCS share one target, which is to be reduced once however many of them are selected.
  bool lowered[t_count] = {};
  for (u32 i = 0; i < 24; ++i) {
    if (!(word >> i & 1)) continue;
    // MCS 0, 8 and 16 share the first target and 1-3, 9-11 and 17-19 the second; the others have
    // their own. MCS 12 has g = 4 and s = 1, so position 6; MCS 23 gets 13, the last of the group.
    const u32 g = i % 8, s = i / 8;
    const u32 idx = g == 0 ? base : g <= 3 ? base + 1 : base + g - 2 + 4 * s;
    if (idx >= t_count || !t[idx] || lowered[idx]) continue;
    // A reduction larger than the target leaves no power rather than
    // wrapping to a high one.
    t[idx] = static_cast<u8>(t[idx] > d ? t[idx] - d : 0);
    lowered[idx] = true;
  }
}

// The band-edge power of one CTL entry at frequency `f`.
u16 ctl_edge_power(const u8* freqs, const u8* powers, u32 edges, int f, bool is_2ghz) {
  // Relies on ascending edges, ended by 0xff. Between two edges the lower one's power holds if
  // either of its top two bits is set: with 0x60 at 5180 and an edge at 5240, 5200 MHz gets 32,
  // while 0x20 in its place gives 63.
  for (u32 i = 0; i < edges; ++i) {
    if (freqs[i] == ctl_no_edge) return ctl_no_limit;
    const int edge = band_freq(freqs[i], is_2ghz);
    if (edge == f) return powers[i] & 0x3f;
    if (edge > f) {
      if (i > 0 && band_freq(freqs[i - 1], is_2ghz) < f && (powers[i - 1] & 0xc0)) return powers[i - 1] & 0x3f;
      return ctl_no_limit;
    }
  }
  return ctl_no_limit;
}

// Looks up domain and mode among the image's CTL numbers. Domain 0xe0 matches entries of the same
// mode in whatever class and takes the lowest of their limits; another domain takes the first
// entry that fits. No match leaves 63.
u16 ctl_power(const u8* e, u16 domain, u32 mode, int f, bool is_2ghz) {
  const u32 count = is_2ghz ? ctl_count_2g : ctl_count_5g;
  const u32 edges = is_2ghz ? ctl_edges_2g : ctl_edges_5g;
  const u8* index = e + (is_2ghz ? img_ctl_index_2g : img_ctl_index_5g);
  const u8* freqs = e + (is_2ghz ? img_ctl_freqs_2g : img_ctl_freqs_5g);
  const u8* powers = e + (is_2ghz ? img_ctl_powers_2g : img_ctl_powers_5g);
  const u32 wanted = (domain & 0xfff0u) | (mode & 0xf);
  const bool world = (domain & 0xfff0u) == ctl_world;
  u16 power = ctl_no_limit;
  for (u32 i = 0; i < count && index[i]; ++i) {
    if (index[i] != wanted && ((index[i] & 0xfu) | ctl_world) != wanted) continue;
    const u16 p = ctl_edge_power(freqs + i * edges, powers + i * edges, edges, f, is_2ghz);
    if (!world) return p;
    if (p < power) power = p;
  }
  return power;
}

void ctl_apply(const u8* e, const ar5416_hw* hw, const ar5416_channel* chan, u16 domain, u16 limit, bool is_2ghz,
               u8 t[t_count]) {
  const u16* modes = is_2ghz ? ctl_modes_2g : ctl_modes_5g;
  const u32 all = is_2ghz ? sizeof(ctl_modes_2g) / 2 : sizeof(ctl_modes_5g) / 2;
  const u32 n = is_ht40(chan) ? all : is_2ghz ? ctl_modes_20mhz_2g : ctl_modes_20mhz_5g;
  u16 centres[3];
  ar5416_centre_freqs(hw, chan, centres);
  for (u32 k = 0; k < n; ++k) {
    const u32 m = modes[k];
    // A 40 MHz mode is judged at the synthesiser's frequency, an extension mode at the extension
    // channel's, the rest at centres[1].
    const int f = m == 7 || m == 8 ? centres[0] : m & ctl_extension ? centres[2] : centres[1];
    u16 cap = ctl_power(e, domain, m, f, is_2ghz);
    if (limit < cap) cap = limit;
    u32 first = 0, last = 0;
    if (m == 0 || m == 2) {
      first = t_legacy, last = t_cck;
    } else if (m == 1) {
      first = t_cck, last = t_ht20;
    } else if (m == 5 || m == 6) {
      first = t_ht20, last = t_ht40;
    } else if (m == 7 || m == 8) {
      first = t_ht40, last = t_count;
    }
    for (u32 i = first; i < last; ++i)
      if (t[i] > cap) t[i] = static_cast<u8>(cap);
  }
}

// Correction and temperature of one chain at `f`, over the band's
// calibration points.
void olpc_point(const u8* e, int f, bool is_2ghz, u32 chain, int* correction, int* temperature) {
  const u32 n = is_2ghz ? 3 : 8;
  const u8* freqs = e + (is_2ghz ? img_cal_freqs_2g : img_cal_freqs_5g);
  const u8* data = e + (is_2ghz ? img_cal_data_2g : img_cal_data_5g) + chain * n * cal_record;
  // The same search as in ar9300_eeprom_interpolate, but it keeps the indices, because correction
  // and temperature have to come from the same points.
  int low = -1, up = -1;
  for (u32 i = 0; i < n; ++i) {
    const int x = band_freq(freqs[i], is_2ghz);
    if (x <= f && (low < 0 || x > band_freq(freqs[low], is_2ghz))) low = static_cast<int>(i);
    if (x >= f && (up < 0 || x < band_freq(freqs[up], is_2ghz))) up = static_cast<int>(i);
  }
  // The correction is signed and the temperature is not: a byte of 0xfd is -3 in one and 253 in
  // the other.
  auto corr = [&](int i) { return static_cast<int>(static_cast<i8>(data[i * cal_record])); };
  auto temp = [&](int i) { return static_cast<int>(data[i * cal_record + 2]); };
  const int xl = low >= 0 ? band_freq(freqs[low], is_2ghz) : 0;
  const int xu = up >= 0 ? band_freq(freqs[up], is_2ghz) : 0;
  *correction = *temperature = 0;
  // Takes a point that is hit exactly, and keeps the division below away from equal frequencies.
  // After it, a neighbour more than 999 MHz away counts as absent; with none in reach both results
  // stay 0.
  if (low >= 0 && up >= 0 && xl == xu) {
    *correction = corr(low);
    *temperature = temp(low);
  } else if (low < 0 || f - xl > olpc_reach_mhz) {
    if (up >= 0 && xu - f <= olpc_reach_mhz) {
      *correction = corr(up);
      *temperature = temp(up);
    }
  } else if (up < 0 || xu - f > olpc_reach_mhz) {
    *correction = corr(low);
    *temperature = temp(low);
  } else {
    auto between = [&](int yl, int yu) {
      const int q = 2 * (yu - yl) * (f - xl) / (xu - xl);
      return yl + q / 2 + q % 2;
    };
    *correction = between(corr(low), corr(up));
    *temperature = between(temp(low), temp(up));
  }
}

void olpc_program(ar5416_hw* hw, const u8* e, const u8* m, int f, bool is_2ghz) {
  int temperature0 = 0;
  // Chain 0 is programmed whatever the chain mask says, and its temperature is the one written to
  // cal_temperature for the whole chip.
  for (u32 c = 0; c < 3; ++c) {
    int correction, temperature;
    olpc_point(e, f, is_2ghz, c, &correction, &temperature);
    if (c == 0) temperature0 = temperature;
    if (c > 0 && !(hw->tx_chainmask & (1u << c))) continue;
    ar5416_field_write(hw, preg::olpc_correction + c * chain_offset, 0xff0000, static_cast<u32>(correction) & 0xff);
    ar5416_field_write(hw, preg::olpc_control + c * chain_offset, 0x3000000, 3);
  }
  int slope = static_cast<i8>(m[modal_temp_slope]);
  const u8* x2 = e + img_ext2;
  // As with the attenuation, the modal slope serves as the 5500 MHz value, and a low slope of 0
  // means it is used unchanged.
  if (!is_2ghz && x2[ext2_slope_low]) {
    const int ys[3] = {static_cast<i8>(x2[ext2_slope_low]), slope, static_cast<i8>(x2[ext2_slope_high])};
    slope = ar9300_eeprom_interpolate(f, slope_freqs, ys, 3);
  }
  ar5416_field_write(hw, preg::temp_slope, 0xff, static_cast<u32>(slope) & 0xff);
  ar5416_field_write(hw, preg::cal_temperature, 0xff, static_cast<u32>(temperature0) & 0xff);
}

}  // namespace

// Works in order: targets from the image, MCS reduction, limit, CTL caps, then registers. With
// `test` set it stops after recording the highest target, and no power register is written.
void ar9300_tx_power_set(ar5416_hw* hw, ar5416_channel* chan, u16 domain, u8 antenna_reduction, u8 twice_max_power,
                         u8 power_limit, bool test) {
  const u8* e = hw->eeprom;
  const int f = chan->frequency;
  const bool is_2ghz = f <= 3999;
  const u8* m = modal(hw, is_2ghz);
  u8 t[t_count];
  targets_fill(e, f, is_2ghz, t);
  if (ar9300_eeprom_param(hw, 31)) mcs_reduce(m, f, is_2ghz, is_ht40(chan), t);

  const int gain = static_cast<i8>(m[modal_antenna_gain]);
  // Antenna gain beyond the allowed reduction lowers the limit, while a smaller gain does not
  // raise it. Gain 6, no reduction and twice_max_power 40 give 34.
  int r = antenna_reduction - gain;
  if (r > 0) r = 0;
  r += twice_max_power;
  const u32 reduction = hw->regulatory.power_scale;
  if (reduction && reduction < sizeof(power_reductions) / sizeof(power_reductions[0]))
    r -= 2 * power_reductions[reduction];
  // A reduction beyond the regulatory maximum leaves no power at all; as
  // an unsigned number it would lift the limit instead.
  if (r < 0) r = 0;
  u16 limit = static_cast<u16>(r) < power_limit ? static_cast<u16>(r) : power_limit;
  u32 chains = 0;
  for (u32 c = 0; c < 3; ++c) chains += hw->tx_chainmask >> c & 1;
  // More chains leave less for each: a limit of 34 becomes 28 with two and 25 with three. A drop
  // larger than the limit gives 0 instead of wrapping.
  const u16 chain_drop = chains == 3 ? 9 : chains == 2 ? 6 : 0;
  limit = static_cast<u16>(limit > chain_drop ? limit - chain_drop : 0);

  ctl_apply(e, hw, chan, domain, limit, is_2ghz, t);

  u8 highest = 0;
  for (u8 v : t)
    if (v > highest) highest = v;
  hw->regulatory.max_power = highest;
  if (test) return;

  // From here on the first target of the channel's mode replaces the highest one as the reported
  // power.
  const u8 cap = is_ht40(chan) ? t[t_ht40] : is_ht20(chan) ? t[t_ht20] : t[t_legacy];
  hw->regulatory.max_power = cap;
  hw->regulatory.power_limit = cap;

  wr(hw, preg::rate_power_reset, 0);
  for (const rate_register& rr : rate_registers) {
    u32 v = 0;
    for (u32 b = 0; b < 4; ++b)
      if (rr.targets[b] != no_target) v |= u32{t[rr.targets[b]] & 0x3fu} << (8 * b);
    wr(hw, rr.reg, v);
  }
  olpc_program(hw, e, m, f, is_2ghz);
}

// The param, version, board and power entries read hw->eeprom, so the load has to succeed before
// they are called.
const ar5416_eeprom_ops ar9300_eeprom_ops = {
    .eeprom_check = check,
    .eeprom_param = ar9300_eeprom_param,
    .eeprom_load = ar9300_eeprom_load,
    .eeprom_version = version,
    .eeprom_revision = revision,
    .board_values_set = ar9300_board_values_set,
    .converter_values_adjust = converter,
    .tx_power_set = ar9300_tx_power_set,
    .spur_channel = spur,
};

}  // namespace vesk
