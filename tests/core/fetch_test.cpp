// Openers, the downloader and connection pools.
#include "core/fetcher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "boot/image.h"
#include "core/bgproc.h"
#include "core/connpool.h"
#include "core/errfile.h"
#include "core/errors.h"
#include "core/heap.h"
#include "core/jobmon.h"
#include "core/open.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "core_test_util.h"
#include "core/socket_address.h"
#include "support/fake_console.h"
#include "support/fake_platform.h"

namespace {

using vesk::test::heap_all_free;
using vesk::errnum;
using vesk::iface;
using vesk::uri_parts;

std::string text_of(const uri_parts* uri) {
  char buffer[256];
  vesk::uri_to_text(uri, buffer, sizeof(buffer));
  return buffer;
}

// ---- Opening ------------------------------------------------------------

std::vector<std::string> opened;

// Records the URI as it reaches the opener, so the tests see the result of resolution. Nothing is
// attached to the interface, which is why one interface can serve many opens in a row.
int record_open(iface*, uri_parts* uri) {
  opened.push_back(text_of(uri));
  return 0;
}
// Leaves no entry in opened, so a refused URI is told apart from one that reached record_open.
int refuse_open(iface*, uri_parts*) { return vesk::error_code(errnum::eacces, vesk::errfile_open); }

// The order matters to SchemesCompareExactly, which expects the lookup of "deny" to return the
// address of element 1.
constexpr vesk::scheme_opener test_schemes[] = {{"http", record_open}, {"deny", refuse_open}};

std::vector<std::string> sockets_opened;
// Notes whether a local address came along, which shows that the opener hands a null local through
// as null.
int udp_open(iface*, vesk::socket_address* peer, vesk::socket_address* local) {
  sockets_opened.push_back("udp family " + std::to_string(static_cast<int>(peer->family)) + (local ? " with local" : ""));
  return 0;
}
// Ignores the local address, so the recorded text is the same with and without one.
int tcp_open(iface*, vesk::socket_address* peer, vesk::socket_address*) {
  sockets_opened.push_back("tcp family " + std::to_string(static_cast<int>(peer->family)));
  return 0;
}
// There is no entry for stream with ipv6. SocketsByKindAndFamily relies on that gap: both the kind
// and the family must match, and one of the two is not enough.
constexpr vesk::socket_factory test_factories[] = {
    {vesk::socket_kind::datagram, vesk::socket_family::ipv6, udp_open},
    {vesk::socket_kind::datagram, vesk::socket_family::ipv4, udp_open},
    {vesk::socket_kind::stream, vesk::socket_family::ipv4, tcp_open},
};

class Open : public ::testing::Test {
 protected:
  void SetUp() override {
    // The heap starts afresh for each test. A reference left in working_uri would point into the
    // old heap, so the next line lets go of the pointer without dropping a count.
    vesk::heap_init();
    (void)vesk::working_uri.release();
    opened.clear();
    sockets_opened.clear();
  }
  void TearDown() override { vesk::working_uri_set(nullptr); }

