/*
 * Completion callbacks append what they hear to one global record, which the fixture clears as it
 * is built, so a test reads results in completion order. A separate check looks for leftovers of
 * an adapter in the port list, the heap and the page blocks.
 */
#include "support/ib_adapter_bench.h"

#include <cstring>

#include "core/list.h"
#include "support/fake_platform.h"

namespace vesk::test {

ib_heard ib_bench_heard;

namespace {

void on_send(ib_port_device*, ib_qpair*, iochunk* chunk, int status) {
  ib_bench_heard.send_statuses.push_back(status);
  iochunk_free(chunk);
}

void on_recv(ib_port_device*, ib_qpair*, const ib_ud_addr* dest, const ib_ud_addr* source, iochunk_handle chunk,
             int status) {
  // Buffers flushed at destruction come without addresses.
  if (!source) return;
  EXPECT_NE(dest, nullptr) << "a completion with a source names its destination too";
  ib_received r{status, *source, dest ? *dest : ib_ud_addr{}, {}};
  // The bytes are copied out because the chunk handle ends with this call. A failed receive is
  // still recorded, with an empty payload.
  if (status == 0) r.payload.assign(chunk.get()->data, chunk.get()->tail);
  ib_bench_heard.receives.push_back(r);
}

iochunk* alloc_recv(size_t length) { return iochunk_alloc(length); }

}  // namespace

constinit const ib_cqueue_ops ib_bench_cq_ops = {on_send, on_recv};
constinit const ib_qpair_ops ib_bench_qp_ops = {alloc_recv};

size_t ib_ports_registered() {
  size_t n = 0;
  // The list is circular and its head is no device, so an empty list gives 0.
  for (list_node* p = ib_port_list.next; p != &ib_port_list; p = p->next) n++;
  return n;
}

::testing::AssertionResult ib_adapter_gone(const heap_census& census) {
  ::testing::AssertionResult result = ::testing::AssertionSuccess();
  // Each later failure starts from the message so far, so one result names every leftover found.
  if (size_t n = ib_ports_registered()) result = ::testing::AssertionFailure() << n << " port device(s) still registered; ";
  if (!census.back())
    result = ::testing::AssertionFailure() << result.message() << "heap in use " << heap_in_use() << " bytes, "
                                           << census.start() << " at the start; ";
  if (size_t n = state().page_blocks.size())
    result = ::testing::AssertionFailure() << result.message() << n << " page block(s) still held";
  return result;
}

// For a length of 100 this asks for 228 bytes, moves the empty data area 128 bytes in, then claims
// and fills 100.
iochunk* ib_send_frame(size_t length, uint8_t fill) {
  iochunk* c = iochunk_alloc(length + 128);
  iochunk_reserve(c, 128);
  std::memset(iochunk_put(c, length), fill, length);
  return c;
}

}  // namespace vesk::test
