// The Prism2 (hfa384x) core: commands, events, the buffer-access path and
// records of the station firmware, the join, and 802.11 data frames
// carried to and from Ethernet frames behind the legacy wrapper.
#include "drivers/wireless/prism2.h"

namespace vesk {
namespace {

namespace cmd {
constexpr u16 initialise = 0x0000;
constexpr u16 enable = 0x0001;
constexpr u16 allocate = 0x000a;
constexpr u16 transmit = 0x000b;
constexpr u16 access = 0x0021;
// The read command with bit 8 added, which turns the access into a write.
constexpr u16 access_write = 0x0121;
// Not a command but the flag read back from the command register while it cannot accept another
// one.
constexpr u16 busy = 0x8000;
}  // namespace cmd

namespace ev {
// Each event is a bit of its own, so several can be joined in one mask for waiting or
// acknowledging.
constexpr u16 rx = 0x01;
constexpr u16 tx = 0x02;
constexpr u16 tx_exc = 0x04;
constexpr u16 alloc = 0x08;
constexpr u16 cmd = 0x10;
constexpr u16 info = 0x80;
}  // namespace ev

namespace rid {
// A record id also serves as the buffer id given to hfa384x_bap_seek when the record is copied.
constexpr u16 port_type = 0xfc00;
constexpr u16 own_address = 0xfc01;
constexpr u16 desired_ssid = 0xfc02;
constexpr u16 max_data_length = 0xfc07;
constexpr u16 auth_type = 0xfc2a;
constexpr u16 tx_rate = 0xfc84;
constexpr u16 current_bssid = 0xfd42;
}  // namespace rid

// These two flags are read back from the offset register after a seek.
constexpr u16 bap_busy = 0x8000;
constexpr u16 bap_error = 0x4000;
constexpr u16 bap_offset_limit = 0x1000;
constexpr u32 cmd_busy_polls = 10;
// At 200 microseconds a poll, a command gets about one second to complete.
constexpr u32 cmd_complete_polls = 5000;
constexpr u32 bap_polls = 5000;

constexpr u16 tx_alloc_size = 0x093e;
// Sent and received frames share this descriptor layout, and the frame body starts right behind it
// at offset 60.
constexpr u32 desc_size = 60;
constexpr u32 snap_size = 8;
constexpr u32 desc_tx_control = 12;
constexpr u32 desc_frame_control = 14;
constexpr u32 desc_addr1 = 18;
constexpr u32 desc_addr2 = 24;
constexpr u32 desc_addr3 = 30;
constexpr u32 desc_data_length = 44;
constexpr u32 desc_dest = 46;
constexpr u32 desc_source = 52;
constexpr u16 tx_control = 0x000e;
// An 802.11 data frame headed to the access point. This direction fixes the address order used in
// prism2_tx_frame: BSSID, source, destination.
constexpr u16 fc_data_to_ds = 0x0108;
constexpr u16 info_link_status = 0xf200;
constexpr u16 link_connected = 1;
constexpr u32 join_attempts = 2;

// The information frame as it comes from the firmware; its length word is
// the firmware's, so a longer one is refused rather than copied.
constexpr u32 info_size = 2048;
// One static buffer shared by all adapters. It holds the frame without its length word, so the
// type is at byte 0 and the link status at byte 2.
constinit u8 info_frame[info_size];

// Every register access goes through the glue's table, so `access` and `base` must be set before
// anything else here is called.
u16 reg_read(const hfa384x_hw* hw, u32 reg) { return hw->access->read(hw, reg); }
void reg_write(const hfa384x_hw* hw, u32 reg, u16 value) { hw->access->write(hw, reg, value); }
hfa384x_hw* hw_of(wrapped_nic* nic) { return static_cast<hfa384x_hw*>(nic->priv); }

// Fills the slot in the operations table; events are found by polling instead.
void prism2_irq(wrapped_nic*, int) {}

constexpr wrapped_nic_ops prism2_ops = {
    .connect = legacy_wrap_connect_stub,
    .poll = prism2_rx_poll,
    .transmit = prism2_tx_frame,
    .irq = prism2_irq,
};

// `text` must contain exactly one conversion, for a 16-bit value. A result of 0 prints nothing.
void report_ignored(int rc, const char* text) {
  if (rc) printf(text, static_cast<u16>(rc));
}

}  // namespace

// Runs one command to completion. The result is 0 on success, an error code on a timeout, or the
// firmware's own result code, so callers should test for nonzero rather than for a sign.
int hfa384x_cmd(hfa384x_hw* hw, u16 command, u16 param0) {
  u16 reg = reg_read(hw, hfa384x_reg::command);
  for (u32 n = 0; reg & cmd::busy && n < cmd_busy_polls; n++) {
    efi_delay_us(10);
    reg = reg_read(hw, hfa384x_reg::command);
  }
  if (reg & cmd::busy) {
    printf("hfa384x_cmd timeout(1), reg=0x%0hx.\n", reg);
    return error_code(errnum::etimedout, errfile_prism2, 1);
  }
  // The parameters go in first because writing the command register is what starts the command.
  reg_write(hw, hfa384x_reg::param0, param0);
  reg_write(hw, hfa384x_reg::param1, 0);
  reg_write(hw, hfa384x_reg::param2, 0);
  hw->last_command = command;
  reg_write(hw, hfa384x_reg::command, command);
  reg = reg_read(hw, hfa384x_reg::ev_stat);
  for (u32 n = 0; !(reg & ev::cmd) && n < cmd_complete_polls; n++) {
    efi_delay_us(200);
    reg = reg_read(hw, hfa384x_reg::ev_stat);
  }
  if (!(reg & ev::cmd)) {
    printf("hfa384x_cmd timeout(2), reg=0x%0hx.\n", reg);
    return error_code(errnum::etimedout, errfile_prism2, 2);
  }
  // The results are collected before the event is acknowledged, while they still belong to this
  // command.
  hw->status = reg_read(hw, hfa384x_reg::status);
  hw->resp0 = reg_read(hw, hfa384x_reg::resp0);
  hw->resp1 = reg_read(hw, hfa384x_reg::resp1);
  hw->resp2 = reg_read(hw, hfa384x_reg::resp2);
  reg_write(hw, hfa384x_reg::ev_ack, ev::cmd);
  // Bits 8 to 14 carry the result: a status of 0x0500 returns 5.
  return (hw->status & 0x7f00) >> 8;
}

// Returns the whole event register, so a caller waiting for several events can tell which came, or
// 0 on a timeout.
u16 hfa384x_await_event(hfa384x_hw* hw, u16 mask, u16 extra_ack, u32 pause_us, u32 max_polls,
                        const char* description) {
  for (u32 n = 0; n < max_polls; n++) {
    if (n) efi_delay_us(pause_us);
    u16 reg = reg_read(hw, hfa384x_reg::ev_stat);
    if (reg & mask) {
      // Acknowledges only bits that were seen set. Waiting for 0x08 with an extra 0x80, a reading
      // of 0x89 clears 0x88 and leaves the receive event pending.
      reg_write(hw, hfa384x_reg::ev_ack, static_cast<u16>((mask | extra_ack) & reg));
      return reg;
    }
  }
  printf("hfa384x: Timed out waiting for %s\n", description);
  return 0;
}

// Points the data register at a byte offset within a firmware buffer. Failure is either an error
// code or the raw offset register with its busy or error flag, so only zero means success.
int hfa384x_bap_seek(hfa384x_hw* hw, u16 fid, u16 offset) {
  if (offset > bap_offset_limit || offset & 1) return error_code(errnum::einval, errfile_prism2);
  // The buffer is selected before the offset, since the offset write begins the seek.
  reg_write(hw, hfa384x_reg::select0, fid);
  efi_delay_us(10);
  reg_write(hw, hfa384x_reg::offset0, offset);
  u16 reg = reg_read(hw, hfa384x_reg::offset0);
  for (u32 n = 1; reg & bap_busy && n < bap_polls; n++) {
    efi_delay_us(2);
    reg = reg_read(hw, hfa384x_reg::offset0);
  }
  if (reg & (bap_busy | bap_error)) return reg;
  return 0;
}

// Successive accesses to the data register move through the buffer a word at a time, so one seek
// covers the whole even part.
int copy_to_bap(hfa384x_hw* hw, u16 fid, u16 offset, const void* buffer, u32 length) {
  const u8* bytes = static_cast<const u8*>(buffer);
  int rc = hfa384x_bap_seek(hw, fid, offset);
  if (rc == 0) {
    for (u32 n = 0; n + 1 < length; n += 2) reg_write(hw, hfa384x_reg::data0, load_le16(bytes + n));
    if (length & 1) {
      // The last byte shares its word with whatever follows in the buffer.
      u16 word = reg_read(hw, hfa384x_reg::data0);
      // The read moved the position on, so it is set back before the merged word is written. For
      // length 5, bytes 0 to 3 go out as two words and the word at offset + 4 is read, changed in
      // its low byte and rewritten.
      rc = hfa384x_bap_seek(hw, fid, static_cast<u16>(offset + (length & ~1u)));
      if (rc == 0) reg_write(hw, hfa384x_reg::data0, static_cast<u16>((word & 0xff00) | bytes[length - 1]));
    }
  }
  if (rc) printf("copy_to_bap(%#hx, %#hx, %d) failed, result=%#hx\n", fid, offset, length, static_cast<u16>(rc));
  return rc;
}

int copy_from_bap(hfa384x_hw* hw, u16 fid, u16 offset, void* buffer, u32 length) {
  u8* bytes = static_cast<u8*>(buffer);
  int rc = hfa384x_bap_seek(hw, fid, offset);
  if (rc) {
    printf("copy_from_bap(%#hx, %#hx, %d) failed, result=%#hx\n", fid, offset, length, static_cast<u16>(rc));
    return rc;
  }
  for (u32 n = 0; n + 1 < length; n += 2) store_le16(bytes + n, reg_read(hw, hfa384x_reg::data0));
  // Keeps the low byte of the final word and discards the other, so an odd-sized buffer is not
  // overrun.
  if (length & 1) bytes[length - 1] = static_cast<u8>(reg_read(hw, hfa384x_reg::data0));
  return 0;
}

// Places a header and the data in the record's buffer; the firmware takes them over only with the
// closing access command.
int hfa384x_rid_write(hfa384x_hw* hw, u16 rid, const void* buffer, u32 length) {
  u8 header[4];
  // The length is in words and includes the id word: 2 bytes of data give 2, and the 34-byte
  // network name gives 18.
  store_le16(header, static_cast<u16>((length >> 1) + 1));
  store_le16(header + 2, rid);
  if (copy_to_bap(hw, rid, 0, header, sizeof(header))) {
    printf("Failure writing record header\n");
    return error_code(errnum::eio, errfile_prism2, 1);
  }
  if (length && copy_to_bap(hw, rid, 4, buffer, length)) {
    printf("Failure writing record data\n");
    return error_code(errnum::eio, errfile_prism2, 2);
  }
  return hfa384x_cmd(hw, cmd::access_write, rid);
}

// Handles six-byte records only, which suits the two addresses read here; `buffer` must have room
// for six bytes. The access command has to come first, as it loads the record for copying.
int hfa384x_rid_read(hfa384x_hw* hw, u16 rid, void* buffer) {
  if (int rc = hfa384x_cmd(hw, cmd::access, rid); rc) {
    printf("Call to hfa384x_cmd_access failed\n");
    return rc;
  }
  u8 header[4];
  if (int rc = copy_from_bap(hw, rid, 0, header, sizeof(header)); rc) return rc;
  // Converts words to bytes and takes off the id word: a header of 4 gives 4 * 2 - 2 = 6.
  int data_length = load_le16(header) * 2 - 2;
  if (data_length != 6) {
    printf("RID len mismatch, rid=%#hx hlen=%d fwlen=%d\n", rid, 6, data_length);
    return error_code(errnum::eio, errfile_prism2, 3);
  }
  return copy_from_bap(hw, rid, 4, buffer, 6);
}

// Returns 1 once the firmware reports a link and 0 otherwise. nic->ops is set only on success.
int prism2_bring_up(wrapped_nic* nic) {
  hfa384x_hw* hw = hw_of(nic);
  nic->irqno = 0;
  // Configuration failures are reported and passed over: the firmware
  // keeps its defaults, and only the join decides.
  report_ignored(hfa384x_cmd(hw, cmd::initialise, 0), "Initialize command returned %#hx\n");
  reg_write(hw, hfa384x_reg::int_en, 0);
  // Clears all pending events so that an old one cannot satisfy a later wait.
  reg_write(hw, hfa384x_reg::ev_ack, 0xffff);
  (void)hfa384x_rid_read(hw, rid::own_address, nic->node_addr);

  u8 value[2];
  store_le16(value, 0x0908);
  report_ignored(hfa384x_rid_write(hw, rid::max_data_length, value, 2), "Set Max Data Length command returned %#hx\n");
  store_le16(value, 0x000f);
  report_ignored(hfa384x_rid_write(hw, rid::tx_rate, value, 2), "Set Transmit Rate command returned %#hx\n");
  store_le16(value, 1);
  report_ignored(hfa384x_rid_write(hw, rid::auth_type, value, 2), "Set Authentication Type command returned %#hx\n");
  // An empty network name: any network.
  u8 ssid[34] = {};
  report_ignored(hfa384x_rid_write(hw, rid::desired_ssid, ssid, sizeof(ssid)), "Set SSID command returned %#hx\n");
  store_le16(value, 1);
  report_ignored(hfa384x_rid_write(hw, rid::port_type, value, 2), "Set port type command returned %#hx\n");
  // Enabled after the records are written, so that the firmware starts with these settings.
  report_ignored(hfa384x_cmd(hw, cmd::enable, 0), "Enable command returned %#hx\n");

  // Only a status other than connected uses up an attempt. A timeout, a failed copy or another
  // kind of information frame ends the join at once.
  for (u32 attempt = 1; attempt <= join_attempts; attempt++) {
    printf("Attempting to autojoin to any available access point (attempt %d)...", attempt);
    if (!hfa384x_await_event(hw, ev::info, 0, 1000, 2000, "information frame")) return 0;
    printf("done\n");
    u16 fid = reg_read(hw, hfa384x_reg::info_fid);
    u8 length_word[2];
    if (copy_from_bap(hw, fid, 0, length_word, 2)) return 0;
    // The firmware counts in words and leaves out the length word itself, so a count of 2 means
    // the four bytes of type and status, the least accepted.
    u32 length = u32{load_le16(length_word)} * 2;
    if (length < 4 || length > info_size) {
      printf("Info frame length %d refused\n", length);
      return 0;
    }
    if (copy_from_bap(hw, fid, 2, info_frame, length)) return 0;
    u16 type = load_le16(info_frame);
    if (type != info_link_status) {
      printf("Unexpected info frame type %#hx (not LinkStatus type)\n", type);
      return 0;
    }
    u16 status = load_le16(info_frame + 2);
    if (status != link_connected) {
      printf("Link not connected (status %#hx)\n", status);
      continue;
    }
    (void)hfa384x_rid_read(hw, rid::current_bssid, hw->bssid);
    nic->ops = &prism2_ops;
    return 1;
  }
  printf("Too many failed attempts - aborting\n");
  return 0;
}

// Every path returns 0, so failures show up only as printed messages. Each frame gets a newly
// allocated firmware buffer and is followed through to its completion event.
int prism2_tx_frame(wrapped_nic* nic, const u8* destination, u16 type, u32 length, const u8* payload) {
  hfa384x_hw* hw = hw_of(nic);
  if (hfa384x_cmd(hw, cmd::allocate, tx_alloc_size)) {
    printf("hfa384x: Tx FID allocate command failed: Aborting transmit..\n");
    return 0;
  }
  if (!hfa384x_await_event(hw, ev::alloc, ev::info, 10, 50, "Tx FID to be allocated\n")) return 0;
  u16 fid = reg_read(hw, hfa384x_reg::alloc_fid);

  u8 desc[desc_size] = {};
  store_le16(desc + desc_tx_control, tx_control);
  store_le16(desc + desc_frame_control, fc_data_to_ds);
  memcpy(desc + desc_addr1, hw->bssid, 6);
  memcpy(desc + desc_addr2, nic->node_addr, 6);
  memcpy(desc + desc_addr3, destination, 6);
  store_le16(desc + desc_data_length, static_cast<u16>(desc_size + snap_size + length));
  // The LLC/SNAP header carries the Ethernet type in network byte order: 0x0800 ends it with the
  // bytes 08 00.
  const u8 snap[snap_size] = {0xaa, 0xaa, 0x03, 0, 0, 0, static_cast<u8>(type >> 8), static_cast<u8>(type)};
  // The three parts are laid end to end at offsets 0, 60 and 68, all even as the seek demands. The
  // first failure skips the rest.
  if (copy_to_bap(hw, fid, 0, desc, desc_size) || copy_to_bap(hw, fid, desc_size, snap, snap_size) ||
      copy_to_bap(hw, fid, desc_size + snap_size, payload, length))
    return 0;

  if (int rc = hfa384x_cmd(hw, cmd::transmit, fid); rc) {
    printf("hfa384x: Transmit failed with result %#hx.\n", static_cast<u16>(rc));
    return 0;
  }
  // Waits for about 100 ms. A timeout returns 0, which also lacks the exception bit and so ends
  // the call like a normal completion.
  u16 events = hfa384x_await_event(hw, ev::tx | ev::tx_exc, ev::info, 200, 500, "Tx to complete\n");
  if (!(events & ev::tx_exc)) return 0;
  u16 done_fid = reg_read(hw, hfa384x_reg::tx_compl_fid);
  printf("Tx exception occurred with fid %#hx\n", done_fid);
  // Zeroed so that a failed copy reports no error bits instead of stray ones.
  u8 status_word[2] = {};
  (void)copy_from_bap(hw, done_fid, 0, status_word, 2);
  u16 status = load_le16(status_word);
  printf("hfa384x: Tx error occurred (status %#hx):\n", status);
  if (status & 0x20) printf(" ...acknowledgement error\n");
  if (status & 0x08) printf(" ...format error\n");
  if (status & 0x04) printf(" ...disconnected error\n");
  if (status & 0x02) printf(" ...AGED error\n");
  if (status & 0x01) printf(" ...retry error\n");
  return 0;
}

// Without `retrieve` this only looks: the event stays pending and the frame can be fetched by a
// later call.
int prism2_rx_poll(wrapped_nic* nic, int retrieve) {
  hfa384x_hw* hw = hw_of(nic);
  if (!(reg_read(hw, hfa384x_reg::ev_stat) & ev::rx)) return 0;
  if (!retrieve) return 1;
  reg_write(hw, hfa384x_reg::ev_ack, ev::rx);
  u16 fid = reg_read(hw, hfa384x_reg::rx_fid);
  u8 desc[desc_size];
  if (copy_from_bap(hw, fid, 0, desc, desc_size)) return 0;
  u32 length = load_le16(desc + desc_data_length);
  // A frame with no body still counts as received, with a packet length of 0.
  if (length == 0) {
    nic->packet_len = 0;
    return 1;
  }
  // The length is the firmware's: a frame that would not fit is dropped.
  if (length + 6 > legacy_packet_size) return 0;
  // The LLC/SNAP header's type lands on the Ethernet type field; its first
  // six bytes are then overwritten by the 802.3 source.
  if (copy_from_bap(hw, fid, desc_size, nic->packet + 6, length)) return 0;
  memcpy(nic->packet, desc + desc_dest, 6);
  memcpy(nic->packet + 6, desc + desc_source, 6);
  // The body loses its 8-byte LLC/SNAP header and gains a 14-byte Ethernet one, a net 6: a body of
  // 1508 bytes becomes a packet of 1514.
  nic->packet_len = length + 6;
  return 1;
}

}  // namespace vesk
