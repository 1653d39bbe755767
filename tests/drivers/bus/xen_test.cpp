// The Xen platform on the fake Xen host: detection, the hypercall pages,
// the window, grant tables, the store client with a daemon that misbehaves,
// and the bus walk with its state handshake.
#include "drivers/bus/xen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/heap.h"
#include "support/fake_platform.h"
#include "support/fake_xen.h"
#include "support/heap_census.h"

namespace {

using namespace vesk::test;
using vesk::errnum;

// The shift binds before the mask, so this takes the five bits from bit 8 up, values 0 to 31: a
// positive code with 0x200 in that place gives 2.
uint32_t detail_of(int rc) { return vesk::error_positive(rc) >> 8 & 0x1f; }

class Xen : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk::heap_init();
    fresh();
  }
  // A new host: the one before goes first (one host a process).
  void fresh() {
    // The reset cannot be left to the assignment, which would build the new host while the old one
    // still exists. Pointers from host(), first_node() or the grant pages die here too.
    xen.reset();
    xen = std::make_unique<fake_xen>();
  }
  // Good only between a successful probe and the remove: a refused probe leaves priv null.
  vesk::xen_host* host() { return static_cast<vesk::xen_host*>(xen->func.priv); }
  vesk::xenbus_node* first_node() {
    // The list is circular, so on an empty one next is the head itself, which is no node and must
    // not be converted to one.
    if (list_empty(&xen->func.dev.children)) return nullptr;
    return vesk::xenbus_node_from_dev(vesk::hwdev_from_siblings(xen->func.dev.children.next));
  }
  std::unique_ptr<fake_xen> xen;
};

// Finding the hypervisor comes before any effect on it: without the signature the probe must leave
// no MSR write and no hypercall behind, only the error.
TEST_F(Xen, WithoutTheSignatureNothingIsWrittenAndTheDeviceIsRefused) {
  heap_census heap;
  xen->signature = false;
  int rc = xen->probe();
  EXPECT_TRUE(vesk::error_is(rc, errnum::enodev)) << std::hex << rc;
  EXPECT_TRUE(xen->msr_writes.empty());
  EXPECT_TRUE(xen->hypercalls.empty());
  EXPECT_EQ(xen->func.priv, nullptr);
  EXPECT_TRUE(heap.back());
}

TEST_F(Xen, TheSignatureIsFoundInAnyLeafBlockAndTheHypercallPagesGoToItsMsr) {
  // The first two blocks and the last one searched, 0x100 leaves apart from their neighbours.
  for (uint32_t base : {0x40000000u, 0x40000100u, 0x4000ff00u}) {
    SCOPED_TRACE(base);
    fresh();
    heap_census heap;
    xen->cpuid_base = base;
    // A different MSR for each base, 0x40000001 for 0x40000100 and 0x400000ff for 0x4000ff00, so a
    // driver that assumed a fixed number would fail.
    xen->hypercall_msr = 0x40000000 + (base >> 8 & 0xff);
    xen->hypercall_page_count = base == 0x4000ff00u ? 3 : 1;
    ASSERT_EQ(xen->probe(), 0);
    ASSERT_EQ(xen->msr_writes.size(), 1u);
    EXPECT_EQ(xen->msr_writes[0].first, xen->hypercall_msr);
    // The value written is the address of the first hypercall page, so it has to be page-aligned.
    EXPECT_EQ(xen->msr_writes[0].second % 4096, 0u);
    // The hypervisor's code runs from these pages: they are code pages of
    // the firmware's, as many as it names, not data from the heap.
    void* pages = reinterpret_cast<void*>(static_cast<uintptr_t>(xen->msr_writes[0].second));
    ASSERT_EQ(state().code_blocks.count(pages), 1u);
    EXPECT_EQ(state().code_blocks[pages], xen->hypercall_page_count);
    EXPECT_EQ(host()->cpuid_base, base);
    // Shared info and the grant table take the window's first two pages.
    EXPECT_EQ(xen->shared_info, xen->window());
    ASSERT_EQ(xen->grant_pages.size(), 1u);
    EXPECT_EQ(xen->grant_pages[0], xen->window() + 4096);
    xen->remove();
    EXPECT_EQ(xen->shared_info, nullptr);
    // The fake keeps the slot and clears the pointer, so a grant page taken out of the window
    // reads as null here.
    EXPECT_EQ(xen->grant_pages[0], nullptr);
    EXPECT_TRUE(heap.back());
    EXPECT_TRUE(state().code_blocks.empty());
    EXPECT_EQ(state().code_pages_bad_frees, 0);
  }
}

