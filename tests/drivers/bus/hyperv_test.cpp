// The Hyper-V root on a fake hypervisor: detection, the MSRs it writes and
// gives back, and the message primitives.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/heap.h"
#include "drivers/bus/device.h"
#include "drivers/bus/hyperv.h"
#include "support/fake_hyperv.h"
#include "support/fake_platform.h"
#include "support/heap_census.h"

namespace {

using vesk::errnum;

// The tests call the probe and remove functions directly with this root, so its own callbacks can
// stay null.
constexpr vesk::bus_root_ops no_ops = {nullptr, nullptr, nullptr};
constinit vesk::bus_root root = vesk::bus_root_static(root, "Hyper-V", &no_ops);

// Matches a prefix only: with a start position of 0, rfind can find the text at index 0 or
// nowhere, so whatever strerror adds after it is ignored.
bool text_is(int rc, const char* text) { return std::string(vesk::strerror(rc)).rfind(text, 0) == 0; }

class HyperV : public ::testing::Test {
 protected:
  // The root is static and shared by the tests, so its child list and private pointer are reset
  // here in case an earlier test failed halfway.
  void SetUp() override {
    vesk::heap_init();
    vesk::list_init(&root.dev.children);
    root.priv = nullptr;
    // A fresh partition: the page MSRs carry reserved bits that must
    // survive, the rest as the fake starts.
    host.msrs[0x40000001] = 0x5a0;
    host.msrs[0x40000082] = 0x0c0;
    host.msrs[0x40000083] = 0x300;
    host.msrs[0x40000080] = 0;
  }
  vesk::test::fake_hyperv host;
};

struct detection_case {
  const char* name;
  bool hypervisor_bit;
  uint32_t max_leaf;
  uint32_t signature;
  uint32_t features;
  uint32_t privileges;
  errnum expected;
  const char* text;
};

// Most rows spoil one part of an otherwise accepted set of answers. Feature bits 0x20 (hypercall)
// and 0x04 (SynIC) are both needed, hence 0x24; privilege bits 0x10 (post) and 0x20 (signal) are
// both needed, hence 0x30. Missing features mean no device, while missing privileges mean access
// denied.
const detection_case detection_cases[] = {
    {"no hypervisor bit", false, 0x40000006, 0x31237648, 0x24, 0x30, errnum::enodev, "No such device"},
    {"another interface", true, 0x40000006, 0x566e6558 /* "XenV" */, 0x24, 0x30, errnum::enodev, "No such device"},
    {"no hypercall MSRs", true, 0x40000006, 0x31237648, 0x04, 0x30, errnum::enodev, "No such device"},
    {"no SynIC MSRs", true, 0x40000006, 0x31237648, 0x20, 0x30, errnum::enodev, "No such device"},
    // An emulator that sets the hypervisor bit and answers the range with
    // one of its basic leaves.
    {"no hypervisor leaves", true, 0x0000000d, 0x0000000d, 0x24, 0x30, errnum::enodev, "No such device"},
    {"features leaf out of range", true, 0x40000002, 0x31237648, 0x24, 0x30, errnum::enodev, "No such device"},
    {"may not post", true, 0x40000006, 0x31237648, 0x24, 0x20, errnum::eacces, "Permission denied"},
    {"may not signal", true, 0x40000006, 0x31237648, 0x24, 0x10, errnum::eacces, "Permission denied"},
};

TEST_F(HyperV, DetectionRefusesAndWritesNothing) {
  for (const detection_case& c : detection_cases) {
    SCOPED_TRACE(c.name);
    // The fake is shared by all rows, so the write log is emptied for each one; otherwise a write
    // in one row would also fail those after it.
    host.msr_writes.clear();
    host.hypervisor_bit = c.hypervisor_bit;
    host.max_leaf = c.max_leaf;
    host.signature = c.signature;
    host.features = c.features;
    host.privileges = c.privileges;
    vesk::test::heap_census census;
    int rc = vesk::hyperv_root_probe(&root);
    EXPECT_EQ(vesk::error_generic(rc), c.expected);
    EXPECT_TRUE(text_is(rc, c.text)) << vesk::strerror(rc);
    EXPECT_TRUE(host.msr_writes.empty());
    EXPECT_EQ(host.posts, 0u);
    EXPECT_TRUE(census.back());
  }
}

TEST_F(HyperV, NoCpuidMeansNoHypervisor) {
  vesk::test::state().cpuid_present = false;
  EXPECT_TRUE(vesk::error_is(vesk::hyperv_root_probe(&root), errnum::enodev));
  EXPECT_TRUE(host.msr_writes.empty());
}

TEST_F(HyperV, AClaimedInterfaceIsBusyAndLeftAlone) {
  // A nonzero guest identity already in this MSR means the interface has an owner. The probe has
  // to notice before its first write, or it would take the pages away from that owner.
  host.msrs[0x40000000] = 0x8100000000000000;
  vesk::test::heap_census census;
  EXPECT_TRUE(vesk::error_is(vesk::hyperv_root_probe(&root), errnum::ebusy));
  EXPECT_TRUE(host.msr_writes.empty());
  EXPECT_TRUE(census.back());
}

TEST_F(HyperV, ProbeIdentifiesEnablesAndRemoveRestoresEveryMsr) {
  // The features leaf is the highest the hypervisor needs to have.
  host.max_leaf = 0x40000003;
  // A copy of the whole register map, taken before the probe, so the comparison after removal also
  // catches a register that no single check names.
  auto found = host.msrs;
  vesk::test::heap_census census;
  ASSERT_EQ(vesk::hyperv_root_probe(&root), 0);
  auto* hv = static_cast<vesk::hyperv_host*>(root.priv);
  ASSERT_NE(hv, nullptr);
  // An open-source guest of the build's vendor, lower bits 0.
  EXPECT_EQ(host.msrs[0x40000000], uint64_t{1} << 63 | uint64_t{VESK_HYPERV_VENDOR_ID} << 48);
  // Pages are 4096-byte aligned, which leaves the low 12 bits for flags: the reserved 0x5a0 from
  // SetUp plus enable bit 0 gives 0x5a1. The two page registers below follow the same pattern,
  // 0x300 to 0x301 and 0x0c0 to 0x0c1.
  EXPECT_EQ(host.msrs[0x40000001], reinterpret_cast<uintptr_t>(hv->hypercall_page) | 0x5a1);
  EXPECT_EQ(host.msrs[0x40000083], reinterpret_cast<uintptr_t>(hv->message_page) | 0x301);
  EXPECT_EQ(host.msrs[0x40000082], reinterpret_cast<uintptr_t>(hv->event_page) | 0x0c1);
  EXPECT_EQ(host.msrs[0x40000080] & 1, 1u);
  for (void* page : {hv->hypercall_page, hv->message_page, hv->event_page})
    EXPECT_EQ(reinterpret_cast<uintptr_t>(page) & 0xfff, 0u);
  // The hypervisor's call sequence runs from the hypercall page: a code
  // page of the firmware's, not data from the heap.
  ASSERT_EQ(vesk::test::state().code_blocks.count(hv->hypercall_page), 1u);
  // The count is asserted first because indexing a map inserts a missing key. The value checked
  // here is the size of the block, one page.
  EXPECT_EQ(vesk::test::state().code_blocks[hv->hypercall_page], 1u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(hv->message_buffer) & 0xff, 0u);
  // The control source is live while VMBus is up.
  EXPECT_EQ(host.msrs[0x40000092], 0x20075u);

  vesk::hyperv_root_remove(&root);
  EXPECT_EQ(host.msrs, found);
  EXPECT_EQ(root.priv, nullptr);
  EXPECT_TRUE(census.back());
  EXPECT_TRUE(vesk::test::state().code_blocks.empty());
  EXPECT_EQ(vesk::test::state().code_pages_bad_frees, 0);
}

TEST_F(HyperV, AFailedVmbusProbeUndoesEverything) {
  // The host never answers, so the probe fails by timeout while bringing up VMBus. Registers, heap
  // and code pages must then be as they were, with no call to remove.
  host.silent = true;
  auto found = host.msrs;
  vesk::test::heap_census census;
  int rc = vesk::hyperv_root_probe(&root);
  EXPECT_TRUE(vesk::error_is(rc, errnum::etimedout));
  EXPECT_EQ(host.msrs, found);
  EXPECT_EQ(root.priv, nullptr);
  EXPECT_TRUE(census.back());
  EXPECT_TRUE(vesk::test::state().code_blocks.empty());
}

// The primitives on a host set up by hand (no VMBus).
class HyperVMessages : public HyperV {
 protected:
  void SetUp() override {
    HyperV::SetUp();
    // Cleared before anything is allocated, because TearDown runs even when the assertion below
    // ends SetUp early.
    hv = {};
    ASSERT_EQ(vesk::hyperv_pages_alloc(&hv, &hv.hypercall_page, &hv.message_page, &hv.event_page, nullptr), 0);
    // The buffer holds one whole message slot: 16 bytes of header and up to 240 of payload make
    // 256.
    hv.message_buffer = static_cast<uint8_t*>(vesk::heap_alloc_aligned(256, 256, 0));
    // Sets by hand the registers these primitives depend on: a nonzero identity, then the
    // hypercall and message pages with enable bit 0. The event page is allocated, but its register
    // is not pointed at it.
    host.msrs[0x40000000] = 1;
    host.msrs[0x40000001] = reinterpret_cast<uintptr_t>(hv.hypercall_page) | 1;
    host.msrs[0x40000083] = reinterpret_cast<uintptr_t>(hv.message_page) | 1;
  }
  void TearDown() override {
    vesk::heap_free_sized(hv.message_buffer, 256);
    vesk::hyperv_pages_free(&hv, hv.hypercall_page, hv.message_page, hv.event_page, nullptr);
  }
  vesk::hyperv_host hv;
};

TEST_F(HyperVMessages, AFullSlotIsCopiedWholeAndALargerOneRefused) {
  std::vector<uint8_t> payload(240);
  // Because 7 is odd, no two of the 240 bytes are equal (1, 8, 15 and so on), so a shifted or
  // repeated copy cannot pass the comparison.
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<uint8_t>(i * 7 + 1);
  host.put_slot(2, 1, 240, payload);
  ASSERT_EQ(vesk::hyperv_message_wait(&hv, 2), 0);
  EXPECT_EQ(std::memcmp(hv.message_buffer + 16, payload.data(), 240), 0);
  EXPECT_EQ(hv.message_buffer[4], 240);
  uint32_t slot_type;
  // Slots are 256 bytes apart, so slot 2 starts at byte 512. Its first word is the message type,
  // and 0 marks the slot as free.
  memcpy(&slot_type, host.message_page() + 2 * 256, 4);
  EXPECT_EQ(slot_type, 0u);

  // The filler shows whether anything was copied: payload byte 0 is 1, so a copy would change
  // buffer byte 16 from 0xee to 1.
  std::memset(hv.message_buffer, 0xee, 256);
  // The slot claims 241 bytes, one more than fits after the 16-byte header, so the length has to
  // be checked before the copy.
  host.put_slot(2, 1, 241, payload);
  EXPECT_TRUE(vesk::error_is(vesk::hyperv_message_wait(&hv, 2), errnum::erange));
  // Nothing was copied, and the slot is free for the next message.
  EXPECT_EQ(hv.message_buffer[16], 0xee);
  memcpy(&slot_type, host.message_page() + 2 * 256, 4);
  EXPECT_EQ(slot_type, 0u);
}

TEST_F(HyperVMessages, ASilentHostTimesOutAfterTheBound) {
  uint64_t start = vesk::test::now_ms();
  int rc = vesk::hyperv_message_wait(&hv, 2);
  EXPECT_TRUE(text_is(rc, "Connection timed out")) << vesk::strerror(rc);
  uint64_t waited = vesk::test::now_ms() - start;
  EXPECT_GE(waited, 1000u);
  EXPECT_LT(waited, 1100u);
  // Every empty poll ended the message, as the host needs to redeliver.
  size_t eoms = 0;
  // Counts writes to the end-of-message register. 1000 of them in a wait of 1000 to 1100 ms means
  // about one poll per millisecond.
  for (auto& [msr, value] : host.msr_writes) eoms += msr == 0x40000084;
  EXPECT_EQ(eoms, 1000u);
}

TEST_F(HyperVMessages, PostingCarriesTheStatusAndTheBound) {
  uint8_t data[240] = {1, 2, 3};
  EXPECT_EQ(vesk::hyperv_message_post(&hv, 1, 1, data, 240), 0);
  EXPECT_EQ(host.posts, 1u);
  // 240 bytes is the largest payload accepted. One more is refused before the hypercall, which is
  // why the post count stays at 1.
  EXPECT_TRUE(vesk::error_is(vesk::hyperv_message_post(&hv, 1, 1, data, 241), errnum::emsgsize));
  EXPECT_EQ(host.posts, 1u);
  host.post_status = 0x0005;
  int rc = vesk::hyperv_message_post(&hv, 1, 1, data, 16);
  // A refusal by the hypervisor maps to the generic platform error, and its status, 5 here, stays
  // readable in the low byte of the positive code.
  EXPECT_EQ(vesk::error_generic(rc), errnum::platform);
  EXPECT_EQ(vesk::error_positive(rc) & 0xff, 0x05u);
}

TEST_F(HyperVMessages, SignallingNamesConnectionAndFlag) {
  EXPECT_EQ(vesk::hyperv_event_signal(&hv, 2, 0), 0);
  ASSERT_EQ(host.log.size(), 1u);
  EXPECT_EQ(host.log[0], "signal 2 0");
}

// The root as the device model finds it, on a machine with no Hyper-V:
// an emulator that sets the hypervisor bit but has no such interface.
TEST(HyperVRoot, OnAnotherHypervisorTheRootFindsNothingAndWritesNoMsr) {
  vesk::heap_init();
  auto& s = vesk::test::state();
  std::vector<uint32_t> msrs_touched;
  // Leaf 1 sets ECX bit 31, the hypervisor bit. The hypervisor range ends at 0x40000001, and that
  // leaf returns a zero signature, so detection must stop there.
  s.cpuid = [](uint32_t leaf, uint32_t, uint32_t regs[4]) {
    regs[0] = regs[1] = regs[2] = regs[3] = 0;
    if (leaf == 1) regs[2] = 1u << 31;
    if (leaf == 0x40000000) regs[0] = 0x40000001;
  };
  // Reads are recorded as well as writes, since touching an MSR that the processor does not
  // implement can fault.
  s.read_msr = [&](uint32_t msr) -> uint64_t {
    msrs_touched.push_back(msr);
    return 0;
  };
  s.write_msr = [&](uint32_t msr, uint64_t) { msrs_touched.push_back(msr); };
  vesk::bus_root* hv = nullptr;
  // Looks the root up in the real table and probes it through its own callbacks, so the
  // registration is tested too.
  for (vesk::bus_root* r : vesk::bus_root_table)
    if (std::string(r->dev.name) == "Hyper-V") hv = r;
  ASSERT_NE(hv, nullptr);
  vesk::test::heap_census census;
  EXPECT_TRUE(vesk::error_is(hv->ops->probe(hv), errnum::enodev));
  EXPECT_TRUE(msrs_touched.empty());
  EXPECT_EQ(hv->priv, nullptr);
  EXPECT_TRUE(census.back());
  // The MSR hooks capture the local vector by reference and must not outlive it.
  s.cpuid = nullptr;
  s.read_msr = nullptr;
  s.write_msr = nullptr;
}

}  // namespace
