// Spanning-tree BPDUs: a bridge port that is not forwarding yet would
// swallow what we send, so its BPDUs block the link for a while.
#include "core.h"
#include "net/frame.h"
#include "net/netdevice.h"

namespace vesk {

namespace {

// Offsets from the LLC header (DSAP, SSAP, control), which the Ethernet
// pull leaves at the start of the data.
enum : size_t {
  stp_protocol_id = 3,
  stp_version = 5,
  stp_bpdu_type = 6,
  stp_flags = 7,
  stp_hello_time = 34,
  stp_min_length = 38,
};

constexpr u8 stp_flag_forwarding = 0x20;
constexpr u8 stp_type_rst = 2;

const char* stp_address_text(const void*) { return "<STP>"; }

int stp_receive(iochunk_handle chunk, network_device* dev, const void*, const void*, u32) {
  if (iochunk_len(chunk.get()) < stp_min_length) return error_code(errnum::einval, errfile_stp);
  const u8* bpdu = chunk->data;
  // Only rapid (and multiple) spanning-tree BPDUs say whether the port
  // forwards.
  if (load_be16(bpdu + stp_protocol_id) != 0 || bpdu[stp_version] < 2 ||
      bpdu[stp_bpdu_type] != stp_type_rst)
    return error_code(errnum::enotsup, errfile_stp, 1);
  if (bpdu[stp_flags] & stp_flag_forwarding) {
    ndev_unblock_link(dev);
    return 0;
  }
  u64 hello = load_be16(bpdu + stp_hello_time);
  ndev_block_link(dev, ((hello * efi_tick_rate()) >> 8) * 2);
  return error_code(errnum::enetunreach, errfile_stp);
}

}  // namespace

constinit const frame_handler stp_frame_handler = {
    .name = "STP",
    .receive = stp_receive,
    .address_text = stp_address_text,
    .protocol = be16::from_host(0x4242),
    .address_length = 0,
};

}  // namespace vesk
