/*
 * Finds ISA Plug and Play cards, numbers them and offers each of their logical devices to the
 * matching drivers. The first probe runs isolation, which settles the shared read port and gives
 * each card a select number. Enumeration then wakes the cards by number and walks their resource
 * data once per logical device. Cards listen only after the initiation key, so each configuration
 * sequence sends the key, does its work and returns the cards to waiting. Drivers are probed in
 * that waiting state and use isapnp_card_activate() to switch their device on.
 */
#include "drivers/bus/isapnp.h"

#include "platform.h"

namespace vesk {

// Zero means that isolation has not run yet. Afterwards it holds a non-zero port even if no
// candidate worked, so a later probe does not isolate again.
constinit u16 isapnp_read_port = 0;

namespace {

constexpr int no_memory = error_code(errnum::enomem, errfile_isapnp, 1);

constexpr u8 key_seed = 0x6a;
constexpr u32 key_length = 32;
constexpr u32 serial_id_bits = 72;
constexpr u32 serial_id_length = 9;
constexpr u16 pair_no_answer = 0xffff;
constexpr u16 pair_one_bit = 0x55aa;
constexpr u32 resource_polls = 20;
constexpr u32 max_card_number = 255;
constexpr u32 max_logical_device = 255;
constexpr size_t identifier_length = 6;
// The most resource data read for one logical device. Real cards carry a
// few hundred bytes; a card that reads garbage could otherwise send the
// walk through a 65535-byte item at a poll time-out per byte.
constexpr u32 max_resource_walk = 4096;

void write_address(u8 reg) { outb(reg, isapnp_port::address); }
void write_reg(u8 reg, u8 value) {
  write_address(reg);
  outb(value, isapnp_port::write_data);
}
u8 read_data() { return inb(isapnp_read_port); }
u8 read_reg(u8 reg) {
  write_address(reg);
  return read_data();
}
void wake(u8 csn) { write_reg(isapnp_reg::wake, csn); }

// One step of the shift register behind both the key and the checksum: the new top bit is bit 0
// xor bit 1 xor the input bit. From 0x6a with input 0 the result is 0xb5.
constexpr u8 lfsr_step(u8 reg, u32 bit) {
  return static_cast<u8>((reg >> 1) | (((reg ^ (reg >> 1) ^ bit) & 1) << 7));
}

// False when the byte does not become ready within the polls.
[[nodiscard]] bool poll_resource_byte(u8* value) {
  // At 1 ms a poll, a silent card costs about 20 ms per byte.
  for (u32 i = 0; i < resource_polls; i++) {
    if (read_reg(isapnp_reg::status) & isapnp_status_ready) {
      *value = read_reg(isapnp_reg::resource_data);
      return true;
    }
    isapnp_io_delay();
  }
  return false;
}

// A reader of one walk through a card's resource data that stops at the
// first byte that does not become ready, or when the walk grows too long.
struct resource_reader {
  u32 read = 0;
  // Needed because 0xff is also a valid data byte: callers must test this flag before believing
  // what next() returned.
  bool failed = false;

