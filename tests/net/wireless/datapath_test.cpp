// The 802.11 data path on a joined device: the link layer's push and pull,
// the receive pipeline's filters, fragment reassembly, and what a key
// changes for frames both ways.
#include <cstring>

#include "net/wireless/wlan_world.h"

#if __has_feature(address_sanitizer)
// Drives a joined station through a fake radio and access point: frames built byte by byte are
// injected, and what reaches the receive queue, the error counters or the radio's list of sent
// frames is compared with exact bytes. The tests share one loop from DataPath: join() brings the
// link up and holds received frames, hear() injects a frame and runs the clock, and delivered()
// empties the queue, so a check sees just the frames since the previous one. Data passes after
// join(), and the keyed tests install their cipher after it too. The last test works below the
// frames, on installing and freeing cipher keys.
extern "C" void __asan_unpoison_memory_region(void const volatile* addr, size_t size);
#endif

namespace wlan_test {
namespace {

// Must equal the address that add_ap({}) gives its access point: join() names none, yet the tests
// send as ap_mac and expect it as the receiver of pushed frames.
const mac_address ap_mac = {0x02, 0xaa, 0x00, 0x00, 0x00, 0x01};
const mac_address peer_mac = {0x02, 0x50, 0x50, 0x50, 0x50, 0x50};
const mac_address foreign_mac = {0x02, 0xcc, 0x00, 0x00, 0x00, 0x09};

// Builds the 24-byte three-address header, with both 16-bit fields in little-endian order and a
// zero duration. In fc the low byte holds version, type and subtype and the high byte the flags:
// 0x0208 is data from the distribution system, 0x0608 adds more-fragments and 0x0a08 adds retry.
// seq_ctl keeps the fragment number in its low four bits, so 0x601 is fragment 1 of sequence 0x60.
bytes data_frame(uint16_t fc, const mac_address& a1, const mac_address& a2, const mac_address& a3, uint16_t seq_ctl,
                 const bytes& body) {
  bytes f = {static_cast<uint8_t>(fc), static_cast<uint8_t>(fc >> 8), 0, 0};
  f.insert(f.end(), a1.begin(), a1.end());
  f.insert(f.end(), a2.begin(), a2.end());
  f.insert(f.end(), a3.begin(), a3.end());
  f.push_back(static_cast<uint8_t>(seq_ctl));
  f.push_back(static_cast<uint8_t>(seq_ctl >> 8));
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// LLC/SNAP with an IPv4 EtherType, then `n` payload bytes counting from `from`.
bytes snap_payload(size_t n, uint8_t from = 0) {
  bytes b = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
  // The cast wraps at 256, so long payloads repeat their values, but pieces 100 or 40 bytes apart
  // still differ and a wrong order shows.
  for (size_t i = 0; i < n; i++) b.push_back(static_cast<uint8_t>(from + i));
  return b;
}

class DataPath : public WlanTest {
 protected:
  // Joined to the open network, with received frames held on the queue.
  void join() {
    ap = &radio->add_ap({});
    open_on("vesknet");
    ASSERT_TRUE(link_up_within(10000)) << link_text();
    // Set after the link is up; from here on a frame stays queued until delivered() takes it.
    netdev()->state |= vesk::ndev_state_rx_suspended;
  }

  // The frames the device queued since the last call.
  std::vector<bytes> delivered() {
    // The bytes are copied and the handle lets go of its buffer at the end of each turn. The heap
    // comparisons in the fragment tests depend on that.
    std::vector<bytes> frames;
    while (vesk::iochunk_handle chunk = vesk::ndev_take_received(netdev())) frames.emplace_back(chunk->data, chunk->tail);
    return frames;
  }

  // The millisecond gives the device time to process the frame before the caller looks at the
  // queue. A rate is in the unit of dev()->rates: the rate control test passes 110 and looks for
  // the entry equal to 110.
  void hear(const bytes& frame, uint16_t rate = 0) {
    radio->inject(frame, -40, rate);
    radio->run_ms(1);
  }

  // A code that was not recorded gives 0. The count is tested first because the code in a slot
  // with no count means nothing.
  uint32_t rx_errors(int code) {
    for (const auto& slot : netdev()->rx_stats.errors)
      if (slot.count && slot.code == code) return slot.count;
    return 0;
  }

  // Null until join() or a test adds an access point; it points at the object add_ap returned, so
  // nothing here frees it.
  fake_ap* ap = nullptr;
};

// Each refused frame is good up to the check it is meant to fail, so the detail in the error code
// shows which check fired and in what order they run.
struct pull_case {
  const char* name;
  bytes frame;
  uint32_t detail;  // 0: accepted
};

const mac_address station = station_mac;
// The short case has 31 bytes, one less than the 24 of the 802.11 header plus the 8 of LLC/SNAP.
// In the others fc picks the check: 0x0209 sets a version bit, 0x0288 is the QoS subtype, 0x0200
// is the management type, and a high byte of 0, 1 or 3 gives the wrong DS bits.
const pull_case pull_cases[] = {
    {"from_the_distribution_system", data_frame(0x0208, station, ap_mac, peer_mac, 0x10, snap_payload(4)), 0},
    {"broadcast", data_frame(0x0208, broadcast_mac, ap_mac, peer_mac, 0x10, snap_payload(4)), 0},
    {"shorter_than_the_headers", bytes(31, 0x08), 1},
    {"protocol_version_1", data_frame(0x0209, station, ap_mac, peer_mac, 0x10, snap_payload(4)), 2},
    {"qos_data", data_frame(0x0288, station, ap_mac, peer_mac, 0x10, snap_payload(4)), 3},
    {"management", data_frame(0x0200, station, ap_mac, peer_mac, 0x10, snap_payload(4)), 3},
    {"to_the_distribution_system", data_frame(0x0108, station, ap_mac, peer_mac, 0x10, snap_payload(4)), 4},
    {"both_ds_bits", data_frame(0x0308, station, ap_mac, peer_mac, 0x10, snap_payload(4)), 4},
    {"no_ds_bits", data_frame(0x0008, station, ap_mac, peer_mac, 0x10, snap_payload(4)), 4},
    {"not_snap", data_frame(0x0208, station, ap_mac, peer_mac, 0x10, {0xaa, 0xab, 3, 0, 0, 0, 8, 0}), 5},
};

class Pull : public DataPath, public ::testing::WithParamInterface<pull_case> {};

TEST_P(Pull, ChecksTheHeadersInOrder) {
  const pull_case& c = GetParam();
  // Attached but not opened or joined: pull judges a frame by its headers alone, without needing
  // an association.
  radio->attach();
  vesk::iochunk_handle chunk = vesk::iochunk_new(c.frame.size());
  memcpy(vesk::iochunk_put(chunk.get(), c.frame.size()), c.frame.data(), c.frame.size());
  const void* dest = nullptr;
  const void* source = nullptr;
  vesk::be16 proto{};
  uint32_t flags = 0;
  int rc = netdev()->ll->pull(netdev(), chunk.get(), &dest, &source, &proto, &flags);
  if (c.detail) {
    EXPECT_EQ(rc, vesk::error_code(errnum::einval, vesk::errfile_wlan_80211, c.detail));
    EXPECT_EQ(vesk::iochunk_len(chunk.get()), c.frame.size());  // untouched
    return;
  }
  ASSERT_EQ(rc, 0);
  // An accepted case has 24 + 8 + 4 bytes, and pull takes both headers off, leaving the 4 of
  // payload.
  EXPECT_EQ(vesk::iochunk_len(chunk.get()), 4u);
  // On a frame from the distribution system the destination is address 1, at offset 4. The source
  // is address 3, because address 2 is the access point that relayed the frame.
  EXPECT_EQ(memcmp(dest, c.frame.data() + 4, 6), 0);
  EXPECT_EQ(memcmp(source, peer_mac.data(), 6), 0);
  EXPECT_EQ(proto.host(), 0x0800);
  // Byte 4 is the first octet of address 1. A broadcast must report the group flag as well as its
  // own.
  bool broadcast = c.frame[4] == 0xff;
  EXPECT_EQ(flags, broadcast ? (vesk::link_flag_group | vesk::link_flag_broadcast) : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, Pull, ::testing::ValuesIn(pull_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DataPath, PushNeedsTheAssociationAndWritesTheDataHeaders) {
  radio->attach();
  vesk::iochunk_handle chunk = vesk::iochunk_new(64);
  // 32 bytes are just enough for the 24-byte header and the 8 bytes of LLC/SNAP that push puts in
  // front.
  vesk::iochunk_reserve(chunk.get(), 32);
  EXPECT_EQ(netdev()->ll->push(netdev(), chunk.get(), peer_mac.data(), station_mac.data(), vesk::be16::from_host(0x0806)),
            vesk::error_code(errnum::enetunreach, vesk::errfile_wlan_80211));
  // The refusal comes before anything is prepended, so the caller gets its buffer back as it was.
  EXPECT_EQ(vesk::iochunk_headroom(chunk.get()), 32u);

  join();
  // Read after join(), so that numbers used up by joining are already counted.
  uint16_t last = dev()->last_tx_seqnr;
  for (int n = 1; n <= 2; n++) {
    vesk::iochunk_handle out = vesk::iochunk_new(64);
    vesk::iochunk_reserve(out.get(), 32);
    ASSERT_EQ(netdev()->ll->push(netdev(), out.get(), peer_mac.data(), station_mac.data(), vesk::be16::from_host(0x0806)),
              0);
    bytes h(out->data, out->tail);
    // The sequence number sits above the four fragment bits: with last at 5, the first push
    // carries 6 << 4 = 0x0060. The cast drops what overflows 16 bits, which makes the 12-bit
    // number wrap.
    uint16_t seq = static_cast<uint16_t>((last + n) << 4);
    // 10 bytes at 1 Mbit/s with the short preamble the network offers:
    // 80 + 106 microseconds.
    bytes expected = {0x08, 0x01, 186, 0};
    // A frame to the distribution system names the access point as receiver, then the sender, and
    // the final destination third.
    expected.insert(expected.end(), ap_mac.begin(), ap_mac.end());
    expected.insert(expected.end(), station_mac.begin(), station_mac.end());
    expected.insert(expected.end(), peer_mac.begin(), peer_mac.end());
    expected.push_back(static_cast<uint8_t>(seq));
    expected.push_back(static_cast<uint8_t>(seq >> 8));
    bytes snap = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x08, 0x06};
    expected.insert(expected.end(), snap.begin(), snap.end());
    EXPECT_EQ(h, expected);
  }
}

TEST_F(DataPath, TheReceiveFiltersLetOnlyNewPlainDataFromTheAccessPointThrough) {
  // Before association even good data is dropped.
  ap = &radio->add_ap({});
  radio->attach();
  // Keeps the opened device from joining by itself, so the good frame meets a device that is up
  // but not associated.
  dev()->state |= vesk::wlan_state_no_autoassoc;
  ASSERT_EQ(vesk::ndev_open_device(netdev()), 0);
  netdev()->state |= vesk::ndev_state_rx_suspended;
  hear(data_frame(0x0208, station, ap_mac, peer_mac, 0x500, snap_payload(4)));
  EXPECT_TRUE(delivered().empty());
  vesk::ndev_close_device(netdev());
  // Clears the flag set above, which would otherwise keep join() from associating.
  dev()->state = 0;

  join();
  // The order of the steps matters, as duplicate detection remembers the frame before: the retry
  // repeats 0x510 with the retry bit set, and the foreign 0x520 repeats the number just accepted.
  // The last step shows that the refusals in between did not stop good data.
  const struct {
    const char* what;
    bytes frame;
    bool kept;
  } steps[] = {
      {"new data", data_frame(0x0208, station, ap_mac, peer_mac, 0x510, snap_payload(4)), true},
      {"its retry", data_frame(0x0a08, station, ap_mac, peer_mac, 0x510, snap_payload(4)), false},
      {"next data", data_frame(0x0208, station, ap_mac, peer_mac, 0x520, snap_payload(4)), true},
      {"same sequence from another sender", data_frame(0x0208, station, foreign_mac, peer_mac, 0x520, snap_payload(4)),
       false},
      {"another network's data", data_frame(0x0208, station, foreign_mac, peer_mac, 0x530, snap_payload(4)), false},
      {"null data", data_frame(0x0248, station, ap_mac, peer_mac, 0x540, {}), false},
      {"qos data", data_frame(0x0288, station, ap_mac, peer_mac, 0x550, snap_payload(6)), false},
      {"control frame", bytes{0xd4, 0x00, 0, 0, 2, 0, 0, 0, 0x11, 0x22}, false},
      {"version 1", data_frame(0x0209, station, ap_mac, peer_mac, 0x560, snap_payload(4)), false},
      {"cut inside the header", bytes{0x08, 0x02, 0, 0, 2, 0, 0, 0}, false},
      {"data again", data_frame(0x0208, station, ap_mac, peer_mac, 0x570, snap_payload(4)), true},
  };
  for (const auto& step : steps) {
    hear(step.frame);
    std::vector<bytes> got = delivered();
    if (step.kept) {
      ASSERT_EQ(got.size(), 1u) << step.what;
      // The frame is still whole, 802.11 header included; removing headers is pull's work, and a
      // held frame has not got that far.
      EXPECT_EQ(got[0], step.frame) << step.what;
    } else {
      EXPECT_TRUE(got.empty()) << step.what;
    }
  }
}

TEST_F(DataPath, FragmentsAreRebuiltAndInterleavedFramesKeptApart) {
  join();
  // Taken after join(), so what the association allocated is on both sides of the comparison at
  // the end.
  size_t heap_before = heap_in_use();
  // snap_payload adds 8 bytes, so the bodies come to 300 and 160, that is 3 times 100 and 4 times
  // 40. The different start values make a piece put into the wrong frame visible.
  bytes body_a = snap_payload(300 - 8, 0x10);
  bytes body_b = snap_payload(160 - 8, 0x80);
  auto piece = [](const bytes& body, size_t at, size_t n) { return bytes(body.begin() + at, body.begin() + at + n); };
  // Frame A in three fragments of 100 bytes, frame B in four of 40,
  // interleaved.
  hear(data_frame(0x0608, station, ap_mac, peer_mac, 0x600, piece(body_a, 0, 100)));
  hear(data_frame(0x0608, station, ap_mac, peer_mac, 0x610, piece(body_b, 0, 40)));
  hear(data_frame(0x0608, station, ap_mac, peer_mac, 0x601, piece(body_a, 100, 100)));
  hear(data_frame(0x0608, station, ap_mac, peer_mac, 0x611, piece(body_b, 40, 40)));
  hear(data_frame(0x0608, station, ap_mac, peer_mac, 0x612, piece(body_b, 80, 40)));
  // Five of the seven fragments are in, but neither frame has its last one yet.
  EXPECT_TRUE(delivered().empty());
  hear(data_frame(0x0208, station, ap_mac, peer_mac, 0x602, piece(body_a, 200, 100)));
  std::vector<bytes> got = delivered();
  ASSERT_EQ(got.size(), 1u);
  // The rebuilt frame has the header of its first fragment, with sequence control 0x600, and the
  // more-fragments bit is cleared, turning 0x0608 into 0x0208.
  EXPECT_EQ(got[0], data_frame(0x0208, station, ap_mac, peer_mac, 0x600, body_a));
  hear(data_frame(0x0208, station, ap_mac, peer_mac, 0x613, piece(body_b, 120, 40)));
  got = delivered();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], data_frame(0x0208, station, ap_mac, peer_mac, 0x610, body_b));

  // A frame whose middle fragment never came is given up at its last.
  hear(data_frame(0x0608, station, ap_mac, peer_mac, 0x620, piece(body_a, 0, 100)));
  // Fragment 2 has more-fragments clear and so ends the frame, but fragment 1 is missing.
  hear(data_frame(0x0208, station, ap_mac, peer_mac, 0x622, piece(body_a, 200, 100)));
  EXPECT_TRUE(delivered().empty());
  // A later fragment of a sequence no cache holds is dropped.
  hear(data_frame(0x0208, station, ap_mac, peer_mac, 0x631, piece(body_a, 100, 100)));
  EXPECT_TRUE(delivered().empty());
  EXPECT_EQ(heap_in_use(), heap_before);  // every fragment buffer freed
}

TEST_F(DataPath, ReceivedDataFeedsRateControlWithItsRetryBit) {
  join();
  ASSERT_NE(dev()->rctl, nullptr);
  int index = -1;
  for (int i = 0; i < dev()->rate_count; i++)
    if (dev()->rates[i] == 110) index = i;
  // Stops the test here if the rate is not in the table, before index is used on the arrays below.
  ASSERT_GE(index, 0);
  vesk::ratectl_state* state = dev()->rctl;
  // Joining may already have left samples at this rate, so history and count start from zero.
  state->rx_history[index] = 0;
  state->rx_count[index] = 0;
  // A retried frame whose first copy was lost samples 1, a clean one 3;
  // the copy of a frame already heard samples nothing.
  hear(data_frame(0x0a08, station, ap_mac, peer_mac, 0xb00, snap_payload(4)), 110);
  hear(data_frame(0x0208, station, ap_mac, peer_mac, 0xb10, snap_payload(4)), 110);
  hear(data_frame(0x0a08, station, ap_mac, peer_mac, 0xb10, snap_payload(4)), 110);
  EXPECT_EQ(state->rx_count[index], 2);
  // A sample takes two bits and the newest is lowest: 1 gives 01, then 3 gives 0111. The third
  // frame adds nothing, which is why the count stays at 2.
  EXPECT_EQ(state->rx_history[index] & 0xf, 0b0111u);
  EXPECT_EQ(delivered().size(), 2u);
}

TEST_F(DataPath, OwnBeaconsKeepTheMeasuredIntervalAndOthersDoNot) {
  join();
  // The access point's own beacons would bring in timestamps of their own while hear() runs the
  // clock.
  radio->aps[0]->cfg.beacons = false;
  // 102400 microseconds are 100 time units of 1024.
  dev()->rx_beacon_interval = 102400;
  dev()->last_beacon_timestamp = 5'000'000;
  // The rows build on each other. The second beacon comes 204800 after the first, and the interval
  // moves by an eighth of the difference: 102400 + (204800 - 102400) / 8 = 115200. The foreign
  // beacon must leave that value alone.
  const struct {
    const char* what;
    mac_address from;
    uint64_t timestamp;
    uint32_t interval;
  } beacons[] = {
      {"on time", ap_mac, 5'000'000 + 102400, 102400},
      {"one missed", ap_mac, 5'000'000 + 102400 + 204800, 115200},
      {"another network's", foreign_mac, 9'000'000, 115200},
  };
  uint16_t seq = 0x900;
  for (const auto& b : beacons) {
    hear(beacon_frame(0x0080, b.from, seq++, 0x0001, {0, 7, 'v', 'e', 's', 'k', 'n', 'e', 't'}, b.timestamp));
    EXPECT_EQ(dev()->rx_beacon_interval, b.interval) << b.what;
  }
}

TEST_F(DataPath, ACountryElementNarrowsTheChannelsAndTheDsSetPicksOne) {
  join();
  // "DE ": channels 1 to 13 at 20 dBm, and a triplet past 200 that names
  // no channels; then the DS parameter set picks channel 13.
  const bytes elements = {7, 9, 'D', 'E', ' ', 1, 13, 20, 201, 1, 0, 3, 1, 13};
  // Forgets the settings recorded so far, so what is on record afterwards comes from this call.
  radio->configs.clear();
  ASSERT_EQ(vesk::wlan_apply_elements(dev(), elements.data(), elements.data() + elements.size()), 0);
  EXPECT_EQ(dev()->channel_count, 13);
  EXPECT_EQ(dev()->channels[12].channel, 13);
  // Narrowing the list must keep each hardware value with its channel, here 130 with 13.
  EXPECT_EQ(dev()->channels[12].hw_value, 130);
  EXPECT_EQ(radio->tuned_channel(), 13);
  // Channel 14 is gone: asked for, it is not found.
  EXPECT_NE(vesk::wlan_select_channel(dev(), 14), 0);
}

class FcsRadio : public DataPath {
 protected:
  // Set in the constructor so that the flag is in place before the test body joins.
  FcsRadio() { hw_flags_ = vesk::wlan_hw_rx_has_fcs; }
};

TEST_F(FcsRadio, TheFcsIsStrippedOnceAlsoFromFragments) {
  join();
  bytes body = snap_payload(72, 1);
  hear(data_frame(0x0208, station, ap_mac, peer_mac, 0x700, body));
  std::vector<bytes> got = delivered();
  ASSERT_EQ(got.size(), 1u);
  // Full equality catches both mistakes: an FCS left on adds four bytes, and one stripped twice
  // takes four from the body.
  EXPECT_EQ(got[0], data_frame(0x0208, station, ap_mac, peer_mac, 0x700, body));
  hear(data_frame(0x0608, station, ap_mac, peer_mac, 0x710, bytes(body.begin(), body.begin() + 40)));
  hear(data_frame(0x0208, station, ap_mac, peer_mac, 0x711, bytes(body.begin() + 40, body.end())));
  got = delivered();
  ASSERT_EQ(got.size(), 1u);
  // The 80-byte body travels as 40 and 40. An FCS left on the first fragment would end up in the
  // middle of the rebuilt body.
  EXPECT_EQ(got[0], data_frame(0x0208, station, ap_mac, peer_mac, 0x710, body));
}

TEST_F(FcsRadio, AShortManagementFrameKeepsItsBodyOnceItsFcsIsGone) {
  join();
  // A deauthentication: 24 bytes of header, a 2-byte reason, the FCS.
  radio->kick(*ap, 4);
  radio->run_ms(2);
  EXPECT_FALSE(vesk::wlan_associated(dev()));
  EXPECT_EQ(link_text(), "Disassociated due to inactivity (vesk.dev/err/0f1f6495)");
}

TEST_F(DataPath, OnceAKeyIsSetPlainDataIsRefusedAndSealedDataOpened) {
  join();
  const std::string key = "abcde";
  // The link was joined open and the key goes in afterwards, straight into the device, while the
  // test does the access point's sealing itself.
  ASSERT_EQ(vesk::wlan_install_cipher(&dev()->crypto, vesk::wlan_cipher_wep, key.data(), 5, nullptr), 0);
  const int unprotected = vesk::error_code(errnum::einval, vesk::errfile_wlan_80211, 8);
  const int undecryptable = vesk::error_code(errnum::einval, vesk::errfile_wlan_80211, 6);

  bytes plain = data_frame(0x0208, station, ap_mac, peer_mac, 0x800, snap_payload(20));
  hear(plain);
  EXPECT_TRUE(delivered().empty());
  EXPECT_EQ(rx_errors(unprotected), 1u);

  // The wrong key has the right length, so the frame gets as far as decryption and fails on its
  // integrity check value.
  hear(ap_wep_seal(data_frame(0x0208, station, ap_mac, peer_mac, 0x810, snap_payload(20)), "wrong", 0x123456));
  EXPECT_TRUE(delivered().empty());
  EXPECT_EQ(rx_errors(undecryptable), 1u);
  // Pins the printed number too, so a change in how the code is composed shows here.
  EXPECT_EQ(positive(undecryptable), 0x1c1f6682u);

  bytes good = data_frame(0x0208, station, ap_mac, peer_mac, 0x820, snap_payload(20));
  hear(ap_wep_seal(good, key, 0xabcdef));
  std::vector<bytes> got = delivered();
  ASSERT_EQ(got.size(), 1u);
  // Opening removes the initialisation vector and the check value and clears the protected bit, so
  // the result equals the frame before sealing.
  EXPECT_EQ(got[0], good);

  // Sending: the driver gets the sealed copy, 8 bytes longer, with
  // initialisation vectors that differ and key identifier 0.
  radio->sent.clear();
  uint32_t good_before = netdev()->tx_stats.good;
  for (int n = 0; n < 2; n++) {
    vesk::iochunk_handle out = vesk::iochunk_new(64);
    vesk::iochunk_reserve(out.get(), 32);
    memcpy(vesk::iochunk_put(out.get(), 4), "ping", 4);
    ASSERT_EQ(netdev()->ll->push(netdev(), out.get(), peer_mac.data(), station_mac.data(), vesk::be16::from_host(0x0800)),
              0);
    // take() gives the buffer up to ndev_send, so the handle no longer frees it.
    ASSERT_EQ(vesk::ndev_send(netdev(), out.take()), 0);
  }
  ASSERT_EQ(radio->sent.size(), 2u);
  // The plain buffers completed at once with success.
  EXPECT_EQ(netdev()->tx_stats.good, good_before + 2);
  for (const bytes& f : radio->sent) {
    // Header, LLC/SNAP and "ping", then 4 bytes of WEP header and 4 of check value, which make up
    // the added 8.
    EXPECT_EQ(f.size(), 24u + 8 + 4 + 8);
    EXPECT_TRUE(f[1] & 0x40);
    // Bytes 24 to 26 are the initialisation vector, and byte 27 carries the key identifier in its
    // top two bits.
    EXPECT_EQ(f[27], 0);
    bytes opened = ap_wep_open(f, key);
    ASSERT_EQ(opened.size(), 24u + 8 + 4);
    EXPECT_EQ(bytes(opened.end() - 4, opened.end()), (bytes{'p', 'i', 'n', 'g'}));
  }
  // RC4 under the same key and vector repeats its keystream, so two frames must not share a
  // vector.
  EXPECT_NE(bytes(radio->sent[0].begin() + 24, radio->sent[0].begin() + 27),
            bytes(radio->sent[1].begin() + 24, radio->sent[1].begin() + 27));
}

TEST_F(DataPath, OnAKeyedLinkOnlyTheAccessPointsSealedFragmentsAreRebuilt) {
  join();
  const std::string key = "abcde";
  ASSERT_EQ(vesk::wlan_install_cipher(&dev()->crypto, vesk::wlan_cipher_wep, key.data(), 5, nullptr), 0);
  const int unprotected = vesk::error_code(errnum::einval, vesk::errfile_wlan_80211, 8);
  // Measured with the cipher installed, so its memory does not count as a leak.
  size_t heap_before = heap_in_use();
  bytes body = snap_payload(240 - 8, 0x20);
  auto piece = [&](size_t at, size_t n) { return bytes(body.begin() + at, body.begin() + at + n); };
  uint32_t iv = 0x10000;
  // Captures iv by reference and raises it per call, so no two sealed frames in this test share a
  // vector.
  auto sealed = [&](uint16_t fc, const mac_address& from, uint16_t seq, const bytes& part) {
    return ap_wep_seal(data_frame(fc, station, from, peer_mac, seq, part), key, iv++);
  };

  // Three sealed fragments from the access point: one frame.
  hear(sealed(0x0608, ap_mac, 0xa00, piece(0, 80)));
  hear(sealed(0x0608, ap_mac, 0xa01, piece(80, 80)));
  hear(sealed(0x0208, ap_mac, 0xa02, piece(160, 80)));
  std::vector<bytes> got = delivered();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], data_frame(0x0208, station, ap_mac, peer_mac, 0xa00, body));

