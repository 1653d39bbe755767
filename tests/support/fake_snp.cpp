/*
 * Fills a Simple Network function table with functions that log their name and then act on a
 * `fake_snp`, whose fields the test sets and inspects. Start and Initialize take the state from
 * stopped through started to initialized, Shutdown and Stop lead back, and Transmit and Receive
 * work only when initialized. A transmitted buffer waits in `tx_done` until GetStatus hands it
 * back, at most one per call. Received frames come from `rx`, which the test fills.
 */
#include "support/fake_snp.h"

#include <algorithm>
#include <cstring>

namespace vesk::test::fw {
namespace {

// Works only while `protocol` is the first member of `fake_snp`, so that both share one address.
fake_snp* of(efi::simple_network* self) { return reinterpret_cast<fake_snp*>(self); }

efi::status EFIAPI snp_start(efi::simple_network* self) {
  fake_snp* f = of(self);
  f->calls.push_back("Start");
  if (f->mode.state != efi::simple_network_state::stopped) return efi::already_started;
  f->mode.state = efi::simple_network_state::started;
  return efi::success;
}
efi::status EFIAPI snp_stop(efi::simple_network* self) {
  fake_snp* f = of(self);
  f->calls.push_back("Stop");
  // Only the stopped state is refused: Stop also works straight from initialized, without a
  // Shutdown.
  if (f->mode.state == efi::simple_network_state::stopped) return efi::not_started;
  f->mode.state = efi::simple_network_state::stopped;
  return efi::success;
}
efi::status EFIAPI snp_initialize(efi::simple_network* self, uint64_t, uint64_t) {
  fake_snp* f = of(self);
  f->calls.push_back("Initialize");
  if (f->mode.state != efi::simple_network_state::started) return efi::not_started;
  // The scripted result comes after the state check and leaves the state at started, so the caller
  // can try Initialize again.
  if (f->initialize_status != efi::success) return f->initialize_status;
  f->mode.state = efi::simple_network_state::initialized;
  return efi::success;
}
efi::status EFIAPI snp_reset(efi::simple_network* self, efi::boolean) {
  of(self)->calls.push_back("Reset");
  return efi::success;
}
efi::status EFIAPI snp_shutdown(efi::simple_network* self) {
  fake_snp* f = of(self);
  f->calls.push_back("Shutdown");
  if (f->mode.state != efi::simple_network_state::initialized) return efi::device_error;
  // Back to started, not stopped: a new Initialize may follow without another Start.
  f->mode.state = efi::simple_network_state::started;
  return efi::success;
}
efi::status EFIAPI snp_receive_filters(efi::simple_network* self, uint32_t enable, uint32_t, efi::boolean,
                                       uint64_t, efi::mac_address*) {
  fake_snp* f = of(self);
  f->calls.push_back("ReceiveFilters");
  // Recorded before the check, so refused masks show up in `filter_requests` too; only an accepted
  // one reaches `receive_filter_setting`.
  f->filter_requests.push_back(enable);
  if (!f->accepted_filters.empty() &&
      std::find(f->accepted_filters.begin(), f->accepted_filters.end(), enable) == f->accepted_filters.end())
    return efi::invalid_parameter;
  f->mode.receive_filter_setting = enable;
  return efi::success;
}
efi::status EFIAPI snp_station_address(efi::simple_network* self, efi::boolean, efi::mac_address* address) {
  fake_snp* f = of(self);
  f->calls.push_back("StationAddress");
  // Copies the address, `hw_address_size` bytes of it. A null address leaves only the entry in
  // `calls`.
  if (address) f->station_addresses.emplace_back(address->addr, address->addr + f->mode.hw_address_size);
  return efi::success;
}
efi::status EFIAPI snp_get_status(efi::simple_network* self, uint32_t* interrupts, void** tx_buffer) {
  fake_snp* f = of(self);
  f->calls.push_back("GetStatus");
  // On a scripted failure neither output is written and no completion is used up.
  if (f->get_status_status != efi::success) return f->get_status_status;
  if (interrupts) *interrupts = 0;
  // A caller that passes null here takes no completion; the buffers stay queued for a later call.
  if (tx_buffer) {
    *tx_buffer = nullptr;
    // The stray buffer goes first and is reported once; real completions wait for the next call.
    if (f->stray_completion) {
      *tx_buffer = f->stray_completion;
      f->stray_completion = nullptr;
    } else if (f->complete_transmits && !f->tx_done.empty()) {
      *tx_buffer = f->tx_done.front();
      f->tx_done.pop_front();
    }
  }
  return efi::success;
}
efi::status EFIAPI snp_transmit(efi::simple_network* self, uint64_t header_size, uint64_t size, void* buffer,
                                efi::mac_address*, efi::mac_address*, uint16_t*) {
  fake_snp* f = of(self);
  f->calls.push_back("Transmit");
  if (f->mode.state != efi::simple_network_state::initialized) return efi::not_started;
  auto* p = static_cast<const uint8_t*>(buffer);
  // The frame is copied, so `tx` keeps its bytes when the caller reuses the buffer. `tx_done`
  // holds the caller's own pointer, since that is what GetStatus must return.
  f->tx.emplace_back(p, p + size);
  f->tx_done.push_back(buffer);
  return efi::success;
}
efi::status EFIAPI snp_receive(efi::simple_network* self, uint64_t*, uint64_t* size, void* buffer,
                               efi::mac_address*, efi::mac_address*, uint16_t*) {
  fake_snp* f = of(self);
  f->calls.push_back("Receive");
  if (f->mode.state != efi::simple_network_state::initialized) return efi::not_started;
  if (f->rx.empty()) return efi::not_ready;
  // Reached only with a frame queued; an empty queue gives `not_ready` whatever the scripted
  // status. The frame stays in `rx`.
  if (f->receive_status != efi::success) return f->receive_status;
  auto& frame = f->rx.front();
  // The frame stays queued and `*size` tells the need: a 60-byte frame offered 40 bytes sets it to
  // 60, and a second call with that much room gets the same frame.
  if (frame.size() > *size) {
    *size = frame.size();
    return efi::buffer_too_small;
  }
  std::memcpy(buffer, frame.data(), frame.size());
  *size = frame.size();
  f->rx.pop_front();
  return efi::success;
}

}  // namespace

fake_snp::fake_snp(const uint8_t* mac) {
  protocol = {};
  protocol.revision = efi::simple_network_revision;
  protocol.start = snp_start;
  protocol.stop = snp_stop;
  protocol.initialize = snp_initialize;
  protocol.reset = snp_reset;
  protocol.shutdown = snp_shutdown;
  protocol.receive_filters = snp_receive_filters;
  protocol.station_address = snp_station_address;
  protocol.get_status = snp_get_status;
  protocol.transmit = snp_transmit;
  protocol.receive = snp_receive;
  protocol.mode = &mode;
  const uint8_t fallback[6] = {0x52, 0x54, 0x00, 0xab, 0xcd, 0xef};
  // A null `mac` selects the fixed address above; both the current and the permanent address are
  // copied from it.
  if (!mac) mac = fallback;
  mode.state = efi::simple_network_state::stopped;
  mode.hw_address_size = 6;
  mode.media_header_size = 14;
  mode.max_packet_size = 1500;
  mode.receive_filter_mask = 0x1f;
  std::memcpy(mode.current_address.addr, mac, 6);
  std::memcpy(mode.permanent_address.addr, mac, 6);
  std::memset(mode.broadcast_address.addr, 0xff, 6);
  mode.if_type = 1;
  mode.media_present_supported = false;
  mode.media_present = true;
}

// Counts exact matches with the names the functions log, such as "GetStatus".
size_t fake_snp::count(const std::string& name) const {
  return static_cast<size_t>(std::count(calls.begin(), calls.end(), name));
}

}  // namespace vesk::test::fw
