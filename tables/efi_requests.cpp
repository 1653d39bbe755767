// What the EFI entry asks of the firmware at start-up, in this order: the
// protocols it locates (only the CPU architecture protocol, the source of
// the tick count, is required) and the configuration tables it looks up.
#include "efi/globals.h"

namespace vesk {

constexpr efi_protocol_request protocol_request_records[] = {
    {efi::console_control_protocol_guid, &efi::console_control_interface, 0},
    {efi::pci_root_bridge_io_protocol_guid, &efi::root_bridge_interface, 0},
    {efi::hii_database_protocol_guid, &efi::hii_database_interface, 0},
    {efi::cpu_arch_protocol_guid, &efi::cpu_arch_interface, 1},
    {efi::rng_protocol_guid, &efi::rng_interface, 0},
};

constexpr efi_table_request table_request_records[] = {
    {efi::smbios_table_guid, &efi::smbios_entry, 0},
};

constinit table<efi_protocol_request> efi_protocol_requests = protocol_request_records;
constinit table<efi_table_request> efi_table_requests = table_request_records;

}  // namespace vesk