  // Another transmitter's fragment, sealed under the same key, does not
  // finish the access point's train.
  hear(sealed(0x0608, ap_mac, 0xa10, piece(0, 80)));
  // It carries the rest of the body with more-fragments clear, so matching on sequence number
  // alone would deliver a complete frame.
  hear(sealed(0x0208, foreign_mac, 0xa11, piece(80, 160)));
  EXPECT_TRUE(delivered().empty());
  // Nor does a plain one in the access point's name whose body starts
  // like EAPOL.
  bytes eapol_like = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8e, 1, 3, 0, 0};
  hear(sealed(0x0608, ap_mac, 0xa20, piece(0, 80)));
  // This is fragment 1, so the allowance for clear EAPOL, which applies to the whole frame sent
  // further down, must not let it in.
  hear(data_frame(0x0208, station, ap_mac, peer_mac, 0xa21, eapol_like));
  EXPECT_TRUE(delivered().empty());
  EXPECT_EQ(rx_errors(unprotected), 1u);

  // A whole EAPOL frame may come in the clear (its own checks guard it).
  bytes eapol = data_frame(0x0208, station, ap_mac, peer_mac, 0xa30, eapol_like);
  hear(eapol);
  got = delivered();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], eapol);
  // The trains begun at 0xa10 and 0xa20 were not finished and may still hold buffers, so the
  // caches are emptied before the heap is compared.
  for (size_t i = 0; i < vesk::wlan_frag_caches; i++) vesk::wlan_frag_cache_clear(dev(), i);
  EXPECT_EQ(heap_in_use(), heap_before);
}

