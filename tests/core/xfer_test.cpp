/*
 * Exercises data transfer at three levels: growable buffers filled by deliveries, transfer
 * operations that reach a peer through linked interface ends, and a collector that cuts a byte
 * stream into lines. The buffer tests push chunks through one helper and compare position,
 * allocated size and capacity with the counters of the fake platform. The transfer tests link a
 * bare sender end to recording receivers, directly or through a middle object, and tell from
 * results and a shared log which object an operation reached. Each test starts from a newly
 * initialised heap, so a check that the heap is all free covers that test's own buffers.
 */
#include "core/blockdev.h"
#include "core/xfer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/databuf.h"
#include "core/errfile.h"
#include "core/errors.h"
#include "core/line_collector.h"
#include "core/open.h"
#include "core/uri.h"
#include "core_test_util.h"
#include "support/fake_platform.h"

namespace {

using vesk::test::heap_all_free;
using vesk::databuf;
using vesk::errnum;
using vesk::iface;
using vesk::iochunk_handle;
using vesk::transfer_meta;

// ---- Data buffers ---------------------------------------------------------

class Databuf : public ::testing::Test {
 protected:
  // The short-memory tests leave their page limits set, so the platform state must be reset before
  // the next test allocates.
  void SetUp() override {
    vesk::heap_init();
    vesk::test::reset();
  }
  // Resizing to 0 releases the block. The buffer was built over the address of pages, so this
  // pointer follows the block when growth moves it.
  void TearDown() override { (void)vesk::efi_umem_realloc(pages, 0); }

  void* pages = nullptr;
  databuf buffer = vesk::databuf_over(&pages, &vesk::databuf_pages_ops);