  // As fixture members the overrides are in place before SetUp runs and stay until after TearDown,
  // so each open in these tests goes through the test tables.
  vesk::table_override<vesk::scheme_opener> schemes{vesk::scheme_openers, test_schemes};
  vesk::table_override<vesk::socket_factory> factories{vesk::socket_factories, test_factories};
  // An unconnected interface without a reference counter. It can live in the fixture because the
  // test openers attach nothing to it.
  iface end = {&vesk::iface_null, nullptr, &vesk::iface_null_desc};
};

TEST_F(Open, SchemesCompareExactly) {
  EXPECT_EQ(vesk::opener_open_uri_text(&end, "http://h/x"), 0);
  // Scheme lookup is case-sensitive: "HTTP" does not match the "http" entry and is reported like
  // the wholly unknown "ftp".
  EXPECT_TRUE(vesk::error_is(vesk::opener_open_uri_text(&end, "HTTP://h/x"), errnum::enotsup));
  EXPECT_TRUE(vesk::error_is(vesk::opener_open_uri_text(&end, "ftp://h/x"), errnum::enotsup));
  EXPECT_TRUE(vesk::error_is(vesk::opener_open_uri_text(&end, "deny://h/x"), errnum::eacces))
      << "the opener's own error comes back";
  // Of the four opens just one reached record_open. The two unknown schemes called no opener, and
  // "deny" went to refuse_open.
  EXPECT_EQ(opened, (std::vector<std::string>{"http://h/x"}));
  EXPECT_EQ(vesk::opener_find_scheme("deny"), &test_schemes[1]);
  // A prefix of a known scheme must not match, so the whole name has to be compared.
  EXPECT_EQ(vesk::opener_find_scheme("den"), nullptr);
  EXPECT_TRUE(heap_all_free());
}

TEST_F(Open, RelativeUrisOpenAgainstTheWorkingUri) {
  EXPECT_TRUE(vesk::error_is(vesk::opener_open_uri_text(&end, "next.cfg"), errnum::enotsup))
      << "no scheme and no working URI";
  uri_parts* script = vesk::uri_from_text("http://h/dir/s.cfg");
  // The working URI keeps a reference of its own: the test drops its reference on the next line,
  // and the opens below still resolve against the URI.
  vesk::working_uri_set(script);
  vesk::uri_unref(script);
  EXPECT_EQ(vesk::opener_open_uri_text(&end, "next.cfg"), 0);
  EXPECT_EQ(vesk::opener_open(&end, vesk::open_target::uri_text("../up.efi")), 0);
  // An already parsed URI is resolved like text. The opener does not take over the caller's
  // reference, so the test still has to drop it.
  uri_parts* parsed = vesk::uri_from_text("/abs");
  EXPECT_EQ(vesk::opener_open(&end, vesk::open_target::uri(parsed)), 0);
  vesk::uri_unref(parsed);
  EXPECT_EQ(opened, (std::vector<std::string>{"http://h/dir/next.cfg", "http://h/up.efi", "http://h/abs"}));
  // The working URI lives on the heap, so it must go before the check that the heap is empty.
  vesk::working_uri_set(nullptr);
  EXPECT_TRUE(heap_all_free());
}

TEST_F(Open, SocketsByKindAndFamily) {
  vesk::socket_address peer{}, local{};
  peer.family = vesk::socket_family::ipv4;
  EXPECT_EQ(vesk::opener_open(&end, vesk::open_target::socket(vesk::socket_kind::datagram, &peer, nullptr)),
            0);
  EXPECT_EQ(vesk::opener_open_socket(&end, vesk::socket_kind::stream, &peer, &local), 0);
  peer.family = vesk::socket_family::ipv6;
  EXPECT_EQ(vesk::opener_open_socket(&end, vesk::socket_kind::datagram, &peer, &local), 0);
  // Both halves of this pair are known, but no factory combines them.
  EXPECT_TRUE(vesk::error_is(vesk::opener_open_socket(&end, vesk::socket_kind::stream, &peer, nullptr),
                             errnum::enotsup));
  // A family outside the table has to end in an error, just like a missing combination.
  peer.family = static_cast<vesk::socket_family>(7);
  EXPECT_TRUE(vesk::error_is(vesk::opener_open_socket(&end, vesk::socket_kind::datagram, &peer, nullptr),
                             errnum::enotsup));
  EXPECT_TRUE(vesk::error_is(vesk::opener_open(&end, vesk::open_target{.kind = static_cast<vesk::open_kind>(42)}), errnum::enotsup)) << "unknown target kind";
  // Three entries for six opens: the refused ones reached no factory. The tcp entry does not
  // mention the local address it was given, because tcp_open does not look at it.
  EXPECT_EQ(sockets_opened,
            (std::vector<std::string>{"udp family 1", "tcp family 1", "udp family 2 with local"}));
}

// ---- The downloader, end to end -------------------------------------------

// A data source of the tests' own scheme "test": it sends `data` in chunks
// of random sizes, one chunk per process step, and closes when done. The
// path chooses its behaviour.
struct source_script {
  // Borrowed from the fixture, whose vector must stay in place while a source runs.
  const std::vector<uint8_t>* data = nullptr;
  bool announce_size = true;
  // Where a "/moved" source redirects its receiver.
  const char* redirect_to = nullptr;
  // Start value for the chunk sizes. The same seed gives the same sequence, so a failing run can
  // be repeated.
  uint32_t seed = 1;
  // What the source heard when it was closed.
  std::vector<int> close_statuses;
  int sources_created = 0;
  // Position of the source that sent last, not a sum over sources. It is stored before the
  // delivery, so it includes a chunk that the receiver then refuses.
  size_t delivered = 0;
};
// Global because a scheme opener gets just an interface and a URI, with no room for a test's
// context. SetUp resets it before each download test.
source_script script;

// Allocated zeroed by test_scheme_open, so sent starts at 0 and started at false without being
// set. The interface and the process share the one counter.
struct test_source {
  vesk::refcounter refcnt;
  iface xfer;
  vesk::bgproc process;
  size_t sent;
  bool started;
  bool redirecting;
  uint32_t random;
};

// Runs when the receiver closes the source. Where source_step ends the source by itself it does
// not come through here, so close_statuses holds just the closes that came from the other side.
void source_close(test_source* s, int status) {
  script.close_statuses.push_back(status);
  vesk::bgproc_remove(&s->process);
  vesk::iface_terminate(&s->xfer, status);
}

// One step does one thing: redirect, deliver a single chunk, or close. The size announcement
// shares the first step with what follows it.
void source_step(test_source* s) {
  if (s->redirecting) {
    // As an HTTP transaction answering with a Location.
    int rc = vesk::transfer_redirect(&s->xfer, vesk::open_target::uri_text(script.redirect_to));
    // The source ends with the result of the redirect, so a target that cannot be opened passes
    // its error on to whatever is still connected.
    vesk::bgproc_remove(&s->process);
    vesk::iface_terminate(&s->xfer, rc);
    return;
  }
  const std::vector<uint8_t>& data = *script.data;
  if (!s->started) {
    s->started = true;
    // Seeking to the end tells the receiver the size, and seeking back to 0 makes the data start
    // at the beginning. The receiver may close the source during these calls, hence the peer check
    // below before anything is sent.
    if (script.announce_size) {
      // As HTTP does with a Content-Length: results are not looked at.
      (void)vesk::transfer_seek(&s->xfer, static_cast<int64_t>(data.size()));
      (void)vesk::transfer_seek(&s->xfer, 0);
    }
  }
  // Closed by the receiver meanwhile.
  if (s->xfer.peer == &vesk::iface_null) return;
  // Tested before sending, so the close takes a step of its own after the last chunk. Empty data
  // would close in the first step.
  if (s->sent == data.size()) {
    vesk::bgproc_remove(&s->process);
    vesk::iface_terminate(&s->xfer, 0);
    return;
  }
  // A linear congruential generator that wraps at 32 bits. The low bits of such a sequence repeat
  // after short periods, so the next line shifts eight of them away.
  s->random = s->random * 1103515245u + 12345u;
  // Gives 1 to 1000 bytes. With seed 1 the state becomes 1103527590, shifted down 4310654, and the
  // first chunk has 1 + 654 = 655 bytes.
  size_t length = 1 + (s->random >> 8) % 1000;
  // Shortens the last chunk to what is left. That is at least one byte, since the equal case
  // returned above.
  if (length > data.size() - s->sent) length = data.size() - s->sent;
  vesk::iochunk_handle chunk = vesk::transfer_alloc_chunk(&s->xfer, length);
  ASSERT_TRUE(chunk);
  std::memcpy(vesk::iochunk_put(chunk.get(), length), data.data() + s->sent, length);
  // The position must be updated before the delivery: a failed delivery closes the source, so
  // nothing may touch s after it.
  s->sent += length;
  script.delivered = s->sent;
  // A failed delivery closes this source from the receiver's side.
  (void)vesk::transfer_deliver_plain(&s->xfer, chunk.take());
}

constexpr vesk::iface_op source_ops[] = {vesk::iface_op_entry<&vesk::iface_close, &source_close>()};
// The offset of xfer lets a call on the interface find its way back to the test_source around it.
constexpr vesk::iface_desc source_desc =
    vesk::iface_desc_of<test_source>(offsetof(test_source, xfer), source_ops);
// A permanent process is run again and again until it is removed, which is why each way of ending
// the source calls bgproc_remove.
constexpr vesk::bgproc_desc source_process_desc =
    bgproc_desc_of(test_source, process, source_step, vesk::bgproc_schedule::permanent);

// Builds a source, connects it and leaves it running. No data moves here; the first chunk is sent
// when the process is stepped.
int test_scheme_open(iface* xfer, uri_parts* uri) {
  auto* s = static_cast<test_source*>(vesk::malloc_zeroed(sizeof(test_source)));
  if (!s) return vesk::error_code(errnum::enomem, vesk::errfile_open);
  script.sources_created++;
  vesk::iface_init(&s->xfer, &source_desc, &s->refcnt);
  vesk::bgproc_init(&s->process, &source_process_desc, &s->refcnt);
  s->random = script.seed;
  // The path may be null, and a std::string must not be built from null. The redirect target
  // "/file" does not match, so the second source serves data instead of redirecting again.
  s->redirecting = uri->path && std::string(uri->path).ends_with("/moved");
  vesk::iface_attach_both(&s->xfer, xfer);
  vesk::bgproc_add(&s->process);
  // Gives up the creator's reference last. From here the connection and the process keep the
  // source alive, and it goes when both have let go.
  vesk::refcounter_drop(&s->refcnt);
  return 0;
}

constexpr vesk::scheme_opener fetch_schemes[] = {{"test", test_scheme_open}};

// Called when the last reference to an image is dropped. The counter is a member, so the image is
// found by subtracting its offset.
void image_release(vesk::refcounter* counter) {
  auto* image = vesk::owner_at<vesk::boot_image>(counter, offsetof(vesk::boot_image, refcnt));
  (void)vesk::efi_umem_realloc(image->data, 0);
  // The image came from malloc_zeroed and no destructor will run, so the URI reference has to be
  // dropped by hand before the memory goes.
  image->uri.reset();
  vesk::free(image);
}

class Fetch : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk::heap_init();
    vesk::test::reset();
    // At 1000 ticks a second one tick is 1 ms, the same as the 1'000'000 ns step below, so
    // time-outs and typed keys need no real waiting.
    vesk::test::state().tick_rate = 1000;
    vesk::test::state().tick_read_step_ns = 1'000'000;
    // Processes left by an earlier test would point into the discarded heap, so the list is
    // emptied too.
    vesk::list_init(&vesk::bgproc_list);
    (void)vesk::working_uri.release();
    script = source_script{};
    // The fixed seed gives the same megabyte in each run, and random bytes make a misplaced or
    // repeated chunk show up in the comparison.
    std::mt19937 rng(0xfe7c);
    data.resize(1 << 20);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    script.data = &data;
  }
  void TearDown() override { vesk::working_uri_set(nullptr); }

  // Returns an image with one reference, held by the caller, which expect_everything_freed gives
  // up. It must come from the vesk heap because image_release returns it there.
  vesk::boot_image* new_image(const char* uri) {
    auto* image = static_cast<vesk::boot_image*>(vesk::malloc_zeroed(sizeof(vesk::boot_image)));
    image->refcnt.release = image_release;
    vesk::list_init(&image->links);
    // Takes over the reference that uri_from_text returned, so no unref follows.
    image->uri = vesk::adopt_ref(vesk::uri_from_text(uri));
    return image;
  }

  void expect_contents(const vesk::boot_image* image) {
    // Checked first, and fatally, so that the comparison below does not read past a shorter block.
    ASSERT_EQ(image->length, data.size());
    ASSERT_NE(image->data, nullptr);
    EXPECT_EQ(std::memcmp(image->data, data.data(), data.size()), 0);
  }

  // Once the image is dropped nothing of the download may be left.
  void expect_everything_freed(vesk::boot_image* image) {
    // This has to be the last reference. If some part of the download still held the image,
    // image_release would not run and the checks below would find its memory.
    vesk::refcounter_drop(&image->refcnt);
    EXPECT_TRUE(heap_all_free());
    EXPECT_TRUE(vesk::test::state().page_blocks.empty());
    EXPECT_TRUE(vesk::list_empty(&vesk::bgproc_list));
    EXPECT_EQ(vesk::jobmon_iface.peer, &vesk::iface_null);
  }

  vesk::table_override<vesk::scheme_opener> schemes{vesk::scheme_openers, fetch_schemes};
  vesk::test::console_install consoles;
  std::vector<uint8_t> data;
};

