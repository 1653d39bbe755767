// The Intel 10-gigabit virtual function's mailbox.
#include "drivers/net/intelvf.h"

namespace vesk {
namespace {

// Carries out request and reply exchanges over the mailbox registers whose offsets are kept in
// inic_device. inicvf_mbox_call does the register work: it claims the mailbox, posts three words,
// and polls until the reply has replaced them in the caller's array. The reset handshake and the
// two setters build a message, go through that call and then judge the reply's type and verdict
// bits. inicvf_mbox_check stands apart and serves messages that nobody here asked for. Both
// mailbox offsets and the register mapping must be set before any of it runs.
constexpr int err_pf_resetting = error_code(errnum::epipe, errfile_intelvf);
constexpr int err_no_reply = error_code(errnum::etimedout, errfile_intelvf);
constexpr int err_wrong_type = error_code(errnum::eproto, errfile_intelvf);
constexpr int err_refused = error_code(errnum::eperm, errfile_intelvf);

void read_message(const inic_device* nic, u32 message[3]) {
  for (u32 i = 0; i < 3; i++) message[i] = nic->regs.read32(nic->mbox_memory + 4 * i);
}

// The low 16 bits of the reply must echo the request. For set_address, 0x80000002 gives 0,
// 0x40000002 gives err_refused, and a reply of another type gives err_wrong_type.
[[nodiscard]] int simple_request(inic_device* nic, u32 type, u32 word1, u32 word2) {
  u32 message[3] = {type, word1, word2};
  if (int rc = inicvf_mbox_call(nic, message); rc != 0) return rc;
  if ((message[0] & inicvf_msg::type_mask) != type) return err_wrong_type;
  return (message[0] & inicvf_msg::accepted) ? 0 : err_refused;
}

}  // namespace

// Returning 0 means only that a verdict arrived, accepted or refused; callers must test the bits.
// The request word must have bits 30 and 31 clear, or the first pass would take it for its own
// reply. A silent PF costs about half a second: 500 passes of 1 ms.
int inicvf_mbox_call(inic_device* nic, u32 message[3]) {
  const mmio_region& regs = nic->regs;
  // Every control value seen during this exchange: the claim and the PF's
  // acknowledgement are remembered after the register has moved on.
  u32 seen = 0;
  for (u32 pass = 0; pass < inicvf_mbox_passes; pass++) {
    // Repeated each pass until a read shows the claim, then not written again in this exchange.
    if (!(seen & inicvf_mbox::claim)) regs.write32(nic->mbox_control, inicvf_mbox::claim);
    u32 c = regs.read32(nic->mbox_control);
    seen |= c;
    if (c & inicvf_mbox::pf_resetting) {
      regs.write32(nic->mbox_control, 0);
      return err_pf_resetting;
    }
    // The words are stored only in a pass that read the claim itself, and the request bit goes out
    // afterwards, so the PF is not signalled before the message is complete.
    if (c & inicvf_mbox::claim)
      for (u32 i = 0; i < 3; i++) regs.write32(nic->mbox_memory + 4 * i, message[i]);
    // A PF message before our request was acknowledged is not the reply:
    // it is acknowledged below without being read.
    if ((seen & inicvf_mbox::claim) && (seen & inicvf_mbox::pf_ack) && (c & inicvf_mbox::pf_message))
      read_message(nic, message);
    // One write answers both sides. Reading 0x04 (claim) sends 0x01, the request; a later 0x30
    // (message and acknowledgement) has the reply read first and then sends 0x02.
    u32 answer = 0;
    if (c & inicvf_mbox::pf_message) answer |= inicvf_mbox::acknowledge;
    if (c & inicvf_mbox::claim) answer |= inicvf_mbox::request;
    regs.write32(nic->mbox_control, answer);
    if (message[0] & (inicvf_msg::accepted | inicvf_msg::refused)) return 0;
    delay_ms(1);
  }
  return err_no_reply;
}

// Looks once, without waiting. The content is dropped, but the message is still acknowledged; an
// empty mailbox gives 0.
int inicvf_mbox_check(inic_device* nic) {
  u32 c = nic->regs.read32(nic->mbox_control);
  if (c & inicvf_mbox::pf_resetting) return err_pf_resetting;
  if (c & inicvf_mbox::pf_message) {
    u32 discarded[3];
    read_message(nic, discarded);
    nic->regs.write32(nic->mbox_control, inicvf_mbox::acknowledge);
  }
  return 0;
}

// A refused reset still returns 0. The address is unpacked in little-endian order: words
// 0x33221100 and 0x5544 become 00:11:22:33:44:55.
int inicvf_reset_handshake(inic_device* nic, u8* address) {
  u32 message[3] = {inicvf_msg::reset, 0, 0};
  if (int rc = inicvf_mbox_call(nic, message); rc != 0) return rc;
  if ((message[0] & inicvf_msg::type_mask) != inicvf_msg::reset) return err_wrong_type;
  if (!address) return 0;
  if (message[0] & inicvf_msg::accepted) {
    store_le32(address, message[1]);
    store_le16(address + 4, static_cast<u16>(message[2]));
  } else {
    ether_random_local_address(address);
  }
  return 0;
}

int inicvf_set_address(inic_device* nic, const u8* address) {
  return simple_request(nic, inicvf_msg::set_address, load_le32(address), load_le16(address + 4));
}

int inicvf_set_max_frame(inic_device* nic, u32 length) {
  return simple_request(nic, inicvf_msg::set_max_frame, length, 0);
}

}  // namespace vesk
