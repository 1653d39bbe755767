// The image registry: naming, selection, typing by probe, execution with
// the working URI and the current image, and replacement chains.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "boot/image_registry.h"
#include "core/errfile.h"
#include "core/errors.h"
#include "core/heap.h"
#include "core/uri.h"
#include "support/fake_platform.h"
#include "support/heap_census.h"
#include "support/world.h"

namespace {

using vesk::test::heap_in_use;
using vesk::test::settings_reset;
using vesk::test::without_cr;

using vesk::boot_image;
using vesk::errnum;

std::string uri_text(const vesk::uri_parts* uri) {
  char buffer[256];
  vesk::uri_to_text(uri, buffer, sizeof(buffer));
  return uri ? buffer : "(none)";
}

// What the fake kind saw while it executed.
struct execution {
  std::string name;
  std::string working_uri;
  bool current;
};

std::vector<execution> executions;
int exec_status = 0;
std::map<std::string, int> statuses;
// The image the next execution names as its replacement.
boot_image* replace_with = nullptr;
int replace_status = 0;

// The fake kind takes images whose data begins with 'F'.
int fake_probe(boot_image* image) {
  if (image->length && static_cast<const char*>(image->data)[0] == 'F') return 0;
  return vesk::error_code(errnum::enoexec, vesk::errfile_image);
}

int fake_exec(boot_image* image) {
  executions.push_back({image->name, uri_text(vesk::working_uri.get()), vesk::current_image == image});
  if (replace_with) {
    boot_image* next = replace_with;
    replace_with = nullptr;
    replace_status = vesk::imgreg_replace_current(next);
  }
  auto own = statuses.find(image->name);
  return own != statuses.end() ? own->second : exec_status;
}

int never_probe(boot_image*) { return vesk::error_code(errnum::enoexec, vesk::errfile_image); }

constexpr vesk::image_kind test_kinds[] = {
    {"never", never_probe, nullptr},
    {"fake", fake_probe, fake_exec},
};

class ImageRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk::heap_init();
    vesk::list_init(&vesk::image_list);
    executions.clear();
    exec_status = 0;
    statuses.clear();
    replace_with = nullptr;
  }
  void TearDown() override {
    while (!vesk::list_empty(&vesk::image_list))
      vesk::imgreg_remove(list_entry(vesk::image_list.next, boot_image, links));
    for (boot_image* image : owned) vesk::image_unref(image);
    vesk::working_uri_set(nullptr);
    EXPECT_TRUE(vesk::test::state().page_blocks.empty());
  }

  // An image with the data in page memory, held by the fixture.
  boot_image* image(const char* uri, const char* data = "F") {
    vesk::uri_parts* parsed = uri ? vesk::uri_from_text(uri) : nullptr;
    boot_image* image = vesk::imgreg_alloc(parsed);
    vesk::uri_unref(parsed);
    EXPECT_NE(image, nullptr);
    size_t length = std::strlen(data);
    image->data = vesk::efi_umem_realloc(nullptr, length);
    std::memcpy(image->data, data, length);
    image->length = length;
    owned.push_back(image);
    return image;
  }

  std::vector<boot_image*> owned;
  vesk::table_override<vesk::image_kind> kinds{vesk::image_kinds, test_kinds};
};

TEST_F(ImageRegistry, NamesComeFromThePathOrTheCounter) {
  boot_image* a = image(nullptr);
  boot_image* b = image(nullptr);
  boot_image* c = image(nullptr);
  boot_image* file = image("http://h/dir/boot.efi?x=1");
  boot_image* dir = image("http://h/dir/");
  boot_image* pathless = image("http://h");
  EXPECT_STREQ(file->name, "boot.efi");
  // The empty name is a name: no default at registration.
  EXPECT_STREQ(dir->name, "");
  EXPECT_EQ(pathless->name, nullptr);
  for (boot_image* i : {a, b, file, dir, c, pathless}) ASSERT_EQ(vesk::imgreg_add(i), 0);
  // The counter is never reset: an earlier test in this process may have
  // taken numbers; the four nameless images take the next ones in order.
  ASSERT_NE(a->name, nullptr);
  ASSERT_EQ(std::string(a->name, 3), "img");
  int first = std::atoi(a->name + 3);
  EXPECT_EQ(std::string(a->name), "img" + std::to_string(first));
  EXPECT_EQ(std::string(b->name), "img" + std::to_string(first + 1));
  EXPECT_EQ(std::string(c->name), "img" + std::to_string(first + 2));
  EXPECT_EQ(std::string(pathless->name), "img" + std::to_string(first + 3));
  EXPECT_EQ(vesk::imgreg_find(b->name), b);
  EXPECT_EQ(vesk::imgreg_find("boot.efi"), file);
  EXPECT_EQ(vesk::imgreg_find("nope"), nullptr);
}

