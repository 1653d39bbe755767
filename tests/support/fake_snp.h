// A fake Simple Network protocol of the firmware's: its mode and states as
// the UEFI interface defines them, frames to receive that a test queues,
// frames transmitted kept in order, and a log of every call.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "efi/firmware_protocols.h"

namespace vesk::test::fw {

struct fake_snp {
  efi::simple_network protocol;  // first: the interface pointer is this record
  efi::simple_network_mode mode{};

  fake_snp(const uint8_t* mac = nullptr);
  fake_snp(const fake_snp&) = delete;
  fake_snp& operator=(const fake_snp&) = delete;

  std::vector<std::string> calls;
  size_t count(const std::string& name) const;

  // Frames Receive hands out, oldest first.
  std::deque<std::vector<uint8_t>> rx;
  // What Transmit was given, and the buffers not yet reported done.
  std::vector<std::vector<uint8_t>> tx;
  std::deque<void*> tx_done;
  // Transmits are reported done by the next GetStatus.
  bool complete_transmits = true;
  // A buffer GetStatus reports done though nothing was sent.
  void* stray_completion = nullptr;

  // Results a test sets.
  efi::status initialize_status = efi::success;
  efi::status receive_status = efi::success;  // when a frame is queued
  efi::status get_status_status = efi::success;
  // ReceiveFilters accepts only these enable masks (empty: any).
  std::vector<uint32_t> accepted_filters;
  std::vector<uint32_t> filter_requests;
  std::vector<std::vector<uint8_t>> station_addresses;
};

}  // namespace vesk::test::fw
