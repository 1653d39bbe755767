// Slow protocols: LACP and marker frames from a switch port configured
// for link aggregation are answered, so that the port lets our frames
// through as a one-link aggregate.
#include "core.h"
#include "net/ethernet.h"
#include "net/frame.h"
#include "net/netdevice.h"

namespace vesk {

namespace {

// Offsets from the subtype octet.
enum : size_t {
  slow_subtype = 0,
  slow_version = 1,
  marker_tlv_type = 2,
  lacp_actor = 2,
  lacp_partner = 22,
  lacp_info_length = 20,
  lacp_collector = 42,
  lacp_collector_length = 16,
  lacp_terminator = 58,
  lacp_length = 110,
};

// Within an actor or partner information TLV.
enum : size_t {
  info_type = 0,
  info_length = 1,
  info_system_priority = 2,
  info_system = 4,
  info_key = 10,
  info_port_priority = 12,
  info_port = 14,
  info_state = 16,
  info_reserved = 17,
};

enum : u8 {
  slow_subtype_lacp = 1,
  slow_subtype_marker = 2,
  marker_information = 1,
  marker_response = 2,
  lacp_tlv_actor = 1,
  lacp_tlv_partner = 2,
  lacp_tlv_collector = 3,
};

enum : u8 {
  lacp_state_timeout = 0x02,
  lacp_state_aggregation = 0x04,
  lacp_state_synchronization = 0x08,
  lacp_state_collecting = 0x10,
  lacp_state_distributing = 0x20,
};

constexpr u8 slow_protocols_group[eth_address_length] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x02};

constexpr int malformed = error_code(errnum::einval, errfile_eth_slow);

// Turns a received LACPDU into our answer: we mirror the partner's view
// of itself and present ourselves as an aggregate of one passive port
// that is in sync and passing traffic.
void lacp_answer(u8* pdu, const network_device* dev) {
  u8* actor = pdu + lacp_actor;
  u8* partner = pdu + lacp_partner;
  pdu[slow_version] = 1;

  memcpy(partner, actor, lacp_info_length);
  partner[info_type] = lacp_tlv_partner;
  partner[info_length] = lacp_info_length;
  memset(partner + info_reserved, 0, 3);
  u8 their_state = partner[info_state];

  memset(actor, 0, lacp_info_length);
  actor[info_type] = lacp_tlv_actor;
  actor[info_length] = lacp_info_length;
  store_be16(actor + info_system_priority, 0xffff);
  memcpy(actor + info_system, dev->link_address, eth_address_length);
  store_be16(actor + info_key, 1);
  store_be16(actor + info_port_priority, 0x00ff);
  store_be16(actor + info_port, 1);
  actor[info_state] = lacp_state_aggregation | lacp_state_synchronization | lacp_state_collecting |
                      lacp_state_distributing | (their_state & lacp_state_timeout);

  u8* collector = pdu + lacp_collector;
  memset(collector, 0, lacp_collector_length);
  collector[0] = lacp_tlv_collector;
  collector[1] = lacp_collector_length;

  memset(pdu + lacp_terminator, 0, lacp_length - lacp_terminator);
}

int slow_receive(iochunk_handle chunk, network_device* dev, const void*, const void*, u32) {
  if (iochunk_len(chunk.get()) < lacp_length) return malformed;
  u8* pdu = chunk->data;
  switch (pdu[slow_subtype]) {
    case slow_subtype_marker:
      if (pdu[marker_tlv_type] != marker_information) return malformed;
      pdu[marker_tlv_type] = marker_response;
      break;
    case slow_subtype_lacp:
      lacp_answer(pdu, dev);
      break;
    default:
      return malformed;
  }
  return link_transmit(chunk.take(), dev, &slow_frame_handler, slow_protocols_group, dev->link_address);
}

}  // namespace

constinit const frame_handler slow_frame_handler = {
    .name = "Slow",
    .receive = slow_receive,
    .address_text = nullptr,
    .protocol = be16::from_host(0x8809),
    .address_length = 0,
};

}  // namespace vesk
