/*
 * Attaches EtherLink III cards from three buses to the legacy NIC wrapper. Each bus supplies a
 * start function, which finds the I/O base, makes the card answer there and calls the shared
 * etherlink3_probe_common, and a disable function that undoes it. On ISA the cards must first be
 * separated: the root probe finds an ID port, tags the cards one by one and then addresses each by
 * its tag. The port found is kept in t509_id_port, which later starts and disables rely on. EISA
 * and MCA cards are handed in by their bus and need none of this.
 */
#include "drivers/net/legacy/t509.h"

#include "platform.h"

namespace vesk {

constinit u32 t509_id_port = 0;
constinit u32 t509_tagged = 0;

namespace {

constexpr int no_id_port = error_code(errnum::enoent, errfile_t509, 1);
constexpr int no_memory = error_code(errnum::enomem, errfile_t509, 2);

constexpr u16 t509_vendor = 0x6d50;
constexpr u16 t509_device = 0x9150;
constexpr u16 t509_product = 0x9050;
// Leaves out bits 8 to 11, so that 0x9150 and 0x9050 both come to 0x9050.
constexpr u16 t509_product_mask = 0xf0ff;
constexpr u16 exact_mask = 0xffff;
// Tags are three bits wide and 0 means untagged: seven cards at most can
// be told apart.
constexpr u32 max_tags = 7;
constexpr u64 id_eeprom_settle_ms = 10;
constexpr u32 id_eeprom_bits = 16;
constexpr u8 t529_irq_mask = 0x0f;
enum : u32 { pos_id_low = 0, pos_id_high = 1, pos_base = 4, pos_irq = 5 };

void id_write(u8 value) { outb(value, static_cast<u16>(t509_id_port)); }

void t509_store(hw_device* dev, network_device* netdev) { t509_card_from_dev(dev)->priv = netdev; }
network_device* t509_fetch(hw_device* dev) { return static_cast<network_device*>(t509_card_from_dev(dev)->priv); }

// The ID sequence makes the cards listen, the tag test leaves just this one, and the activation
// code puts it on its I/O base. For base 0x300 the code is 0xe0 + 0x100 / 16 = 0xf0. Only then can
// the shared probe reach its registers.
int t509_idport_start(wrapped_nic* nic, hw_device* dev) {
  t509_card* card = t509_card_from_dev(dev);
  t509_id_sequence(static_cast<u16>(t509_id_port));
  id_write(static_cast<u8>(t509_id::test_tag + card->tag));
  id_write(t509_activate_code(card->ioaddr));
  nic->ioaddr = card->ioaddr;
  return etherlink3_probe_common(nic, t509_product, t509_product_mask);
}

void t509_idport_disable(wrapped_nic* nic, hw_device* dev) {
  t509_card* card = t509_card_from_dev(dev);
  etherlink3_disable(nic);
  // A global reset takes the card off its I/O base and clears its tag;
  // the card is then tagged again, so that it stays known.
  outb(0, static_cast<u16>(nic->ioaddr + el3_reg::command));
  delay_ms(1);
  // The card has just lost its tag, so the test for tag 0 selects it, while cards that still hold
  // a tag drop out. It gets its old number back, which a later t509_idport_start needs.
  t509_id_sequence(static_cast<u16>(t509_id_port));
  id_write(t509_id::test_tag);
  id_write(static_cast<u8>(t509_id::set_tag + card->tag));
  id_write(0);
}

// Tries the 15 ports from 0x110 to 0x1f0 and takes the first that reads back bit 0 set after 0xff
// is written. That does not prove a card is there; the manufacturer check in tag_cards decides it.
[[nodiscard]] bool find_id_port() {
  for (u16 port = t509_id::first_port; port <= t509_id::last_port; port = static_cast<u16>(port + t509_id::port_step)) {
    outb(0, port);
    outb(0xff, port);
    if (inb(port) & 1) {
      t509_id_port = port;
      return true;
    }
  }
  t509_id_port = t509_id::no_port;
  return false;
}

// Contention: every untagged card drives its EEPROM bits and drops out at
// the first bit it loses, so one card is left after the address words.
void tag_cards() {
  u16 port = static_cast<u16>(t509_id_port);
  while (t509_tagged < max_tags) {
    t509_id_sequence(port);
    // The first round writes tag 0 to all cards, which clears tags left from an earlier run. Later
    // rounds select the cards still untagged, so those already numbered stay out.
    id_write(t509_tagged == 0 ? t509_id::set_tag : t509_id::test_tag);
    // With no untagged card left, nothing drives the manufacturer's word, and this ends the loop.
    if (t509_id_eeprom_read(port, el3_word::manufacturer) != el3_manufacturer) return;
    // The values are thrown away: the reads serve to let the cards compete on their station
    // addresses, which differ.
    for (u8 w = 0; w < 3; w++) (void)t509_id_eeprom_read(port, static_cast<u8>(el3_word::station + w));
    t509_tagged++;
    id_write(static_cast<u8>(t509_id::set_tag + t509_tagged));
    id_write(0);
  }
}

}  // namespace

void t509_id_sequence(u16 port) {
  outb(0, port);
  outb(0, port);
  // A shift register with feedback: a bit shifted out at the top folds 0xcf back in. The bytes
  // begin 0xff, 0x31, 0x62, 0xc4, 0x47.
  u8 value = t509_id::sequence_seed;
  for (u32 i = 0; i < t509_id::sequence_length; i++) {
    outb(value, port);
    bool carry = value & 0x80;
    value = static_cast<u8>(value << 1);
    if (carry) value ^= t509_id::sequence_feedback;
  }
}

u16 t509_id_eeprom_read(u16 port, u8 word) {
  outb(static_cast<u8>(t509_id::read_eeprom + word), port);
  delay_ms(id_eeprom_settle_ms);
  u16 value = 0;
  // Each port read delivers one bit, the highest first, in bit 0.
  for (u32 i = 0; i < id_eeprom_bits; i++) value = static_cast<u16>(value << 1 | (inw(port) & 1));
  return value;
}

int t509_root_probe(bus_root* root) {
  if (!find_id_port()) return no_id_port;
  t509_tagged = 0;
  tag_cards();

  t509_card* card = nullptr;
  for (u32 tag = 1; tag <= t509_tagged; tag++) {
    // A card whose attach failed leaves its memory here for the next tag, hence the memset below.
    // What is left after the last tag is freed at the end, where null is harmless.
    if (!card) card = static_cast<t509_card*>(malloc(sizeof(t509_card)));
    if (!card) {
      // The cards attached so far are taken down again, so a failed probe leaves no children
      // behind.
      t509_root_remove(root);
      return no_memory;
    }
    memset(card, 0, sizeof(*card));
    card->tag = tag;
    t509_id_sequence(static_cast<u16>(t509_id_port));
    id_write(static_cast<u8>(t509_id::test_tag + tag));
    // The low five bits of the word count steps of 16 above 0x200: 0x10 gives 0x300.
    card->ioaddr = t509_isa_base(t509_id_eeprom_read(static_cast<u16>(t509_id_port), el3_word::address_config));
    id_write(0);
    (void)snprintf(card->dev.name, sizeof(card->dev.name), "t509%02x", tag);
    card->dev.desc.bus_type = hw_bus_type::isa;
    card->dev.desc.vendor = t509_vendor;
    card->dev.desc.device = t509_device;
    card->dev.desc.io_address = card->ioaddr;
    card->dev.driver_name = "3c509";
    hwdev_link_child(&card->dev, &root->dev);
    if (legacy_wrap_attach(&card->dev, t509_store, &card->dev, t509_idport_start, t509_idport_disable) == 0) {
      card = nullptr;
      continue;
    }
    // Refused (another old driver holds the wrapper) or not usable: the
    // card stays tagged and is left out.
    hwdev_unlink(&card->dev);
  }
  free(card);
  return 0;
}

void t509_root_remove(bus_root* root) {
  // Takes the first child until none is left. Detaching still uses the card, and unlinking is what
  // moves the loop on, so freeing comes last.
  while (!list_empty(&root->dev.children)) {
    t509_card* card = t509_card_from_dev(hwdev_from_siblings(root->dev.children.next));
    legacy_wrap_detach(&card->dev, t509_fetch, t509_idport_disable);
    hwdev_unlink(&card->dev);
    free(card);
  }
}

// ---- EISA ----

namespace {

void eisa_store(hw_device* dev, network_device* netdev) { eisa_card_from_dev(dev)->priv = netdev; }
network_device* eisa_fetch(hw_device* dev) { return static_cast<network_device*>(eisa_card_from_dev(dev)->priv); }

int t509_eisa_start(wrapped_nic* nic, hw_device* dev) {
  eisa_card* card = eisa_card_from_dev(dev);
  nic->ioaddr = card->ioaddr;
  nic->irqno = 0;
  // The slot must be enabled before the shared probe touches the card's ports; t509_eisa_disable
  // goes the other way round.
  eisa_slot_enable(card, 1);
  return etherlink3_probe_common(nic, t509_product, t509_product_mask);
}

void t509_eisa_disable(wrapped_nic* nic, hw_device* dev) {
  etherlink3_disable(nic);
  eisa_slot_enable(eisa_card_from_dev(dev), 0);
}

}  // namespace

constinit const eisa_id_entry t509_eisa_ids[1] = {
    {"3Com 3c509 EtherLink III (EISA)", t509_vendor, t509_device},
};

int t509_eisa_probe(eisa_card* card, const eisa_id_entry*) {
  return legacy_wrap_attach(&card->dev, eisa_store, &card->dev, t509_eisa_start, t509_eisa_disable);
}

void t509_eisa_remove(eisa_card* card) { legacy_wrap_detach(&card->dev, eisa_fetch, t509_eisa_disable); }

// ---- MCA ----

namespace {

void mca_store(hw_device* dev, network_device* netdev) { mca_card_from_dev(dev)->priv = netdev; }
network_device* mca_fetch(hw_device* dev) { return static_cast<network_device*>(mca_card_from_dev(dev)->priv); }

int elink529_start(wrapped_nic* nic, hw_device* dev) {
  mca_card* card = mca_card_from_dev(dev);
  // Base and interrupt come from the POS bytes: a fourth byte of 0x30 gives base 0x3200.
  nic->ioaddr = t529_base(card->pos[pos_base]);
  nic->irqno = card->pos[pos_irq] & t529_irq_mask;
  printf("3c529 board found on MCA at %#hx IRQ %d -", static_cast<u16>(nic->ioaddr), nic->irqno);
  // The two ID bytes form the expected product, such as 0x627c, compared without leaving out a
  // bit.
  u16 product = static_cast<u16>(card->pos[pos_id_high] << 8 | card->pos[pos_id_low]);
  return etherlink3_probe_common(nic, product, exact_mask);
}

void elink529_disable(wrapped_nic* nic, hw_device*) { etherlink3_disable(nic); }

}  // namespace

constinit const mca_id_entry t529_mca_ids[5] = {
    {"3Com 3c529 EtherLink III (10base2)", 0x627c},
    {"3Com 3c529 EtherLink III (10baseT)", 0x627d},
    {"3Com 3c529 EtherLink III (test mode)", 0x62db},
    {"3Com 3c529 EtherLink III (TP or coax)", 0x62f6},
    {"3Com 3c529 EtherLink III (TP)", 0x62f7},
};

int t529_mca_probe(mca_card* card, const mca_id_entry*) {
  return legacy_wrap_attach(&card->dev, mca_store, &card->dev, elink529_start, elink529_disable);
}

void t529_mca_remove(mca_card* card) { legacy_wrap_detach(&card->dev, mca_fetch, elink529_disable); }

}  // namespace vesk
