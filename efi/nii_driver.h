// The "NII" EFI driver: a network device driven directly through an
// adapter's UNDI entry point, found through its network interface
// identifier (revision 3.1) and "!PXE" structure. One transmit is in the
// adapter's hands at a time; a poll takes at most 64 frames (the "SNP"
// driver's quota).
#pragma once

#include "core.h"
#include "efi/driver_binding.h"
#include "efi/firmware.h"
#include "efi/firmware_protocols.h"
#include "net.h"

namespace vesk {

// UNDI commands (OpCode) and what the driver reads back.
namespace undi_op {
constexpr u16 start = 1;
constexpr u16 stop = 2;
constexpr u16 get_init_info = 3;
constexpr u16 initialize = 5;
constexpr u16 shutdown = 7;
constexpr u16 receive_filters = 9;
constexpr u16 station_address = 10;
constexpr u16 get_status = 14;
constexpr u16 transmit = 16;
constexpr u16 receive = 17;
}  // namespace undi_op

// The command block, 32 bytes, little-endian.
namespace undi_cdb {
constexpr u32 op_code = 0;
constexpr u32 op_flags = 2;
constexpr u32 cpb_size = 4;
constexpr u32 db_size = 6;
constexpr u32 cpb_addr = 8;
constexpr u32 db_addr = 16;
constexpr u32 stat_code = 24;
constexpr u32 stat_flags = 26;
constexpr u32 if_num = 28;
constexpr u32 control = 30;
constexpr u32 size = 32;
}  // namespace undi_cdb

// Implementation bits of the "!PXE" structure.
namespace undi_impl {
constexpr u32 station_address_settable = 0x100;
constexpr u32 broadcast_rx = 0x20;
constexpr u32 promiscuous_rx = 0x40;
constexpr u32 all_multicast_rx = 0x80;
constexpr u32 virtual_addressing = 1u << 30;
constexpr u32 hardware_undi = 1u << 31;
}  // namespace undi_impl

namespace undi_filter {
constexpr u16 enable = 0x8000;
constexpr u16 unicast = 0x0001;
constexpr u16 broadcast = 0x0002;
constexpr u16 promiscuous = 0x0008;
constexpr u16 all_multicast = 0x0010;
}  // namespace undi_filter

constexpr u16 undi_stat_no_data = 19;
constexpr u16 undi_status_no_tx_written = 0x0020;
constexpr u16 undi_status_no_media = 0x0040;
constexpr u32 undi_no_bar = 6;

// The network device's private area.
struct nii_nic {
  efi_bound_device* bound;
  efi::nii* nii;
  const u8* pxe;
  u64 entry;
  network_device* netdev;
  hw_device dev;
  efi::handle pci_handle;
  efi::pci_io* pci;
  u32 mem_bar;
  u32 io_bar;
  u8 broadcast[32];
  u64 max_frame;
  u64 memory_addr;
  u64 memory_len;
  efi::tpl saved_tpl;
  u32 media_flag;
  iochunk* pending_tx;
  iochunk* rx_buffer;
};

// Issues one command: -StatCode when it is not 0, else StatFlags without
// the command state bits.
[[nodiscard]] int niinic_issue(nii_nic* nic, u32 command, void* cpb, u16 cpb_size, void* db,
                               u16 db_size);

[[nodiscard]] int niinic_supported(efi::handle h);
[[nodiscard]] int niinic_start(efi_bound_device* bound);
void niinic_stop(efi_bound_device* bound);

}  // namespace vesk
