// The provided Simple Network and load-file protocols: every network device
// of the system's that sits under a firmware handle it has bound is offered
// back to the firmware and to booted images on a child handle of its own
// (Simple Network, device path, the network interface identifier in both
// revisions, component name, load file). While the
// system itself uses its devices it claims them, and the provided
// interfaces then answer EFI_NOT_READY.
#pragma once

#include "core.h"
#include "efi/driver_binding.h"
#include "efi/firmware.h"
#include "efi/firmware_protocols.h"
#include "net.h"

namespace vesk {

// Transmitted buffers whose completion GetStatus has not yet handed out.
constexpr u32 snpprov_tx_ring_size = 32;
// The statistics the provided interface reports: the first 22 counters.
constexpr u64 snpprov_statistics_size = 176;

struct snp_provider {
  list_node link;
  // A reference is held.
  network_device* dev;
  efi_bound_device* parent;
  efi::handle handle;
  efi::simple_network snp;
  efi::simple_network_mode mode;
  u32 started;
  // efi::snp_interrupt_receive and efi::snp_interrupt_transmit.
  u32 interrupts;
  void* tx_ring[snpprov_tx_ring_size];
  u32 tx_produced;
  u32 tx_consumed;
  // Frames taken from the device, not yet read through Receive.
  iochunk_queue received;
  // Installed under both revisions' GUIDs; points to the shared "!PXE".
  efi::nii nii;
  efi::component_name2 name2;
  efi::load_file load_file;
  // The configuration form: the browser's access, the package list and
  // the firmware's handle for it (none while no form is installed).
  efi::hii_config_access config_access;
  efi::hii_package_list_header* package_list;
  efi::hii_handle hii_handle;
  efi::char16 driver_name[16];
  efi::char16 controller_name[64];
  // The parent's path, a MAC address node and the end node.
  efi::device_path* path;
};

// The providers, newest first.
extern constinit list_node snpprov_list;
// The system claims its devices while this is not 0.
extern constinit int snpprov_claim_count;

// The network-device hook "SNP".
[[nodiscard]] int snpprov_probe(network_device* dev);
void snpprov_notify(network_device* dev);
void snpprov_remove(network_device* dev);

snp_provider* snpprov_find(network_device* dev);
// The provider whose handle it is, or none.
snp_provider* snpprov_find_handle(efi::handle h);
// The provider of the most recently opened network device, or none.
snp_provider* snpprov_for_image();
// Adds +1 or -1 to the claim count and brings every provider's state in
// line.
void snpprov_claim(int delta);
void snpprov_set_state(snp_provider* provider);

}  // namespace vesk
