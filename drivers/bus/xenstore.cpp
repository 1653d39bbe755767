// The Xen store client: one request at a time over the shared ring page,
// each answered by one reply with the same request id.
//
// The store daemon is another domain: its indices are checked against the
// ring before a byte is taken, a reply longer than the ring can carry is
// refused rather than waited for, and every wait ends after a bound, so a
// daemon that stops half-way through a reply cannot hang the system.
#include <stdarg.h>

#include "drivers/bus/regs.h"
#include "drivers/bus/xen.h"
#include "drivers/bus/xen_abi.h"

namespace vesk {
namespace {

constexpr int no_memory = error_code(errnum::enomem, errfile_xenstore, 1);
constexpr int store_error = error_code(errnum::eio, errfile_xenstore, 2);
constexpr int not_a_number = error_code(errnum::einval, errfile_xenstore, 4);
// The daemon did not take our request, or did not answer, within the bound.
constexpr int no_answer = error_code(errnum::etimedout, errfile_xenstore, 5);
// Ring indices that no daemon keeping to the protocol writes.
constexpr int bad_index = error_code(errnum::eproto, errfile_xenstore, 6);
constexpr int reply_too_long = error_code(errnum::emsgsize, errfile_xenstore, 7);
constexpr int request_too_long = error_code(errnum::emsgsize, errfile_xenstore, 8);
// The most components a key has in this system, and then some.
constexpr u32 max_components = 16;
constexpr int too_many_components = error_code(errnum::einval, errfile_xenstore, 9);

struct deadline {
  u64 start = efi_ticks();
  bool passed() const { return efi_ticks() - start >= xen_wait_seconds * efi_tick_rate(); }
};

// Bytes the daemon has written past `from`, or -1 when its producer is not
// within one ring of it.
i64 reply_bytes(xen_host* host, u32 from) {
  u32 ready = xen_read32(host->store + xenstore_ring::rsp_prod) - from;
  return ready > xenstore_ring::size ? i64{-1} : i64{ready};
}

[[nodiscard]] int ring_put(xen_host* host, const void* data, u32 length) {
  auto* bytes = static_cast<const u8*>(data);
  u32 produced = xen_read32(host->store + xenstore_ring::req_prod);
  deadline limit;
  for (u32 i = 0; i < length; i++) {
    for (;;) {
      u32 taken = produced - xen_read32(host->store + xenstore_ring::req_cons);
      if (taken > xenstore_ring::size) return bad_index;
      if (taken < xenstore_ring::size) break;
      if (limit.passed()) return no_answer;
      cpu_halt();
    }
    host->store[xenstore_ring::request + (produced & (xenstore_ring::size - 1))] = bytes[i];
    produced++;
  }
  wmb();
  xen_write32(host->store + xenstore_ring::req_prod, produced);
  mb();
  return 0;
}

// Takes `length` bytes of the reply; with no destination they are counted
// and dropped.
[[nodiscard]] int ring_get(xen_host* host, void* destination, u32 length, const deadline& limit) {
  auto* out = static_cast<u8*>(destination);
  u32 start = xen_read32(host->store + xenstore_ring::rsp_cons);
  u32 consumed = start;
  for (u32 i = 0; i < length; i++) {
    for (;;) {
      i64 ready = reply_bytes(host, start);
      if (ready < 0) return bad_index;
      if (ready > consumed - start) break;
      if (limit.passed()) return no_answer;
      cpu_halt();
    }
    rmb();
    u8 byte = host->store[xenstore_ring::response + (consumed & (xenstore_ring::size - 1))];
    if (out) out[i] = byte;
    consumed++;
  }
  mb();
  xen_write32(host->store + xenstore_ring::rsp_cons, consumed);
  mb();
  return 0;
}

// Drops whatever the daemon has written so far, so that the next reply
// starts at a header again.
void ring_drop_all(xen_host* host) {
  if (reply_bytes(host, xen_read32(host->store + xenstore_ring::rsp_cons)) < 0) return;
  mb();
  xen_write32(host->store + xenstore_ring::rsp_cons, xen_read32(host->store + xenstore_ring::rsp_prod));
  mb();
}

bool test_and_clear_pending(xen_host* host, u32 port) {
  auto* words = reinterpret_cast<u64*>(host->shared_info + xen_shared_info_pending);
  u64 mask = u64{1} << (port % 64);
  return (__atomic_fetch_and(&words[port / 64], ~mask, __ATOMIC_SEQ_CST) & mask) != 0;
}

[[nodiscard]] int request_send(xen_host* host, u32 type, u32 id, const char* value,
                               const char* const* components) {
  u32 count = 0;
  u32 payload = value ? static_cast<u32>(strlen(value)) : 0;
  for (; components[count]; count++) payload += static_cast<u32>(strlen(components[count])) + 1;
  if (payload + xenstore_header_size > xenstore_ring::size) return request_too_long;
  u32 header[4] = {type, id, 0, payload};
  int rc = ring_put(host, header, sizeof(header));
  for (u32 i = 0; rc == 0 && i < count; i++) {
    if (i > 0) rc = ring_put(host, "/", 1);
    if (rc == 0) rc = ring_put(host, components[i], static_cast<u32>(strlen(components[i])));
  }
  if (rc == 0) rc = ring_put(host, "", 1);
  if (rc == 0 && value) rc = ring_put(host, value, static_cast<u32>(strlen(value)));
  if (rc == 0) rc = xen_event_send(host, host->store_port);
  return rc;
}

// Gathers the components up to the none that ends them.
[[nodiscard]] int collect(va_list args, const char* out[max_components + 1]) {
  for (u32 i = 0;; i++) {
    const char* part = va_arg(args, const char*);
    if (i == max_components) {
      out[i] = nullptr;
      return part ? too_many_components : 0;
    }
    out[i] = part;
    if (!part) return 0;
  }
}

[[nodiscard]] int parse_number(const char* text, u64* value) {
  if (!text[0]) return not_a_number;
  u64 result = 0;
  for (const char* p = text; *p; p++) {
    if (*p < '0' || *p > '9') return not_a_number;
    u64 digit = static_cast<u64>(*p - '0');
    if (result > (~u64{0} - digit) / 10) return not_a_number;
    result = result * 10 + digit;
  }
  *value = result;
  return 0;
}

}  // namespace

int xenstore_transact(xen_host* host, u32 type, char** reply, size_t* length, const char* value,
                      const char* const* components) {
  u32 id = ++host->store_request_id;
  int rc = request_send(host, type, id, value, components);
  if (rc != 0) return rc;

  // A reply to an earlier request that came after its caller gave up is
  // still in the ring: it is taken and dropped, and the wait for ours goes
  // on. So one late reply costs one request, not every one after it.
  deadline limit;
  for (bool dropped = false;; dropped = true) {
    // The daemon's event says a reply is there; after a dropped one, ours
    // may have come with it, under the same event.
    for (;;) {
      if (test_and_clear_pending(host, host->store_port)) break;
      if (dropped) {
        i64 ready = reply_bytes(host, xen_read32(host->store + xenstore_ring::rsp_cons));
        if (ready < 0 || ready >= i64{xenstore_header_size}) break;
      }
      if (limit.passed()) return no_answer;
      cpu_halt();
    }
    u32 header[4];
    rc = ring_get(host, header, sizeof(header), limit);
    if (rc == 0 && header[3] > xenstore_max_payload) rc = reply_too_long;
    if (rc != 0) {
      ring_drop_all(host);
      return rc;
    }
    if (header[1] != id) {
      rc = ring_get(host, nullptr, header[3], limit);
      if (rc != 0) {
        ring_drop_all(host);
        return rc;
      }
      continue;
    }
    auto* payload = static_cast<char*>(malloc_zeroed(size_t{header[3]} + 1));
    rc = ring_get(host, payload, header[3], limit);
    if (rc != 0) {
      ring_drop_all(host);
      free(payload);
      return rc;
    }
    if (!payload) rc = no_memory;
    else if (header[0] == xs_error) rc = store_error;
    if (rc != 0) {
      free(payload);
      return rc;
    }
    if (length) *length = header[3];
    if (reply) *reply = payload;
    else free(payload);
    return 0;
  }
}

int xenstore_get(xen_host* host, char** value, ...) {
  const char* parts[max_components + 1];
  va_list args;
  va_start(args, value);
  int rc = collect(args, parts);
  va_end(args);
  if (rc != 0) return rc;
  return xenstore_transact(host, xs_read, value, nullptr, nullptr, parts);
}

int xenstore_get_number(xen_host* host, u64* value, ...) {
  const char* parts[max_components + 1];
  va_list args;
  va_start(args, value);
  int rc = collect(args, parts);
  va_end(args);
  if (rc != 0) return rc;
  char* text = nullptr;
  rc = xenstore_transact(host, xs_read, &text, nullptr, nullptr, parts);
  if (rc != 0) return rc;
  rc = parse_number(text, value);
  free(text);
  return rc;
}

int xenstore_put_number(xen_host* host, i64 value, ...) {
  const char* parts[max_components + 1];
  va_list args;
  va_start(args, value);
  int rc = collect(args, parts);
  va_end(args);
  if (rc != 0) return rc;
  char text[21];
  (void)snprintf(text, sizeof(text), "%ld", value);
  return xenstore_transact(host, xs_write, nullptr, nullptr, text, parts);
}

int xenstore_remove(xen_host* host, ...) {
  const char* parts[max_components + 1];
  va_list args;
  va_start(args, host);
  int rc = collect(args, parts);
  va_end(args);
  if (rc != 0) return rc;
  return xenstore_transact(host, xs_remove, nullptr, nullptr, nullptr, parts);
}

int xenstore_list(xen_host* host, char** names, size_t* length, ...) {
  const char* parts[max_components + 1];
  va_list args;
  va_start(args, length);
  int rc = collect(args, parts);
  va_end(args);
  if (rc != 0) return rc;
  return xenstore_transact(host, xs_directory, names, length, nullptr, parts);
}

}  // namespace vesk
