/*
 * Sets up a guest's link to the Xen hypervisor and hands out what its devices need: hypercalls,
 * event ports, grant entries and mapped pages. The probe's order is strict, since everything after
 * the hypercall pages calls through them: CPUID leaves, hypercall pages, shared-info page, grant
 * table, store, then bus enumeration. All state sits in one xen_host, kept in the PCI function's
 * priv. A grant entry goes from take to access to revoke to release, and the entry's own words in
 * the shared table record whether it is held.
 */
#include "drivers/bus/xen.h"
#include "drivers/bus/xen_abi.h"

#include "drivers/bus/regs.h"

namespace vesk {
namespace {

constexpr int no_memory = error_code(errnum::enomem, errfile_xen, 1);
constexpr int not_xen = error_code(errnum::enodev, errfile_xen, 2);
constexpr int no_store = error_code(errnum::enodev, errfile_xen, 3);
// The window cannot take the shared-info page, or the grant table.
constexpr int no_room_shared_info = error_code(errnum::enomem, errfile_xen, 4);
constexpr int no_room_grants = error_code(errnum::enodev, errfile_xen, 5);
// The hypervisor names no hypercall page, or more than we take.
constexpr int bad_hypercall_area = error_code(errnum::enodev, errfile_xen, 6);
constexpr int grants_exhausted = error_code(errnum::enobufs, errfile_xengrant, 1);
constexpr int grant_version_unknown = error_code(errnum::enotsup, errfile_xengrant, 2);
constexpr int frame_too_large = error_code(errnum::erange, errfile_xengrant, 3);
constexpr int bad_reference = error_code(errnum::einval, errfile_xengrant, 4);

// More hypercall pages than this is not a hypervisor we know.
constexpr u32 max_hypercall_pages = 16;
constexpr u32 bar_window = pci_reg_bar0 + 4;

// The hypervisor reads and fills these argument records at fixed offsets, so field order, widths
// and padding are part of the call.
struct add_to_physmap {
  u16 domain;
  u16 size;
  u32 space;
  u64 index;
  u64 frame;
};
static_assert(sizeof(add_to_physmap) == 24);
struct remove_from_physmap {
  u16 domain;
  u16 pad[3];
  u64 frame;
};
static_assert(sizeof(remove_from_physmap) == 16);
struct grant_query_size {
  u16 domain;
  u16 pad;
  u32 current_frames;
  u32 maximum_frames;
  i16 status;
  u16 pad2;
};
static_assert(sizeof(grant_query_size) == 16);
struct grant_get_version {
  u16 domain;
  u16 pad;
  u32 version;
};
struct hvm_get_param {
  u16 domain;
  u16 pad;
  u32 index;
  u64 value;
};
static_assert(sizeof(hvm_get_param) == 16);
struct event_alloc_unbound {
  u16 domain;
  u16 remote;
  u32 port;
};

// The platform error carrying Xen's error number in its low byte.
int hypercall_error(i64 result) {
  // A result of -22 puts 0x16 in the low byte; the whole code is then negated like other errors.
  u32 positive = (error_code_positive(errnum::platform, errfile_xen) & ~0xffu) |
                 (static_cast<u32>(-result) & 0xff);
  return -static_cast<int>(positive);
}

// Does no range check: callers keep the reference below grant_entries, or the pointer would lie
// past the mapped table.
u8* grant_entry(xen_host* host, u32 reference) {
  return host->grant_table + (size_t{reference} << (3 + host->grant_shift));
}

// Zeroes one entry, 8 bytes in version 1, 16 in version 2, a word at a
// time as the hypervisor reads it.
void clear_entry(const xen_host* host, u8* entry) {
  for (u32 i = 0; i < 8u << host->grant_shift; i += 4) xen_write32(entry + i, 0);
}

// A 4096-byte frame holds 512 entries in version 1 and 256 in version 2.
u32 grant_entries(const xen_host* host) {
  return static_cast<u32>(host->grant_length / 8 >> host->grant_shift);
}

// Window pages must be unmapped before this, because unmapping is itself a hypercall through the
// pages freed here.
void free_host(xen_host* host) {
  efi_code_pages_free(host->hypercall_pages, host->hypercall_length / xen_page_size);
  free(host);
}

// The hypervisor's leaves: the first block whose signature reads
// "XenVMMXenVMM"; 0 when there is none.
u32 find_cpuid_base() {
  if (!platform->cpuid_present()) return 0;
  // Xen's block need not come first: when Xen also presents another hypervisor's interface, that
  // one takes the lowest leaves.
  for (u32 leaf = xen_cpuid_first; leaf < xen_cpuid_end; leaf += xen_cpuid_step) {
    u32 regs[4] = {};
    platform->cpuid(leaf, 0, regs);
    // "XenV" "MMXe" "nVMM" in EBX, ECX, EDX.
    if (regs[1] == 0x566e6558 && regs[2] == 0x65584d4d && regs[3] == 0x4d4d566e) return leaf;
  }
  return 0;
}

}  // namespace

// Positive results are folded into 0, so a call that answers by its return value loses the answer
// here. For grant table operations count is the number of records, hence the 1 those callers pass.
int xen_call(xen_host* host, u32 number, u32 command, void* argument, u64 count) {
  i64 result = xen_hypercall(host->hypercall_pages, number, command, reinterpret_cast<uptr>(argument), count);
  return result < 0 ? hypercall_error(result) : 0;
}

int xen_event_send(xen_host* host, u32 port) {
  u32 record = port;
  return xen_call(host, xen_hcall::event_channel_op, xen_evtop::send, &record);
}

int xen_event_alloc_unbound(xen_host* host, u16 remote, u32* port) {
  // The new port belongs to this domain and is for remote to bind. The hypervisor fills in the
  // port field, which is copied out only on success.
  event_alloc_unbound record = {xen_domid_self, remote, 0};
  int rc = xen_call(host, xen_hcall::event_channel_op, xen_evtop::alloc_unbound, &record);
  if (rc == 0) *port = record.port;
  return rc;
}

void xen_event_close(xen_host* host, u32 port) {
  u32 record = port;
  (void)xen_call(host, xen_hcall::event_channel_op, xen_evtop::close, &record);
}

// Hands out window space from the front, in whole pages, and uses the physical address directly as
// the pointer. xen_window_unmap removes the pages but does not lower window_used, so their space
// is not handed out again.
u8* xen_window_map(xen_host* host, u32 space, size_t length) {
  if (!host->window_base || length > host->window_length - host->window_used) return nullptr;
  u64 first = (host->window_base + host->window_used) / xen_page_size;
  size_t pages = (length + xen_page_size - 1) / xen_page_size;
  for (size_t i = 0; i < pages; i++) {
    add_to_physmap record = {xen_domid_self, 0, space, i, first + i};
    if (xen_call(host, xen_hcall::memory_op, xen_memop::add_to_physmap, &record) != 0) {
      // Page i is the one that failed, so this removes i - 1 down to 0. window_used has not moved
      // yet, which leaves the space available to a later call.
      while (i-- > 0) {
        remove_from_physmap undo = {xen_domid_self, {}, first + i};
        (void)xen_call(host, xen_hcall::memory_op, xen_memop::remove_from_physmap, &undo);
      }
      return nullptr;
    }
  }
  host->window_used += pages * xen_page_size;
  return reinterpret_cast<u8*>(static_cast<uptr>(first * xen_page_size));
}

void xen_window_unmap(xen_host* host, u8* address, size_t length) {
  u64 first = reinterpret_cast<uptr>(address) / xen_page_size;
  size_t pages = (length + xen_page_size - 1) / xen_page_size;
  for (size_t i = 0; i < pages; i++) {
    remove_from_physmap record = {xen_domid_self, {}, first + i};
    (void)xen_call(host, xen_hcall::memory_op, xen_memop::remove_from_physmap, &record);
  }
}

int xen_grants_setup(xen_host* host) {
  grant_query_size size = {xen_domid_self, 0, 0, 0, 0, 0};
  int rc = xen_call(host, xen_hcall::grant_table_op, xen_gntop::query_size, &size, 1);
  if (rc != 0) return rc;
  host->grant_length = size_t{size.current_frames} * xen_page_size;
  u32 wanted = 1;
  (void)xen_call(host, xen_hcall::grant_table_op, xen_gntop::set_version, &wanted, 1);
  grant_get_version version = {xen_domid_self, 0, 0};
  host->grant_shift = 0;
  if (xen_call(host, xen_hcall::grant_table_op, xen_gntop::get_version, &version, 1) == 0) {
    if (version.version == 2) {
      host->grant_shift = 1;
    } else if (version.version > 2) {
      return grant_version_unknown;
    }
  }
  return 0;
}

int xen_grants_take(xen_host* host, u32* references, u32 count) {
  u32 entries = grant_entries(host);
  // The first test keeps the unsigned subtraction of the reserved entries from wrapping when the
  // table is very small.
  if (entries < xen_grant_reserved || entries - xen_grant_reserved - host->grants_in_use < count)
    return grants_exhausted;
  // One pass over the table at most: entries the count thinks free may be
  // held by someone else, and then there are fewer than asked for.
  u32 reference = host->grant_next;
  u32 left = count;
  for (u32 looked = 0; left > 0 && looked < entries; looked++) {
    if (reference >= entries) reference = 0;
    u8* entry = grant_entry(host, reference);
    // Writing our own domain with no flags set is the reservation: it grants nothing yet, but this
    // test makes later searches pass the entry by.
    if (reference >= xen_grant_reserved && (xen_read16(entry) & xen_grant_busy_mask) == 0 &&
        xen_read16(entry + 2) != xen_domid_self) {
      clear_entry(host, entry);
      xen_write16(entry + 2, xen_domid_self);
      references[--left] = reference;
    }
    reference++;
  }
  if (left > 0) {
    // References are filled from the back, so after a short pass exactly those from left to count
    // - 1 were taken and must be given back.
    for (u32 i = left; i < count; i++) clear_entry(host, grant_entry(host, references[i]));
    return grants_exhausted;
  }
  host->grants_in_use += count;
  // The next search resumes behind the last entry taken, which puts off reuse of freshly released
  // ones. The value may equal the entry count; the loop wraps it to 0.
  host->grant_next = reference;
  return 0;
}

void xen_grants_release(xen_host* host, const u32* references, u32 count) {
  u32 entries = grant_entries(host);
  for (u32 i = 0; i < count; i++) {
    if (references[i] >= entries) continue;
    // Clearing the domain word along with the flags is what makes the entry free for
    // xen_grants_take again.
    clear_entry(host, grant_entry(host, references[i]));
  }
  host->grants_in_use -= count;
}

// Grants the whole page that holds address; the offset within the page is dropped. The reference
// should come from xen_grants_take.
int xen_grant_access(xen_host* host, u32 reference, u16 domain, uptr address) {
  if (reference < xen_grant_reserved || reference >= grant_entries(host)) return bad_reference;
  u64 frame = address / xen_page_size;
  u8* entry = grant_entry(host, reference);
  if (host->grant_shift == 0) {
    // Version 1 has 32 bits for the frame number, which with 4096-byte pages reaches 16 TiB.
    if (frame > 0xffffffffu) return frame_too_large;
    xen_write32(entry + 4, static_cast<u32>(frame));
  } else {
    xen_write64(entry + 8, frame);
  }
  xen_write16(entry + 2, domain);
  // The flags word makes the entry live, so frame and domain must be visible before it; otherwise
  // the hypervisor could act on a half-written grant.
  wmb();
  xen_write16(entry, xen_grant_permit_access);
  wmb();
  return 0;
}

void xen_grant_revoke(xen_host* host, u32 reference) {
  if (reference < xen_grant_reserved || reference >= grant_entries(host)) return;
  u8* entry = grant_entry(host, reference);
  xen_write16(entry, 0);
  // With our own domain in it the entry stays reserved: it can be granted again, and
  // xen_grants_release is still needed to give it back.
  xen_write16(entry + 2, xen_domid_self);
  mb();
}

int xen_platform_probe(pci_function* func) {
  // Zeroed memory matters, because the cleanup paths read fields that later steps may not have
  // reached.
  auto* host = static_cast<xen_host*>(malloc_zeroed(sizeof(xen_host)));
  if (!host) return no_memory;
  host->window_base = pci_bar_base(func, bar_window);
  host->window_length = pci_bar_length(func, bar_window);
  pci_enable_function(func);

  int rc = 0;
  host->cpuid_base = find_cpuid_base();
  if (!host->cpuid_base) {
    free_host(host);
    return not_xen;
  }
  u32 regs[4] = {};
  // This leaf gives the number of hypercall pages in EAX and, in EBX, the MSR that takes their
  // address.
  platform->cpuid(host->cpuid_base + 2, 0, regs);
  u32 pages = regs[0];
  if (pages == 0 || pages > max_hypercall_pages) {
    free_host(host);
    return bad_hypercall_area;
  }
  host->hypercall_length = size_t{pages} * xen_page_size;
  // The hypervisor writes code into these pages and every hypercall runs
  // it: they are the firmware's code pages, not the heap, which firmware
  // with memory protection maps no-execute (the first call would fault).
  host->hypercall_pages = static_cast<u8*>(efi_code_pages_alloc(pages));
  if (!host->hypercall_pages) {
    // Not free_host: hypercall_length is already set, so it would ask to free pages that were
    // never allocated.
    free(host);
    return no_memory;
  }
  // This write makes the hypervisor fill in the call code, so no xen_call may come before it.
  platform->write_msr(regs[1], reinterpret_cast<uptr>(host->hypercall_pages));

  u8 scratch[16] = {};
  // Two version queries try out the new pages before anything depends on them; neither answer is
  // used.
  rc = xen_call(host, xen_hcall::xen_version, 0, nullptr);
  if (rc == 0) rc = xen_call(host, xen_hcall::xen_version, 1, scratch);
  if (rc != 0) {
    free_host(host);
    return rc;
  }

  host->shared_info = xen_window_map(host, xen_space_shared_info, xen_page_size);
  if (!host->shared_info) {
    free_host(host);
    return no_room_shared_info;
  }
  rc = xen_grants_setup(host);
  // From here on a step runs only while rc is 0, so that failures meet in the one cleanup below.
  if (rc == 0) {
    host->grant_table = host->grant_length ? xen_window_map(host, xen_space_grant_table, host->grant_length)
                                           : nullptr;
    if (!host->grant_table) rc = no_room_grants;
  }
  hvm_get_param param = {xen_domid_self, 0, xen_hvm_param_store_evtchn, 0};
  if (rc == 0) rc = xen_call(host, xen_hcall::hvm_op, xen_hvmop_get_param, &param);
  // The port's pending bit must lie in the shared-info page's array.
  if (rc == 0 && param.value >= xen_event_ports) rc = no_store;
  if (rc == 0) {
    host->store_port = static_cast<u32>(param.value);
    param = {xen_domid_self, 0, xen_hvm_param_store_pfn, 0};
    rc = xen_call(host, xen_hcall::hvm_op, xen_hvmop_get_param, &param);
  }
  // Zero means there is no store page; the upper bound keeps the multiplication by the page size
  // from overflowing a pointer.
  if (rc == 0 && (param.value == 0 || param.value > ~uptr{0} / xen_page_size)) rc = no_store;
  if (rc == 0) {
    host->store = reinterpret_cast<u8*>(static_cast<uptr>(param.value * xen_page_size));
    char* name = nullptr;
    // Reading one key shows that the store answers before devices are looked for; the value itself
    // is thrown away.
    rc = xenstore_get(host, &name, "name", nullptr);
    free(name);
  }
  if (rc == 0) {
    host->bus = &func->dev;
    rc = xenbus_enumerate(host, &func->dev);
  }
  if (rc != 0) {
    // Devices bound before a later one failed go too.
    xenbus_unbind_all(host, &func->dev);
    // Still null when the grant setup failed before the table was mapped.
    if (host->grant_table) xen_window_unmap(host, host->grant_table, host->grant_length);
    xen_window_unmap(host, host->shared_info, xen_page_size);
    free_host(host);
    return rc;
  }
  // Set only once everything has worked; xen_platform_remove takes null to mean there is nothing
  // to undo.
  func->priv = host;
  return 0;
}

void xen_platform_remove(pci_function* func) {
  auto* host = static_cast<xen_host*>(func->priv);
  if (!host) return;
  // Devices are unbound first, while the grant table and shared-info page they may use are still
  // mapped. The hypercall pages go last, since each unmapping calls through them.
  xenbus_unbind_all(host, &func->dev);
  xen_window_unmap(host, host->grant_table, host->grant_length);
  xen_window_unmap(host, host->shared_info, xen_page_size);
  free_host(host);
  func->priv = nullptr;
}

constinit const pci_id_entry xen_platform_ids[2] = {
    {"hvm", 0x5853, 0x0001, 0},
    {"hvm2", 0x5853, 0x0002, 0},
};

}  // namespace vesk
