/*
 * Fixes the layout of the 32-bit error codes and the texts that strerror finds for them. Codes are
 * built from a generic number, a file identity and a detail, and compared with literals that must
 * never change; the generic number is then read back out of them. The layout is the generic number
 * in bits 24 to 30, the file in bits 13 to 23, the detail in bits 8 to 12, and 0x80 plus a
 * firmware status in the low byte. The text tests use the real message table first, then small
 * tables of their own to show the lookup order and the cut.
 */
#include "core/errors.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "core/errfile.h"

namespace {

using vesk::errnum;
using vesk::error_code;
using vesk::error_code_positive;

// Codes that other parts of the system, their peers and their logs quote
// literally; the builder and the registry must produce exactly these.
struct quoted_code {
  const char* what;
  // The positive form of the code, as it is printed. Functions return the negative of it, so the
  // test checks both signs.
  uint32_t literal;
  errnum generic;
  // The identity takes 11 bits and sits directly above the detail.
  vesk::errfile_id file;
  // Five bits wide, so 0 to 31; it tells apart several failures of the same class in the same
  // file.
  uint32_t detail;
};

// An example of the packing is the TFTP row with detail 7: generic 0x1c gives 0x1c000000, file
// identity 0x93 shifted by 13 gives 0x126000, the detail shifted by 8 gives 0x700, and the status
// byte is 0x82. Together they make 0x1c126782. A row that fails means that a number was changed
// which others already quote, so the row is not the place to adjust.
const quoted_code quoted_codes[] = {
    {"resolver out of memory", 0x310b2089, errnum::enomem, vesk::errfile_resolv, 0},
    {"14e4 busy", 0x0a2c4090, errnum::ebusy, vesk::errfile_g14e4, 0},
    {"14e4 no device", 0x2c2c4087, errnum::enodev, vesk::errfile_g14e4, 0},
    {"8255x bad argument", 0x1c384082, errnum::einval, vesk::errfile_eepro100, 0},
    {"nForce no address", 0x043a4086, errnum::eaddrnotavail, vesk::errfile_nforce, 0},
    {"nForce no buffers", 0x2a3a4089, errnum::enobufs, vesk::errfile_nforce, 0},
    {"pcnet32 no address", 0x043e4086, errnum::eaddrnotavail, vesk::errfile_pcnet32, 0},
    {"IPoIB joining", 0x1a474194, errnum::einprogress, vesk::errfile_ipoib, 1},
    {"IPoIB no peer 3", 0x3e47438e, errnum::enxio, vesk::errfile_ipoib, 3},
    {"IPoIB not a tty", 0x3d474083, errnum::enotty, vesk::errfile_ipoib, 0},
    {"BCM4401 unsupported", 0x3c4d4083, errnum::enotsup, vesk::errfile_bcm4401, 0},
    {"sk9sxx unsupported op", 0x3f4f4083, errnum::eopnotsupp, vesk::errfile_sk9sxx, 0},
    {"AR5210 canceled", 0x0b504095, errnum::ecanceled, vesk::errfile_ath5210, 0},
    {"AR5210 in progress", 0x1a504094, errnum::einprogress, vesk::errfile_ath5210, 0},
    {"atl1e busy", 0x0a514090, errnum::ebusy, vesk::errfile_atl1e, 0},
    {"sis190 I/O", 0x1d524098, errnum::eio, vesk::errfile_sis190, 0},
    {"3c940 PHY time-out", 0x4c544092, errnum::etimedout, vesk::errfile_ge940, 0},
    {"jme overflow", 0x405b4085, errnum::eoverflow, vesk::errfile_jme, 0},
    {"jme no link", 0x305b4089, errnum::enolink, vesk::errfile_jme, 0},
    {"igbvf no buffers", 0x2a5e4089, errnum::enobufs, vesk::errfile_igbvf, 0},
    {"AR5416 no address", 0x045f4086, errnum::eaddrnotavail, vesk::errfile_ar5416, 0},
    {"Intel unsupported", 0x3c654083, errnum::enotsup, vesk::errfile_intel, 0},
    {"Intel 10G not found", 0x2d67408e, errnum::enoent, vesk::errfile_intelx, 0},
    {"mt25218 busy", 0x0a714090, errnum::ebusy, vesk::errfile_mt25218, 0},
    {"mt25408 table full", 0x29724089, errnum::enfile, vesk::errfile_mt25408, 0},
    {"iba7220 time-out", 0x4c734092, errnum::etimedout, vesk::errfile_iba7220, 0},
    {"iba7322 canceled", 0x0b764095, errnum::ecanceled, vesk::errfile_iba7322, 0},
    {"VF mailbox refused", 0x4178408f, errnum::eperm, vesk::errfile_intelvf, 0},
    {"VF mailbox PF resetting", 0x42784095, errnum::epipe, vesk::errfile_intelvf, 0},
    {"VF mailbox protocol", 0x43784098, errnum::eproto, vesk::errfile_intelvf, 0},
    {"10G VF no device", 0x2c794087, errnum::enodev, vesk::errfile_intelxvf, 0},
    {"ARP unsupported protocol", 0x44016083, errnum::eprotonosupport, vesk::errfile_arp, 0},
    {"option block not a tty", 0x3d026083, errnum::enotty, vesk::errfile_dhcpopts, 0},
    {"Ethernet unsupported", 0x3c036083, errnum::enotsup, vesk::errfile_ethernet, 0},
    {"IPv4 unreachable", 0x28056090, errnum::enetunreach, vesk::errfile_ipv4, 0},
    {"device exists", 0x14086088, errnum::eexist, vesk::errfile_netdevice, 0},
    {"device link down", 0x38086193, errnum::enotconn, vesk::errfile_netdevice, 1},
    {"device without driver", 0x2c096087, errnum::enodev, vesk::errfile_nullnet, 0},
    {"TCP port in use", 0x030a6094, errnum::eaddrinuse, vesk::errfile_tcp, 0},
    {"transport family", 0x050e6083, errnum::eafnosupport, vesk::errfile_tcpip, 0},
    {"UDP not connected", 0x380f6093, errnum::enotconn, vesk::errfile_udp, 0},
    {"DHCP packet full", 0x3410608b, errnum::enospc, vesk::errfile_dhcp, 0},
    {"DNS aborted", 0x0d116095, errnum::econnaborted, vesk::errfile_dns, 0},
    {"DNS loop", 0x2011608a, errnum::eloop, vesk::errfile_dns, 0},
    {"DNS no record 2", 0x3e11628e, errnum::enxio, vesk::errfile_dns, 2},
    {"TFTP denied", 0x0212608f, errnum::eacces, vesk::errfile_tftp, 0},
    {"TFTP bad option 7", 0x1c126782, errnum::einval, vesk::errfile_tftp, 7},
    {"IB device canceled", 0x0b136095, errnum::ecanceled, vesk::errfile_ib_device, 0},
    {"IB port armed", 0x1a136294, errnum::einprogress, vesk::errfile_ib_device, 2},
    {"DHCP message full", 0x3415608b, errnum::enospc, vesk::errfile_dhcppkt, 0},
    {"UD header unsupported", 0x3c186083, errnum::enotsup, vesk::errfile_ib_packet, 0},
    {"ICMPv4 bad length", 0x1c196082, errnum::einval, vesk::errfile_icmpv4, 0},
    {"path unreachable", 0x281c6090, errnum::enetunreach, vesk::errfile_ib_pathrec, 0},
    {"group not joined", 0x381d6093, errnum::enotconn, vesk::errfile_ib_mcast, 0},
    {"802.11 reason 15", 0x0f1f6f95, errnum::econnreset, vesk::errfile_wlan_80211, 15},
    {"802.11 status 12", 0x0e1f6c90, errnum::econnrefused, vesk::errfile_wlan_80211, 12},
    {"802.11 reason with bit 5", 0x271f6095, errnum::enetreset, vesk::errfile_wlan_80211, 0},
    {"802.11 status with bit 5", 0x171f6090, errnum::ehostunreach, vesk::errfile_wlan_80211, 0},
    {"802.11 no handshaker", 0x371f6083, errnum::enosys, vesk::errfile_wlan_80211, 0},
    {"MAD time-out", 0x4c206092, errnum::etimedout, vesk::errfile_ib_mad, 0},
    {"WEP denied", 0x0224608f, errnum::eacces, vesk::errfile_wlan_wep, 0},
    {"EAPOL unsupported", 0x3c256083, errnum::enotsup, vesk::errfile_eapol, 0},
    {"WPA denied", 0x0226608f, errnum::eacces, vesk::errfile_wlan_wpa, 0},
    {"WPA PSK denied", 0x0227608f, errnum::eacces, vesk::errfile_wlan_wpa_psk, 0},
    {"slow protocol bad", 0x1c2a6082, errnum::einval, vesk::errfile_eth_slow, 0},
    {"neighbour no buffers", 0x2a376089, errnum::enobufs, vesk::errfile_neighbour, 0},
    {"socket address bad", 0x1c386082, errnum::einval, vesk::errfile_socket, 0},
    {"echo bad length", 0x1c396082, errnum::einval, vesk::errfile_icmp, 0},
    {"BPDU unsupported 1", 0x3c3f6183, errnum::enotsup, vesk::errfile_stp, 1},
};

// Goes both ways: the parts must build the literal in its positive and negative form, and the
// negative form must give its generic number back. The cast to int keeps the value because bit 31
// is clear in each literal.
TEST(ErrorCodes, QuotedCodesComeOutOfTheBuilder) {
  for (const quoted_code& c : quoted_codes) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_code_positive(c.generic, c.file, c.detail), c.literal);
    EXPECT_EQ(error_code(c.generic, c.file, c.detail), -static_cast<int>(c.literal));
    EXPECT_EQ(vesk::error_generic(-static_cast<int>(c.literal)), c.generic);
    EXPECT_TRUE(vesk::error_is(-static_cast<int>(c.literal), c.generic));
  }
}

