// UD packet headers.
#include "net/infiniband/ib_packet.h"

namespace vesk {

namespace {

// Converts between address records and the header chain of a UD packet. Sending works from the
// payload outwards, because each push lands in front of the previous one, and derives the length
// fields from the payload size. Receiving strips the headers in wire order, checking the remaining
// length before each, then uses the destination address to pick the queue pair.
constexpr int invalid = error_code(errnum::einval, errfile_ib_packet);
constexpr int unsupported = error_code(errnum::enotsup, errfile_ib_packet);

constexpr u8 lnh_local = 2;   // BTH follows the LRH
constexpr u8 lnh_global = 3;  // a GRH follows the LRH
constexpr u8 opcode_ud_send_only = 0x64;
constexpr u8 grh_next_header = 0x1b;
constexpr u32 icrc_length = 4;
constexpr u16 multicast_lid_first = 0xc000;
constexpr u16 multicast_lid_last = 0xfffe;

}  // namespace

int ibud_push_headers(ib_port_device* dev, ib_qpair* qp, iochunk* chunk, size_t payload_length,
                      const ib_ud_addr* dest) {
  // Bytes needed to reach a multiple of four: a payload of 5 gives 3, a payload of 8 gives 0.
  u32 pad = static_cast<u32>(-payload_length & 3);

  u8* deth = static_cast<u8*>(iochunk_push(chunk, ib_deth_length));
  store_be32(deth, dest->qkey);
  store_be32(deth + 4, qp->ext_qpn);

  u8* bth = static_cast<u8*>(iochunk_push(chunk, ib_bth_length));
  bth[0] = opcode_ud_send_only;
  bth[1] = static_cast<u8>(pad << 4);
  store_be16(bth + 2, dev->pkey);
  store_be32(bth + 4, dest->qpn);
  // The counter runs freely over 32 bits; only its low 24 go on the wire.
  store_be32(bth + 8, qp->send.psn & 0xffffff);
  qp->send.psn++;

  // Counts the pad and ICRC although neither is in the chunk yet: a 256-byte payload gives 12 + 8
  // + 256 + 0 + 4 = 280.
  size_t after_grh = ib_bth_length + ib_deth_length + payload_length + pad + icrc_length;
  if (dest->gid_present) {
    u8* grh = static_cast<u8*>(iochunk_push(chunk, ib_grh_length));
    store_be32(grh, 0x60000000);
    store_be16(grh + 4, static_cast<u16>(after_grh));
    grh[6] = grh_next_header;
    grh[7] = 0;
    memcpy(grh + 8, dev->gid, ib_gid_length);
    memcpy(grh + 24, dest->gid, ib_gid_length);
  }

  u8* lrh = static_cast<u8*>(iochunk_push(chunk, ib_lrh_length));
  // Subnet management travels on the management lane, VL 15.
  lrh[0] = qp->ext_qpn == 0 ? 0xf0 : 0x00;
  lrh[1] = static_cast<u8>((dest->sl & 0xf) << 4 | (dest->gid_present ? lnh_global : lnh_local));
  store_be16(lrh + 2, static_cast<u16>(dest->lid));
  // The length is in 4-byte words from the LRH through the ICRC, and the padding makes the
  // division exact: 280 becomes 288 / 4 = 72 without a GRH, 328 / 4 = 82 with one.
  size_t words = (ib_lrh_length + (dest->gid_present ? ib_grh_length : 0) + after_grh) / 4;
  store_be16(lrh + 4, static_cast<u16>(words));
  store_be16(lrh + 6, dev->lid);
  return 0;
}

int ibud_pull_headers(ib_port_device* dev, iochunk* chunk, ib_qpair** qp, size_t* payload_length,
                      ib_ud_addr* dest, ib_ud_addr* source) {
  // Outputs are cleared first, so an early error return leaves no stale values in them.
  if (qp) *qp = nullptr;
  if (payload_length) *payload_length = 0;
  *dest = ib_ud_addr{};
  *source = ib_ud_addr{};

  if (iochunk_len(chunk) < ib_lrh_length) return invalid;
  const u8* lrh = chunk->data;
  iochunk_pull(chunk, ib_lrh_length);
  dest->lid = load_be16(lrh + 2);
  source->lid = load_be16(lrh + 6);
  dest->sl = source->sl = lrh[1] >> 4;
  u8 lnh = lrh[1] & 3;
  if (lnh != lnh_local && lnh != lnh_global) return unsupported;
  size_t pulled = ib_lrh_length;

  const u8* grh = nullptr;
  if (lnh == lnh_global) {
    if (iochunk_len(chunk) < ib_grh_length) return invalid;
    grh = chunk->data;
    iochunk_pull(chunk, ib_grh_length);
    pulled += ib_grh_length;
    dest->gid_present = 1;
    memcpy(dest->gid, grh + 24, ib_gid_length);
    source->gid_present = 1;
    memcpy(source->gid, grh + 8, ib_gid_length);
  }

  if (iochunk_len(chunk) < ib_bth_length) return invalid;
  const u8* bth = chunk->data;
  iochunk_pull(chunk, ib_bth_length);
  pulled += ib_bth_length;
  // Checked before the DETH is read, since other opcodes need not carry one there.
  if (bth[0] != opcode_ud_send_only) return unsupported;
  dest->qpn = load_be32(bth + 4);

  if (iochunk_len(chunk) < ib_deth_length) return invalid;
  const u8* deth = chunk->data;
  iochunk_pull(chunk, ib_deth_length);
  pulled += ib_deth_length;
  source->qpn = load_be32(deth + 4);
  source->qkey = load_be32(deth);

  if (payload_length) {
    // Reverses the sender's sum: 72 words are 288 bytes, and taking off 28 bytes of headers and 4
    // of ICRC leaves the 256-byte payload.
    size_t total = (size_t{load_be16(lrh + 4)} * 4) & 0x3ffff;
    size_t pad = (bth[1] >> 4) & 3;
    // A length field smaller than the headers it announces says nothing
    // true about the payload: none then, rather than a wrapped size.
    size_t overhead = pulled + pad + icrc_length;
    *payload_length = total > overhead ? total - overhead : 0;
  }

  if (qp) {
    // The group lookup needs a GID, so a multicast LID without a GRH falls back to the queue pair
    // number.
    if (dest->lid >= multicast_lid_first && dest->lid <= multicast_lid_last && grh) {
      *qp = ibqp_find_by_group(dev, dest->gid);
    } else {
      *qp = ibqp_find_by_qpn(dev, dest->qpn);
    }
    // By now the headers are stripped and both addresses filled, even though no queue pair
    // matched.
    if (!*qp) return error_code(errnum::enodev, errfile_ib_packet);
  }
  return 0;
}

}  // namespace vesk