TEST_F(Fetch, AMegabyteAfterASizeAnnouncement) {
  vesk::boot_image* image = new_image("test://server/file");
  ASSERT_EQ(vesk::fetcher_start(&vesk::jobmon_iface, vesk::image_fetch_target(image)), 0);
  // The counter counts references beyond the first: 0 means a single holder, 1 means the test and
  // the fetcher.
  EXPECT_EQ(image->refcnt.count, 1) << "the fetcher holds the image";
  EXPECT_EQ(vesk::jobmon_wait("Fetching", 0), 0);
  expect_contents(image);
  EXPECT_EQ(script.close_statuses, std::vector<int>{}) << "the source closed itself";
  std::string output = vesk::test::console().take_output();
  // With position 0, rfind can match at the start alone, so this asks whether the output begins
  // with the text.
  EXPECT_EQ(output.rfind("Fetching...", 0), 0u) << output;
  EXPECT_NE(output.find("%"), std::string::npos) << "a known size shows percentages: " << output;
  EXPECT_EQ(output.substr(output.size() - 5), " ok\r\n");
  // Sized once by the announcement: one page allocation, no trimming.
  EXPECT_EQ(vesk::test::state().page_allocations, 1u);
  expect_everything_freed(image);
}

TEST_F(Fetch, AMegabyteWithoutASizeAnnouncement) {
  script.announce_size = false;
  script.seed = 77;
  vesk::boot_image* image = new_image("test://server/file");
  ASSERT_EQ(vesk::fetcher_start(&vesk::jobmon_iface, vesk::image_fetch_target(image)), 0);
  EXPECT_EQ(vesk::jobmon_wait(nullptr, 0), 0);
  expect_contents(image);
  // The growing buffer may be larger than the data while the download runs, so this shows that it
  // was cut to the exact length at the end.
  EXPECT_EQ(vesk::test::state().page_blocks.at(image->data), data.size())
      << "the image keeps no memory beyond its length";
  // With at most 1000 bytes a chunk the 1048576 bytes need at least 1049 deliveries, so a limit of
  // 40 rules out one allocation per chunk.
  EXPECT_LT(vesk::test::state().page_allocations, 40u) << "the pages grow geometrically";
  expect_everything_freed(image);
}

