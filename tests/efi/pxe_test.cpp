// The provided PXE Base Code protocol, driven as a network boot program
// drives it: the mode after install, TFTP reads into the caller's buffer,
// UDP through the catch-all socket and the claim it holds between calls.
#include "efi/pxe_provider.h"

#include "core/bgproc.h"
#include "core/open.h"
#include "efi/status.h"
#include "image_efi_fixture.h"
#include "net/neighbour.h"
#include "support/heap_census.h"

namespace efi_image_test {
namespace {

using vesk::test::bytes;
using vesk::test::ip4;

constexpr vesk::test::mac_address our_mac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
constexpr vesk::test::mac_address peer_mac = {0x52, 0x55, 0x0a, 0x00, 0x02, 0x02};
constexpr uint32_t our_ip = ip4(10, 0, 2, 15);
constexpr uint32_t peer_ip = ip4(10, 0, 2, 2);

// A TFTP server of the test's: the opened file is sent from a process
// step, in 512-byte pieces, then the transfer ends.
struct fake_tftp {
  // The content must be set before the read that asks for it, because it is cut into pieces when
  // the process step runs, not at the open.
  std::string file;
  std::string last_uri;
  int opens = 0;
  // This is the test's end of the current transfer. Each open replaces it, and it has to exist
  // before the process step runs, since the step uses it without a null check.
  std::unique_ptr<vesk::test::xfer_sink> sink;
  vesk::bgproc process;
};
// The opener is a plain function with no context argument, so it reaches the fixture's server
// through this pointer. SetUp sets it before a test can open anything.
fake_tftp* server = nullptr;

// A file of 1503 bytes goes out as pieces of 512, 512 and 479 bytes. An empty file sends no piece
// and goes straight to the close with status 0, a normal end.
void serve_step(fake_tftp* s) {
  for (size_t at = 0; at < s->file.size(); at += 512) {
    std::string piece = s->file.substr(at, 512);
    if (s->sink->send(bytes(piece.begin(), piece.end())) != 0) return;  // refused: it has closed
  }
  s->sink->close(0);
}
// One run of the step sends a whole file, so tftp_open has to add the process again for every
// transfer.
constexpr vesk::bgproc_desc serve_desc =
    bgproc_desc_of(fake_tftp, process, serve_step, vesk::bgproc_schedule::one_shot);

// Opening sends no data. It records the URI, connects a fresh sink to the caller's interface and
// queues the process, so the bytes arrive later, while the reader is running process steps.
int tftp_open(vesk::iface* xfer, vesk::uri_parts* uri) {
  server->opens++;
  char text[128];
  vesk::uri_to_text(uri, text, sizeof(text));
  server->last_uri = text;
  server->sink = std::make_unique<vesk::test::xfer_sink>();
  vesk::iface_attach_both(&server->sink->xfer, xfer);
  // The process is queued last, after the sink exists and is attached at both ends, because
  // serve_step sends through it at once.
  vesk::bgproc_add(&server->process);
  return 0;
}
constexpr vesk::scheme_opener tftp_schemes[] = {{"tftp", tftp_open}};

class PxeBaseCode : public EfiImageWorld {
 protected:
  void SetUp() override {
    EfiImageWorld::SetUp();
    server = &tftp;
    vesk::bgproc_init(&tftp.process, &serve_desc, nullptr);
    uint8_t peer[4] = {10, 0, 2, 2};
    vesk::nbcache_resolved(vesk::nbcache_new_entry(wire->dev, &vesk::ipv4_frame_handler, peer),
                           peer_mac.data());
    ASSERT_EQ(vesk::pxebc_install(provider, wire->dev), 0);
    pxe = static_cast<efi::pxe_base_code*>(fw.interface_of(provider, efi::pxe_base_code_protocol_guid));
    ASSERT_NE(pxe, nullptr);
    // Both routes to the protocol, the firmware's handle database and the provider's own lookup by
    // handle, must lead to the same object.
    ASSERT_EQ(pxe, vesk::pxebc_find(provider));
  }
  void TearDown() override {
    // The protocol is withdrawn while the firmware and the network device still exist; the base
    // class takes its world down last.
    vesk::pxebc_uninstall(provider);
    EXPECT_FALSE(fw.has_protocol(provider, efi::pxe_base_code_protocol_guid));
    EXPECT_EQ(site.claims, 0);
    // The process comes off the queue before the sink is destroyed. In the other order a step that
    // was still queued would send through a null pointer.
    vesk::bgproc_remove(&tftp.process);
    tftp.sink.reset();
    EfiImageWorld::TearDown();
  }

