// iba7220: probe and remove, the identity EEPROM, the serial interface
// with its register lists and microcontroller program, and the link.
//
// Everything is programmed once at probe; open and close only switch the
// link enable bit. Every wait on the adapter is a bounded busy wait.
#include "drivers/infiniband/iba7220.h"

#include "core.h"
#include "platform.h"

namespace vesk {

namespace {

// Brings the adapter up in one pass from iba7220_probe: the GUID is read over bit-banged I2C, the
// send area is checked, the status block is handed over, the receive side is programmed and the
// SerDes is started, before the port is registered. The SerDes work stacks up in layers: register
// lists and microcode transfers become single-byte commands, sent only while the driver owns the
// serial interface. Afterwards the port operations work on the link alone, and iba7220_link_update
// copies the hardware's state into the port record. Failure and removal both stop the sends before
// the port record is let go.
constexpr int err_notsup = error_code(errnum::enotsup, errfile_iba7220);
constexpr int err_nomem = error_code(errnum::enomem, errfile_iba7220);
constexpr int err_proto = error_code(errnum::eproto, errfile_iba7220);
constexpr int err_nodev = error_code(errnum::enodev, errfile_iba7220);
constexpr int err_timedout = error_code(errnum::etimedout, errfile_iba7220);
constexpr int err_io = error_code(errnum::eio, errfile_iba7220);

namespace reg {  // 64-bit registers, offsets in the memory BAR
constexpr u32 revision = 0x0000;
constexpr u32 control = 0x0008;
constexpr u32 serdes_status = 0x0070;
constexpr u32 error_status = 0x0088;
constexpr u32 error_clear = 0x0090;
constexpr u32 port_status = 0x00c0;
constexpr u32 port_control = 0x00c8;
constexpr u32 gpio_in = 0x00d0;
constexpr u32 ext_control = 0x00d8;
constexpr u32 gpio_out = 0x00e0;
constexpr u32 recv_control = 0x0100;
constexpr u32 recv_0108 = 0x0108;
constexpr u32 header_entries = 0x0118;
constexpr u32 header_entry_size = 0x0120;
constexpr u32 eager_base = 0x0138;
constexpr u32 config_0180 = 0x0180;
constexpr u32 send_control = 0x01c0;
constexpr u32 send_area = 0x01c8;
constexpr u32 send_status_address = 0x01e0;
constexpr u32 serdes_owner = 0x03c0;
constexpr u32 serdes_access = 0x03c8;
constexpr u32 serdes_03d8 = 0x03d8;
constexpr u32 serdes_03e0 = 0x03e0;
}  // namespace reg

constexpr u64 control_link_enable = 1u << 2;
constexpr u64 serdes_ready = 1u << 27;
constexpr u64 error_link_change = u64{1} << 48;
constexpr u32 link_state_shift = 5;
constexpr u64 link_state_mask = 7;
constexpr u64 link_speed_bit = 1u << 8;
constexpr u64 link_width_bit = 1u << 9;
constexpr u64 port_control_at_probe = 0x4ff43200503;
constexpr u32 link_command_shift = 19;
// The command field is two bits wide, bits 19 and 20, so it holds 0 to 3.
constexpr u64 link_command_mask = u64{3} << link_command_shift;
constexpr u64 led_link = 1u << 3;
constexpr u64 led_active = 1u << 2;
constexpr u32 gpio_in_shift = 48;
constexpr u32 gpio_enable_shift = 48;
constexpr u64 recv_control_at_probe = 0x4800000000;
constexpr u64 recv_0108_at_probe = 0xdead0;
constexpr u64 header_entries_at_probe = 8;
constexpr u64 header_entry_dwords = 0x18;
// Clears bit 0, the three bits from bit 2 and the two from bit 16; config_0180_set then leaves the
// field at bit 2 holding 1.
constexpr u64 config_0180_clear = 1u << 0 | 7u << 2 | 3u << 16;
constexpr u64 config_0180_set = 1u << 2;
constexpr u64 send_control_at_probe = 0xc;
constexpr u64 send_area_mask = 0x1fffff;
constexpr u64 serdes_granted = 1u << 8;
constexpr u64 serdes_done = 1u << 31;
constexpr u64 serdes_failed = 1u << 30;
constexpr u32 serdes_read_bit = 1u << 24;
constexpr u32 serdes_space_shift = 25;
constexpr u64 serdes_03d8_clear = 1u << 0 | 1u << 2;
constexpr u64 serdes_03e0_run = 1u << 0;

constexpr u32 serdes_polls = 500;
constexpr u32 ready_polls = 1000;
constexpr u32 link_polls = 20;
constexpr u64 list_settle_us = 415;

// Serial addresses: register-list targets, and the microcontroller port.
constexpr u32 serdes_register_space = 0x10000;
// The channel field of a list address is five bits wide, and its highest value stands for channels
// 0 to 3 in turn.
constexpr u32 all_channels = 31;
constexpr u32 channel_count = 4;
constexpr u32 uc_control = 0x20060;
constexpr u32 uc_address_high = 0x20660;
constexpr u32 uc_address_low = 0x20460;
constexpr u32 uc_data = 0x20860;
constexpr u8 uc_writing = 1;
constexpr u8 uc_reading = 2;
constexpr u32 uc_burst = 64;

constexpr u32 i2c_clock_pin = 0x1;
constexpr u32 i2c_data_pin = 0x2;
constexpr u32 eeprom_addresses[] = {0x51, 0x50};
constexpr u32 guid_offset = 3;
constexpr size_t status_block_length = 40;
constexpr u32 portinfo_state_at = 0x60;

// Eager arrays from the base the adapter reports: context 0 has half the
// entries of the others.
constexpr u64 eager_first_length = 0x4000;
// Entries take 8 bytes: 4096 of them fill 0x8000, and context 0's 2048 fill 0x4000.
constexpr u64 eager_stride = 0x8000;
constexpr u32 eager_first_entries = 2048;
constexpr u32 eager_entries = 4096;

// ---- I2C over the general-purpose pins ----

iba7220_adapter* adapter_of_basher(bitbash_port* port) {
  // Steps back from the embedded bit-bang port to the adapter around it, so it holds only for a
  // port that is the i2c.basher member of an iba7220_adapter.
  return reinterpret_cast<iba7220_adapter*>(reinterpret_cast<u8*>(port) -
                                            __builtin_offsetof(iba7220_adapter, i2c.basher));
}

u64 pin_of(u32 line) { return line == i2c_line_clock ? i2c_clock_pin : i2c_data_pin; }

// The lines are open drain: driving low enables the pin's output with data
// 0; high lets it go.
void iba7220_i2c_write_line(bitbash_port* port, u32 line, u64 value) {
  iba7220_adapter* hca = adapter_of_basher(port);
  u64 pin = pin_of(line);
  // The enable register also carries the LED bits that iba7220_link_update sets, and the output
  // register the other line, so both are read and written back with just this pin changed.
  u64 enables = hca->regs.read64(reg::ext_control);
  u64 data = hca->regs.read64(reg::gpio_out);
  if (value)
    enables &= ~(pin << gpio_enable_shift);
  else
    enables |= pin << gpio_enable_shift;
  data &= ~pin;
  hca->regs.write64(reg::ext_control, enables);
  hca->regs.write64(reg::gpio_out, data);
  mb();
}

int iba7220_i2c_read_line(bitbash_port* port, u32 line) {
  iba7220_adapter* hca = adapter_of_basher(port);
  // The result is the pin's own bit, so a high data line reads as 2, not 1; callers may test it
  // only for zero.
  return static_cast<int>((hca->regs.read64(reg::gpio_in) >> gpio_in_shift) & pin_of(line));
}

constexpr bitbash_port_ops i2c_ops = {
    .open = nullptr, .close = nullptr, .write = iba7220_i2c_write_line, .read = iba7220_i2c_read_line};

// Tries the EEPROM addresses in order and reads from the first that acknowledges. If that read
// fails, its error is returned and the other address is not tried; err_nodev means that neither
// answered.
int read_guid(iba7220_adapter* hca, u8* guid) {
  if (int rc = i2cbb_setup(&hca->i2c, &i2c_ops); rc != 0) return rc;
  hca->eeprom = i2c_target{.dev_addr = 0, .dev_addr_len = 1, .word_addr_len = 1};
  for (u32 address : eeprom_addresses) {
    hca->eeprom.dev_addr = address;
    // A write of no bytes: only the part at the address acknowledges.
    if (hca->i2c.i2c.write(&hca->i2c.i2c, &hca->eeprom, 0, nullptr, 0) != 0) continue;
    return hca->i2c.i2c.read(&hca->i2c.i2c, &hca->eeprom, guid_offset, guid, ib_guid_length);
  }
  return err_nodev;
}

// ---- The serial interface ----

int serdes_take(iba7220_adapter* hca) {
  hca->regs.write64(reg::serdes_owner, 1);
  for (u32 poll = 0; poll < serdes_polls; ++poll) {
    if (hca->regs.read64(reg::serdes_owner) & serdes_granted) return 0;
    efi_delay_us(1);
  }
  // Withdrawn, so that a grant arriving late does not leave the interface
  // owned by nobody who knows it.
  hca->regs.write64(reg::serdes_owner, 0);
  return err_timedout;
}

void serdes_release(iba7220_adapter* hca) { hca->regs.write64(reg::serdes_owner, 0); }

// Polls until the done bit comes up, then turns the failed bit into err_io. The whole register
// value goes to `value` when one is wanted, since a read's data byte sits in its low bits.
int serdes_wait(iba7220_adapter* hca, u64* value) {
  for (u32 poll = 0; poll < serdes_polls; ++poll) {
    u64 v = hca->regs.read64(reg::serdes_access);
    if (v & serdes_done) {
      if (value) *value = v;
      return v & serdes_failed ? err_io : 0;
    }
    efi_delay_us(1);
  }
  return err_timedout;
}

// The low 16 address bits go to bits 8 to 23 and the rest to bit 25 up, which leaves bit 24 for
// the read flag and the low byte for data. For uc_control, 0x20060, that is 0x6000 | 2 << 25 =
// 0x4006000, and writing 1 to it sends 0x4006001.
u64 serdes_command(u32 address) {
  return u64{address & 0xffff} << 8 | u64{address >> 16} << serdes_space_shift;
}

int serdes_read(iba7220_adapter* hca, u32 address, u8* byte) {
  // The same register takes commands and reports on them, so the previous command must be done
  // before a new one is written over it. The caller must own the interface through serdes_take.
  if (int rc = serdes_wait(hca, nullptr); rc != 0) return rc;
  hca->regs.write64(reg::serdes_access, serdes_command(address) | serdes_read_bit);
  u64 v = 0;
  if (int rc = serdes_wait(hca, &v); rc != 0) return rc;
  *byte = static_cast<u8>(v);
  return 0;
}

int serdes_write(iba7220_adapter* hca, u32 address, u8 byte) {
  if (int rc = serdes_wait(hca, nullptr); rc != 0) return rc;
  hca->regs.write64(reg::serdes_access, serdes_command(address) | byte);
  return serdes_wait(hca, nullptr);
}

// Takes and releases the interface around one register, so that the read and the write of a masked
// change happen under one ownership.
int apply_one(iba7220_adapter* hca, u32 address, const iba7220_serdes_setting& s) {
  if (int rc = serdes_take(hca); rc != 0) return rc;
  u8 value = s.value;
  int rc = 0;
  if (s.mask != 0xff) {
    u8 current = 0;
    rc = serdes_read(hca, address, &current);
    // Bits outside the mask keep their current value: with mask 0x0f and value 0x03, a register at
    // 0xa5 becomes 0xa3. The value is not masked itself, so a list entry must not set bits outside
    // its mask. After a failed read this result is not written.
    value = static_cast<u8>((current & ~s.mask) | s.value);
  }
  if (rc == 0) rc = serdes_write(hca, address, value);
  serdes_release(hca);
  return rc;
}

// Moves `length` bytes from `source` into the microcontroller's memory, or
// from there into `sink`, addressing it afresh at every 64-byte burst (and
// at the first byte) and closing the transfer at every burst's end (and at
// the last byte).
int uc_transfer(iba7220_adapter* hca, u32 address, const u8* source, u8* sink, u32 length) {
  // The direction follows from `source` alone: when it is null the transfer reads, and `sink` must
  // then have room for `length` bytes.
  u8 mode = source ? uc_writing : uc_reading;
  if (int rc = serdes_take(hca); rc != 0) return rc;
  int rc = 0;
  for (u32 i = 0; rc == 0 && i < length; ++i) {
    u32 at = address + i;
    // Starting at 0x30 for 0x20 bytes, the address is sent at 0x30 and again at 0x40, and the
    // transfer is closed after 0x3f and after 0x4f.
    if (at % uc_burst == 0 || i == 0) {
      rc = serdes_write(hca, uc_control, mode);
      if (rc == 0) rc = serdes_write(hca, uc_address_high, static_cast<u8>(at >> 8));
      if (rc == 0) rc = serdes_write(hca, uc_address_low, static_cast<u8>(at));
      if (rc != 0) break;
    }
    rc = source ? serdes_write(hca, uc_data, source[i]) : serdes_read(hca, uc_data, &sink[i]);
    if (rc == 0 && ((at + 1) % uc_burst == 0 || i + 1 == length)) rc = serdes_write(hca, uc_control, 0);
  }
  serdes_release(hca);
  return rc;
}

// Writes the whole program in one transfer, then reads it back burst by burst and compares; a
// single differing byte fails the probe with err_io. Without a program the result is err_notsup,
// and the probe fails as well.
int load_microcode(iba7220_adapter* hca) {
  const iba7220_uc_image* program = iba7220_uc_program;
  if (!program) {
    printf("iba7220: this build carries no SerDes microcontroller program\n");
    return err_notsup;
  }
  if (int rc = iba7220_uc_write(hca, 0, program->bytes, iba7220_uc_length); rc != 0) return rc;
  // Every pass reads and compares a full 64 bytes, so iba7220_uc_length has to be a multiple of
  // 64, or the last pass would run past the image.
  for (u32 at = 0; at < iba7220_uc_length; at += uc_burst) {
    u8 back[uc_burst];
    if (int rc = iba7220_uc_read(hca, at, back, uc_burst); rc != 0) return rc;
    if (memcmp(back, program->bytes + at, uc_burst) != 0) return err_io;
  }
  return 0;
}

// The serial interface runs its program once released; it reports ready
// within a second.
int start_serdes(iba7220_adapter* hca) {
  // The order is fixed: two register lists with a pause between them, then the microcode, then the
  // third list, and only then is the program let run. An error at any step ends the sequence
  // there.
  if (int rc = iba7220_serdes_apply(hca, iba7220_serdes_list1); rc != 0) return rc;
  efi_delay_us(list_settle_us);
  if (int rc = iba7220_serdes_apply(hca, iba7220_serdes_list2); rc != 0) return rc;
  if (int rc = load_microcode(hca); rc != 0) return rc;
  if (int rc = iba7220_serdes_apply(hca, iba7220_serdes_list3); rc != 0) return rc;
  mmio_region& r = hca->regs;
  r.write64(reg::serdes_03e0, r.read64(reg::serdes_03e0) & ~serdes_03e0_run);
  bool ready = false;
  for (u32 poll = 0; poll < ready_polls; ++poll) {
    if (r.read64(reg::serdes_status) & serdes_ready) {
      ready = true;
      break;
    }
    delay_ms(1);
  }
  // The bit is set again whether or not the ready bit came; only a ready SerDes goes on to have
  // its 03d8 bits cleared.
  r.write64(reg::serdes_03e0, r.read64(reg::serdes_03e0) | serdes_03e0_run);
  if (!ready) return err_timedout;
  r.write64(reg::serdes_03d8, r.read64(reg::serdes_03d8) & ~serdes_03d8_clear);
  return 0;
}

// Stops the adapter's updates of the status block before it is freed.
void stop_sends(iba7220_adapter* hca) {
  // The read that follows pushes the posted write out to the adapter, so that the stop has arrived
  // before the block is freed. Clearing the pointer afterwards keeps a second call from freeing it
  // twice.
  hca->regs.write64(reg::send_control, 0);
  (void)hca->regs.read64(reg::send_control);
  if (hca->send_status) heap_free_sized(hca->send_status, status_block_length);
  hca->send_status = nullptr;
}

// Whether `length` bytes from `offset` lie inside the register BAR.
bool inside_bar(const iba7220_adapter* hca, u64 offset, u64 length) {
  // Compared by subtraction because offset + length could wrap around. With a BAR of 0x1000,
  // offset 0xf00 leaves 0x100, so a length of 0x200 is refused; an offset beyond the BAR already
  // fails the first test.
  return offset <= hca->bar_length && length <= hca->bar_length - offset;
}

// Send buffers sit 4 KiB apart; buffer numbers are kept below 32.
constexpr u64 send_area_length = u64{iba7220_send_buffers} * 4096;

// Runs after the status block's address has been written, so its caller must stop the sends on an
// error too. It leaves the link disabled; iba7220_open is what enables it.
int program_adapter(iba7220_adapter* hca) {
  mmio_region& r = hca->regs;
  r.write64(reg::send_control, send_control_at_probe);
  r.write64(reg::recv_control, recv_control_at_probe);
  r.write64(reg::header_entries, header_entries_at_probe);
  r.write64(reg::header_entry_size, header_entry_dwords);
  u64 eager = r.read64(reg::eager_base);
  // Receives are posted at the offsets the adapter names: all five eager
  // arrays must lie inside the BAR.
  if (!inside_bar(hca, eager, eager_first_length + (iba7220_contexts - 1) * eager_stride)) return err_proto;
  for (u32 c = 0; c < iba7220_contexts; ++c) {
    iba7220_recv_wq& rq = hca->recv[c];
    // Context 0's array is half as long, so the later ones start 0x4000 past the base: context 2
    // sits at base + 0x4000 + 0x8000 = base + 0xc000. Context 0 needs its own case, as c - 1 would
    // wrap there.
    rq.eager_array = c == 0 ? eager : eager + eager_first_length + (c - 1) * eager_stride;
    rq.eager_entries = c == 0 ? eager_first_entries : eager_entries;
  }
  r.write64(reg::recv_0108, recv_0108_at_probe);
  r.write64(reg::control, r.read64(reg::control) & ~control_link_enable);
  r.write64(reg::port_control, port_control_at_probe);
  r.write64(reg::config_0180, (r.read64(reg::config_0180) & ~config_0180_clear) | config_0180_set);
  return 0;
}

// ---- Port operations ----

int iba7220_open(ib_port_device* dev) {
  mmio_region& r = iba7220_of(dev)->regs;
  r.write64(reg::control, r.read64(reg::control) | control_link_enable);
  return 0;
}

void iba7220_close(ib_port_device* dev) {
  mmio_region& r = iba7220_of(dev)->regs;
  r.write64(reg::control, r.read64(reg::control) & ~control_link_enable);
}

void iba7220_poll_eq(ib_port_device* dev) {
  mmio_region& r = iba7220_of(dev)->regs;
  // Without a link change a poll costs one register read; other error bits are neither handled nor
  // cleared here.
  if (!(r.read64(reg::error_status) & error_link_change)) return;
  iba7220_link_update(dev);
  r.write64(reg::error_clear, error_link_change);
}

u32 link_state(mmio_region& r) { return static_cast<u32>(r.read64(reg::port_status) >> link_state_shift & link_state_mask); }

// Asks the adapter for the wanted port state, gives it up to 20 short polls to get there, and then
// records whatever state it really reached. A state not reached in time is therefore no error: the
// caller gets 0 and finds the outcome in the port record.
int iba7220_set_port_info(ib_port_device* dev, const u8* mad) {
  mmio_region& r = iba7220_of(dev)->regs;
  u32 wanted = mad[portinfo_state_at] & 0xf;
  // 0 asks for no change; states past Active are not ones a port enters.
  if (wanted >= ib_port_down && wanted <= ib_port_active) {
    // The adapter counts states from 0 where the management datagram counts from 1: a wanted state
    // of 3 becomes command 2, written as 2 << 19 = 0x100000.
    u64 command = u64{wanted - 1} << link_command_shift;
    r.write64(reg::port_control, (r.read64(reg::port_control) & ~link_command_mask) | command);
    for (u32 poll = 0; poll < link_polls && link_state(r) != wanted - 1; ++poll) efi_delay_us(1);
  }
  iba7220_link_update(dev);
  return 0;
}

int iba7220_set_pkey_table(ib_port_device*, const u8*) { return 0; }

}  // namespace

// Refreshes LEDs, port state, width and speed from a single read of the status register, so that
// they describe the same moment, and tells the InfiniBand core once the record is complete. A
// status of 0x260 gives state 0x13 & 7 = 3, hence port state 4 with both LEDs lit, width 2 and
// speed 1.
void iba7220_link_update(ib_port_device* dev) {
  mmio_region& r = iba7220_of(dev)->regs;
  u64 status = r.read64(reg::port_status);
  u32 state = static_cast<u32>(status >> link_state_shift & link_state_mask);
  u64 leds = r.read64(reg::ext_control) & ~(led_link | led_active);
  if (state != 0) leds |= led_link;
  if (state > 2) leds |= led_active;
  r.write64(reg::ext_control, leds);
  dev->port_state = static_cast<u8>(state + 1);
  dev->link_width_active = status & link_width_bit ? 2 : 1;
  dev->link_speed_active = status & link_speed_bit ? 2 : 1;
  ibport_link_changed(dev);
}

// Writes a list in order up to its entry of mask 0, and stops at the first error with the earlier
// entries already applied. A list address packs the register in bits 0 to 3, the channel in 4 to 8
// and the element in 9 to 14. So 0x0bf6 is register 6 of element 5 on all channels: 0x10a06,
// 0x10a16, 0x10a26 and 0x10a36.
int iba7220_serdes_apply(iba7220_adapter* hca, const iba7220_serdes_setting* list) {
  for (const iba7220_serdes_setting* s = list; s->mask != 0; ++s) {
    u32 reg_no = s->address & 0xf;
    u32 channel = s->address >> 4 & 0x1f;
    u32 element = s->address >> 9 & 0x3f;
    u32 first = channel == all_channels ? 0 : channel;
    u32 last = channel == all_channels ? channel_count - 1 : channel;
    for (u32 ch = first; ch <= last; ++ch) {
      u32 address = serdes_register_space | element << 9 | ch << 4 | reg_no;
      if (int rc = apply_one(hca, address, *s); rc != 0) return rc;
    }
  }
  return 0;
}

int iba7220_uc_write(iba7220_adapter* hca, u32 address, const u8* data, u32 length) {
  return uc_transfer(hca, address, data, nullptr, length);
}

int iba7220_uc_read(iba7220_adapter* hca, u32 address, u8* data, u32 length) {
  return uc_transfer(hca, address, nullptr, data, length);
}

// Builds the port record first, as the adapter state lives in it and every later step uses it.
// Failures before the status block exists leave through `drop`, later ones through `stop`, and
// func->priv is set only on success.
int iba7220_probe(pci_function* func) {
  ib_port_device* dev = ibport_alloc(sizeof(iba7220_adapter));
  if (!dev) return err_nomem;
  iba7220_adapter* hca = iba7220_of(dev);
  dev->parent = &func->dev;
  dev->port = 1;
  dev->op = &iba7220_ib_ops;
  pci_enable_function(func);
  hca->regs = mmio_map(pci_bar_base(func, pci_reg_bar0));
  hca->bar_length = pci_bar_length(func, pci_reg_bar0);
  (void)hca->regs.read64(reg::revision);
  dev->link_width_supported = dev->link_width_enabled = 3;
  dev->link_speed_supported = dev->link_speed_enabled = 1;

  u8 guid[ib_guid_length];
  int rc = read_guid(hca, guid);
  if (rc != 0) goto drop;
  memcpy(dev->node_guid, guid, ib_guid_length);
  // A GID is 16 bytes: the GUID fills the lower half, after the 8-byte subnet prefix.
  memcpy(dev->gid + 8, guid, ib_guid_length);

  hca->send_area = hca->regs.read64(reg::send_area) & send_area_mask;
  // Sends are written where the adapter says its buffers are.
  if (!inside_bar(hca, hca->send_area, send_area_length)) {
    rc = err_proto;
    goto drop;
  }
  for (u32 n = 0; n < iba7220_send_buffers; ++n) hca->send_ring[n] = static_cast<u8>(n);
  hca->send_status = static_cast<u64*>(heap_alloc_aligned(status_block_length, 64, 0));
  if (!hca->send_status) {
    rc = err_nomem;
    goto drop;
  }
  // Cleared before the adapter learns the address, since from then on the adapter may write to it.
  // The CPU address is handed over unchanged, so it must also be valid for the adapter's DMA.
  memset(hca->send_status, 0, status_block_length);
  hca->regs.write64(reg::send_status_address, reinterpret_cast<uptr>(hca->send_status));
  rc = program_adapter(hca);
  if (rc == 0) rc = start_serdes(hca);
  if (rc == 0) rc = ibport_register(dev);
  if (rc != 0) goto stop;
  func->priv = dev;
  return 0;

stop:
  // Whatever failed, the adapter has the status block's address: stop it
  // before the block goes.
  stop_sends(hca);
drop:
  ibport_put(dev);
  return rc;
}

void iba7220_remove(pci_function* func) {
  auto* dev = static_cast<ib_port_device*>(func->priv);
  // Unregistered first, so that the port is out of the core's hands before its sends stop. The put
  // comes last because stop_sends still needs the adapter state inside the port record.
  ibport_unregister(dev);
  stop_sends(iba7220_of(dev));
  ibport_put(dev);
  func->priv = nullptr;
}

// In their order of use; each ends with an entry of mask 0.
const iba7220_serdes_setting iba7220_serdes_list1[] = {
    {0x01f6, 0xd4, 0xff}, {0x0bf6, 0x2d, 0xff}, {0x11f6, 0x03, 0x0f}, {0x4ff7, 0x10, 0xff},
    {0x51f7, 0x30, 0xff}, {0x1df6, 0x40, 0xff}, {0x0df7, 0x04, 0xff}, {0x1ff6, 0x04, 0xff},
    {0, 0, 0},
};
// Order matters within the list as well: 0x0df6 is written twice, 0x20 and then 0x00, and 0x0df7
// takes back the 0x04 that list1 gave it.
const iba7220_serdes_setting iba7220_serdes_list2[] = {
    {0x0df7, 0x00, 0xff}, {0x01f9, 0x3f, 0xff}, {0x03f9, 0x3b, 0xff}, {0x13f9, 0x9c, 0xff},
    {0x15f9, 0xb4, 0xff}, {0x0df9, 0x39, 0xff}, {0x0ff9, 0x33, 0xff}, {0x4ff7, 0x10, 0xff},
    {0x11f7, 0x00, 0xff}, {0x43f7, 0x00, 0xff}, {0x13f7, 0x02, 0xff}, {0x47f7, 0x02, 0xff},
    {0x37f7, 0x0c, 0xff}, {0x39f7, 0x0c, 0xff}, {0x3df7, 0x10, 0xff}, {0x3ff7, 0x10, 0xff},
    {0x0df6, 0x20, 0xff}, {0x0df6, 0x00, 0xff}, {0x2a70, 0x80, 0xff}, {0, 0, 0},
};
// A masked change: it clears bits 3 to 5 of a register that list2 left at 0x10 and keeps the
// others.
const iba7220_serdes_setting iba7220_serdes_list3[] = {
    {0x4ff7, 0x00, 0x38},
    {0, 0, 0},
};

const pci_id_entry iba7220_ids[iba7220_id_count] = {
    {"iba7220", 0x1077, 0x7220, 0},
};

// The initializers are positional, so their order must follow the members of ib_port_ops.
constinit const ib_port_ops iba7220_ib_ops = {
    iba7220_create_cq, iba7220_destroy_cq, iba7220_create_qp,    iba7220_modify_qp,    iba7220_destroy_qp,
    iba7220_post_send, iba7220_post_recv,  iba7220_poll_cq,      iba7220_poll_eq,          iba7220_open,
    iba7220_close,        iba7220_mcast_attach, iba7220_mcast_detach, iba7220_set_port_info,      iba7220_set_pkey_table,
};

}  // namespace vesk