// The identities are part of every code built from them, so renumbering a file changes all of its
// codes. For instance 0x32a shifted by 13 is 0x654000, the middle of the Intel code 0x3c654083.
TEST(ErrorCodes, QuotedFileIdentities) {
  const struct {
    const char* what;
    vesk::errfile_id file;
    uint32_t identity;
  } identities[] = {
      {"Intel gigabit", vesk::errfile_intel, 0x32a},     {"Intel 10G", vesk::errfile_intelx, 0x33a},
      {"10G VF", vesk::errfile_intelxvf, 0x3ca},         {"VF mailbox", vesk::errfile_intelvf, 0x3c2},
      {"igbvf", vesk::errfile_igbvf, 0x2f2},             {"8255x", vesk::errfile_eepro100, 0x1c2},
      {"3c940", vesk::errfile_ge940, 0x2a2},             {"sk9sxx", vesk::errfile_sk9sxx, 0x27a},
      {"jme", vesk::errfile_jme, 0x2da},                 {"pcnet32", vesk::errfile_pcnet32, 0x1f2},
  };
  for (const auto& c : identities) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.file, c.identity);
  }
}

// The firmware sees the status that goes with the generic number.
TEST(ErrorCodes, EfiStatusByteOfEachGenericNumber) {
  using s = vesk::efi_status_number;
  // Several generic numbers share a status: canceled, aborted and reset connections and a broken
  // pipe all become the aborted status. The status therefore cannot be turned back into the
  // generic number, which is why the code carries both.
  const struct {
    errnum generic;
    s status;
  } cases[] = {
      {errnum::eacces, s::access_denied},        {errnum::eaddrinuse, s::already_started},
      {errnum::eaddrnotavail, s::not_ready},     {errnum::eafnosupport, s::unsupported},
      {errnum::eagain, s::not_ready},            {errnum::ebusy, s::no_response},
      {errnum::ecanceled, s::aborted},           {errnum::econnaborted, s::aborted},
      {errnum::econnrefused, s::no_response},    {errnum::econnreset, s::aborted},
      {errnum::eexist, s::write_protected},      {errnum::efault, s::invalid_parameter},
      {errnum::einprogress, s::already_started}, {errnum::einval, s::invalid_parameter},
      {errnum::eio, s::protocol_error},          {errnum::eloop, s::volume_corrupted},
      {errnum::enetdown, s::no_response},        {errnum::enetunreach, s::no_response},
      {errnum::enfile, s::out_of_resources},     {errnum::enobufs, s::out_of_resources},
      {errnum::enodev, s::device_error},         {errnum::enoent, s::not_found},
      {errnum::enoexec, s::load_error},          {errnum::enolink, s::out_of_resources},
      {errnum::enomem, s::out_of_resources},     {errnum::enospc, s::volume_full},
      {errnum::enosys, s::unsupported},          {errnum::enotconn, s::not_started},
      {errnum::enotsup, s::unsupported},         {errnum::enotty, s::unsupported},
      {errnum::enxio, s::not_found},             {errnum::eopnotsupp, s::unsupported},
      {errnum::eoverflow, s::buffer_too_small},  {errnum::eperm, s::access_denied},
      {errnum::epipe, s::aborted},               {errnum::eproto, s::protocol_error},
      {errnum::eprotonosupport, s::unsupported}, {errnum::erange, s::buffer_too_small},
      {errnum::estale, s::protocol_error},       {errnum::etimedout, s::timeout},
      {errnum::exdev, s::volume_corrupted},
  };
  for (const auto& c : cases) {
    // Shown as a number, because a scoped enumeration does not convert to one by itself.
    SCOPED_TRACE(static_cast<int>(c.generic));
    // The file is 0 here, so only the generic number decides the byte. An invalid argument, for
    // example, has status 2 and gives 0x82.
    EXPECT_EQ(error_code_positive(c.generic, 0) & 0xff, 0x80u | static_cast<uint32_t>(c.status));
    // The shift brings down bit 31 as well, so this also shows that it is clear.
    EXPECT_EQ(error_code_positive(c.generic, 0) >> 24, static_cast<uint32_t>(c.generic));
  }
}