  // Wraps the bytes in a new chunk and gives up ownership with take(), so the delivery has to free
  // the chunk whether it succeeds or fails. Without the absolute flag, offset counts from the
  // buffer's current position. An empty string makes the delivery a pure seek.
  int deliver(const std::string& bytes, uint32_t flags, int64_t offset) {
    iochunk_handle chunk = vesk::iochunk_new(bytes.size());
    std::memcpy(vesk::iochunk_put(chunk.get(), bytes.size()), bytes.data(), bytes.size());
    transfer_meta meta{};
    meta.flags = flags;
    meta.offset = offset;
    return vesk::databuf_deliver(&buffer, chunk.take(), &meta);
  }
  // Reads the raw block without a bounds check; from + length must not exceed what the buffer has
  // allocated.
  std::string contents(uint64_t from, uint64_t length) {
    return core_test::text_of(static_cast<char*>(pages) + from, length);
  }
};

TEST_F(Databuf, AbsoluteAndRelativeOffsets) {
  // A seek to 1000 (an empty delivery) and then 10 bytes.
  ASSERT_EQ(deliver("", vesk::transfer_flag_absolute, 1000), 0);
  EXPECT_EQ(buffer.allocated, 1000u) << "a seek announces the size";
  EXPECT_EQ(buffer.position, 1000u);
  // Offset 0 without the absolute flag means no move from the current position, so the bytes land
  // at 1000 to 1009 and the position ends at 1010.
  ASSERT_EQ(deliver("0123456789", 0, 0), 0);
  EXPECT_EQ(buffer.allocated, 1010u);
  EXPECT_EQ(buffer.position, 1010u);
  EXPECT_EQ(contents(1000, 10), "0123456789");

  // Relative -5 rewrites the last five bytes written.
  ASSERT_EQ(deliver("abcde", 0, -5), 0);
  // The write starts at 1010 - 5 = 1005 and ends at 1010 again, which is why neither the size nor
  // the position changes.
  EXPECT_EQ(contents(1000, 10), "01234abcde");
  EXPECT_EQ(buffer.allocated, 1010u);
  EXPECT_EQ(buffer.position, 1010u);

  // Back to the start, absolutely.
  ASSERT_EQ(deliver("XY", vesk::transfer_flag_absolute, 0), 0);
  EXPECT_EQ(contents(0, 2), "XY");
  EXPECT_EQ(buffer.position, 2u);
  EXPECT_TRUE(heap_all_free()) << "every delivered buffer was freed";
}

TEST_F(Databuf, AnnouncedSizeIsAllocatedOnce) {
  // The seek to 1048576 reserves the whole size, and the seek back to 0 must not shrink it. The
  // 700 pieces of 1460 bytes come to 1022000, so they fit without another allocation.
  ASSERT_EQ(deliver("", vesk::transfer_flag_absolute, 1 << 20), 0);
  ASSERT_EQ(deliver("", vesk::transfer_flag_absolute, 0), 0);
  uint64_t allocations = vesk::test::state().page_allocations;
  std::string piece(1460, 'p');
  for (int i = 0; i < 700; i++) ASSERT_EQ(deliver(piece, 0, 0), 0);
  EXPECT_EQ(vesk::test::state().page_allocations, allocations);
  EXPECT_EQ(buffer.allocated, uint64_t{1} << 20);
}

TEST_F(Databuf, AppendingWithoutAnAnnouncementDoesNotCopyOnEveryDelivery) {
  // Chunked HTTP: no size is known, the data arrives in small pieces.
  std::string piece(1000, 'q');
  const int pieces = 2000;
  for (int i = 0; i < pieces; i++) {
    ASSERT_EQ(deliver(piece, 0, 0), 0);
    // What a holder reads as the data's length stays exact.
    ASSERT_EQ(buffer.allocated, uint64_t(i + 1) * piece.size());
  }
  // Doubling from 1000 bytes passes the final 2000000 after 11 steps (2048000), so 32 leaves slack
  // for other growth factors yet still catches one allocation per delivery.
  EXPECT_LE(vesk::test::state().page_allocations, 32u)
      << "the memory grows geometrically, not once per delivery";
  EXPECT_GE(buffer.capacity, buffer.allocated);

  vesk::databuf_trim(&buffer);
  EXPECT_EQ(buffer.capacity, buffer.allocated);
  // The block is looked up by the value pages has after the trim, since the resize may have moved
  // it.
  EXPECT_EQ(vesk::test::state().page_blocks.at(pages), buffer.allocated)
      << "the margin is given back";
  EXPECT_EQ(contents(buffer.allocated - 3, 3), "qqq");
}

TEST_F(Databuf, ShortMemoryFallsBackToTheExactSize) {
  std::string piece(4000, 'r');
  ASSERT_EQ(deliver(piece, 0, 0), 0);
  // Doubling would ask for 8000 bytes, which the memory no longer has.
  vesk::test::state().page_size_limit = 7000;
  // The buffer now needs 4000 + 2000 = 6000 bytes. The doubled request is over the limit of 7000,
  // but the exact one fits and must be tried before giving up.
  ASSERT_EQ(deliver(std::string(2000, 's'), 0, 0), 0);
  EXPECT_EQ(buffer.allocated, 6000u);
  // Spans the join at 4000, so it shows both that the old bytes survived the resize and that the
  // new ones follow directly.
  EXPECT_EQ(contents(3998, 4), "rrss");
}

TEST_F(Databuf, FailuresLeaveThePositionWhereItWas) {
  ASSERT_EQ(deliver("hello", 0, 0), 0);
  vesk::test::state().page_size_limit = 0;
  vesk::test::state().page_fail_countdown = 0;
  // This needs 5 + 100 = 105 bytes. With both limits at zero the exact-size request must fail too,
  // and the old block has to stay valid.
  int rc = deliver(std::string(100, 'x'), 0, 0);
  EXPECT_TRUE(vesk::error_is(rc, errnum::enospc)) << std::hex << rc;
  EXPECT_EQ(buffer.position, 5u);
  EXPECT_EQ(buffer.allocated, 5u);
  EXPECT_EQ(contents(0, 5), "hello");

  // The end offset wraps: (2^64 - 3) + 4 comes out as 1, which would look as if it fitted in the
  // existing five bytes. The overflow must be caught before sizes are compared.
  rc = vesk::databuf_write(&buffer, UINT64_MAX - 2, "abcd", 4);
  EXPECT_TRUE(vesk::error_is(rc, errnum::eoverflow)) << std::hex << rc;
  EXPECT_TRUE(heap_all_free()) << "the failed delivery's buffer was freed too";
}

TEST(DatabufHeap, GrowsOverHeapMemory) {
  vesk::heap_init();
  void* memory = nullptr;
  // The same buffer logic over heap memory; the ops table alone decides how the block is resized,
  // read and written.
  databuf buffer = vesk::databuf_over(&memory, &vesk::databuf_heap_ops);
  ASSERT_EQ(vesk::databuf_write(&buffer, 0, "abc", 3), 0);
  ASSERT_EQ(vesk::databuf_write(&buffer, 3, "defgh", 5), 0);
  EXPECT_EQ(core_test::text_of(memory, 8), "abcdefgh");
  char back[4];
  // Offset 2 with length 4 crosses the boundary between the two writes, taking "c" from the first
  // and "def" from the second.
  buffer.ops->read(&buffer, 2, back, 4);
  EXPECT_EQ(core_test::text_of(back, 4), "cdef");
  // The buffer only borrows the pointer, so the test frees the block itself.
  vesk::free(memory);
  EXPECT_TRUE(heap_all_free());
}

// ---- Data-transfer operations ---------------------------------------------

// A receiver that implements what a test asks for, and records.
struct receiver {
  vesk::refcounter refcnt;
  iface xfer;
  // Points to the fixture's log, so several receivers in one test write a single ordered record.
  std::vector<std::string>* log;
  databuf buffer;
  void* memory;
};

// Returns 7, which is neither success nor an error code, so a test can see that the peer's own
// result came back. The chunk is freed when the handle goes out of scope.
int receiver_deliver(receiver* self, iochunk_handle chunk, const transfer_meta* meta) {
  self->log->push_back("deliver " + core_test::text_of(chunk->data, vesk::iochunk_len(chunk.get())) +
                       " @" + std::to_string(meta->offset));
  return 7;
}
// Differs from the UINT64_MAX a sender sees without an implementation, so a test can tell who
// answered.
uint64_t receiver_window(receiver*) { return 1234; }
iochunk_handle receiver_alloc(receiver* self, uint64_t length) {
  // Room for a header in front, as a protocol layer would keep.
  iochunk_handle chunk = vesk::iochunk_new(length + 16);
  // Reserving moves the start of the data 16 bytes in, which leaves exactly the requested length
  // as tailroom. A failed allocation returns the empty handle.
  if (chunk) vesk::iochunk_reserve(chunk.get(), 16);
  self->log->push_back("alloc " + std::to_string(length));
  return chunk;
}
void receiver_window_changed(receiver* self) { self->log->push_back("window changed"); }
databuf* receiver_buffer(receiver* self) { return &self->buffer; }
// Implementing close replaces the default handling, so the receiver must end its own side of the
// link here.
void receiver_close(receiver* self, int status) {
  self->log->push_back("close " + std::to_string(status));
  vesk::iface_terminate(&self->xfer, status);
}

// Each entry pairs a public operation with the function that handles it; operations not listed,
// such as transfer_redirect, take their default path.
constexpr vesk::iface_op full_ops[] = {
    vesk::iface_op_entry<&vesk::transfer_deliver, &receiver_deliver>(),
    vesk::iface_op_entry<&vesk::transfer_window, &receiver_window>(),
    vesk::iface_op_entry<&vesk::transfer_alloc_chunk, &receiver_alloc>(),
    vesk::iface_op_entry<&vesk::transfer_window_changed, &receiver_window_changed>(),
    vesk::iface_op_entry<&vesk::databuf_find, &receiver_buffer>(),
    vesk::iface_op_entry<&vesk::iface_close, &receiver_close>(),
};
// The offset leads from the embedded interface back to the receiver, which the handlers get as
// their first argument.
constexpr vesk::iface_desc full_desc = vesk::iface_desc_of<receiver>(offsetof(receiver, xfer), full_ops);

// Hands out a buffer but delivers elsewhere: its buffer must not be used.
constexpr vesk::iface_op buffer_only_ops[] = {
    vesk::iface_op_entry<&vesk::databuf_find, &receiver_buffer>(),
};
constexpr vesk::iface_desc buffer_only_desc =
    vesk::iface_desc_of<receiver>(offsetof(receiver, xfer), buffer_only_ops);

class Xfer : public ::testing::Test {
 protected:
  void SetUp() override { vesk::heap_init(); }