TEST_F(Fetch, CtrlCInTheMiddleClosesTheSource) {
  // "\x03" is the character Ctrl-C sends. The delivered checks below confirm that it arrived after
  // the first chunk and before the last.
  vesk::test::console().type_after_ms(150, "\x03");
  vesk::boot_image* image = new_image("test://server/file");
  ASSERT_EQ(vesk::fetcher_start(&vesk::jobmon_iface, vesk::image_fetch_target(image)), 0);
  int rc = vesk::jobmon_wait("Fetching", 0);
  EXPECT_TRUE(vesk::error_is(rc, errnum::ecanceled)) << std::hex << rc;
  ASSERT_EQ(script.close_statuses.size(), 1u);
  EXPECT_EQ(script.close_statuses[0], rc) << "the source heard why";
  std::string output = vesk::test::console().take_output();
  EXPECT_NE(output.find(" Operation canceled"), std::string::npos) << output;
  EXPECT_GT(script.delivered, 0u);
  EXPECT_LT(script.delivered, data.size()) << "stopped in the middle";
  // The announcement set the length before any data came, so the length alone does not say that
  // the image is complete.
  EXPECT_EQ(image->length, data.size()) << "the length is the announced size";
  expect_everything_freed(image);
}

TEST_F(Fetch, ImageMemoryThatCannotGrowEndsTheDownload) {
  script.announce_size = false;
  // Far below the megabyte. Without an announced size the memory grows as data arrives, so the
  // refusal comes during a delivery and travels back to both the monitor and the source.
  vesk::test::state().page_size_limit = 100'000;
  vesk::boot_image* image = new_image("test://server/file");
  ASSERT_EQ(vesk::fetcher_start(&vesk::jobmon_iface, vesk::image_fetch_target(image)), 0);
  int rc = vesk::jobmon_wait("Fetching", 0);
  EXPECT_TRUE(vesk::error_is(rc, errnum::enospc)) << std::hex << rc;
  ASSERT_EQ(script.close_statuses.size(), 1u);
  EXPECT_EQ(script.close_statuses[0], rc);
  std::string output = vesk::test::console().take_output();
  EXPECT_NE(output.find("No space left on device"), std::string::npos) << output;
  expect_everything_freed(image);
}

