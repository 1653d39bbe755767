// The host side of the Hyper-V network adapter on the fake Hyper-V host:
// NVSP on the channel, the shared receive buffer, and an RNDIS device
// behind it, acting as Hyper-V's does. Its message layouts are its own,
// written from the published NVSP and RNDIS formats.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "support/driver_bench.h"
#include "support/fake_hyperv.h"

namespace vesk::test {

struct fake_netvsc {
  static constexpr uint8_t channel_type[16] = {0x63, 0x51, 0x61, 0xf8, 0x3e, 0xdf, 0xc5, 0x46,
                                               0x91, 0x3f, 0xf2, 0xd2, 0xf9, 0x65, 0xed, 0x0e};
  fake_netvsc(fake_hyperv& host, uint32_t relid);
  ~fake_netvsc();

  // Reads and answers everything the guest sent.
  void serve();

  // What the adapter reports.
  uint8_t permanent[6] = {0x00, 0x15, 0x5d, 0x12, 0x34, 0x56};
  uint32_t media = 0;  // 0: connected
  uint32_t filter = 0;

  // A step to fail: "nvsp init" (status 0), "nvsp short" (a 16-byte
  // reply), "ndis" (no reply), "establish" (status 0), "establish short"
  // (a 24-byte reply), "rndis init", "rndis init short" (a completion of
  // 36 bytes after its header), "filter", "media" (RNDIS status
  // 0xc0000001).
  std::string fail;
  // Transmit completions are held back while set.
  bool hold = false;
  std::deque<uint64_t> held;
  void release_one();

  // Also in the host's log, after "netvsc: ". "nvsp init 2 2", "ndis 6.1", "establish <gpadl> <pageset>", "revoke
  // <pageset>", "rndis init", "rndis query <oid>", "rndis set <oid>
  // <value>", "rndis halt", "cancel <tag>", "frame <length>".
  std::vector<std::string> log;
  // Frames and whole RNDIS packet messages the guest transmitted.
  std::vector<std::vector<uint8_t>> frames;
  std::vector<std::vector<uint8_t>> messages;
  // Both directions of the wire, and a peer for each transmitted frame.
  wire_capture wire;
  std::function<void(const std::vector<uint8_t>&)> on_frame;
  // Sends one frame to the guest.
  void deliver_frame(const std::vector<uint8_t>& frame);

  // Sends RNDIS messages to the guest in one transfer-page packet, one
  // range each, through the receive buffer.
  void deliver(const std::vector<std::vector<uint8_t>>& rndis_messages);
  // An RNDIS indicate-status message (type 7) with the status and an empty
  // status buffer; `short_by` bytes fewer than its 20.
  void indicate_status(uint32_t status, size_t short_by = 0);
  // An RNDIS packet message around a frame.
  static std::vector<uint8_t> packet_message(const std::vector<uint8_t>& frame);
  // Sends a raw transfer-page packet naming these (offset, length) ranges
  // of the receive buffer, with this page set id and NVSP type.
  void deliver_ranges(const std::vector<std::pair<uint32_t, uint32_t>>& ranges, uint16_t pageset, uint32_t nvsp_type);
  uint8_t* rx_buffer() const;
  uint32_t rx_gpadl = 0;
  uint16_t rx_pageset = 0;
  uint32_t rx_cursor = 0;

  fake_hyperv& host;
  uint32_t relid;

 private:
  void note(const std::string& line);
  void handle(const std::vector<uint8_t>& packet);
  void complete(uint64_t xid, const std::vector<uint8_t>& data);
  void rndis(const std::vector<uint8_t>& message);
  void query_layout(const std::vector<uint8_t>& message);
  uint64_t next_xid = 1;
};

}  // namespace vesk::test