TEST_F(Xen, BothPlatformDeviceIdsAreTaken) {
  for (uint16_t id : {uint16_t{1}, uint16_t{2}}) {
    SCOPED_TRACE(id);
    // fresh() takes no device id, so its two steps are repeated here with one.
    xen.reset();
    xen = std::make_unique<fake_xen>(id);
    ASSERT_EQ(xen->probe(), 0);
    EXPECT_STREQ(xen->func.id->name, id == 1 ? "hvm" : "hvm2");
    xen->remove();
  }
}

TEST_F(Xen, AStorePortInALaterPendingWord) {
  // With 64 pending bits to a word, 63 is the last of word 0, 64 the first of word 1, 70 is bit 6
  // of word 1 and 4095 the last bit of word 63. The probe reads from the store, so it succeeds
  // only if replies are noticed on that port.
  for (uint32_t port : {63u, 64u, 70u, 4095u}) {
    SCOPED_TRACE(port);
    fresh();
    xen->store_port = port;
    ASSERT_EQ(xen->probe(), 0);
    xen->remove();
  }
}

TEST_F(Xen, TheSearchEndsBeforeLeaf0x40010000) {
  // One block past 0x4000ff00, the last base that is still found.
  xen->cpuid_base = 0x40010000;
  EXPECT_TRUE(vesk::error_is(xen->probe(), errnum::enodev));
  EXPECT_TRUE(xen->msr_writes.empty());
}

