// Firmware declarations: the UEFI system table, boot and runtime services
// and the text console protocols, as the firmware lays them out in memory.
//
// Written from the public UEFI interface definitions; every layout the
// firmware shares with us is checked by static_assert below. The protocols
// other than the text console are in efi/firmware_protocols.h.
#pragma once

#include "core.h"

namespace vesk::efi {

using status = u64;
using handle = void*;
using event = void*;
using tpl = u64;
using physical_address = u64;
using boolean = u8;  // the firmware's BOOLEAN is one byte, 0 or 1
using char16 = char16_t;

// The top bit alone marks an error, and the low bits number it: efi_error(14), not_found, is
// 0x800000000000000E.
constexpr status error_bit = 0x8000000000000000ull;
constexpr status efi_error(u64 n) { return error_bit | n; }
// A non-zero status without the top bit is a warning, for which this is false. Code that compares
// with success instead, as efi/entry.cpp does, takes a warning for a failure.
constexpr bool is_error(status s) { return (s & error_bit) != 0; }

constexpr status success = 0;
constexpr status load_error = efi_error(1);
constexpr status invalid_parameter = efi_error(2);
constexpr status unsupported = efi_error(3);
constexpr status bad_buffer_size = efi_error(4);
constexpr status buffer_too_small = efi_error(5);
constexpr status not_ready = efi_error(6);
constexpr status device_error = efi_error(7);
constexpr status write_protected = efi_error(8);
constexpr status out_of_resources = efi_error(9);
constexpr status volume_corrupted = efi_error(10);
constexpr status volume_full = efi_error(11);
constexpr status no_media = efi_error(12);
constexpr status media_changed = efi_error(13);
constexpr status not_found = efi_error(14);
constexpr status access_denied = efi_error(15);
constexpr status no_response = efi_error(16);
constexpr status no_mapping = efi_error(17);
constexpr status timeout = efi_error(18);
constexpr status not_started = efi_error(19);
constexpr status already_started = efi_error(20);
constexpr status aborted = efi_error(21);
constexpr status icmp_error = efi_error(22);
constexpr status tftp_error = efi_error(23);
constexpr status protocol_error = efi_error(24);
constexpr status incompatible_version = efi_error(25);
constexpr status security_violation = efi_error(26);
constexpr status crc_error = efi_error(27);

// An error of the Platform Initialization range (bit 61 set as well):
// what the entry answers a firmware that hands it an unusable system table.
constexpr status pi_invalid_system_table = 0xA000000000000002ull;

// The first three fields are integers in the machine's byte order, while data4 is a plain byte
// sequence; a GUID given as sixteen raw bytes cannot be compared with its text form byte by byte.
struct guid {
  u32 data1;
  u16 data2;
  u16 data3;
  u8 data4[8];
};
static_assert(sizeof(guid) == 16 && alignof(guid) == 4);

// Compares the integer fields first and the eight bytes last, so most mismatches end at data1.
// Table searches such as find_tables rely on this operator.
constexpr bool operator==(const guid& a, const guid& b) {
  if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
  for (int i = 0; i < 8; i++)
    if (a.data4[i] != b.data4[i]) return false;
  return true;
}

// Opens the system table and both service tables, which is why the first member after it is at
// offset 24 in each.
struct table_header {
  u64 signature;
  u32 revision;
  u32 header_size;
  u32 crc32;
  u32 reserved;
};
static_assert(sizeof(table_header) == 24);

// ---- text console ------------------------------------------------------

struct input_key {
  u16 scan_code;
  char16 unicode_char;
};
static_assert(sizeof(input_key) == 4);

// As in the other protocols here, each function takes the instance itself as its first argument,
// so a caller passes the same pointer it called through.
struct simple_text_input {
  status(EFIAPI* reset)(simple_text_input* self, boolean extended_verification);
  status(EFIAPI* read_key_stroke)(simple_text_input* self, input_key* key);
  event wait_for_key;
};
static_assert(sizeof(simple_text_input) == 24);
static_assert(offsetof(simple_text_input, wait_for_key) == 16);

// Five 4-byte integers put cursor_visible at offset 20; three bytes of padding then bring the
// record to 24.
struct simple_text_output_mode {
  i32 max_mode;
  i32 mode;
  i32 attribute;
  i32 cursor_column;
  i32 cursor_row;
  boolean cursor_visible;
};
static_assert(sizeof(simple_text_output_mode) == 24);

// Nine function pointers fill 72 bytes and the mode pointer ends the record at 80. The firmware
// finds functions by position, so set_attribute, the sixth, has to stay at 5 * 8 = 40.
struct simple_text_output {
  status(EFIAPI* reset)(simple_text_output* self, boolean extended_verification);
  status(EFIAPI* output_string)(simple_text_output* self, const char16* text);
  status(EFIAPI* test_string)(simple_text_output* self, const char16* text);
  status(EFIAPI* query_mode)(simple_text_output* self, u64 mode, u64* columns, u64* rows);
  status(EFIAPI* set_mode)(simple_text_output* self, u64 mode);
  status(EFIAPI* set_attribute)(simple_text_output* self, u64 attribute);
  status(EFIAPI* clear_screen)(simple_text_output* self);
  status(EFIAPI* set_cursor_position)(simple_text_output* self, u64 column, u64 row);
  status(EFIAPI* enable_cursor)(simple_text_output* self, boolean visible);
  simple_text_output_mode* mode;
};
static_assert(offsetof(simple_text_output, set_attribute) == 40);
static_assert(offsetof(simple_text_output, enable_cursor) == 64);
static_assert(sizeof(simple_text_output) == 80);

// ---- boot services -----------------------------------------------------

enum class allocate_type : u32 { any_pages = 0, max_address = 1, address = 2 };
enum class memory_type : u32 {
  reserved = 0,
  loader_code = 1,
  loader_data = 2,
  boot_services_code = 3,
  boot_services_data = 4,
  runtime_services_code = 5,
  runtime_services_data = 6,
  conventional = 7,
};
// The u32 base fixes this and the neighbouring enums at four bytes, the width the firmware expects
// for these arguments.
enum class reset_type : u32 { cold = 0, warm = 1, shutdown = 2 };
enum class timer_delay : u32 { cancel = 0, periodic = 1, relative = 2 };
// With all_handles the protocol argument is null; with by_protocol it selects the handles. The
// driver binding's handle walk uses both forms.
enum class locate_search_type : u32 { all_handles = 0, by_register_notify = 1, by_protocol = 2 };
enum class interface_type : u32 { native = 0 };

// The unit of the page counts in allocate_pages, free_pages and memory descriptors. Sizes must be
// rounded up: 10000 bytes need 3 pages, not 2.
constexpr u64 page_size = 4096;

// Event types and task priority levels.
constexpr u32 evt_timer = 0x80000000u;
constexpr u32 evt_runtime = 0x40000000u;
constexpr u32 evt_notify_wait = 0x00000100u;
constexpr u32 evt_notify_signal = 0x00000200u;
// Contains evt_notify_signal (0x200) plus a number of its own, so the value is passed to
// create_event whole and not combined with other flags.
constexpr u32 evt_signal_exit_boot_services = 0x00000201u;
constexpr u32 evt_signal_virtual_address_change = 0x60000202u;
constexpr tpl tpl_application = 4;
// A notification at this level runs only while the current level is below 8, so code that has
// raised the level to 8 or above holds it back until restore_tpl.
constexpr tpl tpl_callback = 8;
constexpr tpl tpl_notify = 16;
constexpr tpl tpl_high_level = 31;

// OpenProtocol attributes.
constexpr u32 open_by_handle_protocol = 0x01;
// Fetches the interface without claiming it: such an open does not make the caller a driver of the
// handle, so the firmware does not call a Stop on its account.
constexpr u32 open_get_protocol = 0x02;
// Only asks whether the protocol is there; no interface is returned, so the interface argument may
// be null, as in has_pci_io.
constexpr u32 open_test_protocol = 0x04;
constexpr u32 open_by_child_controller = 0x08;
// The attributes are separate bits and are tested with a mask, not for equality. This one marks a
// driver's hold on a handle; has_drivers looks for it, as children_of looks for
// open_by_child_controller.
constexpr u32 open_by_driver = 0x10;
constexpr u32 open_exclusive = 0x20;

struct device_path;  // efi/firmware_protocols.h

// The compiler adds four bytes after type so that physical_start is at offset 8. The firmware's
// own descriptors may be longer than these 40 bytes, as get_memory_map reports.
struct memory_descriptor {
  u32 type;
  physical_address physical_start;
  u64 virtual_start;
  u64 number_of_pages;
  u64 attribute;
};
static_assert(sizeof(memory_descriptor) == 40);

// One record for each distinct open of a protocol. The agent is the opener; the controller is the
// handle it opened for, which for a by-child open is the child.
struct open_protocol_information_entry {
  handle agent_handle;
  handle controller_handle;
  u32 attributes;
  u32 open_count;
};
static_assert(sizeof(open_protocol_information_entry) == 24);

using event_notify = void(EFIAPI*)(event ev, void* context);

// The firmware fills this table and is called by slot position: slot n, counted from 0, is at 24 +
// 8 * n, and 44 slots give 376 bytes. A slot may not be dropped or moved, even if nothing calls
// it.
struct boot_services {
  table_header hdr;
  // Task priority.
  tpl(EFIAPI* raise_tpl)(tpl new_tpl);
  // Takes the level that raise_tpl returned, not a fixed one, so that nested raises unwind in the
  // right order.
  void(EFIAPI* restore_tpl)(tpl old_tpl);
  // Memory.
  status(EFIAPI* allocate_pages)(allocate_type type, memory_type mem, u64 pages,
                                 physical_address* memory);
  status(EFIAPI* free_pages)(physical_address memory, u64 pages);
  // map_size is in bytes and is both input and output. Step through the map by descriptor_size,
  // not by sizeof: with 48-byte descriptors the third starts at byte 96, not 80. The key
  // identifies this state of the map for exit_boot_services.
  status(EFIAPI* get_memory_map)(u64* map_size, memory_descriptor* map, u64* map_key,
                                 u64* descriptor_size, u32* descriptor_version);
  status(EFIAPI* allocate_pool)(memory_type mem, u64 size, void** buffer);
  status(EFIAPI* free_pool)(void* buffer);
  // Events and timers.
  status(EFIAPI* create_event)(u32 type, tpl notify_tpl, event_notify notify, void* context,
                               event* out);
  // trigger_time counts units of 100 ns: 10,000 is one millisecond and 10,000,000 one second.
  status(EFIAPI* set_timer)(event ev, timer_delay type, u64 trigger_time);
  status(EFIAPI* wait_for_event)(u64 count, event* events, u64* index);
  status(EFIAPI* signal_event)(event ev);
  status(EFIAPI* close_event)(event ev);
  status(EFIAPI* check_event)(event ev);
  // Protocol handlers.
  status(EFIAPI* install_protocol_interface)(handle* h, const guid* protocol, interface_type type,
                                             void* interface);
  status(EFIAPI* reinstall_protocol_interface)(handle h, const guid* protocol, void* old_interface,
                                               void* new_interface);
  status(EFIAPI* uninstall_protocol_interface)(handle h, const guid* protocol, void* interface);
  status(EFIAPI* handle_protocol)(handle h, const guid* protocol, void** interface);
  // Keeps its place at offset 160, so that register_protocol_notify is at 168.
  void* reserved;
  status(EFIAPI* register_protocol_notify)(const guid* protocol, event ev, void** registration);
  status(EFIAPI* locate_handle)(locate_search_type search, const guid* protocol, void* search_key,
                                u64* buffer_size, handle* buffer);
  status(EFIAPI* locate_device_path)(const guid* protocol, device_path** path, handle* device);
  status(EFIAPI* install_configuration_table)(const guid* table_guid, void* table);
  // Images.
  status(EFIAPI* load_image)(boolean boot_policy, handle parent_image, device_path* path,
                             void* source_buffer, u64 source_size, handle* image);
  status(EFIAPI* start_image)(handle image, u64* exit_data_size, char16** exit_data);
  status(EFIAPI* exit)(handle image, status exit_status, u64 exit_data_size, char16* exit_data);
  status(EFIAPI* unload_image)(handle image);
  // Refuses a map_key that no longer matches the memory map, so an allocation after get_memory_map
  // means fetching the map again. After success no boot service may be called.
  status(EFIAPI* exit_boot_services)(handle image, u64 map_key);
  // Miscellaneous.
  status(EFIAPI* get_next_monotonic_count)(u64* count);
  status(EFIAPI* stall)(u64 microseconds);
  // The timeout is in seconds, unlike the units of stall and set_timer; 0 turns the watchdog off.
  status(EFIAPI* set_watchdog_timer)(u64 timeout, u64 code, u64 data_size, const char16* data);
  // Driver support.
  status(EFIAPI* connect_controller)(handle controller, handle* driver_images,
                                     device_path* remaining_path, boolean recursive);
  // A null driver_image takes every driver off the controller, and a null child covers all its
  // children; disconnect_handle names the system's own handle so that other drivers stay.
  status(EFIAPI* disconnect_controller)(handle controller, handle driver_image, handle child);
  // Open and close protocol.
  status(EFIAPI* open_protocol)(handle h, const guid* protocol, void** interface, handle agent,
                                handle controller, u32 attributes);
  // Agent and controller have to be the ones given at the open, or the firmware finds no matching
  // open to close. efi_boot_device_init passes a null controller both times.
  status(EFIAPI* close_protocol)(handle h, const guid* protocol, handle agent, handle controller);
  status(EFIAPI* open_protocol_information)(handle h, const guid* protocol,
                                            open_protocol_information_entry** entries,
                                            u64* entry_count);
  // Library.
  status(EFIAPI* protocols_per_handle)(handle h, guid*** protocols, u64* count);
  // Counts handles, whereas locate_handle measures its buffer in bytes. The firmware allocates the
  // array and the caller returns it with free_pool.
  status(EFIAPI* locate_handle_buffer)(locate_search_type search, const guid* protocol,
                                       void* search_key, u64* count, handle** buffer);
  status(EFIAPI* locate_protocol)(const guid* protocol, void* registration, void** interface);
  // Pairs of (const guid*, void* interface), ended by a null guid pointer.
  status(EFIAPI* install_multiple_protocol_interfaces)(handle* h, ...);
  // Takes the handle by value, while the install takes its address. Both are variadic and handle
  // is void*, so the compiler does not catch a mix-up in either the handle or the pairs.
  status(EFIAPI* uninstall_multiple_protocol_interfaces)(handle h, ...);
  status(EFIAPI* calculate_crc32)(const void* data, u64 size, u32* crc);
  void(EFIAPI* copy_mem)(void* dest, const void* src, u64 length);
  void(EFIAPI* set_mem)(void* buffer, u64 size, u8 value);
  status(EFIAPI* create_event_ex)(u32 type, tpl notify_tpl, event_notify notify,
                                  const void* context, const guid* group, event* out);
};
// These pin landmarks along the table. A slot added or lost moves all later offsets and fails the
// build; two slots swapped between landmarks do not, so their order needs checking by eye.
static_assert(offsetof(boot_services, raise_tpl) == 24);
static_assert(offsetof(boot_services, allocate_pages) == 40);
static_assert(offsetof(boot_services, allocate_pool) == 64);
static_assert(offsetof(boot_services, create_event) == 80);
static_assert(offsetof(boot_services, check_event) == 120);
static_assert(offsetof(boot_services, install_protocol_interface) == 128);
static_assert(offsetof(boot_services, handle_protocol) == 152);
static_assert(offsetof(boot_services, locate_device_path) == 184);
static_assert(offsetof(boot_services, load_image) == 200);
static_assert(offsetof(boot_services, exit_boot_services) == 232);
static_assert(offsetof(boot_services, stall) == 248);
static_assert(offsetof(boot_services, set_watchdog_timer) == 256);
static_assert(offsetof(boot_services, connect_controller) == 264);
static_assert(offsetof(boot_services, open_protocol) == 280);
static_assert(offsetof(boot_services, open_protocol_information) == 296);
static_assert(offsetof(boot_services, locate_handle_buffer) == 312);
static_assert(offsetof(boot_services, locate_protocol) == 320);
static_assert(offsetof(boot_services, install_multiple_protocol_interfaces) == 328);
static_assert(offsetof(boot_services, calculate_crc32) == 344);
static_assert(offsetof(boot_services, create_event_ex) == 368);
static_assert(sizeof(boot_services) == 376);

// ---- runtime services --------------------------------------------------

struct time {
  u16 year;
  u8 month;
  u8 day;
  u8 hour;
  u8 minute;
  u8 second;
  // Year to second take seven bytes; this one brings nanosecond to offset 8, where its alignment
  // needs it.
  u8 pad1;
  u32 nanosecond;
  i16 time_zone;
  u8 daylight;
  u8 pad2;
};
static_assert(sizeof(time) == 16);

struct time_capabilities {
  u32 resolution;
  u32 accuracy;
  boolean sets_to_zero;
};
static_assert(sizeof(time_capabilities) == 12);

// Fourteen slots after the header give 24 + 14 * 8 = 136 bytes. Unlike boot services, these remain
// after exit_boot_services.
struct runtime_services {
  table_header hdr;
  status(EFIAPI* get_time)(time* now, time_capabilities* capabilities);
  status(EFIAPI* set_time)(time* now);
  status(EFIAPI* get_wakeup_time)(boolean* enabled, boolean* pending, time* when);
  status(EFIAPI* set_wakeup_time)(boolean enable, time* when);
  status(EFIAPI* set_virtual_address_map)(u64 map_size, u64 descriptor_size, u32 descriptor_version,
                                          memory_descriptor* map);
  status(EFIAPI* convert_pointer)(u64 debug_disposition, void** address);
  // data_size is the buffer's size in bytes on entry and the variable's on return; with
  // buffer_too_small it holds the size to allocate for a second call.
  status(EFIAPI* get_variable)(const char16* name, const guid* vendor, u32* attributes,
                               u64* data_size, void* data);
  // Walks the variables: name and vendor carry the previous result in and the next one out, so
  // both must be kept unchanged between calls. An empty name starts the walk.
  status(EFIAPI* get_next_variable_name)(u64* name_size, char16* name, guid* vendor);
  status(EFIAPI* set_variable)(const char16* name, const guid* vendor, u32 attributes,
                               u64 data_size, const void* data);
  status(EFIAPI* get_next_high_monotonic_count)(u32* high_count);
  void(EFIAPI* reset_system)(reset_type type, status reset_status, u64 data_size, const void* data);
  status(EFIAPI* update_capsule)(void** capsules, u64 count, physical_address scatter_gather);
  status(EFIAPI* query_capsule_capabilities)(void** capsules, u64 count, u64* maximum_size,
                                             reset_type* reset);
  status(EFIAPI* query_variable_info)(u32 attributes, u64* maximum_storage, u64* remaining,
                                      u64* maximum_size);
};
static_assert(offsetof(runtime_services, get_variable) == 72);
static_assert(offsetof(runtime_services, reset_system) == 104);
static_assert(sizeof(runtime_services) == 136);

// ---- system table ------------------------------------------------------

struct configuration_table {
  // The 16-byte GUID leaves the pointer aligned at offset 16, so entries follow each other every
  // 24 bytes.
  guid vendor_guid;
  void* vendor_table;
};
static_assert(sizeof(configuration_table) == 24);

// Four bytes of padding follow firmware_revision, which puts console_in_handle at offset 40 and
// con_in at 48.
struct system_table {
  table_header hdr;
  const char16* firmware_vendor;
  u32 firmware_revision;
  handle console_in_handle;
  simple_text_input* con_in;
  handle console_out_handle;
  simple_text_output* con_out;
  handle standard_error_handle;
  simple_text_output* std_err;
  runtime_services* runtime;
  boot_services* boot;
  // The length of the configuration array, in entries; find_tables takes it as its bound, as the
  // array has no end marker.
  u64 number_of_table_entries;
  configuration_table* configuration;
};
static_assert(offsetof(system_table, firmware_revision) == 32);
static_assert(offsetof(system_table, con_in) == 48);
static_assert(offsetof(system_table, con_out) == 64);
static_assert(offsetof(system_table, runtime) == 88);
static_assert(offsetof(system_table, boot) == 96);
static_assert(offsetof(system_table, number_of_table_entries) == 104);
static_assert(offsetof(system_table, configuration) == 112);
static_assert(sizeof(system_table) == 120);

// The firmware globals, set once by the entry point (efi/entry.cpp).
extern constinit handle image_handle;
// bs() follows this pointer without a check, so it may be called only after efi_app_init has
// stored the table and found its boot pointer non-null.
extern constinit system_table* systab;

// Boot services of the firmware that started us.
inline boot_services* bs() { return systab->boot; }

}  // namespace vesk::efi
