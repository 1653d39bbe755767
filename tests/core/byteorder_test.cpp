// Byte order: the loads and stores of every width and order, and the
// network-order value types.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/byteorder.h"
#include "core/ipv4_text.h"
#include "core/socket_address.h"

namespace {

using bytes = std::vector<uint8_t>;

// One width and order: the value and the bytes it is in memory.
struct order_case {
  const char* name;
  uint64_t (*load)(const void*);
  void (*store)(void*, uint64_t);
  // The length of this vector is also the width of the access, so the test needs no width field of
  // its own.
  bytes memory;
  uint64_t value;
};

// The loader is a template argument, so each instantiation is a plain function of the one type
// that the table's load pointer has. The result widens to 64 bits on return, where a signed loader
// result would show up as leading ones.
template <auto Load>
uint64_t load_as_u64(const void* at) {
  return Load(at);
}
// T has to be given first, because the type of Store depends on it. The cast cuts the table's
// 64-bit value to the width under test before the store sees it.
template <typename T, void (*Store)(void*, T)>
void store_from_u64(void* at, uint64_t value) {
  Store(at, static_cast<T>(value));
}

const order_case order_cases[] = {
    {"big-endian 16", load_as_u64<vesk::load_be16>, store_from_u64<uint16_t, vesk::store_be16>,
     {0x12, 0x34}, 0x1234},
    {"big-endian 32", load_as_u64<vesk::load_be32>, store_from_u64<uint32_t, vesk::store_be32>,
     {0x12, 0x34, 0x56, 0x78}, 0x12345678},
    {"big-endian 64", load_as_u64<vesk::load_be64>, store_from_u64<uint64_t, vesk::store_be64>,
     {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, 0x0123456789abcdef},
    {"little-endian 16", load_as_u64<vesk::load_le16>, store_from_u64<uint16_t, vesk::store_le16>,
     {0x34, 0x12}, 0x1234},
    {"little-endian 32", load_as_u64<vesk::load_le32>, store_from_u64<uint32_t, vesk::store_le32>,
     {0x78, 0x56, 0x34, 0x12}, 0x12345678},
    {"little-endian 64", load_as_u64<vesk::load_le64>, store_from_u64<uint64_t, vesk::store_le64>,
     {0xef, 0xcd, 0xab, 0x89, 0x67, 0x45, 0x23, 0x01}, 0x0123456789abcdef},
    // The top bit set: no sign extension on the way to a wider integer.
    {"big-endian 16, top bit", load_as_u64<vesk::load_be16>, store_from_u64<uint16_t, vesk::store_be16>,
     {0xfe, 0x80}, 0xfe80},
    {"little-endian 32, top bit", load_as_u64<vesk::load_le32>, store_from_u64<uint32_t, vesk::store_le32>,
     {0x01, 0x00, 0x00, 0x80}, 0x80000001},
};

// This value must stay out of every memory row above, or a stray write of that same byte would go
// unnoticed.
constexpr uint8_t guard = 0xa5;

// At every offset of a word-aligned buffer, so that the unaligned cases
// are there for every width.
TEST(ByteOrder, LoadsAndStoresAtEveryOffset) {
  for (const order_case& c : order_cases) {
    // Offsets 0 to 7 give every alignment relative to an 8-byte boundary. The widest access at the
    // last offset ends at byte 15, so guard bytes always follow it in the 24-byte area.
    for (size_t offset = 0; offset < 8; offset++) {
      SCOPED_TRACE(testing::Message() << c.name << " at offset " << offset);
      alignas(8) uint8_t area[24];
      std::memset(area, guard, sizeof(area));
      std::memcpy(area + offset, c.memory.data(), c.memory.size());
      EXPECT_EQ(c.load(area + offset), c.value);

      // Filled again because the load half left the right bytes in place, and a store that did
      // nothing would otherwise pass.
      std::memset(area, guard, sizeof(area));
      c.store(area + offset, c.value);
      // The whole area is compared, not just the stored width, so a write before or after the
      // value fails as well.
      bytes expected(sizeof(area), guard);
      std::copy(c.memory.begin(), c.memory.end(), expected.begin() + offset);
      EXPECT_EQ(bytes(area, area + sizeof(area)), expected) << "the store wrote outside its bytes";
    }
  }
}

TEST(ByteOrder, SwapsAndHostConversionsAreConstant) {
  // Checked by the compiler, so the functions have to stay usable in constant expressions and a
  // wrong result stops the build.
  static_assert(vesk::byteswap16(0x1234) == 0x3412);
  static_assert(vesk::byteswap32(0x12345678) == 0x78563412);
  static_assert(vesk::byteswap64(0x0123456789abcdef) == 0xefcdab8967452301);
  // The host is little-endian on both builds.
  static_assert(vesk::host_to_be32(0x12345678) == 0x78563412);
  static_assert(vesk::host_to_le32(0x12345678) == 0x12345678);
  // A swap undoes itself, so the same function converts in both directions.
  static_assert(vesk::host_to_be64(vesk::host_to_be64(0x0123456789abcdef)) == 0x0123456789abcdef);
}

template <typename T>
bytes memory_of(const T& value) {
  // The language allows any object to be read through a byte pointer, so this shows the real
  // memory order without a conversion in between.
  const auto* p = reinterpret_cast<const uint8_t*>(&value);
  return bytes(p, p + sizeof(value));
}

TEST(NetOrderValue, HoldsTheWireBytesAndRoundTrips) {
  static_assert(vesk::be16::from_host(0x0806).host() == 0x0806);
  static_assert(vesk::be32::from_host(0xc0a80001).host() == 0xc0a80001);
  // The two values are byte swaps of each other, so a comparison that lost the order would fail
  // here.
  static_assert(vesk::be16::from_host(0x0800) != vesk::be16::from_host(0x0008));

  const vesk::be16 type = vesk::be16::from_host(0x0806);
  EXPECT_EQ(memory_of(type), (bytes{0x08, 0x06}));
  EXPECT_EQ(type.host(), 0x0806);
  const vesk::be32 address = vesk::be32::from_host(0xc0a80001);
  EXPECT_EQ(memory_of(address), (bytes{0xc0, 0xa8, 0x00, 0x01}));
  EXPECT_EQ(address.host(), 0xc0a80001u);

  // The raw value is the memory image, as a C structure would hold it.
  EXPECT_EQ(address.raw(), 0x0100a8c0u);
  EXPECT_EQ(vesk::be32::from_raw(address.raw()), address);
  EXPECT_EQ(vesk::be16{}.host(), 0);

  // Loaded from and stored to unaligned wire bytes as they lie.
  const uint8_t wire[] = {0xff, 0x88, 0x8e, 0x0a, 0x00, 0x00, 0x01};
  // The leading filler byte puts the 16-bit field at offset 1 and the 32-bit field straight after
  // it at offset 3, like fields in a packed header.
  EXPECT_EQ(vesk::be16::load(wire + 1), vesk::be16::from_host(0x888e));
  EXPECT_EQ(vesk::be32::load(wire + 3), vesk::be32::from_host(0x0a000001));
  uint8_t out[7];
  std::memset(out, guard, sizeof(out));
  vesk::be16::from_host(0x888e).store(out + 1);
  vesk::be32::from_host(0x0a000001).store(out + 3);
  EXPECT_EQ(bytes(out, out + 7), (bytes{guard, 0x88, 0x8e, 0x0a, 0x00, 0x00, 0x01}));
}

TEST(NetOrderValue, MasksCombineInNetworkOrder) {
  using vesk::be32;
  const be32 address = be32::from_host(0x0a010205);
  const be32 netmask = be32::from_host(0xffffff00);
  EXPECT_EQ(address & netmask, be32::from_host(0x0a010200));
  EXPECT_EQ(address | ~netmask, be32::from_host(0x0a0102ff));
  EXPECT_EQ(address ^ be32::from_host(0x0a010204), be32::from_host(1));
}

TEST(NetOrderValue, RecordsKeepTheirLayout) {
  vesk::socket_address sa{};
  sa.family = vesk::socket_family::ipv4;
  sa.port = vesk::be16::from_host(69);
  const bytes memory = memory_of(sa);
  // An assertion that ends the test, because the next line takes iterators at fixed offsets into
  // these bytes.
  ASSERT_EQ(memory.size(), 32u);
  // The port lies at offset 4 with its high byte first: 69 is 0x0045.
  EXPECT_EQ(bytes(memory.begin() + 4, memory.begin() + 6), (bytes{0x00, 0x45}));

  vesk::in_addr a{vesk::be32::from_host(0xc0a80001)};
  EXPECT_EQ(memory_of(a), (bytes{192, 168, 0, 1}));
  EXPECT_STREQ(vesk::inet_ntoa(a), "192.168.0.1");
}

}  // namespace