// A cipher record whose key setting fails, and one that keeps its key in
// its private area.
int failing_init(vesk::wlan_cipher*, const void*, int, const void*) {
  return vesk::error_code(errnum::einval, vesk::errfile_wlan_wep, 9);
}
// A 16-byte key at offset 48 ends at 64, the size given in the table below. That keeps it away
// from the start of the block, where an allocator may write once the block is free.
int keeping_init(vesk::wlan_cipher* crypto, const void* key, int length, const void*) {
  memcpy(static_cast<uint8_t*>(crypto->priv) + 48, key, static_cast<size_t>(length));
  return 0;
}
// There is no TKIP row, so asking for that cipher must end in the not-supported error.
constexpr vesk::wlan_cipher test_ciphers[] = {
    {vesk::wlan_cipher_wep, failing_init, nullptr, nullptr, 64, nullptr},
    {vesk::wlan_cipher_ccmp, keeping_init, nullptr, nullptr, 64, nullptr},
};

TEST_F(DataPath, ACipherWhoseKeyFailedIsNotLeftAndKeysAreWipedWhenFreed) {
  vesk::table_override<vesk::wlan_cipher> ciphers(vesk::wlan_ciphers, test_ciphers);
  size_t heap_before = heap_in_use();
  vesk::wlan_cipher* slot = nullptr;
  EXPECT_EQ(vesk::wlan_install_cipher(&slot, vesk::wlan_cipher_wep, "abcde", 5, nullptr),
            vesk::error_code(errnum::einval, vesk::errfile_wlan_wep, 9));
  // After a failed init the caller gets the error unchanged, an empty slot and the half-built
  // cipher's memory back on the heap.
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(heap_in_use(), heap_before);
  EXPECT_EQ(vesk::wlan_install_cipher(&slot, vesk::wlan_cipher_tkip, "abcde", 5, nullptr),
            vesk::error_code(errnum::enotsup, vesk::errfile_wlan_security, vesk::wlan_cipher_tkip));

  const uint8_t key[16] = {0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a,
                           0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a};
  ASSERT_EQ(vesk::wlan_install_cipher(&slot, vesk::wlan_cipher_ccmp, key, 16, nullptr), 0);
  ASSERT_NE(slot, nullptr);
  // The address is saved first because the free sets slot to null. volatile makes each later read
  // a real memory access.
  volatile uint8_t* kept = static_cast<uint8_t*>(slot->priv) + 48;
  vesk::wlan_cipher_free(&slot);
  EXPECT_EQ(slot, nullptr);
#if __has_feature(address_sanitizer)
  // AddressSanitizer marks freed memory as off limits; this lifts the mark from the 16 bytes read
  // next.
  __asan_unpoison_memory_region(const_cast<uint8_t*>(kept), 16);
#endif
  for (int i = 0; i < 16; i++) EXPECT_EQ(kept[i], 0) << i;
  EXPECT_EQ(heap_in_use(), heap_before);
}

}  // namespace
}  // namespace wlan_test