  // A sender end, owned by the test (no counter).
  iface sender = {&vesk::iface_null, nullptr, &vesk::iface_null_desc};
  std::vector<std::string> log;
  receiver make(const vesk::iface_desc* desc) {
    // The counter's free function does nothing because the receiver is a local of the test and
    // must outlive its last reference.
    receiver r{{0, vesk::refcounter_free_nothing}, {}, &log, {}, nullptr};
    vesk::iface_init(&r.xfer, desc, &r.refcnt);
    return r;
  }
};

TEST_F(Xfer, DefaultsOfAPeerWithoutImplementations) {
  // A detached end: the peer is the null end.
  EXPECT_EQ(vesk::transfer_window(&sender), UINT64_MAX);
  // With no peer to ask, the default allocates a plain chunk with no headroom.
  iochunk_handle chunk = vesk::transfer_alloc_chunk(&sender, 100);
  ASSERT_TRUE(chunk);
  EXPECT_GE(vesk::iochunk_tailroom(chunk.get()), 100u);
  EXPECT_EQ(vesk::iochunk_headroom(chunk.get()), 0u);
  // take() hands the chunk over for good, so even a refused delivery has to free it.
  int rc = vesk::transfer_deliver_plain(&sender, chunk.take());
  EXPECT_TRUE(vesk::error_is(rc, errnum::epipe)) << std::hex << rc;
  EXPECT_EQ(vesk::databuf_find(&sender), nullptr);
  vesk::transfer_window_changed(&sender);
  EXPECT_TRUE(vesk::error_is(vesk::blockdev_read_capacity(&sender, &sender), errnum::eopnotsupp));
  // An operation that nobody implements answers eopnotsupp, unlike a delivery to the null end,
  // which answers epipe.
  EXPECT_TRUE(vesk::error_is(vesk::blockdev_read(&sender, &sender, 0, 1, nullptr, 0), errnum::eopnotsupp));
  EXPECT_TRUE(vesk::error_is(vesk::blockdev_describe(&sender, nullptr, nullptr), errnum::eopnotsupp));
  EXPECT_TRUE(heap_all_free()) << "the undelivered buffer was freed";
}

TEST_F(Xfer, HelpersGoThroughThePeersOperations) {
  receiver r = make(&full_desc);
  vesk::iface_attach_both(&sender, &r.xfer);

  EXPECT_EQ(vesk::transfer_window(&sender), 1234u);
  EXPECT_EQ(vesk::transfer_deliver_copy(&sender, "data", 4), 7) << "the peer's result comes back";
  // A seek is an empty delivery with an absolute offset, so it also asks the peer for a chunk, of
  // length 0.
  EXPECT_EQ(vesk::transfer_seek(&sender, 4096), 7);
  vesk::transfer_window_changed(&sender);
  EXPECT_EQ(vesk::databuf_find(&sender), &r.buffer);
  // The two spaces in "deliver  @4096" enclose the empty text of the seek.
  EXPECT_EQ(log, (std::vector<std::string>{"alloc 4", "deliver data @0", "alloc 0", "deliver  @4096",
                                           "window changed"}));
  vesk::iface_terminate(&sender, 0);
  EXPECT_TRUE(heap_all_free());
}

// A middle object that passes what it does not implement on to its other
// end, as a transaction passes buffer lookups to its content side.
struct middle {
  vesk::refcounter refcnt;
  iface up;
  iface down;
};
// Operations arriving at up leave through down; middle_down_desc is the mirror image.
constexpr vesk::iface_desc middle_up_desc = vesk::iface_desc_of<middle>(
    offsetof(middle, up), vesk::iface_passthru(offsetof(middle, up), offsetof(middle, down)));
constexpr vesk::iface_desc middle_down_desc = vesk::iface_desc_of<middle>(
    offsetof(middle, down), vesk::iface_passthru(offsetof(middle, down), offsetof(middle, up)));

TEST_F(Xfer, BufferThroughPassThrough) {
  receiver r = make(&full_desc);
  middle m{{0, vesk::refcounter_free_nothing}, {}, {}};
  vesk::iface_init(&m.up, &middle_up_desc, &m.refcnt);
  vesk::iface_init(&m.down, &middle_down_desc, &m.refcnt);
  // Builds the chain sender - m.down, m.up - r.xfer. A lookup from sender arrives at m.down, finds
  // no handler there and goes out through m.up to the receiver.
  vesk::iface_attach_both(&sender, &m.down);
  vesk::iface_attach_both(&m.up, &r.xfer);
  EXPECT_EQ(vesk::databuf_find(&sender), &r.buffer);
  EXPECT_EQ(vesk::transfer_window(&sender), 1234u);
  // The objects are locals, so both ends of both links are detached before they go out of scope.
  vesk::iface_detach(&sender);
  vesk::iface_detach(&m.down);
  vesk::iface_detach(&m.up);
  vesk::iface_detach(&r.xfer);
}

// A middle object that takes the deliveries itself and passes only the
// rest on, so a buffer found behind it would be written behind its back.
int middle_deliver(middle*, vesk::iochunk_handle, const vesk::transfer_meta*) { return 0; }
constexpr vesk::iface_op delivering_middle_ops[] = {
    vesk::iface_op_entry<&vesk::transfer_deliver, &middle_deliver>(),
};
// The listed operations are handled here, and the pass-through applies just to the rest.
// databuf_find is not listed, so the lookup alone would run on to the far end.
constexpr vesk::iface_desc delivering_middle_desc = vesk::iface_desc_of<middle>(
    offsetof(middle, down), delivering_middle_ops, vesk::iface_passthru(offsetof(middle, down), offsetof(middle, up)));

TEST_F(Xfer, BufferOnlyFromTheEndThatTheDeliveriesReach) {
  {
    // The buffer's owner has no deliver implementation, but deliveries end
    // at its end all the same: its buffer is the one to use.
    receiver r = make(&buffer_only_desc);
    vesk::iface_attach_both(&sender, &r.xfer);
    EXPECT_EQ(vesk::databuf_find(&sender), &r.buffer);
    vesk::iface_detach(&sender);
  }
  {
    receiver r = make(&full_desc);
    middle m{{0, vesk::refcounter_free_nothing}, {}, {}};
    vesk::iface_init(&m.up, &middle_up_desc, &m.refcnt);
    vesk::iface_init(&m.down, &delivering_middle_desc, &m.refcnt);
    vesk::iface_attach_both(&sender, &m.down);
    vesk::iface_attach_both(&m.up, &r.xfer);
    // The receiver does offer a buffer, and the lookup could reach it. It must still be refused,
    // because bytes written there would bypass middle_deliver.
    EXPECT_EQ(vesk::databuf_find(&sender), nullptr) << "deliveries stop at the middle object";
    vesk::iface_detach(&sender);
    vesk::iface_detach(&m.down);
    vesk::iface_detach(&m.up);
    vesk::iface_detach(&r.xfer);
  }
}

// A URI opener of the tests' own that links the receiver given to it.
receiver* redirect_target = nullptr;
// An opener receives just the interface and the parsed URI, so the tests pass it a target and read
// back the URI through globals. redirect_target must be set before a redirect runs.
std::string opened_uri;
int test_scheme_open(iface* xfer, vesk::uri_parts* uri) {
  char text[64];
  vesk::uri_to_text(uri, text, sizeof(text));
  opened_uri = text;
  vesk::iface_attach_both(xfer, &redirect_target->xfer);
  return 0;
}
int failing_open(iface*, vesk::uri_parts*) {
  return vesk::error_code(errnum::enoent, vesk::errfile_open);
}
constexpr vesk::scheme_opener redirect_schemes[] = {{"x", test_scheme_open}, {"bad", failing_open}};

TEST_F(Xfer, RedirectWithoutAnImplementationReopensThePeer) {
  // The redirects below look up their schemes in this table: "x" leads to test_scheme_open and
  // "bad" to failing_open.
  vesk::table_override<vesk::scheme_opener> schemes(vesk::scheme_openers, redirect_schemes);
  // The old source tells the consumer to go elsewhere; the scheme opener
  // links the consumer to the new source.
  receiver old_source = make(&full_desc);
  receiver consumer = make(&full_desc);
  receiver source = make(&full_desc);
  redirect_target = &source;

  vesk::iface_attach_both(&old_source.xfer, &consumer.xfer);
  // The redirect is sent from the old source's end but acts on its peer. full_ops has no redirect
  // entry, so the default reopens the consumer's end with the new target.
  ASSERT_EQ(vesk::transfer_redirect(&old_source.xfer, vesk::open_target::uri_text("x://elsewhere/file")), 0);
  EXPECT_EQ(opened_uri, "x://elsewhere/file");
  EXPECT_EQ(consumer.xfer.peer, &source.xfer);
  EXPECT_EQ(source.xfer.peer, &consumer.xfer);
  EXPECT_EQ(old_source.xfer.peer, &vesk::iface_null) << "the old source was let go";
  EXPECT_EQ(consumer.xfer.desc, &full_desc) << "the consumer keeps its operations";
  // The old source is closed with 0; the new source and the consumer itself
  // hear that the window changed.
  EXPECT_EQ(log, (std::vector<std::string>{"close 0", "window changed", "window changed"}));
  EXPECT_EQ(consumer.refcnt.count, 1) << "only the new link holds the consumer";

  // A target that cannot be opened: the error comes back.
  receiver other = make(&full_desc);
  vesk::iface_attach_both(&other.xfer, &source.xfer);
  EXPECT_TRUE(vesk::error_is(vesk::transfer_redirect(&other.xfer, vesk::open_target::uri_text("bad:x")),
                             errnum::enoent));
  // A failed redirect is not relied on to keep the link, so it is made again.
  vesk::iface_attach_both(&other.xfer, &source.xfer);
  // Kind 99 matches no kind of target, so the answer is enotsup and no opener is involved.
  EXPECT_TRUE(vesk::error_is(vesk::transfer_redirect(&other.xfer, vesk::open_target{.kind = static_cast<vesk::open_kind>(99)}), errnum::enotsup));
  vesk::iface_detach(&consumer.xfer);
  vesk::iface_detach(&source.xfer);
  vesk::iface_detach(&other.xfer);
  EXPECT_TRUE(heap_all_free());
}

TEST_F(Xfer, RedirectFromADetachedEndOpensNothing) {
  vesk::table_override<vesk::scheme_opener> schemes(vesk::scheme_openers, redirect_schemes);
  receiver source = make(&full_desc);
  redirect_target = &source;
  opened_uri.clear();
  int rc = vesk::transfer_redirect(&sender, vesk::open_target::uri_text("x://h/f"));
  EXPECT_TRUE(vesk::error_is(rc, errnum::epipe)) << std::hex << rc;
  EXPECT_EQ(opened_uri, "");
  // Detached ends share this one null end. Reopening it as if it were a consumer would link it to
  // source, and other detached ends would then reach that source.
  EXPECT_EQ(vesk::iface_null.peer, &vesk::iface_null) << "the shared null end stays unlinked";
  EXPECT_EQ(source.refcnt.count, 0);
}

// ---- Line collector -----------------------------------------------------

TEST(LineCollector, CollectsLinesAcrossAppends) {
  vesk::heap_init();
  vesk::line_collector lines{};
  EXPECT_EQ(vesk::line_collector_line(&lines), nullptr);
  // Returns how many bytes were taken, which stops just after the first line feed; the caller
  // passes the rest again.
  EXPECT_EQ(vesk::line_collector_append(&lines, "abc", 3), 3);
  EXPECT_EQ(vesk::line_collector_line(&lines), nullptr) << "the line is still open";
  // Takes "d", "e", CR and LF. The CR and LF are dropped from the stored line, and the unread "f"
  // comes back in the next append.
  EXPECT_EQ(vesk::line_collector_append(&lines, "de\r\nf", 5), 4) << "the f is left for later";
  ASSERT_NE(vesk::line_collector_line(&lines), nullptr);
  EXPECT_STREQ(vesk::line_collector_line(&lines), "abcde");

  // The next line follows the first, which stays in the text.
  EXPECT_EQ(vesk::line_collector_append(&lines, "f\n", 2), 2);
  EXPECT_STREQ(vesk::line_collector_line(&lines), "f");
  // Lines are stored one after another, each ended by a NUL, so reading the text as a string stops
  // after the first line.
  EXPECT_STREQ(lines.text, "abcde");
  // A blank line (the end of a header block).
  EXPECT_EQ(vesk::line_collector_append(&lines, "\r\n", 2), 2);
  // An empty string is a finished blank line, whereas nullptr means that no line is complete yet.
  EXPECT_STREQ(vesk::line_collector_line(&lines), "");

  vesk::line_collector_clear(&lines);
  EXPECT_EQ(lines.text, nullptr);
  EXPECT_EQ(vesk::line_collector_line(&lines), nullptr);
  EXPECT_TRUE(heap_all_free());
}

TEST(LineCollector, RefusesANulByteAndTakesNothing) {
  vesk::heap_init();
  vesk::line_collector lines{};
  ASSERT_EQ(vesk::line_collector_append(&lines, "Host", 4), 4);
  // The length is given explicitly because the literal contains a NUL. Stored in the text, that
  // NUL would end the line early for anyone reading it as a string, so even the "x" before it is
  // not taken.
  int rc = vesk::line_collector_append(&lines, "x\0y\r\n", 5);
  EXPECT_TRUE(vesk::error_is(rc, errnum::einval)) << std::hex << rc;
  EXPECT_EQ(lines.length, 4u);
  EXPECT_STREQ(lines.text, "Host");
  // A NUL after the line feed belongs to the next line, not to this one.
  EXPECT_EQ(vesk::line_collector_append(&lines, ":\n\0", 3), 2);
  EXPECT_STREQ(vesk::line_collector_line(&lines), "Host:");
  vesk::line_collector_clear(&lines);
}

}  // namespace
