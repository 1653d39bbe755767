// The image commands over the image fetch back ends: fetching with
// arguments, selecting, executing and replacing, listing and freeing, on
// fake files behind the "http" and "tftp" schemes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "boot/image_registry.h"
#include "boot/imgop.h"
#include "cli/exec.h"
#include "cli/image_commands.h"
#include "core/errors.h"
#include "core/heap.h"
#include "support/boot_world.h"
#include "support/fake_platform.h"
#include "support/heap_census.h"
#include "support/world.h"

namespace {

using vesk::errnum;
using vesk::test::without_cr;

class ImageCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk::heap_init();
    start_heap = vesk::test::heap_in_use();
    world = std::make_unique<vesk::test::boot_world>();
    world->files["http://boot.example/scripts/one.vesk"] = "#!vesk\necho one ran\n";
    world->files["http://boot.example/scripts/two.vesk"] = "#!vesk\necho two ran\n";
    world->files["tftp://10.0.2.2/file"] = std::string(1000, 'x');
  }
  void TearDown() override {
    world.reset();
    EXPECT_EQ(vesk::test::heap_in_use(), start_heap);
    EXPECT_TRUE(vesk::test::state().page_blocks.empty());
  }

  int run(const char* line) { return vesk::cmdline_run(line); }
  std::string output() { return without_cr(vesk::test::console().take_output()); }
  std::string info(const char* name) {
    output();
    vesk::imgop_print_info(vesk::imgreg_find(name));
    return output();
  }
  size_t registered() {
    size_t n = 0;
    list_for_each(node, &vesk::image_list) n++;
    return n;
  }

  size_t start_heap = 0;
  std::unique_ptr<vesk::test::boot_world> world;
};

TEST_F(ImageCommands, ImgfetchWithMoreWordsSetsTheCommandLine) {
  EXPECT_EQ(run("imgfetch http://boot.example/scripts/one.vesk console=ttyS0  quiet   x=1"), 0);
  EXPECT_EQ(output(), "http://boot.example/scripts/one.vesk... ok\n");
  EXPECT_EQ(run("imgselect one.vesk"), 0);
  EXPECT_EQ(info("one.vesk"), "one.vesk : 20 bytes [script] [SELECTED] \"console=ttyS0 quiet x=1\"\n");
  // imgargs with only the name clears it; with words, replaces it.
  EXPECT_EQ(run("imgargs one.vesk"), 0);
  EXPECT_EQ(info("one.vesk"), "one.vesk : 20 bytes [script] [SELECTED]\n");
  EXPECT_EQ(run("imgargs one.vesk b=2"), 0);
  EXPECT_EQ(info("one.vesk"), "one.vesk : 20 bytes [script] [SELECTED] \"b=2\"\n");
  EXPECT_EQ(world->opened.size(), 1u) << "a registered name is never fetched again";
}

TEST_F(ImageCommands, ImgfetchOverTftpWithNameAndAutofree) {
  EXPECT_EQ(run("imgfetch --name blob --autofree tftp://10.0.2.2/file"), 0);
  EXPECT_EQ(output(), "tftp://10.0.2.2/file... ok\n");
  EXPECT_EQ(run("imgstat"), 0);
  EXPECT_EQ(output(), "blob : 1000 bytes [AUTOFREE]\n");
}

TEST_F(ImageCommands, Imgsha256PrintsTheDigestOfTheFetchedBytes) {
  // FIPS 180-2's one-block and two-block messages.
  world->files["tftp://10.0.2.2/abc"] = "abc";
  world->files["tftp://10.0.2.2/two"] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ(run("imgfetch tftp://10.0.2.2/abc"), 0);
  EXPECT_EQ(run("imgfetch tftp://10.0.2.2/two"), 0);
  output();
  char cmd[] = "imgsha256", abc[] = "abc", two[] = "two", none[] = "none";
  char* first[] = {cmd, abc, nullptr};
  EXPECT_EQ(vesk::cmd_imgsha256(2, first), 0);
  EXPECT_EQ(output(), "sha256: ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad abc\n");
  char* second[] = {cmd, two, nullptr};
  EXPECT_EQ(vesk::cmd_imgsha256(2, second), 0);
  EXPECT_EQ(output(), "sha256: 248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1 two\n");
  char* missing[] = {cmd, none, nullptr};
  EXPECT_TRUE(vesk::error_is(vesk::cmd_imgsha256(2, missing), errnum::enoent));
  EXPECT_EQ(output(), "No such image: none\n");
  EXPECT_EQ(run("imgfree"), 0);
}

TEST_F(ImageCommands, APasswordIsShownAsStars) {
  world->files["http://user:pass@boot.example/scripts/one.vesk"] = "#!vesk\n";
  EXPECT_EQ(run("imgfetch http://user:pass@boot.example/scripts/one.vesk"), 0);
  EXPECT_EQ(output(), "http://user:***@boot.example/scripts/one.vesk... ok\n");
  EXPECT_EQ(world->opened, std::vector<std::string>{"http://user:pass@boot.example/scripts/one.vesk"})
      << "the protocol still gets the password";
}

TEST_F(ImageCommands, AFailedFetchLeavesNothingBehind) {
  size_t before = vesk::test::heap_in_use();
  int rc = run("imgfetch http://boot.example/missing a b");
  EXPECT_TRUE(vesk::error_is(rc, errnum::enoent)) << std::hex << rc;
  EXPECT_EQ(output().rfind("http://boot.example/missing... No such file or directory", 0), 0u);
  EXPECT_EQ(registered(), 0u);
  EXPECT_EQ(vesk::test::heap_in_use(), before);
}

