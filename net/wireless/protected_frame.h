// The parts of an 802.11 data frame header that the frame ciphers read and
// rewrite: where the body starts, the addresses, the traffic class and
// the protected bit.
#pragma once

#include "core.h"
#include "net/wireless/frame.h"

namespace vesk::protected_frame {

// Byte offsets in the header (the stack's, plus the QoS field that only
// QoS data frames carry).
constexpr size_t frame_control = wlan_off_fc;
constexpr size_t address1 = wlan_off_addr1;
constexpr size_t address2 = wlan_off_addr2;
constexpr size_t address3 = wlan_off_addr3;
constexpr size_t sequence_control = wlan_off_seq;
constexpr size_t qos_control = wlan_header_length;
constexpr size_t basic_header_length = wlan_header_length;
constexpr size_t qos_header_length = wlan_header_length + 2;

// Bits of the second frame-control byte.
constexpr u8 fc1_to_ds = 0x01;
constexpr u8 fc1_from_ds = 0x02;
constexpr u8 fc1_more_fragments = 0x04;
constexpr u8 fc1_retry = 0x08;
constexpr u8 fc1_power_management = 0x10;
constexpr u8 fc1_more_data = 0x20;
constexpr u8 fc1_protected = 0x40;

// Receive replay counters are kept per traffic class, as the receiver of
// QoS data must; non-QoS data counts as class 0.
constexpr size_t traffic_classes = 16;

inline bool has_qos(const u8* header) { return (header[frame_control] & 0x8c) == 0x88; }

// The header length of a frame the ciphers can protect, or 0: a frame
// with a fourth address (a bridge between two distribution systems) is
// not one a station sends or receives, and a frame shorter than its
// header is malformed.
inline size_t header_length(const u8* frame, size_t length) {
  if (length < basic_header_length) return 0;
  if ((frame[frame_control + 1] & (fc1_to_ds | fc1_from_ds)) == (fc1_to_ds | fc1_from_ds)) return 0;
  size_t header = has_qos(frame) ? qos_header_length : basic_header_length;
  return length < header ? 0 : header;
}

// 0 for non-QoS frames, else the TID of the QoS control field.
inline u8 traffic_class(const u8* header) { return has_qos(header) ? header[qos_control] & 0x0f : 0; }

// Compares integrity codes in time that does not depend on where they
// differ, so a forger learns nothing from how fast a frame is refused.
inline bool codes_equal(const u8* a, const u8* b, size_t length) {
  u8 difference = 0;
  for (size_t i = 0; i < length; ++i) difference |= a[i] ^ b[i];
  return difference == 0;
}

}  // namespace vesk::protected_frame
