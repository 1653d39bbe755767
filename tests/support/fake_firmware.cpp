// The fake firmware: the system table, the boot and runtime service
// tables put together from the parts in fake_firmware_*.cpp, installation
// as the system's firmware, and the small services of its own.
#include "support/fake_firmware_parts.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "efi/firmware_platform.h"
#include "efi/globals.h"
#include "support/fake_platform.h"

namespace vesk::test::fw {

using namespace detail;

namespace {

// The service functions get no context argument and find their firmware here. One firmware may
// live at a time: a second would take over the pointer, and the first to be destroyed clears it.
constinit firmware* the_firmware = nullptr;

// ---- miscellaneous ---------------------------------------------------------

efi::status EFIAPI stall(uint64_t us) {
  note("Stall");
  uint64_t overrun = 0;
  // Each stall uses up one scripted overrun, oldest first, and is exact once none are left: 10 us
  // with an overrun of 500 advances the clock by 10,500 ns.
  if (!fw().stall_overruns_ns.empty()) {
    overrun = fw().stall_overruns_ns.front();
    fw().stall_overruns_ns.erase(fw().stall_overruns_ns.begin());
  }
  fw().advance_ns(us * 1000 + overrun);
  return efi::success;
}

efi::status EFIAPI set_watchdog_timer(uint64_t timeout, uint64_t code, uint64_t size,
                                      const efi::char16* data) {
  note("SetWatchdogTimer");
  std::u16string text;
  // `size` is in bytes and a character takes two, so a size of 10 reads at most 5 characters; a
  // terminator ends the text sooner. Null data is recorded as empty text.
  if (data)
    for (uint64_t i = 0; i + 1 < size / 2 + 1 && data[i]; i++) text.push_back(data[i]);
  fw().watchdog_calls.push_back({timeout, code, size, text});
  return efi::success;
}

efi::status EFIAPI get_next_monotonic_count(uint64_t* count) {
  note("GetNextMonotonicCount");
  // Static, so the count runs on across firmware objects instead of starting at 0 for each.
  static uint64_t next = 0;
  *count = next++;
  return efi::success;
}

efi::status EFIAPI calculate_crc32(const void* data, uint64_t size, uint32_t* crc) {
  note("CalculateCrc32");
  // The bitwise reflected CRC-32: it starts from all ones, takes the low bit first and is inverted
  // at the end. Empty input therefore gives 0.
  uint32_t c = 0xffffffffu;
  auto* p = static_cast<const uint8_t*>(data);
  for (uint64_t i = 0; i < size; i++) {
    c ^= p[i];
    for (int b = 0; b < 8; b++) c = (c >> 1) ^ ((c & 1) ? 0xedb88320u : 0);
  }
  *crc = ~c;
  return efi::success;
}

void EFIAPI copy_mem(void* dest, const void* src, uint64_t length) {
  // memmove, because source and destination of this service may overlap.
  std::memmove(dest, src, length);
}
void EFIAPI set_mem(void* buffer, uint64_t size, uint8_t value) {
  std::memset(buffer, value, size);
}

// Stands in for services the fake does not provide. It makes no note, so such calls do not appear
// in `calls`.
efi::status EFIAPI unsupported_service() { return efi::unsupported; }

template <typename F>
F unsupported_as() {
  return reinterpret_cast<F>(&unsupported_service);
}

// ---- runtime ---------------------------------------------------------------

void EFIAPI reset_system(efi::reset_type type, efi::status status, uint64_t, const void*) {
  note("ResetSystem");
  fw().resets.push_back({type, status});
}

}  // namespace

// Needs a live firmware object; the pointer is not checked.
firmware& detail::fw() { return *the_firmware; }

void detail::note(const char* name) { fw().calls.emplace_back(name); }

// ---- firmware ----------------------------------------------------------------

firmware& current() { return fw(); }

firmware::firmware() {
  // Set before anything else, so that a service called during construction can reach this object
  // through fw().
  the_firmware = this;
  test::pci_reset();

  bs.hdr.signature = 0x56524553544f4f42ull;  // "BOOTSERV"
  bs.hdr.header_size = sizeof(bs);
  wire_events_services(*this);
  wire_memory_services(*this);
  bs.get_memory_map = unsupported_as<decltype(bs.get_memory_map)>();
  wire_handles_services(*this);
  bs.reinstall_protocol_interface = unsupported_as<decltype(bs.reinstall_protocol_interface)>();
  bs.register_protocol_notify = unsupported_as<decltype(bs.register_protocol_notify)>();
  wire_config_services(*this);
  wire_images_services(*this);
  bs.exit_boot_services = unsupported_as<decltype(bs.exit_boot_services)>();
  bs.get_next_monotonic_count = get_next_monotonic_count;
  bs.stall = stall;
  bs.set_watchdog_timer = set_watchdog_timer;
  bs.calculate_crc32 = calculate_crc32;
  bs.copy_mem = copy_mem;
  bs.set_mem = set_mem;
  bs.create_event_ex = unsupported_as<decltype(bs.create_event_ex)>();

  rt.hdr.signature = 0x56524553544e5552ull;  // "RUNTSERV"
  rt.hdr.header_size = sizeof(rt);
  rt.get_time = unsupported_as<decltype(rt.get_time)>();
  rt.set_time = unsupported_as<decltype(rt.set_time)>();
  rt.get_wakeup_time = unsupported_as<decltype(rt.get_wakeup_time)>();
  rt.set_wakeup_time = unsupported_as<decltype(rt.set_wakeup_time)>();
  rt.set_virtual_address_map = unsupported_as<decltype(rt.set_virtual_address_map)>();
  rt.convert_pointer = unsupported_as<decltype(rt.convert_pointer)>();
  rt.get_variable = unsupported_as<decltype(rt.get_variable)>();
  rt.get_next_variable_name = unsupported_as<decltype(rt.get_next_variable_name)>();
  rt.set_variable = unsupported_as<decltype(rt.set_variable)>();
  rt.get_next_high_monotonic_count = unsupported_as<decltype(rt.get_next_high_monotonic_count)>();
  rt.reset_system = reset_system;
  rt.update_capsule = unsupported_as<decltype(rt.update_capsule)>();
  rt.query_capsule_capabilities = unsupported_as<decltype(rt.query_capsule_capabilities)>();
  rt.query_variable_info = unsupported_as<decltype(rt.query_variable_info)>();

  wire_console_services(*this);
  con_out.mode = &con_out_mode;
  con_out_mode.attribute = 0x07;
  // Called through the boot table, so the services must be wired by now. The event gets its
  // condition on the next line: it is ready while `keys` holds something. The lambda keeps `this`,
  // so the object must stay at its address.
  bs.create_event(0, 0, nullptr, nullptr, &key_event);
  events[key_event]->ready = [this] { return !keys.empty(); };
  con_in.wait_for_key = key_event;

  st.hdr.signature = 0x5453595320494249ull;  // "IBI SYST"
  st.hdr.header_size = sizeof(st);
  st.con_in = &con_in;
  st.con_out = &con_out;
  // Error output shares the console's protocol, so both texts go to the same place.
  st.std_err = &con_out;
  st.runtime = &rt;
  st.boot = &bs;
  st.number_of_table_entries = 0;
  st.configuration = nullptr;

  image = create_handle();
  loaded.revision = 0x1000;
  loaded.system = &st;
  add_protocol(image, efi::loaded_image_protocol_guid, &loaded);

  cpu.number_of_timers = 1;
  cpu_handle = create_handle();
  add_protocol(cpu_handle, efi::cpu_arch_protocol_guid, &cpu);

  wire_pci_services(*this);
  root_bridge_handle = create_handle();
  add_protocol(root_bridge_handle, efi::pci_root_bridge_io_protocol_guid, &root_bridge);

  // Drops what construction itself noted, so that a test's counts start from zero.
  calls.clear();
}

firmware::~firmware() {
  // A firmware that was not installed leaves the platform and the EFI globals as they are.
  if (installed_) {
    platform = saved_platform_;
    efi::systab = nullptr;
    efi::image_handle = nullptr;
    efi::loaded = nullptr;
    efi::exit_boot_event = nullptr;
    efi::console_control_interface = nullptr;
    efi::root_bridge_interface = nullptr;
    efi::hii_database_interface = nullptr;
    efi::cpu_arch_interface = nullptr;
    efi::rng_interface = nullptr;
    efi::smbios_entry = nullptr;
    // The cached tick rate belongs to this firmware; clearing it keeps the value from carrying
    // over to the next one.
    efi_tick_rate_cache = 0;
  }
  // Walks a copy of the set, so dropping an image may change `images` without upsetting the loop.
  for (efi::handle h : std::set<efi::handle>(images)) drop_image(*this, h);
  // Frees the pages and, below, the pool blocks still on record, so tests need not return every
  // allocation.
  for (auto& [address, count] : pages) std::free(reinterpret_cast<void*>(address));
  for (auto& [block, size] : pool) std::free(block);
  // Cleared last, since the clean-up above may still go through fw().
  the_firmware = nullptr;
}

void firmware::install() {
  installed_ = true;
  efi::systab = &st;
  efi::image_handle = image;
  // Kept for the destructor to put back. Install once per object: a second call would save hybrid_
  // itself as the platform to restore.
  saved_platform_ = platform;
  // Starts from the real EFI operations, so whatever is not replaced below runs the real code
  // against the fake tables.
  hybrid_ = efi_platform_ops;
  // Halting and the processor's own instructions cannot run on the host.
  hybrid_.halt = test::ops.halt;
  hybrid_.cpuid_present = test::ops.cpuid_present;
  hybrid_.cpuid = test::ops.cpuid;
  hybrid_.port_in = test::ops.port_in;
  hybrid_.port_out = test::ops.port_out;
  hybrid_.read_msr = test::ops.read_msr;
  hybrid_.write_msr = test::ops.write_msr;
  platform = &hybrid_;
}

size_t firmware::count_calls(const std::string& name) const {
  // Matches whole names as passed to note(), such as "Stall". Copying and filling memory are not
  // noted, so they count as 0.
  return static_cast<size_t>(std::count(calls.begin(), calls.end(), name));
}

}  // namespace vesk::test::fw