TEST_F(ImageCommands, ADownloadThatCannotStartLeavesNothingBehind) {
  size_t before = vesk::test::heap_in_use();
  int rc = run("imgfetch ftp://boot.example/file");
  EXPECT_TRUE(vesk::error_is(rc, errnum::enotsup)) << std::hex << rc;
  EXPECT_EQ(output().rfind("Could not start download: Operation not supported", 0), 0u);
  EXPECT_EQ(registered(), 0u);
  EXPECT_EQ(vesk::test::heap_in_use(), before);
}

TEST_F(ImageCommands, AFailedChainLeavesNothingBehind) {
  // Fetched, but no kind can run it.
  size_t before = vesk::test::heap_in_use();
  int rc = run("chain tftp://10.0.2.2/file");
  EXPECT_TRUE(vesk::error_is(rc, errnum::enoexec)) << std::hex << rc;
  EXPECT_NE(output().find("Could not boot: Exec format error"), std::string::npos);
  EXPECT_EQ(registered(), 0u);
  EXPECT_EQ(vesk::test::heap_in_use(), before);
  EXPECT_TRUE(vesk::test::state().page_blocks.empty());
}

TEST_F(ImageCommands, AChainedScriptThatRunsAndFailsStaysRegistered) {
  world->files["http://boot.example/scripts/fails.vesk"] = "#!vesk\necho fails ran\niseq a b\n";
  int rc = run("chain http://boot.example/scripts/fails.vesk");
  EXPECT_NE(rc, 0);
  EXPECT_NE(output().find("fails ran\n"), std::string::npos);
  ASSERT_NE(vesk::imgreg_find("fails.vesk"), nullptr);
  EXPECT_EQ(info("fails.vesk"), "fails.vesk : 31 bytes [script]\n");
  EXPECT_EQ(registered(), 1u);
  EXPECT_EQ(run("imgfree"), 0);
}

TEST_F(ImageCommands, ImgfreeOfAGoodThenABadName) {
  ASSERT_EQ(run("imgfetch http://boot.example/scripts/one.vesk"), 0);
  ASSERT_EQ(run("imgfetch http://boot.example/scripts/two.vesk"), 0);
  output();
  int rc = run("imgfree one.vesk nosuch two.vesk");
  EXPECT_TRUE(vesk::error_is(rc, errnum::enoent));
  EXPECT_EQ(output(), "\"nosuch\": no such image\n");
  EXPECT_EQ(vesk::imgreg_find("one.vesk"), nullptr);
  EXPECT_NE(vesk::imgreg_find("two.vesk"), nullptr) << "names after the bad one are not reached";
  EXPECT_EQ(run("imgfree"), 0);
  EXPECT_EQ(registered(), 0u);
}

TEST_F(ImageCommands, ImgexecWithoutASelectionSaysSo) {
  EXPECT_EQ(run("imgexec"), 0);
  EXPECT_EQ(output(), "No image selected\n");
  ASSERT_EQ(run("imgfetch http://boot.example/scripts/one.vesk && imgselect one.vesk"), 0);
  output();
  EXPECT_EQ(run("boot"), 0);
  EXPECT_EQ(output(), "one ran\n");
}

TEST_F(ImageCommands, ChainReplaceEndsTheScriptAndRunsTheReplacement) {
  world->files["http://boot.example/scripts/first.vesk"] =
      "#!vesk\necho first\nchain --replace two.vesk ; echo same line\necho after\n";
  EXPECT_EQ(run("chain http://boot.example/scripts/first.vesk"), 0);
  std::string out = output();
  EXPECT_NE(out.find("first\n"), std::string::npos) << out;
  // Relative to the running script: fetched from its directory.
  EXPECT_NE(out.find("http://boot.example/scripts/two.vesk... ok\ntwo ran\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("same line"), std::string::npos) << out;
  EXPECT_EQ(out.find("after"), std::string::npos) << out;
}

TEST_F(ImageCommands, ReplaceOutsideAnImageFails) {
  ASSERT_EQ(run("imgfetch http://boot.example/scripts/one.vesk"), 0);
  output();
  int rc = run("chain --replace one.vesk");
  EXPECT_TRUE(vesk::error_is(rc, errnum::enotty)) << std::hex << rc;
  EXPECT_EQ(vesk::cmdline_stop_requested(vesk::cmdline_stop::all), 0);
}

TEST_F(ImageCommands, UsageTexts) {
  struct row {
    const char* line;
    const char* usage;
  };
  const row rows[] = {
      {"imgfetch", "Usage:\n\n  imgfetch [-n|--name <name>] [-t|--timeout <timeout>] [-a|--autofree] <uri> "
                   "[<arguments>...]\n"},
      {"chain --help", "Usage:\n\n  chain [-n|--name <name>] [-t|--timeout <timeout>] [-a|--autofree] "
                       "[-r|--replace] [<uri|image> [<arguments>...]]\n"},
  };
  for (const row& r : rows) {
    (void)run(r.line);
    std::string out = output();
    EXPECT_EQ(out.rfind(r.usage, 0), 0u) << r.line << ": " << out;
  }
}

}  // namespace
