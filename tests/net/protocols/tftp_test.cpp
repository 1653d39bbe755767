// TFTP, TFTM and MTFTP against a fake server on the fake wire, in virtual
// time, and the next-server working URI.
#include <gtest/gtest.h>

#include <cstring>

#include "core/bitvec.h"
#include "core/errors.h"
#include "proto_fixture.h"

namespace {

using namespace proto_test;

// Plays the server's side of TFTP by hand and checks what the client sends and stores. The
// builders make raw packets. A test opens a URI through the fixture, which catches the request and
// notes its source port, then injects answers to that port from 3000 and reads back the
// acknowledgements and the sink's data, seeks and status. Looking at the sent log empties it, so
// the order of those calls decides what the next check sees. A few tests reach into the request's
// bitmap to skip thousands of blocks.
constexpr uint16_t server_tid = 3000;

bytes packet(uint16_t opcode, const bytes& body) {
  bytes b = {uint8_t(opcode >> 8), uint8_t(opcode)};
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
// The block number is 16 bits, high byte first, so a caller's larger index has to be cut down
// before it gets here.
bytes data_packet(uint16_t block, const bytes& data) {
  bytes body = {uint8_t(block >> 8), uint8_t(block)};
  body.insert(body.end(), data.begin(), data.end());
  return packet(3, body);
}
bytes oack(const std::vector<std::string>& items) {
  bytes body;
  for (const std::string& s : items) {
    body.insert(body.end(), s.begin(), s.end());
    body.push_back(0);
  }
  return packet(6, body);
}
bytes error_packet(uint16_t code, const std::string& message) {
  bytes body = {uint8_t(code >> 8), uint8_t(code)};
  body.insert(body.end(), message.begin(), message.end());
  body.push_back(0);
  return packet(5, body);
}
// Seeds that differ by one still give different blocks, if only just: at i = 2, seed 1 gives 263
// >> 3 = 32 and seed 2 gives 264 >> 3 = 33. Over 8 bytes that is the one difference, enough for a
// whole comparison to notice swapped blocks.
bytes pattern(size_t size, unsigned seed) {
  bytes b(size);
  for (size_t i = 0; i < size; i++) b[i] = uint8_t((i * 131 + seed) >> 3);
  return b;
}
// The zero-separated texts of a request after its opcode.
std::vector<std::string> texts(const bytes& rrq) {
  std::vector<std::string> out;
  std::string current;
  // Starts past the two opcode bytes. A last text without its closing zero is dropped, so a
  // request that forgets it fails the comparison, while two zeros in a row give an empty text, as
  // the multicast option's value needs.
  for (size_t i = 2; i < rrq.size(); i++) {
    if (rrq[i] == 0) {
      out.push_back(current);
      current.clear();
    } else {
      current += char(rrq[i]);
    }
  }
  return out;
}

class Tftp : public ProtoTest {
 protected:
  // Opens the URI and runs until the request has gone out; returns it.
  datagram open(const char* text, file_sink& sink) {
    vesk::uri_parts* uri = vesk::uri_from_text(text);
    EXPECT_EQ(vesk::opener_open_uri(&sink.xfer, uri), 0);
    // The test gives up its own reference before the stack runs, so the transfer goes on without
    // it.
    vesk::uri_unref(uri);
    run();
    // Only the request: an earlier transfer's last words are left out.
    std::vector<datagram> sent;
    for (datagram& d : take_sent())
      if (d.data.size() >= 2 && read_be16(&d.data[0]) == 1) sent.push_back(d);
    EXPECT_EQ(sent.size(), 1u);
    if (sent.empty()) return {};
    // Later answers go to the newest request: after a second open() in one test, from_server() no
    // longer reaches the first transfer.
    our_port = sent[0].sport;
    return sent[0];
  }
  // The default source port is the one acks() expects replies to go to; another port stands for a
  // stranger on the same host.
  void from_server(const bytes& b, uint16_t sport = server_tid) { inject_udp(server_ip, sport, our_port, b); }
  // The block numbers of the acknowledgements sent since the last call.
  std::vector<int> acks() {
    std::vector<int> out;
    for (datagram& d : take_sent()) {
      // Checked for each datagram, not just acknowledgements, so a stray request or error sent
      // elsewhere fails here even though it is left out of the result.
      EXPECT_EQ(d.dport, server_tid);
      if (d.data.size() == 4 && read_be16(&d.data[0]) == 4) out.push_back(read_be16(&d.data[2]));
    }
    return out;
  }
  uint16_t our_port = 0;
};

TEST_F(Tftp, RequestAsksForSizesAndAServerWithoutOptionsIsFollowed) {
  {
    file_sink sink;
    datagram rrq = open("tftp://10.0.0.1/boot/file.img", sink);
    EXPECT_EQ(rrq.dport, 69);
    EXPECT_EQ(read_be16(&rrq.data[0]), 1);
    EXPECT_EQ(texts(rrq.data),
              (std::vector<std::string>{"/boot/file.img", "octet", "blksize", "1432", "tsize", "0"}));

    // 1024 bytes in 512-byte blocks: the empty block 3 ends it.
    bytes file = pattern(1024, 1);
    from_server(data_packet(1, bytes(file.begin(), file.begin() + 512)));
    from_server(data_packet(2, bytes(file.begin() + 512, file.end())));
    // 1024 is exactly two blocks, and a full block never says that it is the last.
    EXPECT_FALSE(sink.done());
    from_server(data_packet(3, {}));
    EXPECT_EQ(acks(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(sink.status, 0);
    EXPECT_EQ(bytes(sink.data.begin(), sink.data.end()), file);
    // Run early so that the fixture's clean-up comes before the heap is compared. The sink's scope
    // also ends first, and gtest calls TearDown once more after the body, so it has to bear a
    // second call.
    TearDown();
  }
  EXPECT_EQ(heap_in_use(), heap_.start());
}

TEST_F(Tftp, OptionAcknowledgementPresizesTheConsumer) {
  file_sink sink;
  open("tftp://10.0.0.1/f", sink);
  // The mixed case is deliberate input: option names must match whatever their case.
  from_server(oack({"blksize", "1432", "TSIZE", "3000"}));
  EXPECT_EQ(acks(), std::vector<int>{0});
  // The consumer is sent to the end, to learn the size, and then back to the start before data
  // arrives.
  EXPECT_EQ(sink.seeks, (std::vector<int64_t>{3000, 0}));
  bytes file = pattern(3000, 2);
  from_server(data_packet(1, bytes(file.begin(), file.begin() + 1432)));
  from_server(data_packet(2, bytes(file.begin() + 1432, file.begin() + 2864)));
  EXPECT_FALSE(sink.done());
  // 3000 - 2864 leaves 136 bytes, a short block that ends the file without an empty one.
  from_server(data_packet(3, bytes(file.begin() + 2864, file.end())));
  EXPECT_EQ(acks(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(sink.status, 0);
  EXPECT_EQ(bytes(sink.data.begin(), sink.data.end()), file);
}

TEST_F(Tftp, EmptyAndSmallFiles) {
  // An empty file is a single empty block 1, 511 bytes make one short block, and 512 fill block 1
  // and need an empty block 2 to end.
  for (size_t size : {size_t{0}, size_t{511}, size_t{512}}) {
    file_sink sink;
    open("tftp://10.0.0.1/f", sink);
    bytes file = pattern(size, 3);
    from_server(data_packet(1, file));
    if (size == 512) from_server(data_packet(2, {}));
    EXPECT_EQ(acks(), size == 512 ? (std::vector<int>{1, 2}) : (std::vector<int>{1})) << size;
    EXPECT_EQ(sink.status, 0) << size;
    EXPECT_EQ(bytes(sink.data.begin(), sink.data.end()), file) << size;
  }
}

TEST_F(Tftp, BlockNumbersWrap) {
  file_sink sink;
  open("tftp://10.0.0.1/f", sink);
  // 65540 blocks of 8 bytes, 524320 in all: just enough to carry the 16-bit block number past its
  // wrap.
  from_server(oack({"blksize", "8", "tsize", std::to_string(8 * 65540)}));
  from_server(data_packet(1, pattern(8, 1)));
  // Blocks 2 to 65534 have arrived: their bits are set directly.
  vesk::tftp_request* t = vesk::owner_at<vesk::tftp_request>(sink.xfer.peer, offsetof(vesk::tftp_request, xfer));
  // Bit i stands for block i + 1, so bits 1 to 65533 are set and index 65534, block 65535, is the
  // next one awaited.
  for (uint32_t i = 1; i < 65534; i++) vesk::bitvec_set(&t->bitmap, i);
  acks();
  from_server(data_packet(65535, pattern(8, 2)));
  from_server(data_packet(0, pattern(8, 3)));
  // The same number as the very first block, but now it means index 65536; only the position
  // reached so far tells the two apart.
  from_server(data_packet(1, pattern(8, 4)));
  EXPECT_EQ(acks(), (std::vector<int>{65535, 0, 1}));
  EXPECT_EQ(bytes(sink.data.begin() + 65534 * 8, sink.data.begin() + 65535 * 8), pattern(8, 2));
  EXPECT_EQ(bytes(sink.data.begin() + 65535 * 8, sink.data.begin() + 65536 * 8), pattern(8, 3)) << "block 0 is index 65535";
  EXPECT_EQ(bytes(sink.data.begin() + 65536 * 8, sink.data.begin() + 65537 * 8), pattern(8, 4));
  // A late copy of block 65535 lands where it belongs, not 64 Ki blocks on.
  size_t before = sink.data.size();
  from_server(data_packet(65535, pattern(8, 2)));
  // Index 65534 starts at byte 524272, inside what is already stored. Taken as one wrap later, it
  // would have made the data longer.
  EXPECT_EQ(sink.data.size(), before);
  EXPECT_EQ(t->filesize, uint64_t{8 * 65540});
  acks();
  // Block 0 before any wrap is refused.
  file_sink fresh;
  open("tftp://10.0.0.1/g", fresh);
  from_server(data_packet(0, pattern(8, 5)));
  EXPECT_TRUE(fresh.data.empty());
  EXPECT_TRUE(acks().empty());
}

TEST_F(Tftp, OffsetsPastFourGibibytesDoNotWrap) {
  file_sink sink;
  open("tftp://10.0.0.1/f", sink);
  // Needs 64 bits: the size is 5368709120 bytes.
  const uint64_t five_gib = uint64_t{5} << 30;
  from_server(oack({"blksize", "1432", "tsize", std::to_string(five_gib)}));
  EXPECT_EQ(sink.seeks, (std::vector<int64_t>{int64_t(five_gib), 0}));
  EXPECT_EQ(acks(), std::vector<int>{0});
  vesk::tftp_request* t = vesk::owner_at<vesk::tftp_request>(sink.xfer.peer, offsetof(vesk::tftp_request, xfer));
  const uint32_t index = 3000000;  // 3000000 x 1432 > 4 GiB
  for (uint32_t i = 0; i < index; i++) vesk::bitvec_set(&t->bitmap, i);
  sink.seeks.clear();
  // Index 3000000 travels as block 3000001 mod 65536 = 50881, and the client has to find the full
  // index from the blocks it already holds.
  from_server(data_packet(uint16_t(index + 1), pattern(1432, 6)));
  // The offset is 4296000000; worked out in 32 bits it would come out as 1032704.
  EXPECT_EQ(sink.seeks, std::vector<int64_t>{int64_t(index) * 1432});
  EXPECT_EQ(acks(), std::vector<int>{uint16_t(index + 1)});

  // A size whose bitmap could not be counted fails the transfer.
  file_sink huge;
  open("tftp://10.0.0.1/g", huge);
  // 2^40 bytes in blocks of 8 are 2^37 blocks, more than a 32-bit count can hold.
  from_server(oack({"blksize", "8", "tsize", std::to_string(uint64_t{1} << 40)}));
  EXPECT_EQ(positive(huge.status), error_code_positive(errnum::efbig, vesk::errfile_tftp));
}

TEST_F(Tftp, PresizingFailuresFinishTheRequest) {
  file_sink sink;
  // Set before the transfer opens, so that the first seek, made when the size becomes known, is
  // the one that fails.
  sink.seek_result = error_code(errnum::enospc, vesk::errfile_downloader);
  open("tftp://10.0.0.1/f", sink);
  from_server(oack({"tsize", "5000"}));
  EXPECT_EQ(positive(sink.status), error_code_positive(errnum::enospc, vesk::errfile_downloader));
  // The options are not acknowledged once the consumer has refused the size.
  EXPECT_TRUE(acks().empty());

  file_sink by_data;
  by_data.seek_result = error_code(errnum::enospc, vesk::errfile_downloader);
  open("tftp://10.0.0.1/f", by_data);
  // With no option acknowledgement before it, the first data block is what makes the client seek,
  // and the failure must end the request here too.
  from_server(data_packet(1, pattern(512, 1)));
  EXPECT_EQ(positive(by_data.status), error_code_positive(errnum::enospc, vesk::errfile_downloader));
}

TEST_F(Tftp, TheAwaitedBlockIsAcknowledgedBeforeItIsStoredAndAFailedStoreEndsTheTransfer) {
  file_sink sink;
  open("tftp://10.0.0.1/f", sink);
  from_server(oack({"blksize", "512", "tsize", "2048"}));
  EXPECT_EQ(acks(), std::vector<int>{0});
  std::vector<std::vector<int>> acks_at_store;
  // Runs inside the store and empties the sent log there, so an entry holds just what left between
  // the previous look and that store. An acknowledgement sent afterwards shows up in the next
  // acks() instead.
  std::function<void(int64_t)> on_store = [&](int64_t) { acks_at_store.push_back(acks()); };
  sink.on_store = &on_store;

  from_server(data_packet(1, pattern(512, 1)));
  EXPECT_EQ(acks_at_store, (std::vector<std::vector<int>>{{1}})) << "the ack left before the copy";
  // A block ahead of the awaited one is stored first: it moves nothing on.
  from_server(data_packet(3, pattern(512, 3)));
  EXPECT_EQ(acks_at_store.back(), std::vector<int>{});
  // Block 1 is named again because block 2 is still missing: an acknowledgement covers the
  // unbroken run from the start.
  EXPECT_EQ(acks(), std::vector<int>{1});
  // The awaited block fills the gap: its ack names block 3 and leaves
  // before the store, which fails and ends the transfer with its error.
  sink.store_result = error_code(errnum::enospc, vesk::errfile_downloader);
  from_server(data_packet(2, pattern(512, 2)));
  EXPECT_EQ(acks_at_store.back(), std::vector<int>{3});
  EXPECT_EQ(positive(sink.status), error_code_positive(errnum::enospc, vesk::errfile_downloader));
  // The acknowledgement of block 3 was taken during the store; nothing may follow it after the
  // failure.
  EXPECT_TRUE(acks().empty());
  EXPECT_EQ(bytes(sink.data.begin(), sink.data.begin() + 512), pattern(512, 1));
}

TEST_F(Tftp, BlockSizesOutsideTheAskedRangeAreRefused) {
  struct row {
    const char* value;
    // 1 is the sink's status while the transfer is still running, so rows with 1 are the accepted
    // sizes.
    uint32_t status;
  } rows[] = {
      {"0", 0x1c126182u},   {"7", 0x1c126182u},    {"1433", 0x1c126182u}, {"65465", 0x1c126182u},
      {"512x", 0x1c126182u}, {"8", 1},              {"1432", 1},
  };
  for (const row& r : rows) {
    file_sink sink;
    open("tftp://10.0.0.1/f", sink);
    from_server(oack({"blksize", r.value}));
    // The running status is no error code, so it is compared as it stands.
    EXPECT_EQ(uint32_t(sink.status == 1 ? 1 : positive(sink.status)), r.status) << r.value;
    if (r.status == 1) EXPECT_EQ(acks(), std::vector<int>{0}) << r.value;
    acks();
  }
  // Once blocks have been placed, the size cannot change under them.
  file_sink late;
  open("tftp://10.0.0.1/f", late);
  from_server(oack({"blksize", "1024"}));
  from_server(data_packet(1, pattern(1024, 1)));
  from_server(oack({"blksize", "1024"}));
  EXPECT_FALSE(late.done()) << "a repeated acknowledgement is harmless";
  // 512 is within range by itself, but block 2 would move from byte 1024 to byte 512 while block 1
  // already fills 1024 bytes.
  from_server(oack({"blksize", "512"}));
  EXPECT_EQ(positive(late.status), 0x1c126182u);
  acks();

  file_sink tsize;
  open("tftp://10.0.0.1/f", tsize);
  // Digits followed by other text are refused whole, not read as 12, and with a different code
  // from a bad block size.
  from_server(oack({"tsize", "12k"}));
  EXPECT_EQ(positive(tsize.status), 0x1c126282u);
}

TEST_F(Tftp, PacketsFromAnotherPortAreIgnored) {
  file_sink sink;
  open("tftp://10.0.0.1/f", sink);
  from_server(data_packet(1, pattern(512, 1)));
  // The first data block has tied the transfer to port 3000. If this short block were taken, it
  // would end the file with the wrong contents, and the error after it would fail the transfer.
  from_server(data_packet(2, pattern(100, 9)), server_tid + 1);
  from_server(error_packet(1, "nope"), server_tid + 1);
  EXPECT_FALSE(sink.done());
  from_server(data_packet(2, pattern(100, 2)));
  EXPECT_EQ(sink.status, 0);
  EXPECT_EQ(acks(), (std::vector<int>{1, 2}));
  EXPECT_EQ(bytes(sink.data.begin() + 512, sink.data.end()), pattern(100, 2));
}

TEST_F(Tftp, ServerErrorsMapToCodes) {
  struct row {
    uint16_t code;
    uint32_t status;
    const char* text;
  } rows[] = {
      {1, 0x2d12608eu, "No such file or directory"},
      {2, 0x0212608fu, nullptr},
      {4, 0x3d126083u, nullptr},
      {0, 0x3c126083u, nullptr},
      {8, 0x3c126083u, nullptr},
  };
  // Codes 0 and 8 share one status, while 1, 2 and 4 have their own.
  for (const row& r : rows) {
    file_sink sink;
    open("tftp://10.0.0.1/f", sink);
    from_server(error_packet(r.code, "x"));
    EXPECT_EQ(positive(sink.status), r.status) << r.code;
    if (r.text) EXPECT_NE(std::string(vesk::strerror(sink.status)).find(r.text), std::string::npos);
  }
}

TEST_F(Tftp, AConsumerThatClosesAborts) {
  file_sink sink;
  open("tftp://10.0.0.1/f", sink);
  from_server(data_packet(1, pattern(512, 1)));
  // Takes the acknowledgement of block 1 out of the log, so that the abort is the one datagram
  // counted below.
  acks();
  sink.close(error_code(errnum::ecanceled, vesk::errfile_downloader));
  std::vector<datagram> sent = take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].dport, server_tid);
  EXPECT_EQ(sent[0].data, error_packet(0, "TFTP Aborted"));
  // Twenty seconds of virtual time, to show that no retry timer outlives the close.
  run_for_ms(20000, 100);
  EXPECT_TRUE(take_sent().empty());
}

TEST_F(Tftp, TimesOutWithoutAnswer) {
  file_sink sink;
  open("tftp://10.0.0.1/f", sink);
  int resent = 0;
  // At most 40 seconds of virtual time, so a client that never gives up fails the status check
  // instead of hanging the test.
  for (int i = 0; i < 400 && !sink.done(); i++) {
    run_for_ms(100, 10);
    resent += int(take_sent().size());
  }
  EXPECT_EQ(positive(sink.status), 0x4c126092u);
  // open() already took the first request out of the log, so this makes six in all.
  EXPECT_EQ(resent, 5);
}

TEST_F(Tftp, MtftpFallsBackToTftpAfterItsFourthTimeOut) {
  file_sink sink;
  datagram first = open("mtftp://10.0.0.1/pxe.0", sink);
  EXPECT_EQ(first.dport, 1759);
  // The first request carries no options; they appear once the client has turned to port 69.
  EXPECT_EQ(texts(first.data), (std::vector<std::string>{"/pxe.0", "octet"}));
  std::vector<datagram> later;
  // Waits for three datagrams beyond the first request: two repeats to 1759 and then the one to
  // port 69.
  for (int i = 0; i < 100 && later.size() < 3; i++) {
    run_for_ms(100, 10);
    for (datagram& d : take_sent()) later.push_back(d);
  }
  ASSERT_EQ(later.size(), 3u);
  EXPECT_EQ(later[0].dport, 1759);
  EXPECT_EQ(later[1].dport, 1759);
  EXPECT_EQ(later[2].dport, 69) << "after the fourth time-out";
  EXPECT_EQ(texts(later[2].data), (std::vector<std::string>{"/pxe.0", "octet", "blksize", "1432", "tsize", "0"}));
  // This request did not come through open(), so the port that answers go to has to be set by
  // hand.
  our_port = later[2].sport;
  from_server(data_packet(1, pattern(10, 1)));
  EXPECT_EQ(sink.status, 0);
  EXPECT_EQ(acks(), std::vector<int>{1});
}

TEST_F(Tftp, TftmJoinsTheGroupTheServerNames) {
  // The value reads address, port, flag. With flag 1 this client acknowledges for the group; with
  // 0 it listens in silence.
  struct row {
    const char* value;
    bool acks;
  } rows[] = {{"239.1.1.1,1758,0", false}, {"239.1.1.1,1758,1", true}};
  for (const row& r : rows) {
    file_sink sink;
    datagram rrq = open("tftm://10.0.0.1/f", sink);
    EXPECT_EQ(texts(rrq.data),
              (std::vector<std::string>{"/f", "octet", "blksize", "1432", "tsize", "0", "multicast", ""}));
    from_server(oack({"multicast", r.value, "blksize", "512"}));
    std::vector<int> sent = acks();
    EXPECT_EQ(sent, r.acks ? std::vector<int>{0} : std::vector<int>{}) << r.value;
    // Blocks sent to the group arrive.
    inject_udp(server_ip, server_tid, 1758, data_packet(1, pattern(100, 1)), ip4(239, 1, 1, 1));
    EXPECT_EQ(sink.status, 0) << r.value;
    EXPECT_EQ(bytes(sink.data.begin(), sink.data.end()), pattern(100, 1));
    // Even the last block goes unacknowledged with flag 0, yet the file still completes.
    EXPECT_EQ(acks().size(), r.acks ? 1u : 0u) << r.value;
  }
  file_sink bad;
  open("tftm://10.0.0.1/f", bad);
  // An address without its port and flag is refused, not filled in with defaults.
  from_server(oack({"multicast", "239.1.1.1"}));
  EXPECT_EQ(positive(bad.status), 0x1c126382u);
}

TEST_F(Tftp, UrisWithoutHostOrPathAreRefused) {
  for (const char* text : {"tftp:///f", "tftp://10.0.0.1"}) {
    file_sink sink;
    vesk::uri_parts* uri = vesk::uri_from_text(text);
    // Calls the TFTP opener directly, since the refusal is its return value and no request is ever
    // sent.
    EXPECT_EQ(positive(vesk::tftp_uri_open(&sink.xfer, uri)), 0x1c126082u) << text;
    vesk::uri_unref(uri);
  }
}

TEST_F(Tftp, NextServerSetsTheWorkingUri) {
  store_ip(vesk::setting_next_server, ip4(10, 0, 0, 1));
  ASSERT_TRUE(vesk::working_uri);
  char text[64];
  vesk::uri_to_text(vesk::working_uri.get(), text, sizeof(text));
  // The closing slash makes the server's root the base that relative names are resolved against.
  EXPECT_STREQ(text, "tftp://10.0.0.1/");
  // Storing an empty value clears the setting, and the working URI must go with it.
  store(vesk::setting_next_server, {});
  EXPECT_FALSE(vesk::working_uri);
}

}  // namespace
