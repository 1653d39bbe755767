// The 3Com 3c515 on ISAPnP: the EtherLink III command set and windows of
// etherlink3.h with the data path and EEPROM at other offsets and media
// up to 100 Mbit/s, an old driver behind the legacy NIC wrapper.
#pragma once

#include "bus.h"
#include "core.h"
#include "drivers/net/legacy/etherlink3.h"

namespace vesk {

namespace el515_reg {  // offsets from the I/O base
constexpr u32 fifo = 0x10;
constexpr u32 rx_status = 0x18;
constexpr u32 tx_status = 0x1b;
constexpr u32 tx_free = 0x1c;
constexpr u32 cap_dword = 0x404;
constexpr u32 cap_byte = 0x40f;
constexpr u32 base_echo = 0x2002;  // bits 4-8: the I/O base
constexpr u32 eeprom_command = 0x200a;
constexpr u32 eeprom_data = 0x200c;
// Window 4.
constexpr u32 w4_net_diag = 0x06;
constexpr u32 w4_bad_ssd = 0x0c;
}  // namespace el515_reg

constexpr u16 el515_eeprom_busy = 1u << 9;
constexpr u32 el515_media_count = 9;
constexpr u8 el515_medium_default = 8;

struct elink515_state {
  const char* name;
  u8 available;
  u8 default_xcvr;
  bool autoselect;
  bool capability;
  u32 word16;
  u8 medium;
};
extern constinit elink515_state elink515;

// The medium the autoselect walk ends at for these available media.
[[nodiscard]] u8 elink515_autoselect(u8 available);
[[nodiscard]] const char* elink515_media_name(u8 medium);

extern constinit const isapnp_id_entry t515_isapnp_ids[1];
[[nodiscard]] int t515_isapnp_probe(isapnp_card* card, const isapnp_id_entry* id);
void t515_isapnp_remove(isapnp_card* card);

}  // namespace vesk
