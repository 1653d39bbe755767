// TKIP and CCMP against the IEEE 802.11i test vectors and against the
// independent implementation of the test support (OpenSSL's AES-CCM and
// ARC4, the test's own Michael and key mixing).
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "core.h"
#include "net/wireless/ccmp.h"
#include "net/wireless/tkip.h"
#include "support/wpa_reference.h"

namespace vesk {
namespace {

using wpa_ref::bytes;
using wpa_ref::hex;
using wpa_ref::unhex;

// Runs TKIP, CCMP, key mixing and Michael against published vectors and a second implementation,
// comparing results as hex strings. A frame goes through chunk_of() into a packet buffer, then
// through protect or unprotect, and bytes_of() takes the result over and turns null into an empty
// vector, so a refused frame reads as empty(). The fixtures' state carries over between calls:
// transmit counters rise and a received counter must exceed the last one accepted, so the order of
// frames is part of each test. Random frames come from fixed seeds, so a failure repeats.
iochunk_handle chunk_of(const bytes& b) {
  iochunk_handle c(iochunk_alloc(b.size()));
  if (!c) {
    // ADD_FAILURE rather than ASSERT, which cannot be used in a function that returns a value. The
    // caller gets the empty handle.
    ADD_FAILURE() << "no buffer for " << b.size() << " bytes";
    return c;
  }
  memcpy(iochunk_put(c.get(), b.size()), b.data(), b.size());
  return c;
}

// Takes ownership of the raw pointer, so the result is freed even when a comparison fails. An
// accepted frame has at least its header, so an empty vector can only mean a refusal.
bytes bytes_of(iochunk* c) {
  iochunk_handle owned(c);
  if (!owned) return {};
  return bytes(owned->data, owned->tail);
}

// A data frame with random addresses and payload: to the access point
// (to-DS) or from it (from-DS), with a QoS field when `tid` is given.
bytes random_frame(std::mt19937& rng, size_t payload, bool to_ap, int tid = -1) {
  // A QoS header is two bytes longer. Everything is filled at random first, and then the fields
  // that must have a set value are overwritten.
  bytes f(tid < 0 ? 24 : 26);
  for (auto& b : f) b = static_cast<uint8_t>(rng());
  f[0] = tid < 0 ? 0x08 : 0x88;
  f[1] = to_ap ? 0x01 : 0x02;
  if (tid >= 0) f[24] = static_cast<uint8_t>(tid), f[25] = 0;
  f[22] &= 0xf0;  // a whole frame: fragment 0, more-fragments clear
  for (size_t i = 0; i < payload; ++i) f.push_back(static_cast<uint8_t>(rng()));
  return f;
}

// --- TKIP ---------------------------------------------------------------

struct mixing_vector {
  const char* name;
  const char* tk;
  const char* ta;
  // The high 32 bits of the 48-bit counter; iv16 holds the low 16.
  uint32_t iv32;
  uint16_t iv16;
  // The phase 1 result depends on the key, the transmitter and iv32 but not on iv16, which is why
  // vectors 1 and 2 share it.
  uint16_t ttak[5];
  // The first three bytes come from iv16 alone: its high byte, that byte with 0x20 set and 0x80
  // cleared, and its low byte. So 0xffff gives ff 7f ff, as in vector 3.
  const char* rc4_key;
};

// IEEE 802.11i, the TKIP mixing function test vectors.
const mixing_vector mixing_vectors[] = {
    {"vector 1", "000102030405060708090a0b0c0d0e0f", "102233445566", 0, 0,
     {0x3dd2, 0x016e, 0x76f4, 0x8697, 0xb2e8}, "00200033ea8d2f60ca6d1374234a660b"},
    {"vector 2", "000102030405060708090a0b0c0d0e0f", "102233445566", 0, 1,
     {0x3dd2, 0x016e, 0x76f4, 0x8697, 0xb2e8}, "00200190ffdc314389a9d9d074fd20aa"},
    {"vector 3", "63893b250840b8ae0bd0fa7e61d2783e", "64f2eaeddc25", 0x20dcfd43, 0xffff,
     {0x7c67, 0x49d7, 0x9724, 0xb5e9, 0xb4f1}, "ff7fff93810fc6e58f5dd326251544ce"},
    {"vector 4", "63893b250840b8ae0bd0fa7e61d2783e", "64f2eaeddc25", 0x20dcfd44, 0x0000,
     {0x5a5d, 0x73a8, 0xa859, 0x2ec1, 0xdc8b}, "002000498ca471fcfbfaa16e3610f005"},
};

TEST(Tkip, KeyMixingReproducesTheStandardVectors) {
  for (const auto& v : mixing_vectors) {
    SCOPED_TRACE(v.name);
    bytes tk = unhex(v.tk), ta = unhex(v.ta);
    // A zeroed cache must not pass for a filled one: vector 1 asks for IV32 0, and a false hit
    // would leave ttak at zero.
    tkip_mix_cache cache{};
    tkip_mix_phase1(&cache, tk.data(), ta.data(), v.iv32);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(cache.ttak[i], v.ttak[i]) << "TTAK" << i;
    u8 key[16];
    tkip_mix_phase2(&cache, tk.data(), v.iv16, key);
    EXPECT_EQ(hex(key, 16), v.rc4_key);
  }
}

TEST(Tkip, PhaseOneIsRecomputedWhenTheIv32OrTransmitterChanges) {
  bytes tk = unhex(mixing_vectors[2].tk), ta = unhex(mixing_vectors[2].ta);
  tkip_mix_cache cache{};
  tkip_mix_phase1(&cache, tk.data(), ta.data(), 0x20dcfd43);
  tkip_mix_phase1(&cache, tk.data(), ta.data(), 0x20dcfd44);
  // This call changed the IV32 alone; the value is the first TTAK word of vector 4.
  EXPECT_EQ(cache.ttak[0], 0x5a5d);
  bytes other = unhex("102233445566");
  tkip_mix_phase1(&cache, tk.data(), other.data(), 0x20dcfd44);
  // Now the transmitter alone changes. No vector covers this combination, so the reference
  // computes it.
  auto expected = wpa_ref::tkip_phase1(tk.data(), other.data(), 0x20dcfd44);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(cache.ttak[i], expected[i]);
}

// IEEE 802.11i, the Michael test vectors: each key is the previous
// message's result.
TEST(Michael, ReproducesTheStandardVectors) {
  struct row {
    const char* key;
    const char* message;
    const char* mic;
  } rows[] = {
      {"0000000000000000", "", "82925c1ca1d130b8"},         {"82925c1ca1d130b8", "M", "434721ca40639b3f"},
      {"434721ca40639b3f", "Mi", "e8f9becae97e5d29"},       {"e8f9becae97e5d29", "Mic", "90038fc6cf13c1db"},
      {"90038fc6cf13c1db", "Mich", "d55e100510128986"},     {"d55e100510128986", "Michael", "0a942b124ecaa546"},
  };
  // The lengths 0 to 4 and 7 leave every possible remainder of a four-byte word. For the empty
  // message the feeding loop does not run, and just the padding is hashed.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.message);
    bytes key = unhex(r.key);
    michael_context c;
    michael_start(&c, key.data());
    // Fed a byte at a time, so that the word assembly is exercised.
    for (const char* p = r.message; *p; ++p) michael_feed(&c, p, 1);
    u8 mic[8];
    michael_finish(&c, mic);
    EXPECT_EQ(hex(mic, 8), r.mic);
  }
}

struct tkip_fixture : ::testing::Test {
  // 16 bytes of temporal key, then two 8-byte Michael keys. Bytes 16 to 23 serve frames from the
  // access point, as the forgery test below shows.
  bytes key = unhex("00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210");
  tkip_state state{};
  std::mt19937 rng{38};
  void SetUp() override {
    // Comes before any buffer is allocated, and gives each test a fresh heap.
    heap_init();
    ASSERT_EQ(tkip_setup(&state, key.data(), key.size(), nullptr), 0);
  }
};

TEST_F(tkip_fixture, AgreesWithTheIndependentTkipAtEveryLengthBothWays) {
  // 2304 bytes is the largest payload an 802.11 data frame carries.
  for (size_t n = 0; n <= 2304; ++n) {
    SCOPED_TRACE(n);
    bytes up = random_frame(rng, n, true);
    // The temporary input buffer lives until the end of the statement and is then freed by its
    // handle, so the function must return a separate buffer and leave the input's ownership alone.
    bytes sent = bytes_of(tkip_protect(&state, chunk_of(up).get()));
    // The first frame after the key is in carries counter 1.
    ASSERT_EQ(hex(sent), hex(wpa_ref::tkip_protect(key, up, n + 1, false)));
    bytes down = random_frame(rng, n, false);
    // Counters rise with n, so each frame passes the replay check, and starting at 0x10000 puts a
    // nonzero IV32 to use. The last argument picks the Michael key of the direction.
    bytes received = wpa_ref::tkip_protect(key, down, 0x10000 + n, true);
    ASSERT_EQ(hex(bytes_of(tkip_unprotect(&state, chunk_of(received).get()))), hex(down));
  }
}

TEST_F(tkip_fixture, TheCounterCarriesIntoIv32AndStopsAtTheEnd) {
  // The state holds the last counter used and is raised before sending: after 0xffff comes
  // 0x10000, that is iv32 1 and iv16 0.
  state.transmit.iv16 = 0xffff;
  bytes up = random_frame(rng, 40, true);
  EXPECT_EQ(hex(bytes_of(tkip_protect(&state, chunk_of(up).get()))), hex(wpa_ref::tkip_protect(key, up, 0x10000, false)));
  EXPECT_EQ(state.transmit.iv32, 1u);
  // One below the last counter, so exactly one more frame may go out.
  state.transmit = {.iv32 = 0xffffffff, .iv16 = 0xfffe};
  EXPECT_FALSE(bytes_of(tkip_protect(&state, chunk_of(up).get())).empty());
  // Counter 2^48 - 1 was the last: nothing goes out under a repeated one.
  EXPECT_TRUE(bytes_of(tkip_protect(&state, chunk_of(up).get())).empty());
  // The refused send leaves the counter at its limit; wrapping to 0 would start repeating keys.
  EXPECT_EQ(tkip_counter_value(state.transmit), tkip_counter_limit);
}

TEST_F(tkip_fixture, ReplaysAndForgeriesAreRefusedWithoutMovingTheCounter) {
  bytes down = random_frame(rng, 100, false);
  bytes f10 = wpa_ref::tkip_protect(key, down, 10, true);
  ASSERT_FALSE(bytes_of(tkip_unprotect(&state, chunk_of(f10).get())).empty());
  EXPECT_TRUE(bytes_of(tkip_unprotect(&state, chunk_of(f10).get())).empty()) << "the same counter twice";
  bytes f5 = wpa_ref::tkip_protect(key, down, 5, true);
  EXPECT_TRUE(bytes_of(tkip_unprotect(&state, chunk_of(f5).get())).empty()) << "a lower counter";

  // A higher counter with a good ICV but a MIC under another key: a
  // Michael failure.
  bytes wrong_key = key;
  // Changes the Michael key for frames from the access point but not the temporal key, so
  // decryption and ICV still succeed and the MIC is what fails.
  wrong_key[16] ^= 1;
  bytes forged = wpa_ref::tkip_protect(wrong_key, down, 20, true);
  EXPECT_TRUE(bytes_of(tkip_unprotect(&state, chunk_of(forged).get())).empty()) << "Michael failure";
  // A flipped bit of the body: an ICV failure.
  bytes flipped = wpa_ref::tkip_protect(key, down, 21, true);
  // Byte 40 is the ninth of the encrypted body, after 24 bytes of header and 8 of TKIP header.
  flipped[40] ^= 0x80;
  EXPECT_TRUE(bytes_of(tkip_unprotect(&state, chunk_of(flipped).get())).empty()) << "ICV failure";
  // Had the refused 20 or 21 moved the counter, 11 would now count as a replay.
  bytes f11 = wpa_ref::tkip_protect(key, down, 11, true);
  EXPECT_FALSE(bytes_of(tkip_unprotect(&state, chunk_of(f11).get())).empty()) << "refusals kept the counter at 10";

  bytes shorter = random_frame(rng, 0, false);
  // One byte less than TKIP adds to a frame: 8 of header, 8 of MIC and 4 of ICV.
  shorter.resize(24 + 19);
  EXPECT_TRUE(bytes_of(tkip_unprotect(&state, chunk_of(shorter).get())).empty());
}

TEST_F(tkip_fixture, ReceiveCountersArePerTrafficClassAndStartAtTheRsc) {
  bytes rsc = unhex("05000100000000ff");  // counter 0x10005; bytes 6 and 7 do not count
  ASSERT_EQ(tkip_setup(&state, key.data(), key.size(), rsc.data()), 0);
  // The RSC names a counter already used, so a frame equal to it is refused and 0x10006 is the
  // first to pass.
  bytes below = wpa_ref::tkip_protect(key, random_frame(rng, 8, false), 0x10005, true);
  EXPECT_TRUE(bytes_of(tkip_unprotect(&state, chunk_of(below).get())).empty());
  bytes tid0 = wpa_ref::tkip_protect(key, random_frame(rng, 8, false, 0), 0x20000, true);
  bytes tid5 = wpa_ref::tkip_protect(key, random_frame(rng, 8, false, 5), 0x10006, true);
  // TID 0 moves up to 0x20000 first, so TID 5 at 0x10006 can pass only if its class is counted
  // separately.
  EXPECT_FALSE(bytes_of(tkip_unprotect(&state, chunk_of(tid0).get())).empty());
  EXPECT_FALSE(bytes_of(tkip_unprotect(&state, chunk_of(tid5).get())).empty()) << "another class's counter";
  EXPECT_TRUE(bytes_of(tkip_unprotect(&state, chunk_of(tid5).get())).empty());
}

TEST(TkipSetup, RefusesKeysOfAnotherLength) {
  tkip_state state{};
  u8 key[32] = {};
  // The buffer has 32 bytes although 16 are announced, so the length argument alone causes the
  // refusal.
  EXPECT_EQ(tkip_setup(&state, key, 16, nullptr), error_code(errnum::einval, errfile_wlan_tkip));
}

// --- CCMP ---------------------------------------------------------------

// IEEE 802.11i, the CCMP test vector.
const char* const ccmp_tk = "c97c1f67ce371185514a8a19f2bdd52f";
// In the protected frame below the packet number is split, lowest byte first: 0c e7, then 00 20,
// which are not part of it, then 76 97 03 b5.
constexpr uint64_t ccmp_pn = 0xb5039776e70c;
const char* const ccmp_plain_header = "08 08 c3 2c 0f d2 e1 28 a5 7c 50 30 f1 84 44 08 ab ae a5 b8 fc ba 80 33";
const char* const ccmp_plain_data = "f8 ba 1a 55 d0 2f 85 ae 96 7b b6 2f b6 cd a8 eb 7e 78 a0 50";
const char* const ccmp_mpdu =
    "08 48 c3 2c 0f d2 e1 28 a5 7c 50 30 f1 84 44 08 ab ae a5 b8 fc ba 80 33 0c e7 00 20 76 97 03 b5 f3 d0 a2 fe"
    "9a 3d bf 23 42 a6 43 e4 32 46 e8 0c 3c 04 d0 19 78 45 ce 0b 16 f9 76 23";

// Removes the blanks that keep the vectors readable, so unhex gets digits alone.
bytes spaced(const char* text) {
  std::string s;
  for (const char* p = text; *p; ++p)
    if (*p != ' ') s += *p;
  return unhex(s);
}

struct ccmp_fixture : ::testing::Test {
  bytes tk = unhex("000102030405060708090a0b0c0d0e0f");
  ccmp_state state{};
  std::mt19937 rng{380};
  void SetUp() override {
    heap_init();
    ASSERT_EQ(ccmp_setup(&state, tk.data(), tk.size(), nullptr), 0);
  }
};

TEST_F(ccmp_fixture, ReproducesTheStandardVectorBothWays) {
  bytes key = unhex(ccmp_tk);
  ASSERT_EQ(ccmp_setup(&state, key.data(), key.size(), nullptr), 0);
  // transmit_pn is the last number used, so the next frame goes out under the vector's own.
  state.transmit_pn = ccmp_pn - 1;
  // The vector's header has the retry bit set, which the AAD masks.
  bytes plain = spaced(ccmp_plain_header);
  bytes data = spaced(ccmp_plain_data);
  plain.insert(plain.end(), data.begin(), data.end());
  EXPECT_EQ(hex(bytes_of(ccmp_protect(&state, chunk_of(plain).get()))), hex(spaced(ccmp_mpdu)));
  EXPECT_EQ(hex(bytes_of(ccmp_unprotect(&state, chunk_of(spaced(ccmp_mpdu)).get()))), hex(plain));
}

TEST_F(ccmp_fixture, AgreesWithOpensslAesCcmAtEveryLengthBothWays) {
  for (size_t n = 0; n <= 2304; ++n) {
    SCOPED_TRACE(n);
    bytes up = random_frame(rng, n, true);
    bytes sent = bytes_of(ccmp_protect(&state, chunk_of(up).get()));
    ASSERT_EQ(hex(sent), hex(wpa_ref::ccmp_protect(tk, up, n + 1)));
    ASSERT_EQ(hex(wpa_ref::ccmp_unprotect(tk, sent)), hex(up));
    bytes down = random_frame(rng, n, false);
    // Starts above 32 bits, so the upper bytes of the packet number are in use too.
    bytes received = wpa_ref::ccmp_protect(tk, down, 0x100000000 + n);
    ASSERT_EQ(hex(bytes_of(ccmp_unprotect(&state, chunk_of(received).get()))), hex(down));
  }
}

TEST_F(ccmp_fixture, QosFramesAndFragmentsAuthenticateTheirHeaderBits) {
  bytes qos = random_frame(rng, 77, true, 6);
  EXPECT_EQ(hex(bytes_of(ccmp_protect(&state, chunk_of(qos).get()))), hex(wpa_ref::ccmp_protect(tk, qos, 1)));
  bytes fragment = random_frame(rng, 64, false);
  fragment[1] |= 0x04;  // more fragments
  bytes received = wpa_ref::ccmp_protect(tk, fragment, 9);
  EXPECT_EQ(hex(bytes_of(ccmp_unprotect(&state, chunk_of(received).get()))), hex(fragment));
  // The bit is authenticated: cleared on the way, the MIC fails.
  bytes stripped = wpa_ref::ccmp_protect(tk, fragment, 10);
  stripped[1] &= static_cast<uint8_t>(~0x04);
  EXPECT_TRUE(bytes_of(ccmp_unprotect(&state, chunk_of(stripped).get())).empty());
}

TEST_F(ccmp_fixture, ReplaysAndForgeriesAreRefusedWithoutMovingThePacketNumber) {
  bytes down = random_frame(rng, 50, false);
  bytes f10 = wpa_ref::ccmp_protect(tk, down, 10);
  ASSERT_FALSE(bytes_of(ccmp_unprotect(&state, chunk_of(f10).get())).empty());
  EXPECT_TRUE(bytes_of(ccmp_unprotect(&state, chunk_of(f10).get())).empty()) << "the same PN twice";
  bytes forged = wpa_ref::ccmp_protect(tk, down, 20);
  // The last byte belongs to the MIC; header and ciphertext stay intact.
  forged.back() ^= 1;
  EXPECT_TRUE(bytes_of(ccmp_unprotect(&state, chunk_of(forged).get())).empty()) << "a wrong MIC";
  bytes f11 = wpa_ref::ccmp_protect(tk, down, 11);
  EXPECT_FALSE(bytes_of(ccmp_unprotect(&state, chunk_of(f11).get())).empty()) << "the refusal kept the PN at 10";
  bytes shorter = wpa_ref::ccmp_protect(tk, random_frame(rng, 0, false), 12);
  // An empty frame has 24 + 8 + 8 = 40 bytes, so 39 cannot hold both the CCMP header and the MIC.
  // Its number, 12, is fresh, which leaves the length as the reason.
  shorter.pop_back();
  EXPECT_TRUE(bytes_of(ccmp_unprotect(&state, chunk_of(shorter).get())).empty());
  // Per traffic class: TID 3 has a counter of its own.
  bytes tid3 = wpa_ref::ccmp_protect(tk, random_frame(rng, 5, false, 3), 2);
  // Number 2 is far below the 11 reached above and passes because that counter belongs to another
  // class.
  EXPECT_FALSE(bytes_of(ccmp_unprotect(&state, chunk_of(tid3).get())).empty());
}

TEST_F(ccmp_fixture, PacketNumbersNeverRepeatAndStartAtTheRsc) {
  bytes up = random_frame(rng, 10, true);
  // Leaves one number, so the first frame goes out and the second is refused with the counter
  // still at its limit.
  state.transmit_pn = ccmp_pn_limit - 1;
  EXPECT_FALSE(bytes_of(ccmp_protect(&state, chunk_of(up).get())).empty());
  EXPECT_TRUE(bytes_of(ccmp_protect(&state, chunk_of(up).get())).empty()) << "past 2^48 - 1";
  EXPECT_EQ(state.transmit_pn, ccmp_pn_limit);

  // Lowest byte first, this reads 0x010000000007.
  bytes rsc = unhex("0700000000015aff");  // bytes 6 and 7 are not part of the PN
  ASSERT_EQ(ccmp_setup(&state, tk.data(), tk.size(), rsc.data()), 0);
  // Setting up again restarts the transmit side from 0; the RSC applies to receiving alone.
  EXPECT_EQ(state.transmit_pn, 0u);
  // Equal to the RSC and so already used; one higher passes below.
  bytes at_rsc = wpa_ref::ccmp_protect(tk, random_frame(rng, 5, false), 0x010000000007);
  EXPECT_TRUE(bytes_of(ccmp_unprotect(&state, chunk_of(at_rsc).get())).empty());
  bytes above = wpa_ref::ccmp_protect(tk, random_frame(rng, 5, false), 0x010000000008);
  EXPECT_FALSE(bytes_of(ccmp_unprotect(&state, chunk_of(above).get())).empty());
}

TEST(CcmpSetup, RefusesKeysOfAnotherLength) {
  ccmp_state state{};
  u8 key[32] = {};
  // 32 bytes is the length TKIP takes, while CCMP takes 16, so a key meant for the other cipher is
  // refused.
  EXPECT_EQ(ccmp_setup(&state, key, 32, nullptr), error_code(errnum::einval, errfile_wlan_ccmp));
}

}  // namespace
}  // namespace vesk