TEST_F(Xen, ProbeFailuresUnwind) {
  struct row {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; each changes the
    // host it is handed, or the shared platform state.
    void (*arrange)(fake_xen&);
    errnum generic;
    uint32_t low_byte;  // for the platform class: Xen's error number
  };
  const row rows[] = {
      {"no store page", [](fake_xen& x) { x.store_present = false; }, errnum::enodev, 0},
      {"a store port beyond the pending bits", [](fake_xen& x) { x.store_port = 4096; }, errnum::enodev, 0},
      {"xen_version fails", [](fake_xen& x) { x.fail_hypercall = 17; x.fail_error = 1; }, errnum::platform, 1},
      {"the parameters cannot be read",
       [](fake_xen& x) {
         x.fail_hypercall = 34;
         x.fail_error = 22;
       },
       errnum::platform, 22},
      {"a grant table larger than the window", [](fake_xen& x) { x.grant_frames = 16; }, errnum::enodev, 0},
      {"grant table version 3",
       [](fake_xen& x) {
         x.grant_version = 3;
         // Without this the host would switch to version 1 when asked, and the probe would have
         // nothing to refuse.
         x.grant_version_fixed = true;
       },
       errnum::enotsup, 0},
      {"no hypercall page", [](fake_xen& x) { x.hypercall_page_count = 0; }, errnum::enodev, 0},
      {"seventeen hypercall pages", [](fake_xen& x) { x.hypercall_page_count = 17; }, errnum::enodev, 0},
      {"no code pages for the hypercalls", [](fake_xen&) { state().code_pages_fail = true; }, errnum::enomem, 0},
      {"the store has no name", [](fake_xen& x) { x.store.erase("name"); }, errnum::eio, 0},
      {"a back-end id that is no number",
       [](fake_xen& x) {
         x.store["device/vif/0/backend"] = "backend/vif/0/0";
         // Reached only in the bus walk, when the pages, the window and the store are already set
         // up, so this row has the most to unwind. The digit is not enough: the "x" after it makes
         // the number invalid.
         x.store["device/vif/0/backend-id"] = "0x";
       },
       errnum::einval, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fresh();
    // Taken after the host is made and before the probe, so the balance covers just what the probe
    // allocates and gives back.
    heap_census heap;
    r.arrange(*xen);
    int rc = xen->probe();
    EXPECT_TRUE(vesk::error_is(rc, r.generic)) << std::hex << rc;
    if (r.low_byte) EXPECT_EQ(vesk::error_positive(rc) & 0xff, r.low_byte);
    EXPECT_EQ(xen->func.priv, nullptr);
    EXPECT_EQ(xen->shared_info, nullptr);
    // A probe that fails before it maps any grant page may leave this list empty; one that fails
    // later must have cleared each entry.
    for (uint8_t* g : xen->grant_pages) EXPECT_EQ(g, nullptr);
    EXPECT_TRUE(list_empty(&xen->func.dev.children));
    EXPECT_TRUE(heap.back());
    EXPECT_TRUE(state().code_blocks.empty()) << "the hypercall pages given back";
    // This switch lives in state() and not in the host object, so it is cleared by hand before the
    // next row probes.
    state().code_pages_fail = false;
  }
}

TEST_F(Xen, GrantTablesGiveTheirEntriesLessTheReservedOnes) {
  struct row {
    uint32_t version;  // the host's
    bool fixed;        // the host keeps it when asked for version 1
    uint32_t frames;
    uint32_t takeable;  // entries less the 8 reserved
  };
  // A v1 entry takes 8 bytes and a v2 entry 16. One frame gives 4096 / 8 = 512 entries, less 8 is
  // 504; a v2 host that will not change gives 256 - 8 = 248; two v1 frames give 1024 - 8 = 1016.
  // The second row is a v2 host that does switch, so it counts as v1.
  for (const row& r : {row{1, false, 1, 504}, row{2, false, 1, 504}, row{2, true, 1, 248}, row{1, false, 2, 1016}}) {
    SCOPED_TRACE(testing::Message() << "v" << r.version << (r.fixed ? " kept" : "") << " with " << r.frames
                                    << " frames");
    fresh();
    xen->grant_version = r.version;
    xen->grant_version_fixed = r.fixed;
    xen->grant_frames = r.frames;
    ASSERT_EQ(xen->probe(), 0);
    std::vector<uint32_t> refs(r.takeable + 1, 0xffffffff);
    // One more than there are. The refusal must claim nothing, since the next call takes every
    // entry there is.
    int rc = vesk::xen_grants_take(host(), refs.data(), r.takeable + 1);
    EXPECT_TRUE(vesk::error_is(rc, errnum::enobufs)) << std::hex << rc;
    ASSERT_EQ(vesk::xen_grants_take(host(), refs.data(), r.takeable), 0);
    // Filled from the last element down, from the first free reference.
    EXPECT_EQ(refs[r.takeable - 1], 8u);
    // For 504 entries the references run from 8 to 511, and the first element gets the highest,
    // 504 + 7.
    EXPECT_EQ(refs[0], r.takeable + 7);
    std::vector<uint32_t> sorted(refs.begin(), refs.begin() + r.takeable);
    std::sort(sorted.begin(), sorted.end());
    for (uint32_t i = 0; i < r.takeable; i++) ASSERT_EQ(sorted[i], i + 8);
    uint32_t one = 0;
    EXPECT_TRUE(vesk::error_is(vesk::xen_grants_take(host(), &one, 1), errnum::enobufs));
    // With the table full, the released reference is the only one free, so the next take has to
    // find it wherever the search stands.
    vesk::xen_grants_release(host(), refs.data() + 10, 1);
    ASSERT_EQ(vesk::xen_grants_take(host(), &one, 1), 0);
    EXPECT_EQ(one, refs[10]);
    xen->remove();
  }
}

TEST_F(Xen, AnEntryInUseIsNotTaken) {
  ASSERT_EQ(xen->probe(), 0);
  // Entries 8 and 10 carry a flag other than access granted, and 10 a
  // domain and frame of someone else's.
  uint8_t* table = xen->grant_pages[0];
  // Entries are 8 bytes each in v1, so this is the low byte of the flags of entry 8.
  table[8 * 8] = 2;
  // In v1 layout, low bytes first: flags 2, domain 7, frame 0x11223344.
  const uint8_t other[8] = {2, 0, 7, 0, 0x44, 0x33, 0x22, 0x11};
  std::memcpy(table + 10 * 8, other, 8);
  uint32_t ref = 0;
  ASSERT_EQ(vesk::xen_grants_take(host(), &ref, 1), 0);
  // The count alone would allow 8; the search has to look at the flags, pass over 8 and stop at 9.
  EXPECT_EQ(ref, 9u);
  vesk::xen_grants_release(host(), &ref, 1);
  // Taking and releasing 9 touched its own entry only.
  EXPECT_EQ(std::memcmp(table + 10 * 8, other, 8), 0);
  xen->remove();
}

TEST_F(Xen, EntriesHeldBehindTheCountEndTheSearchAfterOnePass) {
  ASSERT_EQ(xen->probe(), 0);
  // One v1 frame: 512 entries. All of the takeable ones but four, each
  // between two held ones, are held by someone else, though the guest's
  // count says none is taken. The free four carry a stale frame.
  uint8_t* table = xen->grant_pages[0];
  const uint8_t held[8] = {2, 0, 7, 0, 0x44, 0x33, 0x22, 0x11};
  const uint8_t stale[8] = {0, 0, 0, 0, 0x88, 0x77, 0x66, 0x55};
  const std::vector<uint32_t> free_ones = {500, 502, 504, 506};
  for (uint32_t ref = 8; ref < 512; ref++) {
    bool free = std::find(free_ones.begin(), free_ones.end(), ref) != free_ones.end();
    std::memcpy(table + ref * 8, free ? stale : held, 8);
  }
  // Ten pass the check against the count, which still says 504 are free, so only the search can
  // discover that there are four.
  std::vector<uint32_t> refs(10, 0xffffffff);
  int rc = vesk::xen_grants_take(host(), refs.data(), 10);
  EXPECT_TRUE(vesk::error_is(rc, errnum::enobufs)) << std::hex << rc;
  // What the search had claimed is given back whole, its neighbours left
  // alone, and counted as never taken.
  const uint8_t zero[8] = {};
  // The stale frame bytes must be gone as well: clearing only the flags of a claimed entry would
  // leave them and fail the comparison.
  for (uint32_t ref = 8; ref < 512; ref++) {
    bool free = std::find(free_ones.begin(), free_ones.end(), ref) != free_ones.end();
    ASSERT_EQ(std::memcmp(table + ref * 8, free ? zero : held, 8), 0) << ref;
  }
  ASSERT_EQ(vesk::xen_grants_take(host(), refs.data(), 4), 0);
  std::vector<uint32_t> four(refs.begin(), refs.begin() + 4);
  std::sort(four.begin(), four.end());
  EXPECT_EQ(four, free_ones);
  // Released entries are zero, all eight bytes, and only they.
  void* page = vesk::heap_alloc_aligned(4096, 4096, 0);
  // Gives one of the four a real domain and frame, so that the release below has more than flags
  // to wipe.
  ASSERT_EQ(vesk::xen_grant_access(host(), four[1], 5, reinterpret_cast<uintptr_t>(page)), 0);
  vesk::xen_grants_release(host(), four.data(), 4);
  for (uint32_t ref = 8; ref < 512; ref++) {
    bool free = std::find(free_ones.begin(), free_ones.end(), ref) != free_ones.end();
    ASSERT_EQ(std::memcmp(table + ref * 8, free ? zero : held, 8), 0) << ref;
  }
  vesk::heap_free_sized(page, 4096);
  xen->remove();
}

TEST_F(Xen, EventChannelsAndStoreRemoval) {
  ASSERT_EQ(xen->probe(), 0);
  uint32_t port = 0;
  // Port 0 is only the starting value; the fake records which domain the new port was opened for,
  // here 3.
  ASSERT_EQ(vesk::xen_event_alloc_unbound(host(), 3, &port), 0);
  ASSERT_EQ(xen->ports.count(port), 1u);
  EXPECT_EQ(xen->ports[port], 3u);
  vesk::xen_event_close(host(), port);
  EXPECT_EQ(xen->closed_ports, std::vector<uint32_t>{port});
  xen->store["device/gone"] = "1";
  // The path is given in components joined with "/", and the null pointer ends the list, so it
  // must not be left out.
  ASSERT_EQ(vesk::xenstore_remove(host(), "device", "gone", nullptr), 0);
  EXPECT_EQ(xen->store.count("device/gone"), 0u);
  xen->remove();
}

TEST_F(Xen, AGrantNamesItsPageAndDomainAndIsTakenBack) {
  xen->grant_version = 2;
  xen->grant_version_fixed = true;
  ASSERT_EQ(xen->probe(), 0);
  {
    // A v2 entry: the 64-bit frame at byte 8.
    uint32_t ref = 0;
    ASSERT_EQ(vesk::xen_grants_take(host(), &ref, 1), 0);
    void* page = vesk::heap_alloc_aligned(4096, 4096, 0);
    ASSERT_EQ(vesk::xen_grant_access(host(), ref, 6, reinterpret_cast<uintptr_t>(page)), 0);
    EXPECT_EQ(xen->granted(ref, 6, 0, 4096), page);
    // The order is part of the contract: access is withdrawn first, then the reference goes back,
    // and only then may the page return to the heap, where it could be handed out for something
    // else.
    vesk::xen_grant_revoke(host(), ref);
    vesk::xen_grants_release(host(), &ref, 1);
    vesk::heap_free_sized(page, 4096);
  }
  xen->remove();
  fresh();
  ASSERT_EQ(xen->probe(), 0);
  uint32_t ref = 0;
  ASSERT_EQ(vesk::xen_grants_take(host(), &ref, 1), 0);
  void* page = vesk::heap_alloc_aligned(4096, 4096, 0);
  ASSERT_NE(page, nullptr);
  ASSERT_EQ(vesk::xen_grant_access(host(), ref, 5, reinterpret_cast<uintptr_t>(page)), 0);
  EXPECT_EQ(xen->granted(ref, 5, 0, 4096), page);
  EXPECT_EQ(xen->live_grants(), std::vector<uint32_t>{ref});
  vesk::xen_grant_revoke(host(), ref);
  EXPECT_TRUE(xen->live_grants().empty());
  // Revoking ends the access but not the claim; the reference stays taken until
  // xen_grants_release.
  EXPECT_EQ(xen->claimed_grants(), 1u);
  // A v1 entry holds 32 bits of frame.
  EXPECT_TRUE(vesk::error_is(vesk::xen_grant_access(host(), ref, 5, uintptr_t{1} << 44), errnum::erange));
  EXPECT_TRUE(xen->live_grants().empty());
  vesk::heap_free_sized(page, 4096);
  xen->remove();
}

TEST_F(Xen, StoreNumbersAreDecimalWithNothingAfter) {
  ASSERT_EQ(xen->probe(), 0);
  struct row {
    const char* text;
    int64_t value;  // -1: "Invalid argument"
  };
  // The largest number there is still reads.
  xen->store["device/max"] = "18446744073709551615";
  uint64_t max = 0;
  ASSERT_EQ(vesk::xenstore_get_number(host(), &max, "device", "max", nullptr), 0);
  EXPECT_EQ(max, UINT64_MAX);
  // Refused are trailing text, an empty value, a sign, and 18446744073709551616, which is one
  // above the largest 64-bit number and must not wrap to 0.
  for (const row& r : {row{"12", 12}, row{"12a", -1}, row{"", -1}, row{"-3", -1}, row{"0", 0},
                       row{"18446744073709551616", -1}}) {
    SCOPED_TRACE(r.text);
    xen->store["device/n"] = r.text;
    uint64_t value = 99;
    int rc = vesk::xenstore_get_number(host(), &value, "device", "n", nullptr);
    if (r.value < 0) {
      EXPECT_TRUE(vesk::error_is(rc, errnum::einval)) << std::hex << rc;
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(value, static_cast<uint64_t>(r.value));
    }
  }
  // The longest reply the ring carries: its header and 1008 bytes.
  xen->store["device/long"] = std::string(1008, 'l');
  // The string belongs to the caller and goes back with vesk::free. It is NUL-terminated by the
  // client, as the comparison through std::string needs.
  char* value = nullptr;
  ASSERT_EQ(vesk::xenstore_get(host(), &value, "device", "long", nullptr), 0);
  EXPECT_EQ(std::string(value), std::string(1008, 'l'));
  vesk::free(value);
  // Writing takes a signed number although reading refuses a sign, so this value could not be read
  // back with xenstore_get_number.
  ASSERT_EQ(vesk::xenstore_put_number(host(), -42, "device", "m", nullptr), 0);
  EXPECT_EQ(xen->store["device/m"], "-42");
  xen->remove();
}

TEST_F(Xen, ARequestJoinsItsComponentsAndEndsWithOneNul) {
  ASSERT_EQ(xen->probe(), 0);
  xen->store["device/vif/0/backend"] = "backend/vif/0/0";
  char* value = nullptr;
  ASSERT_EQ(vesk::xenstore_get(host(), &value, "device/vif/0", "backend", nullptr), 0);
  EXPECT_STREQ(value, "backend/vif/0/0");
  vesk::free(value);
  ASSERT_FALSE(xen->requests.empty());
  EXPECT_EQ(xen->requests.back().type, 2u);
  // 20 characters and the NUL make 21. The length is passed explicitly because a std::string made
  // from the literal alone would stop before the NUL. A component may itself contain slashes.
  EXPECT_EQ(xen->requests.back().payload, std::string("device/vif/0/backend\0", 21));
  // A write carries its value after the NUL, without a terminator.
  ASSERT_EQ(vesk::xenstore_put_number(host(), 7, "device", "x", nullptr), 0);
  EXPECT_EQ(xen->requests.back().type, 11u);
  // Eight characters, the NUL and one digit make 10. The literal is split because "\07" would be
  // read as a single octal escape.
  EXPECT_EQ(xen->requests.back().payload, std::string("device/x\0" "7", 10));
  // A missing key is the daemon's error reply.
  EXPECT_TRUE(vesk::error_is(vesk::xenstore_get(host(), &value, "nothing", nullptr), errnum::eio));
  xen->remove();
}

TEST_F(Xen, ABadStoreReplyIsRefusedWithinTheBound) {
  using fault = fake_xen::reply_fault;
  struct row {
    const char* name;
    fault f;
    errnum generic;
    bool store_usable_after;
  };
  const row rows[] = {
      {"a reply longer than the ring", fault::oversized, errnum::emsgsize, true},
      {"a reply cut short", fault::truncated, errnum::etimedout, true},
      // Not ours: taken off the ring and dropped, and ours never comes.
      {"another request's id", fault::wrong_id, errnum::etimedout, true},
      {"no reply", fault::silent, errnum::etimedout, true},
      // It comes with the next request's reply, ahead of it: the next
      // request drops it and takes its own.
      {"a reply after the bound", fault::late, errnum::etimedout, true},
      {"a producer far past the consumer", fault::overrun_index, errnum::eproto, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fresh();
    ASSERT_EQ(xen->probe(), 0);
    heap_census heap;
    xen->store["device/key"] = std::string(300, 'v');
    // Set only after the probe, which needs the store to answer properly.
    xen->fault = r.f;
    uint64_t start = now_ms();
    char* value = nullptr;
    int rc = vesk::xenstore_get(host(), &value, "device", "key", nullptr);
    EXPECT_TRUE(vesk::error_is(rc, r.generic)) << std::hex << rc;
    EXPECT_EQ(value, nullptr);
    // The wait is bounded at 5000 ms, with 100 to spare; this holds for the faults that are
    // refused at once too.
    EXPECT_LE(now_ms() - start, 5100u);
    EXPECT_TRUE(heap.back());
    if (r.store_usable_after) {
      // Each later request gets its own reply, not the one before's.
      xen->store["device/other"] = "second";
      // "other" goes first on purpose: if the late reply to "key" were taken for it, the 300
      // letters would show up in place of "second". Asking for "key" again then shows that
      // requests and replies are still in step.
      for (const char* key : {"other", "key"}) {
        SCOPED_TRACE(key);
        ASSERT_EQ(vesk::xenstore_get(host(), &value, "device", key, nullptr), 0);
        EXPECT_EQ(std::string(value), key[0] == 'o' ? std::string("second") : std::string(300, 'v'));
        vesk::free(value);
      }
    }
    xen->remove();
  }
}

TEST_F(Xen, TheBusBindsVifDevicesAndSkipsTypesWithoutADriver) {
  heap_census heap;
  // Made before the probe, because the bus walk runs inside it and finds only the devices already
  // in the store.
  fake_netback back(*xen);
  xen->store["device/vbd/768/backend"] = "backend/vbd/0/768";
  xen->store["device/vbd/768/backend-id"] = "0";
  ASSERT_EQ(xen->probe(), 0);
  vesk::xenbus_node* node = first_node();
  ASSERT_NE(node, nullptr);
  EXPECT_STREQ(node->dev.name, "vif/0");
  EXPECT_STREQ(node->dev.driver_name, "netfront");
  EXPECT_EQ(node->dev.desc.bus_type, vesk::hw_bus_type::xen);
  EXPECT_EQ(node->dev.parent, &xen->func.dev);
  EXPECT_STREQ(node->key, "device/vif/0");
  EXPECT_STREQ(node->backend, "backend/vif/0/0");
  // In the circular list the only child is followed by the head, so this also proves that the vbd
  // device left no node.
  EXPECT_EQ(node->dev.siblings.next, &xen->func.dev.children);  // the only one
  // The skipped device's keys were read all the same.
  auto read_of = [&](const std::string& path) {
    for (const auto& q : xen->requests)
      if (q.type == 2 && q.payload == path + std::string(1, '\0')) return true;
    return false;
  };
  EXPECT_TRUE(read_of("device/vbd/768/backend"));
  EXPECT_TRUE(read_of("device/vbd/768/backend-id"));
  xen->remove();
  EXPECT_TRUE(list_empty(&xen->func.dev.children));
  EXPECT_TRUE(heap.back());
}

TEST_F(Xen, APeerStuckInAStateTimesOutWithThatStateInTheCode) {
  fake_netback back(*xen);
  ASSERT_EQ(xen->probe(), 0);
  vesk::xenbus_node* node = first_node();
  ASSERT_NE(node, nullptr);
  // The back end waits in state 2, and nothing in this test moves it on, so state 4 can never
  // come.
  ASSERT_EQ(vesk::xenbus_peer_state(node), 2);
  uint64_t start = now_ms();
  int rc = vesk::xenbus_peer_state_wait(node, 4);
  EXPECT_TRUE(vesk::error_is(rc, errnum::etimedout)) << std::hex << rc;
  // The code carries the state the peer was last seen in, 2, and not the 4 that was waited for.
  EXPECT_EQ(detail_of(rc), 2u);
  EXPECT_GE(now_ms() - start, 5000u);
  EXPECT_LE(now_ms() - start, 5100u);
  xen->remove();
}

}  // namespace
