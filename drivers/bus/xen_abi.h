// The numbers of the public Xen interfaces that the platform driver, the
// grant-table allocator and the store client use: hypercalls and their
// commands, HVM parameters, physmap spaces, the shared-info page's event
// bits, the CPUID leaves, grant-table entry flags and the store ring.
#pragma once

#include "core.h"

namespace vesk {

namespace xen_hcall {  // hypercall numbers
constexpr u32 memory_op = 12;
constexpr u32 xen_version = 17;
constexpr u32 grant_table_op = 20;
constexpr u32 event_channel_op = 32;
constexpr u32 hvm_op = 34;
}  // namespace xen_hcall
namespace xen_memop {
constexpr u32 add_to_physmap = 7;
constexpr u32 remove_from_physmap = 15;
}  // namespace xen_memop
namespace xen_gntop {
constexpr u32 query_size = 6;
constexpr u32 set_version = 8;
constexpr u32 get_version = 10;
}  // namespace xen_gntop
namespace xen_evtop {
constexpr u32 close = 3;
constexpr u32 send = 4;
constexpr u32 alloc_unbound = 6;
}  // namespace xen_evtop
constexpr u32 xen_hvmop_get_param = 1;
constexpr u32 xen_hvm_param_store_pfn = 1;
constexpr u32 xen_hvm_param_store_evtchn = 2;
constexpr u32 xen_space_shared_info = 0;
constexpr u32 xen_space_grant_table = 1;

// The shared-info page's event-pending bit array, one bit per port.
constexpr u32 xen_shared_info_pending = 2048;
constexpr u32 xen_event_ports = 4096;

// The CPUID leaves searched for the hypervisor's signature.
constexpr u32 xen_cpuid_first = 0x40000000;
constexpr u32 xen_cpuid_end = 0x40010000;
constexpr u32 xen_cpuid_step = 0x100;

// Grant-table entries: flags u16, domain u16, frame (u32 in v1, u64 at 8 in v2).
constexpr u16 xen_grant_permit_access = 1;
constexpr u16 xen_grant_busy_mask = 3;
constexpr u32 xen_grant_reserved = 8;

// The store ring in its shared page.
namespace xenstore_ring {
constexpr u32 size = 1024;
constexpr u32 request = 0;
constexpr u32 response = 1024;
constexpr u32 req_cons = 2048;
constexpr u32 req_prod = 2052;
constexpr u32 rsp_cons = 2056;
constexpr u32 rsp_prod = 2060;
}  // namespace xenstore_ring
constexpr u32 xenstore_header_size = 16;
enum : u32 {
  xs_directory = 1,
  xs_read = 2,
  xs_write = 11,
  xs_remove = 13,
  xs_error = 16,
};
// The longest store reply payload taken: what fits the ring with its header.
constexpr u32 xenstore_max_payload = xenstore_ring::size - xenstore_header_size;

}  // namespace vesk
