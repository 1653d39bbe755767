/*
 * Checks that reads and writes of a word-addressed store are cut at block boundaries, that each
 * written piece is read back and compared, and that the first failing piece ends the transfer. The
 * tests run against a RAM store that logs each access as direction, word address and byte count,
 * and that can be told to spoil one chosen access.
 */
#include "drivers/bus/nvs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/errors.h"
#include "core/heap.h"
#include "support/fake_nvstore.h"
#include "support/heap_census.h"

namespace {

using vesk::test::nvstore_access;
using vesk::test::ram_nvstore;

// The step of 7 is odd, so 256 bytes in a row all differ and a shifted or swapped piece shows up.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(seed + i * 7);
  return v;
}

class Nvstore : public ::testing::Test {
 protected:
  void SetUp() override { vesk::heap_init(); }
  // 2-byte words in blocks of 16 words.
  ram_nvstore ram{128, 1, 16};
};

TEST_F(Nvstore, ReadsSplitAtBlockBoundaries) {
  ram.bytes = pattern(128, 3);
  std::vector<uint8_t> got(40);
  ASSERT_EQ(vesk::nvstore_read(ram.store(), 5, got.data(), got.size()), 0);
  // Word 5 is byte 10. The first block ends at word 16, which leaves 11 words or 22 bytes, and the
  // other 18 bytes start at word 16.
  EXPECT_EQ(ram.log, (std::vector<nvstore_access>{{false, 5, 22}, {false, 16, 18}}));
  EXPECT_EQ(got, std::vector<uint8_t>(ram.bytes.begin() + 10, ram.bytes.begin() + 50));
}

TEST_F(Nvstore, WritesEveryPieceAndReadsItBack) {
  std::vector<uint8_t> data = pattern(40, 9);
  ASSERT_EQ(vesk::nvstore_write(ram.store(), 5, data.data(), data.size()), 0);
  EXPECT_EQ(ram.log, (std::vector<nvstore_access>{
                         {true, 5, 22}, {false, 5, 22}, {true, 16, 18}, {false, 16, 18}}));
  EXPECT_EQ(std::vector<uint8_t>(ram.bytes.begin() + 10, ram.bytes.begin() + 50), data);
}

TEST_F(Nvstore, AWriteThatDoesNotTakeIsAnInputOutputErrorAndEarlierPiecesStay) {
  vesk::test::heap_census census;
  std::vector<uint8_t> data = pattern(40, 1);
  // Counted from 0, so the second write is the one spoiled.
  ram.garble_write = 1;
  int rc = vesk::nvstore_write(ram.store(), 5, data.data(), data.size());
  EXPECT_TRUE(vesk::error_is(rc, vesk::errnum::eio));
  EXPECT_NE(strstr(vesk::strerror(rc), "Input/output error"), nullptr);
  // The first piece stays written; nothing after the failing piece is tried.
  EXPECT_EQ(std::vector<uint8_t>(ram.bytes.begin() + 10, ram.bytes.begin() + 32),
            std::vector<uint8_t>(data.begin(), data.begin() + 22));
  EXPECT_EQ(ram.log.size(), 4u);
  EXPECT_TRUE(census.back());
}

TEST_F(Nvstore, AFailingReadStopsTheRead) {
  ram.fail_read = 1;
  std::vector<uint8_t> got(40);
  EXPECT_TRUE(vesk::error_is(vesk::nvstore_read(ram.store(), 5, got.data(), got.size()),
                             vesk::errnum::eio));
  EXPECT_EQ(ram.log.size(), 2u);
}

}  // namespace