TEST_F(ImageRegistry, DefaultNamesStayDistinctPastFourDigits) {
  // The counter is never reset; take up where it stands.
  int first = -1;
  for (int i = 0; i <= 10000; i++) {
    boot_image* image = vesk::imgreg_alloc(nullptr);
    ASSERT_EQ(vesk::imgreg_add(image), 0);
    if (first < 0) first = std::atoi(image->name + 3);
    ASSERT_EQ(std::string(image->name), "img" + std::to_string(first + i));
    vesk::imgreg_remove(image);
    vesk::image_unref(image);
  }
}

TEST_F(ImageRegistry, RegistrationTypesByProbingInTableOrder) {
  boot_image* typed = image(nullptr, "Fdata");
  boot_image* untyped = image(nullptr, "xdata");
  ASSERT_EQ(vesk::imgreg_add(typed), 0);
  ASSERT_EQ(vesk::imgreg_add(untyped), 0);
  EXPECT_STREQ(typed->kind->name, "fake");
  EXPECT_EQ(untyped->kind, nullptr);
  EXPECT_TRUE(untyped->flags & vesk::image_flag_registered);
  // Registration order is list order.
  EXPECT_EQ(vesk::image_list.next, &typed->links);
  EXPECT_EQ(vesk::image_list.prev, &untyped->links);
}

TEST_F(ImageRegistry, SelectionKeepsAtMostOneImage) {
  boot_image* a = image(nullptr);
  boot_image* b = image(nullptr);
  boot_image* untyped = image(nullptr, "x");
  a->flags |= vesk::image_flag_selected;
  b->flags |= vesk::image_flag_selected;
  ASSERT_EQ(vesk::imgreg_add(a), 0);
  ASSERT_EQ(vesk::imgreg_add(b), 0);
  ASSERT_EQ(vesk::imgreg_add(untyped), 0);
  // An image arriving selected stays so only while nothing else is.
  EXPECT_EQ(vesk::imgreg_selected(), a);
  EXPECT_FALSE(b->flags & vesk::image_flag_selected);
  ASSERT_EQ(vesk::imgreg_select(b), 0);
  EXPECT_EQ(vesk::imgreg_selected(), b);
  EXPECT_FALSE(a->flags & vesk::image_flag_selected);
  // An image no kind accepted cannot be selected, and the old selection
  // is gone all the same.
  EXPECT_TRUE(vesk::error_is(vesk::imgreg_select(untyped), errnum::enoexec));
  EXPECT_EQ(vesk::imgreg_selected(), nullptr);
}

TEST_F(ImageRegistry, CommandLineAndName) {
  boot_image* a = image(nullptr);
  ASSERT_EQ(vesk::imgreg_set_cmdline(a, "console=ttyS0"), 0);
  EXPECT_STREQ(a->cmdline, "console=ttyS0");
  ASSERT_EQ(vesk::imgreg_set_cmdline(a, nullptr), 0);
  EXPECT_EQ(a->cmdline, nullptr);
  ASSERT_EQ(vesk::imgreg_set_name(a, "renamed"), 0);
  EXPECT_STREQ(a->name, "renamed");
}