  efi::status mtftp(efi::pxe_tftp_op op, void* buffer, uint64_t* size) {
    efi::ip_address server_ip{};
    server_ip.v4[0] = 10, server_ip.v4[1] = 0, server_ip.v4[2] = 2, server_ip.v4[3] = 2;
    return pxe->mtftp(pxe, op, buffer, 0, size, nullptr, &server_ip,
                      reinterpret_cast<const uint8_t*>("boot/file.bin"), nullptr, 0);
  }

  // Wraps the data in UDP, IPv4 and Ethernet headers, from the peer to the station, and then makes
  // the stack take the frame in. The datagram has reached an open socket by the time this returns.
  void inject_udp(uint16_t sport, uint16_t dport, const bytes& data) {
    using namespace vesk::test;
    wire->inject(eth_frame(our_mac, peer_mac, 0x0800,
                           ipv4_packet(peer_ip, our_ip, 17, udp_datagram(peer_ip, our_ip, sport, dport, data))));
    vesk::ndev_receive_all(nullptr);
  }

  // Borrowed from the provider: it is valid from the install in SetUp until the uninstall in
  // TearDown.
  efi::pxe_base_code* pxe = nullptr;
  fake_tftp tftp;
  vesk::table_override<vesk::scheme_opener> schemes{vesk::scheme_openers, tftp_schemes};
};

TEST_F(PxeBaseCode, ModeAfterInstallHoldsTheAddressAndTheDhcpAck) {
  const efi::pxe_mode& mode = *pxe->mode;
  EXPECT_TRUE(mode.started);
  EXPECT_FALSE(mode.using_ipv6);
  EXPECT_FALSE(mode.ipv6_available);
  EXPECT_TRUE(mode.auto_arp);
  EXPECT_EQ(mode.ttl, 16);
  EXPECT_EQ(mode.ip_filter.filters, 0x0f);
  EXPECT_EQ(std::vector<uint8_t>(mode.station_ip.v4, mode.station_ip.v4 + 4),
            (std::vector<uint8_t>{10, 0, 2, 15}));
  EXPECT_EQ(std::vector<uint8_t>(mode.subnet_mask.v4, mode.subnet_mask.v4 + 4),
            (std::vector<uint8_t>{255, 255, 255, 0}));

  ASSERT_TRUE(mode.dhcp_ack_received);
  // The packet is read as raw bytes: the cookie fills bytes 236 to 239, so the options begin at
  // 240.
  const uint8_t* ack = mode.dhcp_ack.raw;
  EXPECT_EQ(ack[0], 2) << "a reply";
  EXPECT_EQ(vesk::test::read_be32(ack + 236), 0x63825363u) << "the magic cookie";
  // The options walk whole to an END option inside the packet.
  size_t at = 240;
  bool ended = false;
  std::vector<uint8_t> tags;
  while (at < sizeof(mode.dhcp_ack.raw)) {
    // END is a lone byte with no length after it, so it is tested before the length is read.
    if (ack[at] == 0xff) {
      ended = true;
      break;
    }
    ASSERT_NE(ack[at], 0) << "no pad before the END";
    tags.push_back(ack[at]);
    // Tag and length take two bytes and the value follows: an option with a one-byte value at 240
    // leads to 243. A wrong length would carry the walk past the packet and leave ended false.
    at += 2 + ack[at + 1];
  }
  EXPECT_TRUE(ended);
  EXPECT_NE(std::find(tags.begin(), tags.end(), 53), tags.end()) << "the message type";
  EXPECT_TRUE(mode.dhcp_discover_valid);
  EXPECT_TRUE(mode.pxe_reply_received);
}

TEST_F(PxeBaseCode, MtftpReadsIntoTheCallersBuffer) {
  // The length is no multiple of 512, so the read has to cope with a short last piece, and the
  // different ending shows that the tail landed in its place.
  tftp.file = std::string(1500, 'q') + "end";
  std::vector<uint8_t> buffer(2000, 0);
  uint64_t size = buffer.size();
  EXPECT_EQ(mtftp(efi::pxe_tftp_op::read_file, buffer.data(), &size), efi::success);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + tftp.file.size()), tftp.file);
  EXPECT_EQ(tftp.last_uri, "tftp://10.0.2.2/boot/file.bin");
  // The claim is already back when a TFTP read returns. The UDP calls differ: they keep theirs
  // until a later process step.
  EXPECT_EQ(site.claims, 0);