TEST(ErrorCodes, FieldsStayInTheirBits) {
  // An over-long detail or file identity must not spill into the generic
  // number or the EFI byte.
  uint32_t code = error_code_positive(errnum::einval, 0xffffffff, 0xffffffff);
  // The generic number of einval, 0x1c, unchanged although every bit of the file and detail
  // arguments was set.
  EXPECT_EQ(code >> 24, 28u);
  EXPECT_EQ(code & 0xff, 0x82u);
  // With bit 31 clear the code is a positive int, so it can be negated without overflow and its
  // negative is always below zero.
  EXPECT_EQ(code & 0x80000000u, 0u);
}

struct text_case {
  const char* what;
  // Given in the positive form; the test passes it to strerror with either sign.
  uint32_t code;
  // The complete output: the message, then the help address in brackets, ending in the code as
  // eight hex digits. Those digits are the positive form even when the negative code was passed
  // in.
  const char* text;
};

// The rows cover the ways a lookup can end: a text for the exact code, the text of the generic
// class when the file and detail have none, a firmware text for a platform code, and the bare
// number when nothing fits. The IPoIB joining row and the row with detail 1 in another file differ
// only in the file identity, 0x23a against 0x23b, and so get different texts.
const text_case text_cases[] = {
    {"success", 0, "Operation completed successfully (vesk.dev/err/00000000)"},
    {"device link unknown", 0x1a086194, "Unknown (vesk.dev/err/1a086194)"},
    {"device link down", 0x38086193, "Down (vesk.dev/err/38086193)"},
    {"configuration slot unused", 0x1a086294, "Unused (vesk.dev/err/1a086294)"},
    {"configuration slot incomplete", 0x1a086394, "Incomplete (vesk.dev/err/1a086394)"},
    {"802.11 reason 1", 0x0f1f6195, "Unspecified reason (vesk.dev/err/0f1f6195)"},
    {"802.11 reason 4", 0x0f1f6495, "Disassociated due to inactivity (vesk.dev/err/0f1f6495)"},
    {"802.11 reason 15", 0x0f1f6f95, "4-Way Handshake timeout (vesk.dev/err/0f1f6f95)"},
    {"802.11 reason 23", 0x0f1f7795, "IEEE 802.1X authentication failed (vesk.dev/err/0f1f7795)"},
    {"802.11 status 1", 0x0e1f6190, "Unspecified failure (vesk.dev/err/0e1f6190)"},
    {"802.11 status 12, the longest text", 0x0e1f6c90,
     "Association denied for another reason (vesk.dev/err/0e1f6c90)"},
    {"802.11 status 13", 0x0e1f6d90, "Authentication algorithm unsupported (vesk.dev/err/0e1f6d90)"},
    {"802.11 decryption", 0x1c1f6682, "Packet decryption error (vesk.dev/err/1c1f6682)"},
    {"IB port initialising", 0x1a136194, "Initialising (vesk.dev/err/1a136194)"},
    {"IB port armed", 0x1a136294, "Armed (vesk.dev/err/1a136294)"},
    {"IPoIB joining", 0x1a474194, "Joining (vesk.dev/err/1a474194)"},
    // The same detail number in another file is another state: only its
    // class's text.
    {"IB detail 1 in another file", 0x1a476194, "Operation in progress (vesk.dev/err/1a476194)"},
    // Generic classes, raised anywhere.
    {"resolver out of memory", 0x310b2089, "Not enough space (vesk.dev/err/310b2089)"},
    {"Intel out of memory", 0x31654089, "Not enough space (vesk.dev/err/31654089)"},
    {"Intel time-out", 0x4c654092, "Connection timed out (vesk.dev/err/4c654092)"},
    {"TFTP bad option", 0x1c126782, "Invalid argument (vesk.dev/err/1c126782)"},
    {"TCP reset", 0x0f0a6095, "Connection reset (vesk.dev/err/0f0a6095)"},
    // An 802.11 reason without a text of its own falls back to its class.
    {"802.11 reason 2", 0x0f1f6295, "Connection reset (vesk.dev/err/0f1f6295)"},
    {"802.11 status 2", 0x0e1f6290, "Connection refused (vesk.dev/err/0e1f6290)"},
    {"VF mailbox pipe", 0x42784095, "Broken pipe (vesk.dev/err/42784095)"},
    // A firmware status has the text of its status number.
    {"platform status", 0x7f03b887, "Firmware: device error (vesk.dev/err/7f03b887)"},
    {"platform status 29, not assigned", 0x7f03b89d, "Error 0x7f03b89d (vesk.dev/err/7f03b89d)"},
    // A class that nothing raises has no text.
    {"domain error", 0x12784082, "Error 0x12784082 (vesk.dev/err/12784082)"},
    // Not codes of ours: never reported as success.
    {"exit value 256", 0x100, "Error 0x00000100 (vesk.dev/err/00000100)"},
    {"most negative int", 0x80000000u, "Error 0x80000000 (vesk.dev/err/80000000)"},
};