TEST_F(Fetch, RedirectReopensTheDownloadOnTheNewUri) {
  uri_parts* base = vesk::uri_from_text("test://server/dir/");
  vesk::working_uri_set(base);
  vesk::uri_unref(base);
  script.redirect_to = "/file";
  vesk::boot_image* image = new_image("moved");
  // Resolved against the working URI: test://server/dir/moved.
  ASSERT_EQ(vesk::fetcher_start(&vesk::jobmon_iface, vesk::image_fetch_target(image)), 0);
  EXPECT_EQ(vesk::jobmon_wait(nullptr, 0), 0);
  EXPECT_EQ(script.sources_created, 2);
  // The redirect closes the first source through source_close, which records the 0. The second
  // ends by itself and adds nothing.
  EXPECT_EQ(script.close_statuses, std::vector<int>{0}) << "the first source was let go with 0";
  expect_contents(image);
  vesk::working_uri_set(nullptr);
  expect_everything_freed(image);
}

TEST_F(Fetch, RedirectToAnUnopenableUriFailsTheDownloadAtOnce) {
  // "x" names no scheme, with no working URI to resolve it against.
  iface probe = {&vesk::iface_null, nullptr, &vesk::iface_null_desc};
  // Opening the same target directly yields the error to expect, so the test checks that the
  // redirect hands on exactly this code without spelling it out.
  int expected = vesk::opener_open(&probe, vesk::open_target::uri_text("x"));
  ASSERT_LT(expected, 0);
  script.redirect_to = "x";
  vesk::boot_image* image = new_image("test://server/moved");
  ASSERT_EQ(vesk::fetcher_start(&vesk::jobmon_iface, vesk::image_fetch_target(image)), 0);
  uint64_t started = vesk::test::now_ms();
  // Without an end for the fetcher this would run into the time-out.
  int rc = vesk::jobmon_wait(nullptr, 30'000);
  EXPECT_EQ(rc, expected) << std::hex << rc;
  EXPECT_LT(vesk::test::now_ms() - started, 1000u) << "the download ended at once";
  EXPECT_EQ(script.sources_created, 1);
  EXPECT_EQ(vesk::jobmon_iface.peer, &vesk::iface_null) << "the job is gone from the monitor";
  expect_everything_freed(image);
}

TEST_F(Fetch, UnknownSchemeFailsAtOnce) {
  vesk::boot_image* image = new_image("nope://x/y");
  // The open fails inside fetcher_start, so the error is its return value and there is no job for
  // jobmon_wait.
  int rc = vesk::fetcher_start(&vesk::jobmon_iface, vesk::image_fetch_target(image));
  EXPECT_TRUE(vesk::error_is(rc, errnum::enotsup)) << std::hex << rc;
  EXPECT_EQ(vesk::jobmon_iface.peer, &vesk::iface_null) << "nothing to wait for";
  EXPECT_EQ(image->refcnt.count, 0) << "the fetcher is gone";
  expect_everything_freed(image);
}

// The fetcher's data end answers a data source directly.
struct direct_source {
  vesk::refcounter refcnt;
  iface xfer;
};
// The fetcher's data interface as handed to the opener. It is a plain pointer without a reference,
// usable while the fetcher lives.
iface* direct_peer = nullptr;
int direct_open(iface* xfer, uri_parts*) {
  direct_peer = xfer;
  return 0;
}
constexpr vesk::scheme_opener direct_schemes[] = {{"test", direct_open}};

TEST_F(Fetch, AbsoluteDeliveryAndBufferLookup) {
  // Replaces the fixture's own override for this test. Being a local, it is undone before the
  // fixture's is.
  vesk::table_override<vesk::scheme_opener> direct(vesk::scheme_openers, direct_schemes);
  vesk::boot_image* image = new_image("test://h/f");
  ASSERT_EQ(vesk::fetcher_start(&vesk::jobmon_iface, vesk::image_fetch_target(image)), 0);
  // The source lives on the stack, so its counter gets a release function that frees nothing.
  direct_source src{{0, vesk::refcounter_free_nothing}, {}};
  static constexpr vesk::iface_desc plain = vesk::iface_desc_of<direct_source>(offsetof(direct_source, xfer));
  vesk::iface_init(&src.xfer, &plain, &src.refcnt);
  vesk::iface_attach_both(&src.xfer, direct_peer);

  vesk::databuf* buffer = vesk::databuf_find(&src.xfer);
  ASSERT_NE(buffer, nullptr) << "the fetcher offers its buffer";
  vesk::transfer_meta at100{};
  at100.flags = vesk::transfer_flag_absolute;
  at100.offset = 100;
  ASSERT_EQ(vesk::transfer_deliver_copy_meta(&src.xfer, "0123456789", 10, &at100), 0);
  vesk::progress_report report;
  EXPECT_EQ(vesk::progress_query(&vesk::jobmon_iface, &report), 0);
  // Ten bytes written at offset 100 end at 110. Progress follows that end position, not the number
  // of bytes delivered, and with no announced size the total is the same 110.
  EXPECT_EQ(report.completed, 110u);
  EXPECT_EQ(report.total, 110u);

  // A value no successful end would leave, so the 0 below must have been written by the close.
  vesk::jobmon_result = 12345;
  // Closing the data side ends the whole job from within this call, without jobmon_wait running.
  vesk::iface_terminate(&src.xfer, 0);
  EXPECT_EQ(vesk::jobmon_result, 0) << "the monitor learnt the end";
  EXPECT_EQ(image->length, 110u);
  EXPECT_EQ(core_test::text_of(static_cast<char*>(image->data) + 100, 10), "0123456789");
  EXPECT_EQ(src.refcnt.count, 0);
  expect_everything_freed(image);
}

// ---- Connection pools --------------------------------------------------------

struct pooled_conn {
  vesk::refcounter refcnt;
  vesk::connpool_entry pool;
  int expired;
  bool was_in_pool_when_told;
};
vesk::list_node test_pool = vesk::list_self(test_pool);

void conn_expired(vesk::connpool_entry* entry) {
  auto* conn = vesk::owner_at<pooled_conn>(entry, offsetof(pooled_conn, pool));
  conn->expired++;
  // Either half alone would count as being in the pool: the entry's own links, or a pool that is
  // not empty. The second half makes the answer meaningful just for a test with a single parked
  // connection.
  conn->was_in_pool_when_told = vesk::list_is_linked(&entry->links) || !vesk::list_empty(&test_pool);
}

class Connpool : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk::test::reset();
    vesk::test::state().tick_rate = 1000;
    // Timers of earlier tests sat in connections on the stack that are gone, so the list must not
    // keep them.
    vesk::list_init(&vesk::backoff_timer_list);
    vesk::list_init(&test_pool);
  }
  // Returns the connection before connpool_init is called. After that the pool and the timer list
  // may hold addresses inside it, and it must not move.
  pooled_conn make() {
    pooled_conn c{{0, vesk::refcounter_free_nothing}, {}, 0, false};
    return c;
  }
};