  // The provider's TFTP end serves the next read as well.
  tftp.file = "second";
  // The size is both input and output, so it is set to the full capacity again before the next
  // read.
  size = buffer.size();
  EXPECT_EQ(mtftp(efi::pxe_tftp_op::mtftp_read_file, buffer.data(), &size), efi::success);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 6), "second");
  EXPECT_EQ(tftp.opens, 2);
}

TEST_F(PxeBaseCode, MtftpRefusesWhatItDoesNotDoAndWhatDoesNotFit) {
  // Both members are byte arrays, so no padding separates them and the guard starts exactly at
  // byte 1000. A write past the buffer changes it.
  struct {
    uint8_t small[1000];
    uint8_t guard[64];
  } region;
  std::memset(&region, 0, sizeof(region));
  std::memset(region.guard, 0x5a, sizeof(region.guard));
  uint8_t* small = region.small;
  uint64_t size = sizeof(region.small);
  EXPECT_EQ(mtftp(efi::pxe_tftp_op::get_file_size, small, &size), efi::unsupported);
  EXPECT_EQ(tftp.opens, 0) << "nothing is opened for an operation it does not do";

  // The first piece fills bytes 0 to 511. The second would end at 1024, beyond the 1000 bytes
  // there are, so the read fails there with the first piece left in the buffer.
  tftp.file = std::string(3000, 'x');
  EXPECT_EQ(mtftp(efi::pxe_tftp_op::read_file, small, &size), efi::buffer_too_small);
  EXPECT_EQ(size, sizeof(region.small)) << "the size is left as it was";
  EXPECT_EQ(small[511], 'x');
  EXPECT_EQ(std::vector<uint8_t>(region.guard, region.guard + 64), std::vector<uint8_t>(64, 0x5a))
      << "nothing is written past the buffer";
  // The count is still one: the refused operation opened nothing and the failed read was not tried
  // again.
  EXPECT_EQ(tftp.opens, 1);
  EXPECT_EQ(site.claims, 0);

  // A missing size and, below, a missing server address are both refused as bad parameters.
  EXPECT_EQ(mtftp(efi::pxe_tftp_op::read_file, small, nullptr), efi::invalid_parameter);
  EXPECT_EQ(pxe->mtftp(pxe, efi::pxe_tftp_op::read_file, small, 0, &size, nullptr, nullptr,
                       reinterpret_cast<const uint8_t*>("f"), nullptr, 0),
            efi::invalid_parameter);
}

TEST_F(PxeBaseCode, UdpReadTimesOutAndTheClaimComesBackAfterTheDeferredClose) {
  uint8_t buffer[64];
  uint64_t size = sizeof(buffer);
  // With all four flags set a datagram matches whatever its addresses and ports are, so the
  // address and port pointers may be null.
  uint16_t any = efi::pxe_udp_any_src_ip | efi::pxe_udp_any_src_port | efi::pxe_udp_any_dest_ip |
                 efi::pxe_udp_any_dest_port;
  // The read opens the socket and takes the claim even though no datagram comes. The timeout does
  // not give the claim back.
  EXPECT_EQ(pxe->udp_read(pxe, any, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &size,
                          buffer),
            efi::timeout);
  EXPECT_EQ(site.claims, 1) << "the socket stays open until the next process step";
  vesk::bgproc_run_next();
  EXPECT_EQ(site.claims, 0);
}

