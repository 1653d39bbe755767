/*
 * Checks the settings tree through its public calls: which block answers a fetch, how priorities
 * order siblings, what stores and registrations do, and how dotted paths resolve. Cases build
 * small trees under the static root, store a value in one or more blocks, then fetch from the root
 * or a chosen block to see which value comes back. A null block stands for the root. The fixture
 * empties the root and heap before each case and resets the shared hook counter and hook status,
 * which cases then change to count change notifications or to make them fail.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errfile.h"
#include "settings_test_support.h"
#include "support/heap_census.h"

namespace {

using namespace settings_test;
using vesk::cfg_root;
using vesk::errnum;
using vesk::setting_descriptor;
using vesk::settings_block;

settings_block* root() { return &cfg_root.block; }

// A memory block made on demand under the parent.
settings_block* child(settings_block* parent, const char* name) { return vesk::cfg_create_child(parent, name); }

// Lists the direct children in list order, which is also the order a fetch tries them in, so
// comparing the result checks both membership and priority sorting.
std::vector<std::string> children_of(settings_block* block) {
  std::vector<std::string> names;
  list_for_each(node, &block->children) names.push_back(list_entry(node, settings_block, siblings)->name);
  return names;
}

// Has tag 0 and no scope, so its name alone identifies it; a value stored under another untagged
// name does not match.
const setting_descriptor greeting = named("greeting");

// ---- fetch order ----

TEST_F(Settings, TheRootsOwnValueHidesTheSameSettingInAChild) {
  settings_block* a = child(root(), "a");
  ASSERT_EQ(store_text(a, &greeting, "from a"), 0);
  ASSERT_EQ(store_text(root(), &greeting, "from root"), 0);

  settings_block* origin;
  char buffer[32];
  // The result is the length of "from root", 9 bytes without a terminator, and origin reports the
  // block that supplied the value. The root is asked before its children, so "from a" shows only
  // when the fetch starts at "a".
  EXPECT_EQ(vesk::cfg_fetch(nullptr, &greeting, &origin, nullptr, buffer, sizeof(buffer)), 9);
  EXPECT_EQ(origin, root());
  EXPECT_EQ(text_of(a, &greeting), "from a");
}

TEST_F(Settings, AmongChildrenTheHigherPriorityWinsAndEqualPrioritiesKeepRegistrationOrder) {
  settings_block* first = child(root(), "first");
  settings_block* second = child(root(), "second");
  store_text(first, &greeting, "first");
  store_text(second, &greeting, "second");
  EXPECT_EQ(text_of(root(), &greeting), "first");

  // Storing a priority moves the block among its siblings at once. A block without one counts as
  // 0, so 10 puts "second" ahead of "first", and the fetch takes the first child that answers.
  ASSERT_EQ(vesk::cfg_store_number(second, &vesk::setting_priority, 10), 0);
  EXPECT_EQ(children_of(root()), (std::vector<std::string>{"second", "first"}));
  EXPECT_EQ(text_of(root(), &greeting), "second");

  // Back to 0: behind the siblings of priority 0 already there.
  settings_block* third = child(root(), "third");
  // The block is inserted again rather than left in place: with all three at 0 it lands after
  // "third", although it was registered before it.
  ASSERT_EQ(vesk::cfg_store_number(second, &vesk::setting_priority, 0), 0);
  EXPECT_EQ(children_of(root()), (std::vector<std::string>{"first", "third", "second"}));
  EXPECT_EQ(text_of(root(), &greeting), "first");
  (void)third;
}

TEST_F(Settings, APriorityStoredDeepInTheTreeReordersEveryAncestor) {
  settings_block* a = child(root(), "a");
  settings_block* b = child(root(), "b");
  settings_block* deep = child(child(b, "mid"), "deep");
  EXPECT_EQ(children_of(root()), (std::vector<std::string>{"a", "b"}));

  // "b" has no priority of its own: the fetch falls through to "deep".
  ASSERT_EQ(vesk::cfg_store_number(deep, &vesk::setting_priority, 5), 0);
  EXPECT_EQ(children_of(root()), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(vesk::cfg_fetch_signed(b, &vesk::setting_priority), 5);

  // A negative priority sorts after the blocks without one.
  ASSERT_EQ(vesk::cfg_store_text(deep, &vesk::setting_priority, "-3"), 0);
  EXPECT_EQ(children_of(root()), (std::vector<std::string>{"a", "b"}));
  (void)a;
}

TEST_F(Settings, ATagMatchFindsAValueStoredUnderAnotherName) {
  // A DHCP reply keeps option 67 under its own name.
  setting_descriptor bootfile = named("bootfile", &vesk::codec_string, 67);
  settings_block* dhcp = child(child(root(), "net0"), "dhcp");
  ASSERT_EQ(store_text(dhcp, &bootfile, "pxelinux.0"), 0);

  // The fetch starts at the root and descends through "net0" to "dhcp". The names differ, so the
  // match rests on the tag, with neither descriptor naming a scope.
  EXPECT_EQ(text_of(nullptr, &vesk::setting_filename), "pxelinux.0");
  // A different scope with the same tag is another setting unless the
  // names agree.
  setting_descriptor scoped = named("other", &vesk::codec_string, 67);
  scoped.scope = &vesk::smbios_scope;
  EXPECT_EQ(generic(vesk::cfg_fetch_raw(nullptr, &scoped, nullptr, 0)), errnum::enoent);
}

TEST_F(Settings, AFetchWithNoBufferMeasuresAndAShortBufferGetsThePrefix) {
  store_text(root(), &greeting, "hello world");
  EXPECT_EQ(vesk::cfg_fetch_raw(nullptr, &greeting, nullptr, 0), 11);

  char small[5];
  memset(small, 'x', sizeof(small));
  // The return value is the full length, 11, even though 4 bytes were copied, so a caller detects
  // truncation by comparing it with the buffer size. The fifth byte keeps its 'x', which shows
  // that nothing is written past the given size.
  EXPECT_EQ(vesk::cfg_fetch_raw(nullptr, &greeting, small, 4), 11);
  EXPECT_EQ(std::string(small, 5), std::string("hellx"));

  // The string fetch always terminates within the buffer.
  char text[6];
  // One of the 6 bytes goes to the terminator, leaving room for 5 characters; the result is still
  // the untruncated length.
  EXPECT_EQ(vesk::cfg_fetch_string(nullptr, &greeting, text, sizeof(text)), 11);
  EXPECT_STREQ(text, "hello");
}

TEST_F(Settings, ABlockThatAnswersNothingIsSkippedWithItsChildren) {
  static const vesk::settings_block_ops mute_ops = {};
  // The block is still linked to the root when the body returns, so it needs static storage. The
  // next reset reinitialises the root's child list without walking it.
  static settings_block mute;
  vesk::cfg_block_init(&mute, &mute_ops, nullptr, nullptr);
  ASSERT_EQ(vesk::cfg_register_block(&mute, nullptr, "mute"), 0);
  settings_block* below = child(&mute, "below");
  store_text(below, &greeting, "hidden");

  EXPECT_EQ(generic(vesk::cfg_fetch_raw(&mute, &greeting, nullptr, 0)), errnum::enotsup);
  // The block's own enotsup is not passed on from the root: the search goes on past it and ends as
  // not found. The value below stays reachable by naming its block directly.
  EXPECT_EQ(generic(vesk::cfg_fetch_raw(nullptr, &greeting, nullptr, 0)), errnum::enoent);
  EXPECT_EQ(text_of(below, &greeting), "hidden");
}

TEST_F(Settings, AnUntypedValueIsReportedAsAString) {
  setting_descriptor untyped = named("plain", nullptr);
  ASSERT_EQ(vesk::cfg_store(nullptr, &untyped, "abc", 3), 0);
  setting_descriptor resolved;
  // A fetch without a buffer still fills in the resolved descriptor, so the type can be learned
  // before any space is allocated.
  ASSERT_EQ(vesk::cfg_fetch(nullptr, &untyped, nullptr, &resolved, nullptr, 0), 3);
  EXPECT_EQ(resolved.codec, &vesk::codec_string);
}

// ---- typed fetches ----

TEST_F(Settings, TypedFetchesRejectValuesOfTheWrongShape) {
  setting_descriptor v = named("v", &vesk::codec_hex);
  vesk::in_addr addresses[2];
  uint8_t uuid[16];
  uint64_t number;

  // Six bytes are one address and a half. An array fetch needs a multiple of 4, so this fails
  // instead of returning the one complete address.
  store_bytes(root(), &v, {10, 0, 0, 1, 10, 0});
  EXPECT_EQ(generic(vesk::cfg_fetch_ipv4_array(nullptr, &v, addresses, 2)), errnum::erange);
  store_bytes(root(), &v, {10, 0, 0, 1, 10, 0, 0, 2});
  EXPECT_EQ(vesk::cfg_fetch_ipv4_array(nullptr, &v, addresses, 2), 8);
  EXPECT_EQ(::memcmp(&addresses[1], "\x0a\x00\x00\x02", 4), 0);

  store_bytes(root(), &v, std::vector<uint8_t>(15, 1));
  EXPECT_EQ(generic(vesk::cfg_fetch_uuid(nullptr, &v, uuid)), errnum::erange);

  // Longer than 8 bytes: fine while the extra leading bytes are sign bytes.
  store_bytes(root(), &v, {0, 0, 0, 0, 0, 0, 0, 0, 1});
  EXPECT_EQ(vesk::cfg_fetch_number(nullptr, &v, &number, false), 9);
  EXPECT_EQ(number, 1u);
  store_bytes(root(), &v, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe});
  EXPECT_EQ(vesk::cfg_fetch_signed(nullptr, &v), -2);
  store_bytes(root(), &v, {1, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(generic(vesk::cfg_fetch_number(nullptr, &v, &number, false)), errnum::erange);
  // The short forms return the value itself and have no way to report an error: an out-of-range
  // value and a missing setting both read as 0.
  EXPECT_EQ(vesk::cfg_fetch_unsigned(nullptr, &v), 0u);

  EXPECT_EQ(vesk::cfg_fetch_signed(nullptr, &greeting), 0);
}

// ---- stores and the change hooks ----

TEST_F(Settings, ChangeHooksRunOncePerRegistrationUnregistrationAndStore) {
  settings_block* a = child(root(), "a");
  EXPECT_EQ(hook_runs, 1);
  settings_block* b = child(a, "b");
  EXPECT_EQ(hook_runs, 2);

  hook_runs = 0;
  EXPECT_EQ(store_text(b, &greeting, "hi"), 0);
  EXPECT_EQ(hook_runs, 1);
  EXPECT_EQ(store_text(b, &greeting, nullptr), 0);  // delete
  EXPECT_EQ(hook_runs, 2);
  EXPECT_EQ(store_text(b, &greeting, ""), 0);  // deleting what is not there succeeds
  EXPECT_EQ(hook_runs, 3);

  hook_runs = 0;
  // Clearing drops the values without notifying anyone, unlike deleting them through a store.
  vesk::cfg_clear_block(b);
  EXPECT_EQ(hook_runs, 0);

  // The subtree goes first: one run for "b", one for "a".
  vesk::cfg_unregister_block(a);
  EXPECT_EQ(hook_runs, 2);
  EXPECT_TRUE(vesk::list_empty(&root()->children));
}

TEST_F(Settings, NoHooksRunForFailedStoresOrForBlocksOutsideTheTree) {
  static vesk::memory_settings_block loose;
  vesk::cfg_mem_block_init(&loose, &vesk::cfg_mem_ops, nullptr);
  EXPECT_EQ(store_text(&loose.block, &greeting, "kept"), 0);
  EXPECT_EQ(text_of(&loose.block, &greeting), "kept");

  // A setting the block does not take, and a read-only block.
  vesk::cfg_builtin_init();
  hook_runs = 0;
  int rc = store_text(&vesk::builtin_block, &vesk::setting_ip, "10.0.0.1");
  EXPECT_EQ(generic(rc), errnum::enotty);
  EXPECT_EQ(vesk::error_positive(rc) & 0xff, 0x83u);
  EXPECT_EQ(generic(store_text(&vesk::builtin_block, &vesk::setting_version, "9")), errnum::enotsup);
  EXPECT_EQ(hook_runs, 0);
}

TEST_F(Settings, AStoreWhoseHookFailsKeepsTheValueAndReturnsTheHooksError) {
  const int failure = vesk::error_code(errnum::enomem, vesk::errfile_ipv4);
  hook_status = failure;
  // The hook's error does not roll the store back, so a caller that sees a failure here must not
  // assume the old value is still in place.
  EXPECT_EQ(store_text(root(), &greeting, "stays"), failure);
  EXPECT_EQ(text_of(root(), &greeting), "stays");
  // Registration ignores the hooks' status.
  hook_status = failure;
  static settings_block quiet;
  static const vesk::settings_block_ops no_ops = {};
  vesk::cfg_block_init(&quiet, &no_ops, nullptr, nullptr);
  EXPECT_EQ(vesk::cfg_register_block(&quiet, nullptr, "quiet"), 0);
}

TEST_F(Settings, OutOfMemoryKeepsThePreviousValue) {
  store_text(root(), &greeting, "old");
  std::vector<uint8_t> huge(vesk::heap_size, 'x');
  // A value as large as the whole heap cannot be allocated. The old entry may be dropped only once
  // the new one exists, or this failure would lose both.
  EXPECT_EQ(generic(store_bytes(root(), &greeting, huge)), errnum::enomem);
  EXPECT_EQ(text_of(root(), &greeting), "old");
}

TEST_F(Settings, TheNewestValueReplacesTheOld) {
  store_text(root(), &greeting, "one");
  store_text(root(), &greeting, "two");
  EXPECT_EQ(text_of(root(), &greeting), "two");
  // The entry's next link is the list head, so nothing follows it: the older "one" was removed,
  // not merely hidden behind the newer entry.
  EXPECT_EQ(vesk::cfg_mem_find(&cfg_root, &greeting)->links.next, &cfg_root.values);
}

// ---- registration ----

TEST_F(Settings, RegisteringAnExistingNameReplacesThatChildAndItsSubtree) {
  settings_block* old = child(root(), "net0");
  store_text(child(old, "dhcp"), &greeting, "old reply");

  static vesk::memory_settings_block fresh;
  vesk::cfg_mem_block_init(&fresh, &vesk::cfg_mem_ops, nullptr);
  hook_runs = 0;
  // Replacing the child frees the old on-demand blocks, so "old" dangles from here on and the
  // checks go by name or through the new block.
  ASSERT_EQ(vesk::cfg_register_block(&fresh.block, nullptr, "net0"), 0);
  // "dhcp" and the old "net0" went, then the new one came.
  EXPECT_EQ(hook_runs, 3);
  EXPECT_EQ(children_of(root()), (std::vector<std::string>{"net0"}));
  EXPECT_EQ(vesk::cfg_find_block("net0"), &fresh.block);
  EXPECT_EQ(vesk::cfg_find_block("net0.dhcp"), nullptr);
}

TEST_F(Settings, ABlockNamedEmptyReplacesOnlyAChildOfThatName) {
  settings_block* a = child(root(), "a");
  static vesk::memory_settings_block unnamed;
  vesk::cfg_mem_block_init(&unnamed, &vesk::cfg_mem_ops, nullptr);
  // Looking up an empty name yields the block itself, so a replacement that relied on that lookup
  // would take "a" for the existing child and unregister the parent it is adding to.
  ASSERT_EQ(vesk::cfg_register_block(&unnamed.block, a, ""), 0);
  EXPECT_EQ(unnamed.block.parent, a);
  EXPECT_EQ(a->parent, root());
}

TEST_F(Settings, UnregisteringABlockMadeOnDemandFreesIt) {
  const size_t before = vesk::test::heap_free_bytes();
  settings_block* a = child(root(), "a");
  store_text(child(a, "b"), &greeting, "a value");
  EXPECT_LT(vesk::test::heap_free_bytes(), before);
  vesk::cfg_unregister_block(a);
  // Getting back to exactly the earlier figure shows that both blocks, the nested one included,
  // and the stored value were all released.
  EXPECT_EQ(vesk::test::heap_free_bytes(), before);
  // A second unregistration of the same block does nothing.
  static vesk::memory_settings_block twice;
  vesk::cfg_mem_block_init(&twice, &vesk::cfg_mem_ops, nullptr);
  ASSERT_EQ(vesk::cfg_register_block(&twice.block, nullptr, "twice"), 0);
  vesk::cfg_unregister_block(&twice.block);
  hook_runs = 0;
  vesk::cfg_unregister_block(&twice.block);
  EXPECT_EQ(hook_runs, 0);
}

TEST_F(Settings, ReferenceCountsFollowRegistration) {
  struct owned {
    vesk::refcounter refcnt;
    vesk::memory_settings_block mem;
  };
  static int released = 0;
  static owned parent_obj, child_obj;
  // The count is zero-based: 0 means the creator's reference alone, so the 2 expected for the
  // parent below stands for three holders.
  parent_obj.refcnt = {0, [](vesk::refcounter*) { released++; }};
  child_obj.refcnt = {0, [](vesk::refcounter*) { released++; }};
  vesk::cfg_mem_block_init(&parent_obj.mem, &vesk::cfg_mem_ops, &parent_obj.refcnt);
  vesk::cfg_mem_block_init(&child_obj.mem, &vesk::cfg_mem_ops, &child_obj.refcnt);

  ASSERT_EQ(vesk::cfg_register_block(&parent_obj.mem.block, nullptr, "p"), 0);
  ASSERT_EQ(vesk::cfg_register_block(&child_obj.mem.block, &parent_obj.mem.block, "c"), 0);
  EXPECT_EQ(parent_obj.refcnt.count, 2);  // its creator, the tree, the child
  EXPECT_EQ(child_obj.refcnt.count, 1);

  // Unregistering the parent also takes out its child and returns the reference each registration
  // took. The creators still hold theirs, so neither release function runs.
  vesk::cfg_unregister_block(&parent_obj.mem.block);
  EXPECT_EQ(parent_obj.refcnt.count, 0);
  EXPECT_EQ(child_obj.refcnt.count, 0);
  EXPECT_EQ(released, 0);
}

// ---- paths ----

TEST_F(Settings, PathsAndLookups) {
  settings_block* net0 = child(root(), "net0");
  settings_block* dhcp = child(net0, "dhcp");

  EXPECT_STREQ(vesk::cfg_block_path(dhcp), "net0.dhcp");
  EXPECT_STREQ(vesk::cfg_block_path(nullptr), "");
  EXPECT_EQ(vesk::cfg_find_block(""), root());
  EXPECT_EQ(vesk::cfg_find_block("net0.dhcp"), dhcp);
  EXPECT_EQ(vesk::cfg_find_block("net0.nosuch"), nullptr);
  EXPECT_EQ(vesk::cfg_find_child(net0, ""), net0);
  EXPECT_EQ(vesk::cfg_find_child(net0, "DHCP"), nullptr);  // names are case-sensitive

  // The callback decides what happens at a missing step: with the creating one, "x", "y" and "z"
  // are each made on the way, while a plain lookup returns null.
  settings_block* made = vesk::cfg_walk_path("x.y.z", vesk::cfg_create_child);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(vesk::cfg_find_block("x.y.z"), made);

  settings_block* deep = vesk::cfg_walk_path("abcdefgh.ijklmnop.q", vesk::cfg_create_child);
  // The reported path is cut to 15 characters, here from "abcdefgh.ijklmnop.q". The block itself
  // sits at its full depth; only the text is shortened, so it cannot serve as a unique key for
  // long paths.
  EXPECT_STREQ(vesk::cfg_block_path(deep), "abcdefgh.ijklmn");
}

TEST_F(Settings, ARedirectingBlockIsSeenAsItsTarget) {
  // The redirect function is a lambda without captures, as a plain function pointer requires, so
  // it can reach the target only through a static variable.
  static settings_block* target;
  target = child(root(), "target");
  static const vesk::settings_block_ops redirect_ops = {.redirect = [](settings_block*) { return target; }};
  static settings_block alias;
  vesk::cfg_block_init(&alias, &redirect_ops, nullptr, nullptr);
  ASSERT_EQ(vesk::cfg_register_block(&alias, nullptr, "alias"), 0);

  EXPECT_EQ(vesk::cfg_find_block("alias"), target);
  // The store is given the alias directly, without a lookup by name, and still lands in the
  // target; the path, too, is the target's.
  EXPECT_EQ(store_text(&alias, &greeting, "via alias"), 0);
  EXPECT_EQ(text_of(target, &greeting), "via alias");
  EXPECT_STREQ(vesk::cfg_block_path(&alias), "target");
}

}  // namespace