TEST_F(ImageRegistry, ExecutionSetsAndRestoresTheWorkingUriAndTheCurrentImage) {
  vesk::uri_parts* start = vesk::uri_from_text("tftp://10.0.0.1/start.cfg");
  vesk::working_uri_set(start);
  vesk::uri_unref(start);
  boot_image* a = image("http://server/dir/a.efi");
  ASSERT_EQ(vesk::imgreg_add(a), 0);
  exec_status = 7;
  EXPECT_EQ(vesk::imgreg_exec(a), 7);
  ASSERT_EQ(executions.size(), 1u);
  EXPECT_EQ(executions[0].working_uri, "http://server/dir/a.efi");
  EXPECT_TRUE(executions[0].current);
  EXPECT_EQ(vesk::current_image, nullptr);
  EXPECT_EQ(uri_text(vesk::working_uri.get()), "tftp://10.0.0.1/start.cfg");
}

TEST_F(ImageRegistry, AWorkingUriWithoutSchemeComesBackUnchanged) {
  vesk::uri_parts* relative = vesk::uri_from_text("cfg/start");
  vesk::working_uri_set(relative);
  vesk::uri_unref(relative);
  boot_image* a = image("http://server/dir/a.efi");
  ASSERT_EQ(vesk::imgreg_add(a), 0);
  EXPECT_EQ(vesk::imgreg_exec(a), 0);
  EXPECT_EQ(uri_text(vesk::working_uri.get()), "/cfg/start");
}

TEST_F(ImageRegistry, ExecutingAnUntypedImageFails) {
  boot_image* untyped = image(nullptr, "x");
  ASSERT_EQ(vesk::imgreg_add(untyped), 0);
  EXPECT_TRUE(vesk::error_is(vesk::imgreg_exec(untyped), errnum::enoexec));
}

TEST_F(ImageRegistry, AnAutoFreeImageIsUnregisteredAfterItRanWhateverItsStatus) {
  for (int status : {0, -5}) {
    boot_image* a = image(nullptr);
    a->flags |= vesk::image_flag_auto_free;
    ASSERT_EQ(vesk::imgreg_add(a), 0);
    exec_status = status;
    EXPECT_EQ(vesk::imgreg_exec(a), status);
    EXPECT_FALSE(a->flags & vesk::image_flag_registered);
    EXPECT_TRUE(vesk::list_empty(&vesk::image_list));
  }
}

TEST_F(ImageRegistry, ReplacementNeedsAnExecutingImageAndAType) {
  boot_image* a = image(nullptr);
  boot_image* untyped = image(nullptr, "x");
  ASSERT_EQ(vesk::imgreg_add(a), 0);
  EXPECT_TRUE(vesk::error_is(vesk::imgreg_replace_current(a), errnum::enotty));
  replace_with = untyped;
  EXPECT_EQ(vesk::imgreg_exec(a), 0);
  EXPECT_TRUE(vesk::error_is(replace_status, errnum::enoexec));
  EXPECT_EQ(executions.size(), 1u);
}

TEST_F(ImageRegistry, AReplacementChainRunsEachImageWithItsOwnUri) {
  size_t before = heap_in_use();
  // Both images live only through the list, and both are auto-free: the
  // first is gone before its replacement runs.
  boot_image* first = image("http://one/first");
  boot_image* second = image("http://two/second");
  owned.clear();
  for (boot_image* i : {first, second}) {
    i->flags |= vesk::image_flag_auto_free;
    ASSERT_EQ(vesk::imgreg_add(i), 0);
    vesk::image_unref(i);
  }
  replace_with = second;
  statuses["second"] = 42;

  EXPECT_EQ(vesk::imgreg_exec(first), 42);
  ASSERT_EQ(replace_status, 0);
  ASSERT_EQ(executions.size(), 2u);
  EXPECT_EQ(executions[0].working_uri, "http://one/first");
  EXPECT_EQ(executions[1].name, "second");
  EXPECT_EQ(executions[1].working_uri, "http://two/second");
  EXPECT_TRUE(executions[1].current);
  EXPECT_EQ(vesk::working_uri, nullptr);
  EXPECT_EQ(vesk::current_image, nullptr);
  EXPECT_TRUE(vesk::list_empty(&vesk::image_list));
  EXPECT_EQ(heap_in_use(), before);
}

}  // namespace