TEST_F(PxeBaseCode, UdpReadHandsOverTheDatagramAndItsAddresses) {
  uint8_t buffer[64];
  uint64_t size = sizeof(buffer);
  uint16_t any = efi::pxe_udp_any_src_ip | efi::pxe_udp_any_src_port | efi::pxe_udp_any_dest_ip |
                 efi::pxe_udp_any_dest_port;
  // Opens the socket; the datagram arrives while it is open.
  EXPECT_EQ(pxe->udp_read(pxe, any, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &size,
                          buffer),
            efi::timeout);
  // Eight bytes of payload: the first four are meant for the header buffer and the other four for
  // the data buffer.
  inject_udp(69, 2000, {'h', 'e', 'a', 'd', 'b', 'o', 'd', 'y'});

  efi::ip_address src{}, dest{};
  uint16_t src_port = 0, dest_port = 0;
  uint8_t header[4];
  uint64_t header_size = sizeof(header);
  // Room for two data bytes: "head" fills the header, "bo" fits and "dy" does not, which makes the
  // result buffer_too_small although both buffers and all addresses are filled in.
  size = 2;
  EXPECT_EQ(pxe->udp_read(pxe, any, &dest, &dest_port, &src, &src_port, &header_size, header, &size,
                          buffer),
            efi::buffer_too_small)
      << "the rest of the datagram is lost";
  EXPECT_EQ(std::string(header, header + header_size), "head");
  EXPECT_EQ(std::string(buffer, buffer + size), "bo");
  EXPECT_EQ(src_port, 69);
  EXPECT_EQ(dest_port, 2000);
  EXPECT_EQ(std::vector<uint8_t>(src.v4, src.v4 + 4), (std::vector<uint8_t>{10, 0, 2, 2}));
  EXPECT_EQ(std::vector<uint8_t>(dest.v4, dest.v4 + 4), (std::vector<uint8_t>{10, 0, 2, 15}));

  // OpFlags 0 wants a destination port; without one the datagram is
  // dropped.
  inject_udp(69, 2000, {'x'});
  // The buffer is large enough this time, so the timeout can come only from the filter and not
  // from the size.
  size = sizeof(buffer);
  EXPECT_EQ(pxe->udp_read(pxe, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &size, buffer),
            efi::timeout);
  // The socket has stayed open through all three reads. This step runs its deferred close and the
  // claim goes back.
  vesk::bgproc_run_next();
  EXPECT_EQ(site.claims, 0);
}

TEST_F(PxeBaseCode, UdpWritePicksASourcePortOfAtLeast1024) {
  efi::ip_address dest{};
  dest.v4[0] = 10, dest.v4[1] = 0, dest.v4[2] = 2, dest.v4[3] = 2;
  uint16_t dest_port = 69;
  uint8_t header[] = {0, 1};
  uint64_t header_size = sizeof(header);
  char data[] = "file";
  // Four leaves out the terminating zero of the array, so the payload is the two header bytes and
  // "file", six bytes in all.
  uint64_t size = 4;
  // The port is the provider's choice and may differ between writes, so one good value would prove
  // little.
  for (int round = 0; round < 8; round++) {
    SCOPED_TRACE(round);
    ASSERT_EQ(pxe->udp_write(pxe, 0, &dest, &dest_port, nullptr, nullptr, nullptr, &header_size,
                             header, &size, data),
              efi::success);
    bytes frame = wire->take_sent();
    // Ethernet, IPv4 and UDP headers plus six bytes of payload make 48. More is accepted, since a
    // short frame may carry padding.
    ASSERT_GE(frame.size(), 14u + 20 + 8 + 6);
    const uint8_t* udp = frame.data() + 14 + 20;
    EXPECT_GE(vesk::test::read_be16(udp), 1024) << "the source port";
    EXPECT_EQ(vesk::test::read_be16(udp + 2), 69);
    EXPECT_EQ(vesk::test::read_be32(frame.data() + 14 + 12), our_ip) << "the station address";
    // The length is given explicitly because the payload starts with a zero byte, which would end
    // a plain C string at once.
    EXPECT_EQ(std::string(udp + 8, udp + 14), std::string("\0\1file", 6));
  }
  uint16_t chosen = 0;
  // With this flag the source port pointer is an output: the port it reports must be the one in
  // the frame on the wire.
  ASSERT_EQ(pxe->udp_write(pxe, efi::pxe_udp_any_src_port, &dest, &dest_port, nullptr, nullptr,
                           &chosen, nullptr, nullptr, &size, data),
            efi::success);
  EXPECT_GE(chosen, 1024) << "and reports it";
  EXPECT_EQ(vesk::test::read_be16(wire->take_sent().data() + 14 + 20), chosen);
  vesk::bgproc_run_next();
  EXPECT_EQ(site.claims, 0);
}

