// Firmware protocols that the EFI platform layer consumes or provides, with
// their GUIDs, as the UEFI and PI interface definitions lay them out.
// Every layout the firmware shares with us is checked by static_assert.
#pragma once

#include "efi/firmware.h"

namespace vesk::efi {

// ---- GUIDs -------------------------------------------------------------

// Consumed.
constexpr guid console_control_protocol_guid = {
    0xf42f7782, 0x012e, 0x4c12, {0x99, 0x56, 0x49, 0xf9, 0x43, 0x04, 0xf7, 0x21}};
// The leading three GUID fields are integers, so on the little-endian platform they sit
// byte-reversed in memory (0x2f707ebb is stored as bb 7e 70 2f), while the last eight are plain
// bytes. Copying a GUID from a hex dump needs that swap.
constexpr guid pci_root_bridge_io_protocol_guid = {
    0x2f707ebb, 0x4a1a, 0x11d4, {0x9a, 0x38, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
constexpr guid hii_database_protocol_guid = {
    0xef9fc172, 0xa1b2, 0x4693, {0xb3, 0x27, 0x6d, 0x32, 0xfc, 0x41, 0x60, 0x42}};
constexpr guid cpu_arch_protocol_guid = {
    0x26baccb1, 0x6f42, 0x11d4, {0xbc, 0xe7, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
constexpr guid rng_protocol_guid = {
    0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};
constexpr guid loaded_image_protocol_guid = {
    0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr guid device_path_protocol_guid = {
    0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr guid pci_io_protocol_guid = {
    0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};
constexpr guid simple_network_protocol_guid = {
    0xa19832b9, 0xac25, 0x11d3, {0x9a, 0x2d, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
// Pairs with nii_30_protocol_guid below: the two GUIDs name the same interface, and the nii struct
// describes the layout behind both, so the GUID alone tells the entry style.
constexpr guid nii_31_protocol_guid = {
    0x1aced566, 0x76ed, 0x4218, {0xbc, 0x81, 0x76, 0x7f, 0x1f, 0x97, 0x7a, 0x89}};
// Not a protocol: it is matched against the GUIDs in the system table's configuration table, so
// looking it up through the handle database would find nothing.
constexpr guid smbios_table_guid = {
    0xeb9d2d31, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

// Provided (and consumed on child handles).
constexpr guid driver_binding_protocol_guid = {
    0x18a031ab, 0xb443, 0x4d1a, {0xa5, 0xc0, 0x0c, 0x09, 0x26, 0x1e, 0x9f, 0x71}};
constexpr guid component_name2_protocol_guid = {
    0x6a7a5cff, 0xe8d9, 0x4f70, {0xba, 0xda, 0x75, 0xab, 0x30, 0x25, 0xce, 0x14}};
constexpr guid nii_30_protocol_guid = {
    0xe18541cd, 0xf755, 0x4f73, {0x92, 0x8d, 0x64, 0x3c, 0x8a, 0x79, 0xb2, 0x29}};
constexpr guid load_file_protocol_guid = {
    0x56ec3091, 0x954c, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr guid hii_config_access_protocol_guid = {
    0x330d4706, 0xf2a0, 0x4e4f, {0xa3, 0x69, 0xb6, 0x6f, 0xa8, 0xd5, 0x43, 0x85}};
constexpr guid pxe_base_code_protocol_guid = {
    0x03c4e603, 0xac28, 0x11d3, {0x9a, 0x2d, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
constexpr guid download_protocol_guid = {
    0x3eaeaebd, 0xdecf, 0x493b, {0x9b, 0xd1, 0xcd, 0xb2, 0xde, 0xca, 0xe7, 0x19}};
constexpr guid simple_file_system_protocol_guid = {
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// Differs from simple_file_system_protocol_guid in one byte of the first field (5b21 against
// 5b22). The tails are identical, so a comparison has to cover all 16 bytes.
constexpr guid block_io_protocol_guid = {
    0x964e5b21, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr guid disk_io_protocol_guid = {
    0xce345171, 0xba0b, 0x11d2, {0x8e, 0x4f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// Passed as the type argument of file::get_info and file::set_info to select the record, not
// installed on a handle. It and file_system_info_guid count up from device_path_protocol_guid in
// the lowest byte of the first field (91, 92, 93).
constexpr guid file_info_guid = {
    0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr guid file_system_info_guid = {
    0x09576e93, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// This GUID and the next one are values carried inside HII form data, not interfaces that a handle
// exposes.
constexpr guid hii_platform_setup_formset_guid = {
    0x93039971, 0x8545, 0x4b04, {0xb4, 0x5e, 0x32, 0xeb, 0x83, 0x26, 0x04, 0x0e}};
constexpr guid ifr_extension_guid = {
    0x0f0b1735, 0x87a0, 0x4193, {0xb2, 0x66, 0x53, 0x8c, 0x38, 0xaf, 0x48, 0xce}};

// ---- device paths ------------------------------------------------------

// A node header; the node's bytes follow. The length is little-endian and
// unaligned, so it is read byte by byte.
struct device_path {
  u8 type;
  u8 subtype;
  // Low byte first, and the count includes these four header bytes, so the next node starts at
  // this node's address plus the length.
  u8 length[2];
};
// Alignment 1 lets the header be laid over a node at an odd address. A u16 length member would
// raise the alignment to 2 and make that access invalid.
static_assert(sizeof(device_path) == 4 && alignof(device_path) == 1);

constexpr u8 device_path_type_hardware = 0x01;
constexpr u8 device_path_type_messaging = 0x03;
// A subtype has meaning only together with its type: 0x01 is PCI under the hardware type, but
// under the end type it closes one instance of a multi-instance path. A walker has to test type
// and subtype together to find the real end.
constexpr u8 device_path_type_end = 0x7f;
constexpr u8 device_path_subtype_pci = 0x01;
constexpr u8 device_path_subtype_mac = 0x0b;
constexpr u8 device_path_subtype_end_entire = 0xff;

// The bytes promote to int before the shift, so the high byte keeps its bits: {0x2c, 0x01} gives
// 0x2c | 0x100 = 300. The value is returned as stored. A well-formed node has at least 4, and a
// walk that steps by this value stands still on 0.
inline u16 device_path_node_length(const device_path* node) {
  return static_cast<u16>(node->length[0] | node->length[1] << 8);
}

struct pci_device_path {
  device_path header;
  // Function comes before device here, the reverse of the usual bus:device.function order. A node
  // built for device 3, function 1 holds 1, then 3, and has length {6, 0}.
  u8 function;
  u8 device;
};
static_assert(sizeof(pci_device_path) == 6);

struct mac_address {
  // Sized for the longest hardware address. An Ethernet address fills the first 6 bytes, and
  // simple_network_mode::hw_address_size tells how many count.
  u8 addr[32];
};
static_assert(sizeof(mac_address) == 32);

struct mac_device_path {
  device_path header;
  mac_address mac;
  u8 if_type;
};
// 4 + 32 + 1 = 37, with no tail padding because the members have alignment 1. The node length
// written to the header is this odd number, and the following node starts right after it.
static_assert(sizeof(mac_device_path) == 37);

union ip_address {
  // The u32 view is what gives the union its 4-byte alignment; with the byte arrays alone it would
  // be 1. An IPv4 address occupies the first 4 of the 16 bytes.
  u32 addr[4];
  u8 v4[4];
  u8 v6[16];
};
static_assert(sizeof(ip_address) == 16 && alignof(ip_address) == 4);

// ---- loaded image ------------------------------------------------------

struct loaded_image {
  // Four bytes of padding follow, since handles are 8-byte pointers; parent_handle therefore
  // starts at 8. The offset checks below catch a 32-bit build or a changed member type.
  u32 revision;
  handle parent_handle;
  system_table* system;
  handle device_handle;
  device_path* file_path;
  void* reserved;
  // Counted in bytes, not characters: a UTF-16 option string of 10 characters plus its terminator
  // gives 22. The options need not be terminated, so this size is the bound for parsing them.
  u32 load_options_size;
  void* load_options;
  void* image_base;
  u64 image_size;
  memory_type image_code_type;
  memory_type image_data_type;
  // Filled in by the image itself when it supports being unloaded; the firmware calls it with the
  // image's own handle, hence the EFIAPI convention.
  status(EFIAPI* unload)(handle image);
};
static_assert(offsetof(loaded_image, device_handle) == 24);
static_assert(offsetof(loaded_image, load_options_size) == 48);
static_assert(offsetof(loaded_image, image_size) == 72);
static_assert(offsetof(loaded_image, unload) == 88);
static_assert(sizeof(loaded_image) == 96);

// ---- CPU architecture (PI) ---------------------------------------------

struct cpu_arch {
  // The eight function slots have to stay in this order, used or not, because the firmware's table
  // is read by offset: get_timer_value is the seventh, at 6 * 8 = 48, and number_of_timers follows
  // the eighth at 64.
  status(EFIAPI* flush_data_cache)(cpu_arch* self, physical_address start, u64 length,
                                   u32 flush_type);
  status(EFIAPI* enable_interrupt)(cpu_arch* self);
  status(EFIAPI* disable_interrupt)(cpu_arch* self);
  status(EFIAPI* get_interrupt_state)(cpu_arch* self, boolean* state);
  status(EFIAPI* init)(cpu_arch* self, u32 init_type);
  // The handler is called by the firmware, so it carries EFIAPI too; a function with another
  // convention would find its arguments in the wrong registers.
  status(EFIAPI* register_interrupt_handler)(cpu_arch* self, i64 interrupt_type,
                                             void(EFIAPI* handler)(i64, void*));
  // The period comes back in femtoseconds per tick, so the rate is 10^15 / period: a period of
  // 400,000 means 2.5 GHz. The timer index has to be below number_of_timers.
  status(EFIAPI* get_timer_value)(cpu_arch* self, u32 timer_index, u64* value, u64* period);
  status(EFIAPI* set_memory_attributes)(cpu_arch* self, physical_address base, u64 length,
                                        u64 attributes);
  u32 number_of_timers;
  u32 dma_buffer_alignment;
};
static_assert(offsetof(cpu_arch, get_timer_value) == 48);
static_assert(offsetof(cpu_arch, number_of_timers) == 64);
static_assert(sizeof(cpu_arch) == 72);

// ---- PCI ---------------------------------------------------------------

enum class pci_width : u32 {
  // The value is the base-2 logarithm of the access size, so 1 << width gives the bytes: uint32 =
  // 2 means 4. The count arguments below are in these units, so a buffer needs count << width
  // bytes.
  uint8 = 0,
  uint16 = 1,
  uint32 = 2,
  uint64 = 3,
};

// Declared ahead because the access pair's functions take a pointer to the bridge, while the
// bridge embeds three such pairs by value and so needs the pair complete first.
struct pci_root_bridge_io;
struct pci_root_bridge_io_access {
  // What the address means depends on the member used: a memory or I/O address for mem and io, a
  // value in the form built by pci_root_bridge_address for pci.
  status(EFIAPI* read)(pci_root_bridge_io* self, pci_width width, u64 address, u64 count,
                       void* buffer);
  status(EFIAPI* write)(pci_root_bridge_io* self, pci_width width, u64 address, u64 count,
                        void* buffer);
};

struct pci_root_bridge_io {
  handle parent_handle;
  // Reads repeatedly until (read & mask) == value or the delay, in units of 100 ns, runs out. The
  // last value read lands in result.
  status(EFIAPI* poll_mem)(pci_root_bridge_io* self, pci_width width, u64 address, u64 mask,
                           u64 value, u64 delay, u64* result);
  status(EFIAPI* poll_io)(pci_root_bridge_io* self, pci_width width, u64 address, u64 mask,
                          u64 value, u64 delay, u64* result);
  pci_root_bridge_io_access mem;
  pci_root_bridge_io_access io;
  pci_root_bridge_io_access pci;
  status(EFIAPI* copy_mem)(pci_root_bridge_io* self, pci_width width, u64 dest, u64 src, u64 count);
  // The byte count goes in as the wanted length and comes back as the length really mapped, which
  // may be smaller; a transfer has to respect the returned value. The mapping token is what unmap
  // takes later, once the device has finished.
  status(EFIAPI* map)(pci_root_bridge_io* self, u32 operation, void* host, u64* bytes,
                      physical_address* device, void** mapping);
  status(EFIAPI* unmap)(pci_root_bridge_io* self, void* mapping);
  status(EFIAPI* allocate_buffer)(pci_root_bridge_io* self, allocate_type type, memory_type mem,
                                  u64 pages, void** host, u64 attributes);
  // Takes the page count given to allocate_buffer, in 4 KiB pages, not a byte size.
  status(EFIAPI* free_buffer)(pci_root_bridge_io* self, u64 pages, void* host);
  status(EFIAPI* flush)(pci_root_bridge_io* self);
  status(EFIAPI* get_attributes)(pci_root_bridge_io* self, u64* supports, u64* attributes);
  status(EFIAPI* set_attributes)(pci_root_bridge_io* self, u64 attributes, u64* resource_base,
                                 u64* resource_length);
  status(EFIAPI* configuration)(pci_root_bridge_io* self, void** resources);
  // Ends at 148; four bytes of tail padding bring the struct to 152.
  u32 segment_number;
};
static_assert(offsetof(pci_root_bridge_io, mem) == 24);
static_assert(offsetof(pci_root_bridge_io, pci) == 56);
static_assert(offsetof(pci_root_bridge_io, copy_mem) == 72);
static_assert(offsetof(pci_root_bridge_io, configuration) == 136);
static_assert(sizeof(pci_root_bridge_io) == 152);

// The configuration address a root bridge takes: register, function,
// device and bus bytes from the bottom, and an extended register (0x100
// and up) in the upper half, which then replaces the register byte.
constexpr u64 pci_root_bridge_address(u32 bus, u32 device, u32 function, u32 reg) {
  // Each part is masked to its field's width, so an oversized number wraps inside its own field
  // (device 33 becomes 1) instead of spilling into a neighbour or into the extended register half.
  u64 address = u64{bus & 0xff} << 24 | u64{device & 0x1f} << 16 | u64{function & 7} << 8;
  // The low byte is left zero here, which marks the upper half as the register. Register 0xff
  // still takes the short form below.
  if (reg >= 0x100) return address | u64{reg} << 32;
  return address | reg;
}

// For set, enable and disable the attributes argument is the input mask; for get and supported the
// answer comes through result. Enable and disable change just the named bits, while set replaces
// the whole setting.
enum class pci_io_attribute_operation : u32 {
  get = 0,
  set = 1,
  enable = 2,
  disable = 3,
  supported = 4,
};
// Single bits that combine: I/O, memory and bus mastering together are 0x700. Decoding has to be
// on before a BAR of that kind answers, and bus mastering before the device can do DMA.
constexpr u64 pci_io_attribute_io = 0x100;
constexpr u64 pci_io_attribute_memory = 0x200;
constexpr u64 pci_io_attribute_bus_master = 0x400;

struct pci_io;
struct pci_io_access {
  // The offset is relative to the BAR with this index, unlike the root bridge's absolute address.
  // The index 0xff is the exception: it passes the offset through as an absolute address.
  status(EFIAPI* read)(pci_io* self, pci_width width, u8 bar, u64 offset, u64 count, void* buffer);
  status(EFIAPI* write)(pci_io* self, pci_width width, u8 bar, u64 offset, u64 count, void* buffer);
};
struct pci_io_config_access {
  // Configuration space has no BAR, so these signatures drop that argument and narrow the offset
  // to u32; the pair can't share pci_io_access.
  status(EFIAPI* read)(pci_io* self, pci_width width, u32 offset, u64 count, void* buffer);
  status(EFIAPI* write)(pci_io* self, pci_width width, u32 offset, u64 count, void* buffer);
};

struct pci_io {
  status(EFIAPI* poll_mem)(pci_io* self, pci_width width, u8 bar, u64 offset, u64 mask, u64 value,
                           u64 delay, u64* result);
  status(EFIAPI* poll_io)(pci_io* self, pci_width width, u8 bar, u64 offset, u64 mask, u64 value,
                          u64 delay, u64* result);
  pci_io_access mem;
  pci_io_access io;
  pci_io_config_access pci;
  status(EFIAPI* copy_mem)(pci_io* self, pci_width width, u8 dest_bar, u64 dest_offset, u8 src_bar,
                           u64 src_offset, u64 count);
  status(EFIAPI* map)(pci_io* self, u32 operation, void* host, u64* bytes, physical_address* device,
                      void** mapping);
  status(EFIAPI* unmap)(pci_io* self, void* mapping);
  status(EFIAPI* allocate_buffer)(pci_io* self, allocate_type type, memory_type mem, u64 pages,
                                  void** host, u64 attributes);
  status(EFIAPI* free_buffer)(pci_io* self, u64 pages, void* host);
  status(EFIAPI* flush)(pci_io* self);
  // Gives four separate numbers. Packed as bus << 8 | device << 3 | function, bus 2, device 3,
  // function 1 becomes 0x219; the segment has no place in that form.
  status(EFIAPI* get_location)(pci_io* self, u64* segment, u64* bus, u64* device, u64* function);
  status(EFIAPI* attributes)(pci_io* self, pci_io_attribute_operation operation, u64 attributes,
                             u64* result);
  status(EFIAPI* get_bar_attributes)(pci_io* self, u8 bar, u64* supports, void** resources);
  // The BAR index follows the attributes here but comes first in get_bar_attributes. Both are
  // integers, so swapped arguments compile, with at most a narrowing warning.
  status(EFIAPI* set_bar_attributes)(pci_io* self, u64 attributes, u8 bar, u64* offset,
                                     u64* length);
  u64 rom_size;
  void* rom_image;
};
static_assert(offsetof(pci_io, mem) == 16);
static_assert(offsetof(pci_io, pci) == 48);
static_assert(offsetof(pci_io, get_location) == 112);
static_assert(offsetof(pci_io, attributes) == 120);
static_assert(offsetof(pci_io, get_bar_attributes) == 128);
static_assert(offsetof(pci_io, rom_size) == 144);
static_assert(sizeof(pci_io) == 160);

// ---- driver model ------------------------------------------------------

struct driver_binding {
  // A probe: it can be called repeatedly on the same controller and has to leave it as found,
  // closing what it opened. Lasting work belongs in start, which is called after this succeeds.
  status(EFIAPI* supported)(driver_binding* self, handle controller, device_path* remaining);
  status(EFIAPI* start)(driver_binding* self, handle controller, device_path* remaining);
  // A child_count of 0 asks to stop the controller itself. A nonzero count asks to destroy just
  // the listed children, and the controller stays started.
  status(EFIAPI* stop)(driver_binding* self, handle controller, u64 child_count, handle* children);
  // Ranks competing drivers: among bindings that support a controller, the higher version is tried
  // earlier.
  u32 version;
  handle image_handle;
  handle driver_binding_handle;
};
static_assert(offsetof(driver_binding, version) == 24);
static_assert(offsetof(driver_binding, image_handle) == 32);
static_assert(sizeof(driver_binding) == 48);

struct component_name2 {
  status(EFIAPI* get_driver_name)(component_name2* self, const char* language, const char16** name);
  // A null child asks for the name of the controller itself rather than of a device below it.
  status(EFIAPI* get_controller_name)(component_name2* self, handle controller, handle child,
                                      const char* language, const char16** name);
  // A list of language codes separated by semicolons, such as "en;fr", in 8-bit characters,
  // although the returned names are 16-bit.
  const char* supported_languages;
};
static_assert(sizeof(component_name2) == 24);

// ---- console control (pre-UEFI consoles) -------------------------------

enum class console_control_screen_mode : u32 {
  text = 0,
  graphics = 1,
};

struct console_control {
  // Three outputs: the current mode, whether a graphics protocol exists, and whether standard
  // input is locked.
  status(EFIAPI* get_mode)(console_control* self, console_control_screen_mode* mode,
                           boolean* gop_uga_exists, boolean* std_in_locked);
  status(EFIAPI* set_mode)(console_control* self, console_control_screen_mode mode);
  status(EFIAPI* lock_std_in)(console_control* self, char16* password);
};
static_assert(sizeof(console_control) == 24);

// ---- random numbers ----------------------------------------------------

struct rng {
  // The size is in bytes, in and out: room for three algorithms is 48. With too little room the
  // call fails and stores the needed size, so a caller can ask, allocate and repeat.
  status(EFIAPI* get_info)(rng* self, u64* list_size, guid* algorithms);
  // A null algorithm asks for the firmware's default.
  status(EFIAPI* get_rng)(rng* self, const guid* algorithm, u64 length, u8* value);
};
static_assert(sizeof(rng) == 16);

// ---- HII database ------------------------------------------------------

using hii_handle = void*;

struct hii_package_list_header {
  guid package_list_guid;
  // Covers the whole list, this 20-byte header included, so packages start at offset 20 and end at
  // this length.
  u32 package_length;
};
static_assert(sizeof(hii_package_list_header) == 20);

struct hii_database {
  // The handle stored in out is what the update, export and remove calls below identify the list
  // by, so it has to be kept until removal.
  status(EFIAPI* new_package_list)(hii_database* self, const hii_package_list_header* list,
                                   handle driver_handle, hii_handle* out);
  status(EFIAPI* remove_package_list)(hii_database* self, hii_handle h);
  status(EFIAPI* update_package_list)(hii_database* self, hii_handle h,
                                      const hii_package_list_header* list);
  // The size counts bytes, not handles: 24 returned means three. A too-small buffer yields the
  // needed size, as with export_package_lists.
  status(EFIAPI* list_package_lists)(hii_database* self, u8 type, const guid* package_guid,
                                     u64* size, hii_handle* handles);
  status(EFIAPI* export_package_lists)(hii_database* self, hii_handle h, u64* size,
                                       hii_package_list_header* buffer);
  // The callback is typed void* here, so the compiler doesn't check its signature; the slot still
  // has to be present to keep the following ones at their offsets. Eleven pointers make the 88
  // bytes.
  status(EFIAPI* register_package_notify)(hii_database* self, u8 type, const guid* package_guid,
                                          void* notify, u64 notify_type, handle* notify_handle);
  status(EFIAPI* unregister_package_notify)(hii_database* self, handle notify_handle);
  status(EFIAPI* find_keyboard_layouts)(hii_database* self, u16* count, guid* layouts);
  status(EFIAPI* get_keyboard_layout)(hii_database* self, const guid* layout, u16* length,
                                      void* descriptor);
  status(EFIAPI* set_keyboard_layout)(hii_database* self, const guid* layout);
  status(EFIAPI* get_package_list_handle)(hii_database* self, hii_handle h, handle* driver_handle);
};
static_assert(sizeof(hii_database) == 88);

struct hii_config_access {
  // The results string is allocated by the callee and freed by the caller. Progress points into
  // the request string, at the place where parsing stopped.
  status(EFIAPI* extract_config)(hii_config_access* self, const char16* request,
                                 const char16** progress, char16** results);
  status(EFIAPI* route_config)(hii_config_access* self, const char16* configuration,
                               const char16** progress);
  // The type tells which representation value points to, so it has to be examined before reading
  // through the pointer.
  status(EFIAPI* callback)(hii_config_access* self, u64 action, u16 question_id, u8 type,
                           void* value, u64* action_request);
};
static_assert(sizeof(hii_config_access) == 24);

// ---- simple network ----------------------------------------------------

enum class simple_network_state : u32 {
  // The states are climbed in order: start leads from stopped to started, initialize to
  // initialized. Shutdown and stop step back down the same way, and packets move only in the
  // initialized state.
  stopped = 0,
  started = 1,
  initialized = 2,
};

// Filter bits combine: unicast with broadcast is 0x05. The same bits appear in the mode's
// receive_filter_mask (what the device can do) and receive_filter_setting (what is on).
constexpr u32 snp_receive_unicast = 0x01;
constexpr u32 snp_receive_multicast = 0x02;
constexpr u32 snp_receive_broadcast = 0x04;
constexpr u32 snp_receive_promiscuous = 0x08;
constexpr u32 snp_receive_promiscuous_multicast = 0x10;

// Bits reported through get_status. They have their own numbering: 0x02 is transmit here but
// multicast among the receive filters.
constexpr u32 snp_interrupt_receive = 0x01;
constexpr u32 snp_interrupt_transmit = 0x02;
constexpr u32 snp_interrupt_command = 0x04;
constexpr u32 snp_interrupt_software = 0x08;

// Part of the shared layout, not a tunable limit: 16 entries of 32 bytes fill 512, which puts
// current_address at 40 + 512 = 552.
constexpr u32 snp_max_mcast_filters = 16;

struct simple_network_mode {
  simple_network_state state;
  u32 hw_address_size;
  u32 media_header_size;
  u32 max_packet_size;
  u32 nv_ram_size;
  u32 nv_ram_access_size;
  u32 receive_filter_mask;
  u32 receive_filter_setting;
  u32 max_mcast_filter_count;
  // Tells how many leading entries of mcast_filter are in use; it stays within
  // max_mcast_filter_count, which in turn can't exceed the array's 16.
  u32 mcast_filter_count;
  mac_address mcast_filter[snp_max_mcast_filters];
  mac_address current_address;
  mac_address broadcast_address;
  mac_address permanent_address;
  u8 if_type;
  boolean mac_address_changeable;
  boolean multiple_tx_supported;
  boolean media_present_supported;
  // Has meaning only when media_present_supported is true; without that, false doesn't prove that
  // the cable is unplugged.
  boolean media_present;
};
static_assert(offsetof(simple_network_mode, mcast_filter) == 40);
static_assert(offsetof(simple_network_mode, current_address) == 552);
static_assert(offsetof(simple_network_mode, permanent_address) == 616);
static_assert(offsetof(simple_network_mode, media_present) == 652);
static_assert(sizeof(simple_network_mode) == 656);

struct network_statistics {
  // Twenty-six u64 counters, 208 bytes. A counter the device doesn't keep reads as all ones, so it
  // has to be recognised before it is added up or shown.
  u64 rx_total_frames;
  u64 rx_good_frames;
  u64 rx_undersize_frames;
  u64 rx_oversize_frames;
  u64 rx_dropped_frames;
  u64 rx_unicast_frames;
  u64 rx_broadcast_frames;
  u64 rx_multicast_frames;
  u64 rx_crc_error_frames;
  u64 rx_total_bytes;
  u64 tx_total_frames;
  u64 tx_good_frames;
  u64 tx_undersize_frames;
  u64 tx_oversize_frames;
  u64 tx_dropped_frames;
  u64 tx_unicast_frames;
  u64 tx_broadcast_frames;
  u64 tx_multicast_frames;
  u64 tx_crc_error_frames;
  u64 tx_total_bytes;
  u64 collisions;
  u64 unsupported_protocol;
  u64 rx_duplicated_frames;
  u64 rx_decrypt_error_frames;
  u64 tx_error_frames;
  u64 tx_retry_frames;
};
static_assert(sizeof(network_statistics) == 208);

struct simple_network {
  u64 revision;
  status(EFIAPI* start)(simple_network* self);
  status(EFIAPI* stop)(simple_network* self);
  status(EFIAPI* initialize)(simple_network* self, u64 extra_rx_buffer_size,
                             u64 extra_tx_buffer_size);
  status(EFIAPI* reset)(simple_network* self, boolean extended_verification);
  status(EFIAPI* shutdown)(simple_network* self);
  // Disable wins over enable when a bit is in both: enable 0x05 with disable 0x04 leaves 0x01 on.
  // With reset_mcast_filter true the address list isn't used.
  status(EFIAPI* receive_filters)(simple_network* self, u32 enable, u32 disable,
                                  boolean reset_mcast_filter, u64 mcast_filter_count,
                                  mac_address* mcast_filter);
  status(EFIAPI* station_address)(simple_network* self, boolean reset, mac_address* new_address);
  status(EFIAPI* statistics)(simple_network* self, boolean reset, u64* size,
                             network_statistics* table);
  status(EFIAPI* mcast_ip_to_mac)(simple_network* self, boolean ipv6, ip_address* ip,
                                  mac_address* mac);
  // True for read_write means read, false means write.
  status(EFIAPI* nv_data)(simple_network* self, boolean read_write, u64 offset, u64 size,
                          void* buffer);
  // Hands back one finished transmit buffer through tx_buffer, or null when none is done. Until
  // then a buffer given to transmit still belongs to the driver and can't be reused or freed, so a
  // sender has to keep polling here.
  status(EFIAPI* get_status)(simple_network* self, u32* interrupt_status, void** tx_buffer);
  // With header_size 0 the buffer already contains the media header. Otherwise header_size equals
  // media_header_size, and the header is written into the buffer's front from source, destination
  // and protocol.
  status(EFIAPI* transmit)(simple_network* self, u64 header_size, u64 buffer_size, void* buffer,
                           mac_address* source, mac_address* destination, u16* protocol);
  // The buffer size goes in as capacity and comes back as the packet's length, so it has to be set
  // again before another call. No waiting packet is an ordinary outcome, reported by status.
  status(EFIAPI* receive)(simple_network* self, u64* header_size, u64* buffer_size, void* buffer,
                          mac_address* source, mac_address* destination, u16* protocol);
  event wait_for_packet;
  // Points to live state kept by the interface's provider; consumers read it and change it through
  // the calls above.
  simple_network_mode* mode;
};
static_assert(offsetof(simple_network, get_status) == 88);
static_assert(offsetof(simple_network, wait_for_packet) == 112);
static_assert(offsetof(simple_network, mode) == 120);
static_assert(sizeof(simple_network) == 128);

constexpr u64 simple_network_revision = 0x00010000;

// ---- network interface identifier --------------------------------------

struct nii {
  u64 revision;
  u64 id;  // address of the "!PXE" structure
  u64 image_address;
  u32 image_size;
  // Four characters with no terminator, so it has to be compared by length, not as a C string. It
  // fits at 28 without padding because image_size ends there.
  char string_id[4];
  u8 type;
  u8 major_version;
  u8 minor_version;
  boolean ipv6_supported;
  // Tells apart several interfaces served by one structure at id. Two bytes of tail padding
  // follow, 38 to 40.
  u16 if_num;
};
static_assert(offsetof(nii, string_id) == 28);
static_assert(offsetof(nii, type) == 32);
static_assert(offsetof(nii, if_num) == 36);
static_assert(sizeof(nii) == 40);

// ---- load file ---------------------------------------------------------

struct load_file {
  // Called with a null or short buffer, it fails and stores the needed size in buffer_size; a
  // second call with enough room loads the data.
  status(EFIAPI* load)(load_file* self, device_path* file_path, boolean boot_policy,
                       u64* buffer_size, void* buffer);
};
static_assert(sizeof(load_file) == 8);

// ---- file system, files, blocks and disks ------------------------------

struct file;
struct file_io_token {
  // With an event the call can return before the work is done, so the token and its buffer have to
  // stay alive until the event is signalled, and result is valid only then. A null event makes the
  // call blocking.
  event ev;
  status result;
  u64 buffer_size;
  void* buffer;
};

struct file {
  // Check this before using the _ex slots: a revision 1 table ends after flush, at 8 + 10 * 8 = 88
  // bytes, and reading further would pick up unrelated memory as a function pointer.
  u64 revision;
  status(EFIAPI* open)(file* self, file** out, const char16* name, u64 mode, u64 attributes);
  status(EFIAPI* close)(file* self);
  // Closes the handle as well, even when the deletion fails, so close must not follow it.
  status(EFIAPI* remove)(file* self);
  // Size is capacity on entry and bytes read on return; success with 0 means end of file. On a
  // directory a read returns one file_info record rather than raw bytes.
  status(EFIAPI* read)(file* self, u64* size, void* buffer);
  status(EFIAPI* write)(file* self, u64* size, void* buffer);
  status(EFIAPI* get_position)(file* self, u64* position);
  status(EFIAPI* set_position)(file* self, u64 position);
  // The record ends in a variable-length name, so its size isn't fixed: ask with a small buffer,
  // then repeat with the size returned.
  status(EFIAPI* get_info)(file* self, const guid* type, u64* size, void* buffer);
  status(EFIAPI* set_info)(file* self, const guid* type, u64 size, void* buffer);
  status(EFIAPI* flush)(file* self);
  // Revision 2.
  status(EFIAPI* open_ex)(file* self, file** out, const char16* name, u64 mode, u64 attributes,
                          file_io_token* token);
  status(EFIAPI* read_ex)(file* self, file_io_token* token);
  status(EFIAPI* write_ex)(file* self, file_io_token* token);
  status(EFIAPI* flush_ex)(file* self, file_io_token* token);
};
static_assert(offsetof(file, get_info) == 64);
static_assert(sizeof(file) == 120);

struct simple_file_system {
  u64 revision;
  // The returned root is an open file like the others and has to be closed by the caller.
  status(EFIAPI* open_volume)(simple_file_system* self, file** root);
};
static_assert(sizeof(simple_file_system) == 16);

struct block_io_media {
  // Changes when the medium is swapped. Block and disk calls take it back as an argument, so a
  // request prepared for the old medium fails instead of reaching the new one.
  u32 media_id;
  boolean removable_media;
  boolean media_present;
  boolean logical_partition;
  boolean read_only;
  boolean write_caching;
  u32 block_size;
  // Required buffer alignment in bytes, a power of two; 0 and 1 both mean no requirement.
  u32 io_align;
  // The last valid block number, not a count: capacity is (last_block + 1) * block_size, so 2047
  // with 512-byte blocks is 1 MiB.
  u64 last_block;
  // Revision 2 and up.
  u64 lowest_aligned_lba;
  u32 logical_blocks_per_physical_block;
  u32 optimal_transfer_length_granularity;
};
static_assert(offsetof(block_io_media, block_size) == 12);
static_assert(offsetof(block_io_media, last_block) == 24);
static_assert(sizeof(block_io_media) == 48);

struct block_io {
  u64 revision;
  block_io_media* media;
  status(EFIAPI* reset)(block_io* self, boolean extended_verification);
  // Size is in bytes but has to be a multiple of the medium's block_size, and the buffer has to
  // meet io_align.
  status(EFIAPI* read_blocks)(block_io* self, u32 media_id, u64 lba, u64 size, void* buffer);
  status(EFIAPI* write_blocks)(block_io* self, u32 media_id, u64 lba, u64 size, void* buffer);
  status(EFIAPI* flush_blocks)(block_io* self);
};
static_assert(sizeof(block_io) == 48);

struct disk_io {
  u64 revision;
  // Takes a byte offset with no block or alignment demands: 100 bytes at offset 1000 on 512-byte
  // blocks span blocks 1 and 2, which block_io would have to read whole.
  status(EFIAPI* read_disk)(disk_io* self, u32 media_id, u64 offset, u64 size, void* buffer);
  status(EFIAPI* write_disk)(disk_io* self, u32 media_id, u64 offset, u64 size, void* buffer);
};
static_assert(sizeof(disk_io) == 24);

}  // namespace vesk::efi
