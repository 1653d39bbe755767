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
  if (reference != 0) {
    const u8* base = default_image(reference);
    if (!base) return;
    memcpy(hw->eeprom, base, ar9300_eeprom_size);
  }
  u32 offset = 0;
  for (u32 i = 0; i + 2 <= length;) {
    offset += data[i];
    const u32 count = data[i + 1];
    i += 2;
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
    const u32 code = header[0] >> 5;
    const u32 reference = (header[0] & 0x1f) | (header[1] & 0x80) >> 2;
    const int length = (header[1] & 0x7f) << 4 | header[2] >> 4;
    if (length > max_length) {
      address -= 4;
      continue;
    }
    (void)read(hw, address, work, length + 6);
    const u8* data = work + 4;
    u16 sum = 0;
    for (int i = 0; i < length; ++i) sum = static_cast<u16>(sum + data[i]);
    if (sum == le16(data + length))
      apply_block(hw, code, reference, data, static_cast<u32>(length));
    else
      printf("ar5416: EEPROM block at 0x%x has a bad checksum\n", address);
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

bool ar9300_eeprom_load(ar5416_hw* hw) {
  const u8* first = ar9300_default_images.size() ? ar9300_default_images[0] : nullptr;
  if (!first) return false;
  auto* work = static_cast<u8*>(malloc_zeroed(work_size));
  if (!work) return false;
  memcpy(hw->eeprom, first, ar9300_eeprom_size);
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

int ar9300_eeprom_interpolate(int f, const int* x, const int* y, int n) {
  int low = -1, up = -1;
  for (int i = 0; i < n; ++i) {
    if (x[i] <= f && (low < 0 || x[i] > x[low])) low = i;
    if (x[i] >= f && (up < 0 || x[i] < x[up])) up = i;
  }
  if (low < 0) return up < 0 ? static_cast<int>(0xc0000000u) : y[up];
  if (up < 0 || x[up] == x[low]) return y[low];
  const int q = (2 * (y[up] - y[low]) * (f - x[low])) / (x[up] - x[low]);
  return y[low] + q / 2 + q % 2;
}

bool ar9300_write_verify(ar5416_hw* hw, u32 r, u32 value) {
  u32 v = rd(hw, r);
  for (u32 i = 0; i < 100 && v != value; ++i) {
    wr(hw, r, value);
    efi_delay_us(10);
    v = rd(hw, r);
  }
  return v == value;
}

void ar9300_board_values_set(ar5416_hw* hw, ar5416_channel* chan) {
  const bool is_2ghz = chan->flags & ar5416_chan_2ghz;
  const u8* m = modal(hw, is_2ghz);
  const u8* e = hw->eeprom;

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

  if (is_9485(hw) && (e[img_feature] & 0x40)) {
    const u32 t = e[img_tuning] & 0x7f;
    ar5416_field_write(hw, reg::bias_b, 0x7f000000, t);
    ar5416_field_write(hw, reg::bias_b, 0x00fe0000, t);
  }
}

namespace {
int check(ar5416_hw*) { return 0; }
int version(ar5416_hw* hw) { return hw->eeprom[img_version]; }
int revision(ar5416_hw*) { return 0; }
void converter(ar5416_hw*, ar5416_channel*) {}
u16 spur(ar5416_hw*, u32, bool) { return 0x8000; }
// Transmit power belongs to the AR9300 power tables; until they land the
// maximum is the requested one, clamped to the limit.
void tx_power_stand_in(ar5416_hw* hw, ar5416_channel*, u16, u8, u8 twice_max, u8 limit, bool) {
  // stand-in until the AR9300 transmit-power tables land
  hw->regulatory.max_power = twice_max < limit ? twice_max : limit;
}
}  // namespace

const ar5416_eeprom_ops ar9300_eeprom_ops = {
    .eeprom_check = check,
    .eeprom_param = ar9300_eeprom_param,
    .eeprom_load = ar9300_eeprom_load,
    .eeprom_version = version,
    .eeprom_revision = revision,
    .board_values_set = ar9300_board_values_set,
    .converter_values_adjust = converter,
    .tx_power_set = tx_power_stand_in,
    .spur_channel = spur,
};

}  // namespace vesk
