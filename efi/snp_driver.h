// The "SNP" EFI driver: a network device over the firmware's Simple
// Network protocol, for adapters that no native driver of the system
// takes. One transmit is in the adapter's hands at a time; a poll takes at
// most 64 frames.
#pragma once

#include "core.h"
#include "efi/driver_binding.h"
#include "efi/firmware.h"
#include "efi/firmware_protocols.h"
#include "net.h"

namespace vesk {

// Frames a poll takes from the firmware at most: a whole TCP window (45
// full frames) with room to spare, so that a burst leaves the firmware's
// own receive ring in one poll instead of overflowing it while the other
// processes take their turns.
constexpr u32 snpnic_rx_quota = 64;

// The network device's private area.
struct snp_nic {
  efi_bound_device* bound;
  efi::simple_network* snp;
  // The device this area belongs to.
  network_device* netdev;
  // Named after the handle, child of the bound device; the network
  // device's parent.
  hw_device dev;
  // Media header plus the largest packet.
  u64 max_frame;
  // Handed to Transmit and not yet reported done.
  iochunk* pending_tx;
  // Allocated for the next Receive; kept across polls.
  iochunk* rx_buffer;
};

// Answers the firmware's handles that the system itself provides: such a
// handle is never bound by "SNP" or "NII".
bool snpprov_supports_handle(efi::handle h);

[[nodiscard]] int snpnic_supported(efi::handle h);
[[nodiscard]] int snpnic_start(efi_bound_device* bound);
void snpnic_stop(efi_bound_device* bound);

}  // namespace vesk