TEST_F(PxeBaseCode, SizesAndCountsFromTheCallerAreChecked) {
  efi::ip_address dest{};
  uint16_t port = 69;
  uint64_t huge = ~uint64_t{0} - 1;
  uint64_t one = 1;
  char data[1] = {};
  EXPECT_EQ(pxe->udp_write(pxe, 0, &dest, &port, nullptr, nullptr, nullptr, &one, data, &huge, data),
            efi::bad_buffer_size)
      << "the sum of header and data may not wrap";
  // The UDP length field has 16 bits, so no datagram can carry 70000 bytes.
  uint64_t big = 70000;
  EXPECT_EQ(pxe->udp_write(pxe, 0, &dest, &port, nullptr, nullptr, nullptr, nullptr, nullptr, &big,
                           data),
            efi::bad_buffer_size);
  // A null buffer is refused when the size says that there is a byte to store.
  EXPECT_EQ(pxe->udp_read(pxe, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &one, nullptr),
            efi::invalid_parameter);

  efi::pxe_ip_filter filter{};
  // The list has room for eight addresses, so nine is the first count that would run past it.
  filter.ip_count = 9;
  EXPECT_EQ(pxe->set_ip_filter(pxe, &filter), efi::invalid_parameter)
      << "a count beyond the list is refused";
  filter.ip_count = 1;
  filter.filters = 0;
  EXPECT_EQ(pxe->set_ip_filter(pxe, &filter), efi::success);
  EXPECT_EQ(pxe->mode->ip_filter.filters, 0);
  // No process step has run in this test, so zero also shows that the refused calls left no socket
  // waiting for its close.
  EXPECT_EQ(site.claims, 0);
}

TEST_F(PxeBaseCode, SettersChangeOnlyTheMode) {
  efi::boolean off = 0;
  uint8_t ttl = 64;
  // A null pointer means that the setting is to stay as it is. The new TTL of 64 differs from the
  // 16 set at install, so the change is visible.
  EXPECT_EQ(pxe->set_parameters(pxe, &off, nullptr, &ttl, nullptr, nullptr), efi::success);
  EXPECT_FALSE(pxe->mode->auto_arp);
  EXPECT_EQ(pxe->mode->ttl, 64);
  efi::ip_address station{};
  station.v4[0] = 192;
  EXPECT_EQ(pxe->set_station_ip(pxe, &station, nullptr), efi::success);
  EXPECT_EQ(pxe->mode->station_ip.v4[0], 192);
  EXPECT_EQ(pxe->mode->subnet_mask.v4[0], 255);
  efi::boolean yes = 1;
  efi::pxe_packet packet{};
  packet.raw[0] = 7;
  // Flags and packets are separate arguments in the same order: the third flag and the third
  // packet both belong to the proxy offer.
  EXPECT_EQ(pxe->set_packets(pxe, nullptr, nullptr, &yes, nullptr, nullptr, nullptr, nullptr,
                             nullptr, &packet, nullptr, nullptr, nullptr),
            efi::success);
  EXPECT_TRUE(pxe->mode->proxy_offer_received);
  EXPECT_EQ(pxe->mode->proxy_offer.raw[0], 7);
  EXPECT_EQ(pxe->discover(pxe, 0, nullptr, 0, nullptr), efi::unsupported);
  EXPECT_EQ(pxe->arp(pxe, &station, nullptr), efi::unsupported);
  // Stopping clears the started flag but leaves the protocol on its handle; TearDown still
  // uninstalls it.
  EXPECT_EQ(pxe->stop(pxe), efi::success);
  EXPECT_FALSE(pxe->mode->started);
}

}  // namespace
}  // namespace efi_image_test