  u8 next() {
    if (failed) return 0xff;
    if (++read > max_resource_walk) {
      failed = true;
      return 0xff;
    }
    u8 value;
    if (poll_resource_byte(&value)) return value;
    failed = true;
    return 0xff;
  }
  void skip(u32 length) {
    for (u32 i = 0; i < length && !failed; i++) (void)next();
  }
};

enum class isolation_result { complete, conflict, corrupt };

// One candidate read-data port: isolates every card that answers on it
// and gives each the next card select number.
isolation_result isolate_on(u16 port) {
  // Every attempt starts by resetting the select numbers, so cards numbered on an abandoned port
  // are counted afresh.
  isapnp_return_to_wait();
  isapnp_initiation_key();
  write_reg(isapnp_reg::config_control, isapnp_config::reset_csn);
  delay_ms(2);
  isapnp_return_to_wait();
  isapnp_initiation_key();
  wake(0);
  // The register takes bits 2 to 9 of the port: 0x20b is written as 0x82.
  write_reg(isapnp_reg::set_read_port, static_cast<u8>((port >> 2) & 0xff));
  isapnp_read_port = port;
  u32 cards = 0;
  isapnp_io_delay();

  for (;;) {
    write_address(isapnp_reg::serial_isolation);
    isapnp_io_delay();
    u8 id[serial_id_length] = {};
    bool answered = false;
    bool valid = false;
    // Each bit of the identifier takes two reads. 0x55 followed by 0xaa is a 1, anything else a 0,
    // and two 0xff bytes mean that no card drove the bus.
    for (u32 bit = 0; bit < serial_id_bits; bit++) {
      u16 high = read_data();
      isapnp_io_delay();
      u16 low = read_data();
      isapnp_io_delay();
      u16 pair = static_cast<u16>(high << 8 | low);
      if (pair != pair_no_answer) answered = true;
      if (pair == pair_one_bit) {
        valid = true;
        id[bit / 8] = static_cast<u8>(id[bit / 8] | 1u << (bit % 8));
      }
    }
    // No 1 bit at all means no card is left to isolate. If the bus was still driven before any
    // card was found, something else answers at this port and another must be tried.
    if (!valid) {
      if (cards == 0 && answered) return isolation_result::conflict;
      return isolation_result::complete;
    }
    u8 checksum = key_seed;
    // The checksum runs over the first 64 bits, lowest bit of each byte first, and must equal the
    // ninth byte.
    for (u32 bit = 0; bit < 64; bit++) checksum = lfsr_step(checksum, (id[bit / 8] >> (bit % 8)) & 1);
    if (checksum != id[8]) return isolation_result::corrupt;
    // The card select number is a byte: a bus that keeps answering after
    // that many cards is not isolating anything real.
    if (cards == max_card_number) return isolation_result::complete;
    cards++;
    // Once it has a number, the card no longer takes part when wake(0) calls the unnumbered cards
    // for the next round.
    write_reg(isapnp_reg::card_select, static_cast<u8>(cards));
    isapnp_io_delay();
    wake(0);
    isapnp_io_delay();
  }
}

void isapnp_isolate() {
  u16 port = isapnp_port::read_first;
  for (; port <= isapnp_port::read_last; port = static_cast<u16>(port + isapnp_port::read_step)) {
    if (port >= isapnp_port::read_skip_low && port <= isapnp_port::read_skip_high) continue;
    isolation_result result = isolate_on(port);
    isapnp_return_to_wait();
    // Complete also covers a port where no card answered, so a machine without cards stops at the
    // first candidate.
    if (result == isolation_result::complete) break;
  }
  // With no candidate complete the port stays past the last one, where
  // nothing answers the enumeration.
  isapnp_read_port = port;
}

enum class walk_result { found, no_device, card_failed };

// Walks the card's resource data to the identifier of logical device
// `logdev`.
walk_result find_logical_device(resource_reader& reader, u32 logdev, u8 identifier[identifier_length]) {
  u32 count = 0;
  for (;;) {
    u8 tag = reader.next();
    if (reader.failed) return walk_result::card_failed;
    u32 item;
    u32 length;
    // A tag with bit 7 set is a large item with a 16-bit length after it; the whole tag is kept,
    // so it cannot equal a small item's number. Otherwise the tag holds both: 0x15 is item 2 with
    // 5 bytes.
    if (tag & 0x80) {
      item = tag;
      u32 low = reader.next();
      u32 high = reader.next();
      length = low | high << 8;
    } else {
      item = (tag >> 3) & 0x0f;
      length = tag & 7;
    }
    if (reader.failed) return walk_result::card_failed;
    if (item == isapnp_item_logical_device_id) {
      u32 take = length < identifier_length ? length : identifier_length;
      for (u32 i = 0; i < take; i++) identifier[i] = reader.next();
      reader.skip(length - take);
      if (reader.failed) return walk_result::card_failed;
      // Devices are counted from 0, so logdev 2 is found at the third identifier item. Earlier
      // ones are read over on the way.
      if (++count > logdev) return walk_result::found;
      continue;
    }
    if (item == isapnp_item_end) return walk_result::no_device;
    reader.skip(length);
  }
}

[[nodiscard]] bool isapnp_try_drivers(isapnp_card* card) {
  for (const isapnp_driver_desc& driver : isapnp_driver_table) {
    for (const isapnp_id_entry& id : driver.ids) {
      if (id.vendor_id != card->vendor_id) continue;
      if (((id.product_id ^ card->product_id) & isapnp_product_mask) != 0) continue;
      card->dev.driver_name = id.name;
      card->driver = &driver;
      // A driver that declines does not end the search: later entries that match are still tried.
      // The name and driver set here are those of the entry being probed.
      if (driver.probe(card, &id) == 0) return true;
    }
  }
  return false;
}

}  // namespace

void isapnp_io_delay() { delay_ms(1); }

void isapnp_initiation_key() {
  isapnp_io_delay();
  write_address(0);
  write_address(0);
  u8 value = key_seed;
  for (u32 i = 0; i < key_length; i++) {
    write_address(value);
    // Same step as lfsr_step() with input 0, so the key begins 0x6a, 0xb5, 0xda.
    value = static_cast<u8>((value >> 1) | (((value ^ (value >> 1)) & 1) << 7));
  }
}

void isapnp_return_to_wait() { write_reg(isapnp_reg::config_control, isapnp_config::wait_for_key); }

// A time-out cannot be told from a data byte of 0xff here.
u8 isapnp_resource_byte() {
  u8 value;
  return poll_resource_byte(&value) ? value : 0xff;
}

int isapnp_root_probe(bus_root* root) {
  if (isapnp_read_port == 0) isapnp_isolate();

  isapnp_card* card = nullptr;
  // The counters are wider than the byte they end up in; a byte counter could never pass 255 and
  // end the loop.
  for (u32 csn = 1; csn <= max_card_number; csn++) {
    for (u32 logdev = 0; logdev <= max_logical_device; logdev++) {
      if (!card) card = static_cast<isapnp_card*>(malloc(sizeof(isapnp_card)));
      if (!card) {
        isapnp_root_remove(root);
        return no_memory;
      }
      memset(card, 0, sizeof(*card));
      card->csn = static_cast<u8>(csn);
      card->logdev = static_cast<u8>(logdev);

      isapnp_return_to_wait();
      isapnp_initiation_key();
      // Waking the card again restarts its data at the serial identifier, so every logical device
      // is searched from the beginning.
      wake(card->csn);
      // The serial identifier; a card that is not there reads all ones.
      resource_reader reader;
      u8 serial[serial_id_length];
      for (u8& byte : serial) byte = reader.next();
      // Numbers were given out without gaps, so the first one that does not answer ends the
      // enumeration. A failed reader returns 0xff and ends it too.
      if (serial[0] & 0x80) {
        isapnp_return_to_wait();
        free(card);
        return 0;
      }
      u8 identifier[identifier_length] = {};
      walk_result walked = find_logical_device(reader, logdev, identifier);
      // Either the card has no further logical device or its data failed; both move on to the next
      // card, reusing the allocation.
      if (walked != walk_result::found) {
        isapnp_return_to_wait();
        break;
      }

      // The I/O base and interrupt registers read below belong to the logical device selected
      // here.
      write_reg(isapnp_reg::logical_device, card->logdev);
      card->vendor_id = load_le16(identifier);
      card->product_id = load_le16(identifier + 2);
      card->ioaddr = static_cast<u16>(read_reg(isapnp_reg::io_base_high) << 8 | read_reg(isapnp_reg::io_base_low));
      card->irqno = read_reg(isapnp_reg::irq_level);
      isapnp_return_to_wait();

      (void)snprintf(card->dev.name, sizeof(card->dev.name), "ISAPnP%02x:%02x", csn, logdev);
      card->dev.desc.bus_type = hw_bus_type::isapnp;
      card->dev.desc.vendor = card->vendor_id;
      card->dev.desc.device = card->product_id;
      card->dev.desc.io_address = card->ioaddr;
      card->dev.desc.irq = card->irqno;
      hwdev_link_child(&card->dev, &root->dev);
      if (isapnp_try_drivers(card)) {
        card = nullptr;
        continue;
      }
      hwdev_unlink(&card->dev);
    }
  }
  free(card);
  return 0;
}

// Also used when an allocation fails during probing, to undo the devices already attached.
void isapnp_root_remove(bus_root* root) {
  while (!list_empty(&root->dev.children)) {
    isapnp_card* card = isapnp_card_from_dev(hwdev_from_siblings(root->dev.children.next));
    card->driver->remove(card);
    hwdev_unlink(&card->dev);
    free(card);
  }
}

// Runs the whole key and wake sequence itself, so it can be called from a driver's probe or
// remove. It leaves all cards waiting for the key again.
void isapnp_card_activate(isapnp_card* card, int activation) {
  isapnp_return_to_wait();
  isapnp_initiation_key();
  wake(card->csn);
  write_reg(isapnp_reg::logical_device, card->logdev);
  write_reg(isapnp_reg::activate, activation ? 1 : 0);
  isapnp_io_delay();
  isapnp_return_to_wait();
}

}  // namespace vesk
