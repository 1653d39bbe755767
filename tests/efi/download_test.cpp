// The download protocol: a booted program fetches a URI through the
// system's openers and hears of the data and the end through its
// call-backs.
#include "efi/download_provider.h"

#include "core/open.h"
#include "core/bgproc.h"
#include "efi/status.h"
#include "image_efi_fixture.h"
#include "support/heap_census.h"

namespace efi_image_test {
namespace {

// The far end of the transfer: the test sends through it.
vesk::test::xfer_sink* far_end = nullptr;
int opens = 0;

// Joins the caller's interface to the test's sink in both directions, so a send on the sink
// arrives as download data and a close travels either way. far_end must be set before a transfer
// starts.
int test_open(vesk::iface* xfer, vesk::uri_parts*) {
  opens++;
  vesk::iface_attach_both(&far_end->xfer, xfer);
  return 0;
}
constexpr vesk::scheme_opener test_schemes[] = {{"test", test_open}};

// Passed as the call-backs' context. A test may change data_answer during a transfer to make
// on_data refuse the next piece.
struct heard_t {
  std::vector<std::pair<std::string, uint64_t>> data;
  std::vector<efi::status> finishes;
  efi::status data_answer = efi::success;
};

efi::status EFIAPI on_data(void* context, void* buffer, uint64_t length, uint64_t offset) {
  auto* heard = static_cast<heard_t*>(context);
  // Copied by length: the data has no terminator, and the record must not depend on the buffer
  // after the call.
  heard->data.emplace_back(std::string(static_cast<const char*>(buffer), length), offset);
  return heard->data_answer;
}
void EFIAPI on_finish(void* context, efi::status result) {
  static_cast<heard_t*>(context)->finishes.push_back(result);
}

class Download : public EfiImageWorld {
 protected:
  void SetUp() override {
    EfiImageWorld::SetUp();
    sink = std::make_unique<vesk::test::xfer_sink>();
    far_end = sink.get();
    opens = 0;
    // The baseline is taken before the install, so the teardown comparison covers what the
    // provider and its transfers allocate.
    heap.restart();
    ASSERT_EQ(vesk::dlprot_install(provider), 0);
    dl = static_cast<efi::download_protocol*>(fw.interface_of(provider, efi::download_protocol_guid));
    ASSERT_NE(dl, nullptr);
  }
  void TearDown() override {
    // Uninstalling comes first because it ends running transfers and frees their records, which
    // the checks below count. The sink must still exist then, as those transfers close towards it.
    vesk::dlprot_uninstall(provider);
    EXPECT_FALSE(fw.has_protocol(provider, efi::download_protocol_guid));
    EXPECT_EQ(site.claims, 0) << "every transfer's claim is given back";
    EXPECT_EQ(vesk::test::heap_in_use(), heap.start()) << "every transfer record is freed";
    sink.reset();
    EfiImageWorld::TearDown();
  }

  // The opener attaches the sink during the call, so a test can send as soon as this returns.
  void* start(const char* url = "test:file") {
    void* token = nullptr;
    EXPECT_EQ(dl->start(dl, url, on_data, on_finish, &heard, &token), efi::success);
    EXPECT_NE(token, nullptr);
    return token;
  }

