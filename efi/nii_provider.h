// The network interface identifier and UNDI that every provided device
// carries besides its Simple Network interface: one "!PXE" structure shared
// by all of them, whose entry point is the system's own UNDI command
// interpreter. It finds the provided device by interface number and runs
// each command through the device's provided Simple Network methods.
#pragma once

#include "core.h"
#include "efi/firmware.h"
#include "efi/firmware_protocols.h"

namespace vesk {

struct snp_provider;

constexpr size_t snpprov_pxe_size = 32;
// The "!PXE" structure of every provided device.
extern constinit u8 snpprov_pxe[snpprov_pxe_size];

// Fills the provider's interface identifier with its interface number
// (device index - 1) and brings the shared structure's interface count,
// entry point and checksum up to date.
void snpprov_nii_fill(snp_provider* provider);

// The UNDI entry point, called by firmware code with the address of a
// 32-byte command block; every outcome is reported in the block.
void EFIAPI snpprov_undi_entry(u64 cdb_address);

// UNDI status codes and flags reported.
namespace undi_stat {
constexpr u16 success = 0;
constexpr u16 invalid_cdb = 1;
constexpr u16 busy = 3;
constexpr u16 device_failure = 10;
constexpr u16 unsupported = 12;
constexpr u16 buffer_full = 13;
constexpr u16 invalid_parameter = 14;
constexpr u16 no_data = 19;
}  // namespace undi_stat

namespace undi_flags {
constexpr u16 complete = 0xc000;
constexpr u16 failed = 0x8000;
constexpr u16 state_started = 0x0001;
constexpr u16 state_initialized = 0x0002;
constexpr u16 init_no_media = 0x0001;
constexpr u16 init_info_cable_detect = 0x0003;
constexpr u16 status_rx = 0x0001;
constexpr u16 status_tx = 0x0002;
constexpr u16 status_tx_queue_empty = 0x0010;
constexpr u16 status_no_tx_written = 0x0020;
constexpr u16 status_no_media = 0x0040;
constexpr u16 filters_reported = 0x001b;
}  // namespace undi_flags

}  // namespace vesk
