// The Hyper-V synthetic interface: the guest identity, the hypercall page
// and the synthetic interrupt controller (SynIC) with its message and
// event-flags pages. Nothing runs on interrupts: messages are polled.
// VMBus (vmbus.h) is built on the three primitives here: post a message,
// wait for a message, signal an event.
#pragma once

#include "core.h"
#include "drivers/bus/device.h"

namespace vesk {

#ifndef VESK_HYPERV_VENDOR_ID
#define VESK_HYPERV_VENDOR_ID 0x5645
#endif
// The system's maker as the hypervisor sees it: 15 bits, chosen at build
// time, shared by the guest identity, the GPADL ids and the network
// adapter's transaction ids.
constexpr u32 hyperv_vendor_id = VESK_HYPERV_VENDOR_ID;
static_assert(hyperv_vendor_id < 0x8000, "the vendor identifier has 15 bits");

// The guest identity: an open-source guest (bit 63) of this vendor.
constexpr u64 hyperv_guest_id = u64{1} << 63 | u64{hyperv_vendor_id} << 48;

constexpr size_t hyperv_page_size = 4096;
constexpr size_t hyperv_message_size = 256;
constexpr size_t hyperv_message_header = 16;
constexpr size_t hyperv_message_payload_max = 240;

struct vmbus_session;

// The "Hyper-V" root's private state.
struct hyperv_host {
  void* hypercall_page;
  void* message_page;
  void* event_page;
  // The input of every hypercall, and where a received message lands
  // (header first, payload after 16 bytes). 256 bytes, 256-aligned.
  u8* message_buffer;
  vmbus_session* vmbus;
  // Each interrupt source's register as found when it was unmasked.
  u64 sint_found[16];
};

int hyperv_root_probe(bus_root* root);
void hyperv_root_remove(bus_root* root);

// Allocates a zeroed, 4096-aligned page into each listed place (a list of
// void** ending in none); on failure frees those already taken.
[[nodiscard]] int hyperv_pages_alloc(hyperv_host* host, ...);
// Frees the listed pages (a list of void* ending in none).
void hyperv_pages_free(hyperv_host* host, ...);

[[nodiscard]] int hyperv_message_post(hyperv_host* host, u32 connection, u32 type, const void* data, size_t length);
// On success the message (header, then payload) is in the message buffer.
[[nodiscard]] int hyperv_message_wait(hyperv_host* host, u32 source);
[[nodiscard]] int hyperv_event_signal(hyperv_host* host, u32 connection, u32 flag);
void hyperv_sint_unmask(hyperv_host* host, u32 source);
void hyperv_sint_mask(hyperv_host* host, u32 source);

// The received message's fields in the message buffer.
inline u32 hyperv_message_type(const hyperv_host* host) {
  u32 type;
  memcpy(&type, host->message_buffer, 4);
  return type;
}
inline u32 hyperv_message_length(const hyperv_host* host) { return host->message_buffer[4]; }

}  // namespace vesk
