// The 3c509 and 3c529 attachments of the EtherLink III core: the "3c509"
// root, which finds ISA cards through their ID port, separates them by
// contention and tags them; the 3c509 on EISA; the 3c529 on MCA.
#pragma once

#include "bus.h"
#include "core.h"
#include "drivers/net/legacy/etherlink3.h"

namespace vesk {

namespace t509_id {  // what is written to the ID port
constexpr u16 first_port = 0x110;
constexpr u16 last_port = 0x1f0;
constexpr u16 port_step = 0x10;
// Recorded when no ID port answers.
constexpr u16 no_port = 0x200;
constexpr u8 read_eeprom = 0x80;  // + word
constexpr u8 set_tag = 0xd0;      // + tag
constexpr u8 test_tag = 0xd8;     // + tag: only cards with that tag stay
constexpr u8 activate = 0xe0;     // + (I/O base - 0x200) / 16
constexpr u32 sequence_length = 255;
constexpr u8 sequence_seed = 0xff;
constexpr u8 sequence_feedback = 0xcf;
}  // namespace t509_id

// The I/O base an EEPROM address-configuration word gives, and the code
// that activates a card there.
constexpr u16 t509_isa_base(u16 address_config) { return static_cast<u16>(0x200 + 16 * (address_config & 0x1f)); }
constexpr u8 t509_activate_code(u16 base) { return static_cast<u8>(t509_id::activate + (base - 0x200) / 16); }
// The I/O base a 3c529's POS register 4 gives.
constexpr u16 t529_base(u8 pos4) { return static_cast<u16>(((pos4 & 0xfc) | 2) * 256); }

// One ISA card found through the ID port, a child of the "3c509" root.
struct t509_card {
  // Name "t509%02x" after the tag.
  hw_device dev;
  u32 tag;  // 1-based
  u16 ioaddr;
  void* priv;  // the network device
};

// The ID port found (0x200 when none answered) and the cards tagged.
extern constinit u32 t509_id_port;
extern constinit u32 t509_tagged;

// Writes the two zeros and the 255-byte ID sequence to the ID port.
void t509_id_sequence(u16 port);
// Reads an EEPROM word through the ID port: the cards still in contention
// drive each bit.
[[nodiscard]] u16 t509_id_eeprom_read(u16 port, u8 word);

[[nodiscard]] int t509_root_probe(bus_root* root);
void t509_root_remove(bus_root* root);

extern constinit const eisa_id_entry t509_eisa_ids[1];
[[nodiscard]] int t509_eisa_probe(eisa_card* card, const eisa_id_entry* id);
void t509_eisa_remove(eisa_card* card);

extern constinit const mca_id_entry t529_mca_ids[5];
[[nodiscard]] int t529_mca_probe(mca_card* card, const mca_id_entry* id);
void t529_mca_remove(mca_card* card);

inline t509_card* t509_card_from_dev(hw_device* dev) { return owner_at<t509_card>(dev, offsetof(t509_card, dev)); }

}  // namespace vesk