  // Replaces the scheme table with "test" alone, so another scheme such as "nosuch" finds no
  // opener.
  vesk::table_override<vesk::scheme_opener> schemes{vesk::scheme_openers, test_schemes};
  std::unique_ptr<vesk::test::xfer_sink> sink;
  vesk::test::heap_census heap;
  efi::download_protocol* dl = nullptr;
  heard_t heard;
};

TEST_F(Download, DataComesWithItsOffsetAndTheEndWithItsStatus) {
  start();
  EXPECT_EQ(site.claims, 1) << "the system uses its devices while the transfer runs";
  EXPECT_EQ(sink->send({'a', 'b', 'c'}), 0);
  // An absolute offset moves the current position, and later data without one continues from
  // there: two bytes at 100 put the next piece at 102.
  vesk::transfer_meta jump{};
  jump.flags = vesk::transfer_flag_absolute;
  jump.offset = 100;
  EXPECT_EQ(sink->send({'x', 'y'}, &jump), 0);
  EXPECT_EQ(sink->send({'z'}), 0);
  sink->close(0);
  using piece = std::pair<std::string, uint64_t>;
  EXPECT_EQ(heard.data, (std::vector<piece>{{"abc", 0}, {"xy", 100}, {"z", 102}}));
  EXPECT_EQ(heard.finishes, (std::vector<efi::status>{efi::success}));
  // The claim is returned at the close, before any poll, while the record waits for the poll to
  // free it.
  EXPECT_EQ(site.claims, 0);
  EXPECT_EQ(dl->poll(dl), efi::success);  // frees the ended record
}

TEST_F(Download, RefusedDataStopsTheSender) {
  start();
  heard.data_answer = efi::volume_full;
  // The call-back's status returns to the sender as an error code, but the transfer ends only when
  // the sender closes. That code is then turned back into volume_full for the finish call-back.
  EXPECT_EQ(sink->send({'a'}), vesk::rc_from_efi_status(efi::volume_full, vesk::errfile_efi_download));
  sink->close(vesk::rc_from_efi_status(efi::volume_full, vesk::errfile_efi_download));
  EXPECT_EQ(heard.finishes, (std::vector<efi::status>{efi::volume_full}));
}

TEST_F(Download, AbortReachesTheFinishCallBackAndAStaleTokenIsIgnored) {
  void* token = start();
  EXPECT_EQ(dl->abort(dl, token, efi::aborted), efi::success);
  EXPECT_EQ(heard.finishes, (std::vector<efi::status>{efi::aborted}));
  // The sink's status is compared with 1 as the mark of an interface not yet closed.
  EXPECT_NE(sink->closed_status, 1) << "the far end hears of it";
  EXPECT_EQ(site.claims, 0);
  EXPECT_EQ(dl->abort(dl, token, efi::aborted), efi::success);
  // A pointer that was never a token gets the same answer as a stale one: success, with no
  // call-back.
  EXPECT_EQ(dl->abort(dl, &heard, efi::aborted), efi::success);
  EXPECT_EQ(heard.finishes.size(), 1u) << "an ended transfer is not finished twice";
}

TEST_F(Download, PollStepsTheSystemsProcesses) {
  // Static because the step function is a captureless lambda, and reset below because the value
  // survives a repeated run.
  static int steps;
  steps = 0;
  struct owner {
    vesk::bgproc process;
  };
  static constexpr vesk::bgproc_desc desc = {0, [](void*) { steps++; },
                                             vesk::bgproc_schedule::one_shot};
  // Static storage keeps the process object valid beyond this test's scope.
  static owner o;
  vesk::bgproc_init(&o.process, &desc, nullptr);
  vesk::bgproc_add(&o.process);
  EXPECT_EQ(dl->poll(dl), efi::success);
  EXPECT_EQ(steps, 1);
}

TEST_F(Download, AFailedOpenLeavesNothingBehind) {
  void* token = nullptr;
  // No transfer began, so the error is reported by the return value alone: the token stays null
  // and the finish call-back is not called.
  efi::status s = dl->start(dl, "nosuch:file", on_data, on_finish, &heard, &token);
  EXPECT_TRUE(efi::is_error(s));
  EXPECT_EQ(token, nullptr);
  EXPECT_TRUE(heard.finishes.empty());
  EXPECT_EQ(dl->start(dl, nullptr, on_data, on_finish, &heard, &token), efi::invalid_parameter);
}

TEST_F(Download, TransfersLeftRunningEndWithoutCallingTheReturnedImage) {
  start();
  // Uninstalling with a transfer still running closes the far end but skips on_finish, since the
  // image that supplied the call-back has already returned.
  vesk::dlprot_uninstall(provider);
  EXPECT_TRUE(heard.finishes.empty());
  EXPECT_NE(sink->closed_status, 1);
  ASSERT_EQ(vesk::dlprot_install(provider), 0);  // for the teardown
}

}  // namespace
}  // namespace efi_image_test