TEST(Strerror, TextsOfCodesOfEitherSign) {
  for (const text_case& c : text_cases) {
    SCOPED_TRACE(c.what);
    // Codes with bit 31 set become negative here; 0x80000000 becomes the most negative int.
    int code = static_cast<int>(c.code);
    // Copied into a string at once, so the contents are compared and the next call may overwrite
    // the buffer.
    EXPECT_EQ(std::string(vesk::strerror(code)), c.text);
    // Zero has no other sign, and negating the most negative int overflows, which is undefined.
    if (code != 0 && code != INT_MIN) {
      EXPECT_EQ(std::string(vesk::strerror(-code)), c.text);
    }
  }
}

TEST(Strerror, OneBufferOverwrittenByEachCall) {
  const char* first = vesk::strerror(0);
  const char* second = vesk::strerror(error_code(errnum::enomem, vesk::errfile_heap));
  // Compares the two pointers, not the texts. The first text is already gone at this point, so a
  // caller must print or copy a text before asking for the next one.
  EXPECT_EQ(first, second);
  EXPECT_EQ(std::string(second), "Not enough space (vesk.dev/err/31012089)");
}

// The part added to each message takes 24 characters: a space, two brackets and 21 characters of
// address. A message of up to 39 characters therefore comes out whole, and a longer one loses the
// end of its address first.
TEST(Strerror, LongTextIsCutAtSixtyThreeCharacters) {
  // File and detail are zero in this code, which makes it the row for the whole class.
  const vesk::error_message rows[] = {
      {0x1c000082, "A text that is far too long to leave room for the help address"},
  };
  // The lookup uses the test's own row here, so the result does not depend on the wording of the
  // real table.
  vesk::table_override<vesk::error_message> texts(vesk::error_messages, rows);
  std::string text = vesk::strerror(-0x1c000082);
  EXPECT_EQ(text.size(), 63u);
  // The message has 62 characters, so with the space and the opening bracket it would reach 64.
  // The cut at 63 keeps the space and drops the bracket.
  EXPECT_EQ(text, (std::string(rows[0].text) + " (").substr(0, 63));
}

TEST(Strerror, FirstMatchingRowWins) {
  // The order is deliberate: the class row comes before the exact one, and the exact code appears
  // twice.
  const vesk::error_message rows[] = {
      {0x1c000082, "generic"},
      {0x1c1f6682, "exact"},
      {0x1c1f6682, "shadowed"},
  };
  vesk::table_override<vesk::error_message> texts(vesk::error_messages, rows);
  // The exact row wins although the class row stands earlier, so a full match is preferred over
  // the whole table. Among equal codes the first row is taken, and the third is never reached.
  EXPECT_EQ(std::string(vesk::strerror(0x1c1f6682)), "exact (vesk.dev/err/1c1f6682)");
  // The same file with detail 1 instead of 6 has no row of its own. With file and detail taken
  // out, the code is 0x1c000082, which is the class row.
  EXPECT_EQ(std::string(vesk::strerror(0x1c1f6182)), "generic (vesk.dev/err/1c1f6182)");
}

}  // namespace