TEST_F(Connpool, IdleConnectionLeavesThePoolBeforeItsOwnerHears) {
  pooled_conn a = make();
  vesk::connpool_init(&a.pool, conn_expired, &a.refcnt);
  vesk::connpool_park(&a.pool, &test_pool, 500);
  EXPECT_EQ(test_pool.next, &a.pool.links);
  EXPECT_EQ(a.refcnt.count, 1) << "the running timer holds the connection";
  // One millisecond short of the 500, so the timer must not fire yet; the single step further down
  // reaches it exactly.
  vesk::test::advance_ms(499);
  vesk::backoff_expire_one();
  EXPECT_EQ(a.expired, 0);
  vesk::test::advance_ms(1);
  vesk::backoff_expire_one();
  EXPECT_EQ(a.expired, 1);
  EXPECT_FALSE(a.was_in_pool_when_told);
  EXPECT_EQ(a.refcnt.count, 0);
}

TEST_F(Connpool, TakingStopsTheTimerAndClearsReusable) {
  pooled_conn a = make(), b = make();
  vesk::connpool_init(&a.pool, conn_expired, &a.refcnt);
  vesk::connpool_init(&b.pool, conn_expired, &b.refcnt);
  a.pool.flags |= vesk::connpool_reusable;
  vesk::connpool_park(&a.pool, &test_pool, 500);
  vesk::connpool_park(&b.pool, &test_pool, 500);
  EXPECT_EQ(test_pool.next, &a.pool.links) << "parked at the end, in order";
  EXPECT_EQ(test_pool.prev, &b.pool.links);

  // Undoes what parking did: the entry is unlinked, the timer stopped and the timer's reference
  // returned, which brings the count back to 0.
  vesk::connpool_take(&a.pool);
  EXPECT_FALSE(a.pool.flags & vesk::connpool_reusable);
  EXPECT_FALSE(vesk::list_is_linked(&a.pool.links));
  EXPECT_FALSE(a.pool.timer.running);
  EXPECT_EQ(a.refcnt.count, 0);

  // Parking again moves an entry rather than linking it twice.
  vesk::connpool_park(&b.pool, &test_pool, 100);
  EXPECT_EQ(test_pool.next, &b.pool.links);
  EXPECT_EQ(test_pool.prev, &b.pool.links);
  // Still one reference after parking twice: restarting a running timer must not take a second
  // one.
  EXPECT_EQ(b.refcnt.count, 1);
  // Beyond both b's new 100 ms and the 500 ms that a was first parked for, so a timer of a that
  // was still running would fire too.
  vesk::test::advance_ms(1000);
  vesk::backoff_expire_one();
  // A call expires at most one timer, so the second one gives any leftover timer its chance to
  // show.
  vesk::backoff_expire_one();
  EXPECT_EQ(a.expired, 0);
  EXPECT_EQ(b.expired, 1);
  EXPECT_TRUE(vesk::list_empty(&test_pool));
}

