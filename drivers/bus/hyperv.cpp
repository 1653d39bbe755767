/*
 * Detects Hyper-V, claims its guest interface, starts VMBus on top, and supplies the hypercall and
 * message calls declared for it. Until all allocations have succeeded, probing only reads CPUID
 * and the identity MSR, so an early failure has no register to restore. Then come identity,
 * hypercall page, SynIC pages, SynIC switch and VMBus, in that order; teardown starts at VMBus and
 * releases the memory last. One message buffer is both hypercall input and landing place for
 * received messages, so a post, a signal or a successful wait overwrites what it held.
 */
#include "drivers/bus/hyperv.h"

#include <stdarg.h>

#include "drivers/bus/hyperv_hypercall.h"
#include "drivers/bus/regs.h"
#include "drivers/bus/vmbus.h"
#include "platform.h"

namespace vesk {
namespace {

// The synthetic MSRs.
enum : u32 {
  msr_guest_os_id = 0x40000000,
  msr_hypercall = 0x40000001,
  msr_scontrol = 0x40000080,
  msr_siefp = 0x40000082,
  msr_simp = 0x40000083,
  msr_eom = 0x40000084,
  msr_sint0 = 0x40000090,
};

// CPUID leaves and bits.
constexpr u32 cpuid_hypervisor_present = u32{1} << 31;
constexpr u32 hv_interface_signature = 0x31237648;  // "Hv#1"
// The feature bits are tested in EAX of leaf 0x40000003, the privilege bits in EBX.
constexpr u32 feature_synic_msrs = 1u << 2;
constexpr u32 feature_hypercall_msrs = 1u << 5;
constexpr u32 privilege_post_messages = 1u << 4;
constexpr u32 privilege_signal_events = 1u << 5;

constexpr u64 msr_enable = 1;
constexpr u64 msr_low_bits = 0xfff;
// Bits 1 to 11: what a disabled page MSR keeps.
constexpr u64 msr_reserved_bits = 0xffe;

constexpr u64 sint_vector_mask = 0xff;
constexpr u64 sint_masked = u64{1} << 16;
constexpr u64 sint_auto_eoi = u64{1} << 17;
constexpr u64 sint_vector = 0x75;

enum : u16 { hypercall_post_message = 0x5c, hypercall_signal_event = 0x5d };

// With the 1 ms delay after each empty poll, a wait gives up after about a second.
constexpr u32 wait_polls = 1000;

constexpr int no_memory_state = error_code(errnum::enomem, errfile_hyperv, 1);
constexpr int no_memory_pages = error_code(errnum::enomem, errfile_hyperv, 2);
constexpr int no_memory_buffer = error_code(errnum::enomem, errfile_hyperv, 3);
constexpr int not_hyperv = error_code(errnum::enodev, errfile_hyperv, 1);
constexpr int no_features = error_code(errnum::enodev, errfile_hyperv, 2);
constexpr int no_privileges = error_code(errnum::eacces, errfile_hyperv, 1);
constexpr int already_claimed = error_code(errnum::ebusy, errfile_hyperv, 1);
constexpr int post_too_long = error_code(errnum::emsgsize, errfile_hyperv, 1);
constexpr int message_too_long = error_code(errnum::erange, errfile_hyperv, 1);
constexpr int no_message = error_code(errnum::etimedout, errfile_hyperv, 1);

u64 read_msr(u32 msr) { return platform->read_msr(msr); }
void write_msr(u32 msr, u64 value) { platform->write_msr(msr, value); }

u64 address_of(const void* p) { return static_cast<u64>(reinterpret_cast<uptr>(p)); }

// The hypervisor's status of a call, as an error code: the platform class
// with the status in the low byte.
int hypercall_result(u64 result) {
  // Status 0 is success. Status 2, for example, puts 0x02 in the low byte of the platform error,
  // which is then negated.
  u32 status = static_cast<u32>(result & 0xffff);
  if (status == 0) return 0;
  u32 positive = (error_code_positive(errnum::platform, errfile_hyperv) & ~0xffu) | (status & 0xff);
  return -static_cast<int>(positive);
}

// The alignment matters as much as the size: page_msr_enable() ORs flag bits into the low 12 bits
// of the address.
void* page_alloc() {
  void* page = heap_alloc_aligned(hyperv_page_size, hyperv_page_size, 0);
  if (page) memset(page, 0, hyperv_page_size);
  return page;
}

void page_free(void* page) {
  if (page) heap_free_sized(page, hyperv_page_size);
}

// Clears enable bit and address but keeps the reserved bits. This has to happen before the pages
// are freed, or the hypervisor could still write messages into memory that has a new owner.
void synic_disable() {
  write_msr(msr_scontrol, read_msr(msr_scontrol) & ~msr_enable);
  write_msr(msr_siefp, read_msr(msr_siefp) & msr_reserved_bits);
  write_msr(msr_simp, read_msr(msr_simp) & msr_reserved_bits);
}

// The page goes first, while the identity it depends on is still set. An identity of 0 also lets a
// later probe pass its already_claimed test.
void hypercall_disable() {
  write_msr(msr_hypercall, read_msr(msr_hypercall) & msr_reserved_bits);
  write_msr(msr_guest_os_id, 0);
}

// Keeps the register's low 12 bits: a page at 0x7f000 and a found value of 0x6 give 0x7f007.
void page_msr_enable(u32 msr, const void* page) {
  write_msr(msr, (read_msr(msr) & msr_low_bits) | address_of(page) | msr_enable);
}

// Accepts a partly built host, since the structure starts zeroed, but hypercall_page must already
// be allocated. The registers must no longer refer to these pages.
void host_free(hyperv_host* host) {
  if (host->message_buffer) heap_free_sized(host->message_buffer, hyperv_message_size);
  efi_code_pages_free(host->hypercall_page, 1);
  hyperv_pages_free(host, host->message_page, host->event_page, nullptr);
  free(host);
}

// Detection, before anything is written.
int hyperv_detect() {
  if (!platform->cpuid_present()) return not_hyperv;
  u32 regs[4];
  platform->cpuid(1, 0, regs);
  if (!(regs[2] & cpuid_hypervisor_present)) return not_hyperv;
  // Leaves past the hypervisor's highest one read as some other leaf:
  // the range must reach the features leaf before any of it is believed.
  platform->cpuid(0x40000000, 0, regs);
  if (regs[0] < 0x40000003 || regs[0] > 0x400000ff) return not_hyperv;
  platform->cpuid(0x40000001, 0, regs);
  if (regs[0] != hv_interface_signature) return not_hyperv;
  platform->cpuid(0x40000003, 0, regs);
  if (!(regs[0] & feature_hypercall_msrs) || !(regs[0] & feature_synic_msrs)) return no_features;
  if (!(regs[1] & privilege_post_messages) || !(regs[1] & privilege_signal_events)) return no_privileges;
  return 0;
}

}  // namespace

// The first pass fills the places in order and stops at the first failure, which leaves a null in
// that place. The second pass walks the same list again and uses that null as its end mark, so
// places after it are never touched.
int hyperv_pages_alloc(hyperv_host* host, ...) {
  va_list args;
  va_start(args, host);
  int rc = 0;
  for (void** place = va_arg(args, void**); place; place = va_arg(args, void**)) {
    *place = page_alloc();
    if (!*place) {
      rc = no_memory_pages;
      break;
    }
  }
  va_end(args);
  if (rc == 0) return 0;
  va_start(args, host);
  for (void** place = va_arg(args, void**); place; place = va_arg(args, void**)) {
    if (!*place) break;
    page_free(*place);
    *place = nullptr;
  }
  va_end(args);
  return rc;
}

// A null page ends the list just as the terminator does. host_free() can list its two pages
// because hyperv_pages_alloc() sets both or neither.
void hyperv_pages_free(hyperv_host* host, ...) {
  va_list args;
  va_start(args, host);
  for (void* page = va_arg(args, void*); page; page = va_arg(args, void*)) page_free(page);
  va_end(args);
}

// The 16-byte header is connection, a zero word, type and length; with the largest payload of 240
// bytes it fills the 256-byte buffer exactly. Data must not point into the message buffer, which
// is cleared first.
int hyperv_message_post(hyperv_host* host, u32 connection, u32 type, const void* data, size_t length) {
  if (length > hyperv_message_payload_max) return post_too_long;
  u8* buffer = host->message_buffer;
  memset(buffer, 0, hyperv_message_size);
  u32 header[4] = {connection, 0, type, static_cast<u32>(length)};
  memcpy(buffer, header, sizeof(header));
  memcpy(buffer + hyperv_message_header, data, length);
  return hypercall_result(
      hyperv_hypercall(host->hypercall_page, hypercall_post_message, address_of(buffer), 0));
}

// The input is 8 bytes: connection, 16-bit flag and 16 zero bits. It replaces the type and length
// of a received message, so read those before signalling.
int hyperv_event_signal(hyperv_host* host, u32 connection, u32 flag) {
  u8* buffer = host->message_buffer;
  u32 connection_field = connection;
  u16 flag_field[2] = {static_cast<u16>(flag), 0};
  memcpy(buffer, &connection_field, 4);
  memcpy(buffer + 4, flag_field, 4);
  return hypercall_result(
      hyperv_hypercall(host->hypercall_page, hypercall_signal_event, address_of(buffer), 0));
}

int hyperv_message_wait(hyperv_host* host, u32 source) {
  // Each source owns one 256-byte slot of the message page: source 2 starts at byte 512, and 16
  // slots fill the page.
  volatile u8* slot = static_cast<volatile u8*>(host->message_page) + size_t{source % 16} * hyperv_message_size;
  volatile u32* slot_type = reinterpret_cast<volatile u32*>(slot);
  for (u32 poll = 0; poll < wait_polls; poll++) {
    // A type of 0 marks an empty slot. The read barrier keeps the remaining fields from being read
    // before the type was seen.
    if (*slot_type != 0) {
      rmb();
      // The payload size is the host's: a slot holds at most 240 bytes.
      size_t length = slot[4];
      // The length byte can say up to 255, but header plus payload must fit 256 bytes. An
      // oversized message is dropped and its slot released, so that the next one can arrive.
      if (length > hyperv_message_payload_max) {
        *slot_type = 0;
        mb();
        write_msr(msr_eom, 0);
        return message_too_long;
      }
      u8* buffer = host->message_buffer;
      memset(buffer, 0, hyperv_message_size);
      for (size_t i = 0; i < hyperv_message_header + length; i++) buffer[i] = slot[i];
      // The copy must be complete before the type is cleared, because from then on the host may
      // refill the slot.
      mb();
      *slot_type = 0;
      mb();
      return 0;
    }
    // Tells the hypervisor that the slot is free, so that it delivers a message it held back while
    // the slot was full.
    write_msr(msr_eom, 0);
    delay_ms(1);
  }
  return no_message;
}

// A found value of 0x10000 (masked, vector 0) becomes 0x20075. The found value is saved for
// hyperv_sint_mask(), so unmasking twice in a row would save this function's own setting instead.
void hyperv_sint_unmask(hyperv_host* host, u32 source) {
  u32 msr = msr_sint0 + source % 16;
  u64 found = read_msr(msr);
  host->sint_found[source % 16] = found;
  write_msr(msr, (found & ~(sint_vector_mask | sint_masked)) | sint_auto_eoi | sint_vector);
}

// Masking gives the source back its vector as found, so that the booted
// system meets the register as the firmware left it.
void hyperv_sint_mask(hyperv_host* host, u32 source) {
  u32 msr = msr_sint0 + source % 16;
  u64 vector = host->sint_found[source % 16] & sint_vector_mask;
  write_msr(msr, (read_msr(msr) & ~(sint_auto_eoi | sint_vector_mask)) | vector | sint_masked);
}

int hyperv_root_probe(bus_root* root) {
  auto* host = static_cast<hyperv_host*>(malloc_zeroed(sizeof(hyperv_host)));
  if (!host) return no_memory_state;
  int rc = hyperv_detect();
  if (rc != 0) {
    free(host);
    return rc;
  }
  // The hypervisor overlays its call sequence on this page and every
  // hypercall runs it: a code page of the firmware's, not the heap, which
  // firmware with memory protection maps no-execute.
  host->hypercall_page = efi_code_pages_alloc(1);
  if (!host->hypercall_page) {
    free(host);
    return no_memory_pages;
  }
  rc = hyperv_pages_alloc(host, &host->message_page, &host->event_page, nullptr);
  if (rc != 0) {
    host_free(host);
    return rc;
  }
  host->message_buffer = static_cast<u8*>(heap_alloc_aligned(hyperv_message_size, hyperv_message_size, 0));
  if (!host->message_buffer) {
    host_free(host);
    return no_memory_buffer;
  }
  memset(host->message_buffer, 0, hyperv_message_size);
  // A non-zero identity means that something else already uses the interface. Its registers are
  // left alone and only the memory is given back.
  if (read_msr(msr_guest_os_id) != 0) {
    host_free(host);
    return already_claimed;
  }

  // The identity has to be set first: the hypervisor does not enable the hypercall page while it
  // is 0. The SynIC is switched on last, when both its pages are in place.
  write_msr(msr_guest_os_id, hyperv_guest_id);
  page_msr_enable(msr_hypercall, host->hypercall_page);
  page_msr_enable(msr_simp, host->message_page);
  page_msr_enable(msr_siefp, host->event_page);
  write_msr(msr_scontrol, read_msr(msr_scontrol) | msr_enable);

  rc = vmbus_bus_probe(host, root);
  if (rc != 0) {
    synic_disable();
    hypercall_disable();
    host_free(host);
    return rc;
  }
  // Set only on full success, so hyperv_root_remove() takes a null here as nothing to undo.
  root->priv = host;
  return 0;
}

void hyperv_root_remove(bus_root* root) {
  auto* host = static_cast<hyperv_host*>(root->priv);
  if (!host) return;
  // VMBus goes first, while hypercalls and messages still work.
  vmbus_bus_remove(host, root);
  synic_disable();
  hypercall_disable();
  host_free(host);
  root->priv = nullptr;
}

}  // namespace vesk