struct reuse_listener {
  vesk::refcounter refcnt;
  iface end;
  int offers, reopens;
};
void on_offer(reuse_listener* l) { l->offers++; }
void on_reopen(reuse_listener* l) { l->reopens++; }
constexpr vesk::iface_op listener_ops[] = {
    vesk::iface_op_entry<&vesk::connpool_offer_reuse, &on_offer>(),
    vesk::iface_op_entry<&vesk::connpool_ask_reopen, &on_reopen>(),
};
constexpr vesk::iface_desc listener_desc =
    vesk::iface_desc_of<reuse_listener>(offsetof(reuse_listener, end), listener_ops);

TEST_F(Connpool, ReuseNotifications) {
  reuse_listener l{{0, vesk::refcounter_free_nothing}, {}, 0, 0};
  vesk::iface_init(&l.end, &listener_desc, &l.refcnt);
  iface conn = {&vesk::iface_null, nullptr, &vesk::iface_null_desc};
  vesk::connpool_offer_reuse(&conn);  // nobody listens: nothing happens
  // Connects one direction: conn reaches the listener, but the listener's own end does not point
  // back.
  vesk::iface_attach(&conn, &l.end);
  vesk::connpool_offer_reuse(&conn);
  vesk::connpool_ask_reopen(&conn);
  EXPECT_EQ(l.offers, 1);
  EXPECT_EQ(l.reopens, 1);
  // Ends the connection while the listener on the stack still exists.
  vesk::iface_detach(&conn);
}

}  // namespace
