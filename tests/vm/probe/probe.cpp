// A booted program of our own for the emulated machine: chained by the
// system, it reports on the console what it was given and what the
// services offered on its device handle do. Every line starts "probe: "
// so that the test can find it; the last one is "probe: done".
//
// It prints its load options, whether its device handle is the one that
// carries the PXE Base Code, its file path, the file system's listing, its
// own file read back, the PXE Base Code's DHCP ACK, a TFTP file read with
// Mtftp (size and SHA-256), a TFTP read request sent with UdpWrite and the
// answer taken with UdpRead, and a download through the download protocol
// (size and SHA-256).
#include "efi/download_provider.h"
#include "efi/firmware.h"
#include "efi/firmware_protocols.h"
#include "efi/pxe_provider.h"

namespace vesk::efi {
constinit handle image_handle = nullptr;
constinit system_table* systab = nullptr;
}  // namespace vesk::efi

// The compiler may call these for block copies and clears.
extern "C" void* memcpy(void* to, const void* from, decltype(sizeof(0)) n) {
  auto* d = static_cast<unsigned char*>(to);
  auto* s = static_cast<const unsigned char*>(from);
  while (n--) *d++ = *s++;
  return to;
}
extern "C" void* memset(void* to, int value, decltype(sizeof(0)) n) {
  auto* d = static_cast<unsigned char*>(to);
  while (n--) *d++ = static_cast<unsigned char>(value);
  return to;
}

namespace vesk {
namespace {

using efi::status;

void print(const char16_t* text) { efi::systab->con_out->output_string(efi::systab->con_out, text); }

void print_ascii(const char* text, u64 length = ~u64{0}) {
  char16_t buffer[128];
  u64 at = 0;
  for (u64 i = 0; i < length && text[i]; i++) {
    buffer[at++] = static_cast<char16_t>(static_cast<u8>(text[i]));
    if (at == 127) {
      buffer[at] = 0;
      print(buffer);
      at = 0;
    }
  }
  buffer[at] = 0;
  print(buffer);
}

void print_dec(u64 value) {
  char text[24];
  int at = 23;
  text[at] = 0;
  do {
    text[--at] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  print_ascii(text + at);
}

void print_hex(u64 value, int digits) {
  char text[17];
  for (int i = 0; i < digits; i++) text[i] = "0123456789abcdef"[(value >> (4 * (digits - 1 - i))) & 0xf];
  text[digits] = 0;
  print_ascii(text);
}

void line(const char* text) {
  print_ascii("probe: ");
  print_ascii(text);
}
void end_line() { print(u"\r\n"); }

// ---- SHA-256, for comparing what came with the host's files ----

struct sha256 {
  u32 h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  u8 block[64];
  u64 used = 0;
  u64 total = 0;

  static u32 rotr(u32 x, int n) { return x >> n | x << (32 - n); }

  void compress() {
    static constexpr u32 k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    u32 w[64];
    for (int i = 0; i < 16; i++)
      w[i] = u32{block[4 * i]} << 24 | u32{block[4 * i + 1]} << 16 | u32{block[4 * i + 2]} << 8 |
             block[4 * i + 3];
    for (int i = 16; i < 64; i++) {
      u32 s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      u32 s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    u32 a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; i++) {
      u32 t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      u32 t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      hh = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
  }

  void add(const void* data, u64 length) {
    auto* p = static_cast<const u8*>(data);
    total += length;
    while (length--) {
      block[used++] = *p++;
      if (used == 64) {
        compress();
        used = 0;
      }
    }
  }

  void print_digest() {
    u64 bits = total * 8;
    u8 pad = 0x80;
    add(&pad, 1);
    u8 zero = 0;
    while (used != 56) add(&zero, 1);
    for (int i = 7; i >= 0; i--) {
      u8 byte = static_cast<u8>(bits >> (8 * i));
      add(&byte, 1);
    }
    for (u32 word : h) print_hex(word, 8);
  }
};

efi::boot_services* bs() { return efi::systab->boot; }

void* allocate(u64 size) {
  void* p = nullptr;
  if (bs()->allocate_pool(efi::memory_type::loader_data, size, &p) != efi::success) return nullptr;
  return p;
}

// ---- the file system ----

void list_and_read(efi::handle device, efi::loaded_image* me) {
  efi::simple_file_system* volume = nullptr;
  if (bs()->handle_protocol(device, &efi::simple_file_system_protocol_guid,
                            reinterpret_cast<void**>(&volume)) != efi::success) {
    line("no file system on the device handle");
    end_line();
    return;
  }
  efi::file* root = nullptr;
  if (volume->open_volume(volume, &root) != efi::success) return;
  for (;;) {
    alignas(8) u8 info[512];
    u64 size = sizeof(info);
    if (root->read(root, &size, info) != efi::success || size == 0) break;
    line("file ");
    const auto* name = reinterpret_cast<const char16_t*>(info + 80);
    print(name);
    print_ascii(" ");
    print_dec(*reinterpret_cast<const u64*>(info + 8));
    end_line();
  }

  // Our own file, by the name in our file path.
  const auto* node = static_cast<const u8*>(static_cast<const void*>(me->file_path));
  while (node && node[0] != 0x7f && !(node[0] == 4 && node[1] == 4)) node += node[2] | node[3] << 8;
  if (!node || node[0] != 4) {
    line("no file path node");
    end_line();
    return;
  }
  const auto* own_name = reinterpret_cast<const char16_t*>(node + 4);
  line("file path ");
  print(own_name);
  end_line();
  efi::file* own = nullptr;
  if (root->open(root, &own, own_name, 1, 0) != efi::success) {
    line("could not open the own file");
    end_line();
    return;
  }
  u64 total = 0;
  sha256 digest;
  for (;;) {
    u8 chunk[4096];
    u64 size = sizeof(chunk);
    if (own->read(own, &size, chunk) != efi::success || size == 0) break;
    digest.add(chunk, size);
    total += size;
  }
  line("read back ");
  print(own_name);
  print_ascii(" ");
  print_dec(total);
  print_ascii(" sha256 ");
  digest.print_digest();
  end_line();
  (void)own->close(own);
}

// ---- PXE Base Code ----

void pxe_checks(efi::pxe_base_code* pxe) {
  efi::pxe_mode* mode = pxe->mode;
  if (mode->dhcp_ack_received) {
    const u8* ack = mode->dhcp_ack.raw;
    line("DHCP ACK received for ");
    for (int i = 0; i < 4; i++) {
      if (i) print_ascii(".");
      print_dec(ack[16 + i]);
    }
    end_line();
  }

  efi::ip_address server{};
  server.v4[0] = 10, server.v4[1] = 0, server.v4[2] = 2, server.v4[3] = 2;
  u64 room = 1 << 20;
  void* buffer = allocate(room);
  if (buffer) {
    u64 size = room;
    ::memset(buffer, 0, room);
    status s = pxe->mtftp(pxe, efi::pxe_tftp_op::read_file, buffer, 0, &size, nullptr, &server,
                          reinterpret_cast<const u8*>("served.bin"), nullptr, 0);
    line("Mtftp status ");
    print_hex(s, 16);
    end_line();
    bs()->free_pool(buffer);
  }

  // A read request to the emulator's TFTP server, and its first answer.
  u16 dest_port = 69;
  u16 src_port = 0;
  const char request[] = "\0\1served.bin\0octet";
  u64 request_size = sizeof(request);  // the terminator ends "octet"
  status s = pxe->udp_write(pxe, efi::pxe_udp_any_src_port, &server, &dest_port, nullptr, nullptr,
                            &src_port, nullptr, nullptr, &request_size,
                            const_cast<char*>(request));
  line("UdpWrite status ");
  print_hex(s, 16);
  print_ascii(" from port ");
  print_dec(src_port);
  end_line();
  for (int attempt = 0; attempt < 3000; attempt++) {
    u8 answer[600];
    u64 size = sizeof(answer);
    efi::ip_address from{};
    u16 from_port = 0;
    s = pxe->udp_read(pxe, efi::pxe_udp_any_src_ip | efi::pxe_udp_any_src_port |
                               efi::pxe_udp_any_dest_ip,
                      nullptr, &src_port, &from, &from_port, nullptr, nullptr, &size, answer);
    if (s == efi::timeout) {
      bs()->stall(1000);
      continue;
    }
    line("UdpRead status ");
    print_hex(s, 16);
    print_ascii(" opcode ");
    print_dec(size >= 2 ? (answer[0] << 8 | answer[1]) : 0);
    print_ascii(" block ");
    print_dec(size >= 4 ? (answer[2] << 8 | answer[3]) : 0);
    print_ascii(" from ");
    for (int i = 0; i < 4; i++) {
      if (i) print_ascii(".");
      print_dec(from.v4[i]);
    }
    end_line();
    // An error packet ends the server's side of the transfer.
    const char stop[] = "\0\5\0\0done";
    u64 stop_size = sizeof(stop);
    (void)pxe->udp_write(pxe, 0, &from, &from_port, nullptr, nullptr, &src_port, nullptr, nullptr,
                         &stop_size, const_cast<char*>(stop));
    return;
  }
  line("UdpRead heard nothing");
  end_line();
}

// Mtftp into a buffer of the file's exact size, then its digest: the
// size comes from the directory-less way a PXE program would know it.
void mtftp_digest(efi::pxe_base_code* pxe, u64 expected) {
  efi::ip_address server{};
  server.v4[0] = 10, server.v4[1] = 0, server.v4[2] = 2, server.v4[3] = 2;
  u8* buffer = static_cast<u8*>(allocate(expected ? expected : 1));
  if (!buffer) return;
  u64 size = expected;
  status s = pxe->mtftp(pxe, efi::pxe_tftp_op::read_file, buffer, 0, &size, nullptr, &server,
                        reinterpret_cast<const u8*>("served.bin"), nullptr, 0);
  if (s == efi::success) {
    sha256 digest;
    digest.add(buffer, expected);
    line("Mtftp served.bin sha256 ");
    digest.print_digest();
    end_line();
  }
  bs()->free_pool(buffer);
}

// ---- the download protocol ----

struct download_state {
  sha256 digest;
  u64 next = 0;
  bool in_order = true;
  bool finished = false;
  status result = efi::success;
};

status EFIAPI on_data(void* context, void* buffer, u64 length, u64 offset) {
  auto* st = static_cast<download_state*>(context);
  // An empty delivery only announces a position (the size, say).
  if (length == 0) return efi::success;
  if (offset != st->next) st->in_order = false;
  st->digest.add(buffer, length);
  st->next = offset + length;
  return efi::success;
}

void EFIAPI on_finish(void* context, status result) {
  auto* st = static_cast<download_state*>(context);
  st->finished = true;
  st->result = result;
}

u64 download(efi::handle device) {
  efi::download_protocol* dl = nullptr;
  if (bs()->handle_protocol(device, &efi::download_protocol_guid,
                            reinterpret_cast<void**>(&dl)) != efi::success) {
    line("no download protocol");
    end_line();
    return 0;
  }
  static download_state st;
  void* token = nullptr;
  status s = dl->start(dl, "tftp://10.0.2.2/served.bin", on_data, on_finish, &st, &token);
  if (s != efi::success) {
    line("download start status ");
    print_hex(s, 16);
    end_line();
    return 0;
  }
  for (int i = 0; i < 2000000 && !st.finished; i++) (void)dl->poll(dl);
  line("download status ");
  print_hex(st.result, 16);
  print_ascii(st.in_order ? " in order " : " out of order ");
  print_dec(st.next);
  print_ascii(" sha256 ");
  st.digest.print_digest();
  end_line();
  return st.result == efi::success ? st.next : 0;
}

}  // namespace

efi::status EFIAPI probe_main(efi::handle self, efi::system_table* table) {
  efi::systab = table;
  efi::image_handle = self;
  print(u"\r\n");
  efi::loaded_image* me = nullptr;
  if (bs()->handle_protocol(self, &efi::loaded_image_protocol_guid,
                            reinterpret_cast<void**>(&me)) != efi::success) {
    line("no loaded image");
    end_line();
    return efi::load_error;
  }
  line("LoadOptions \"");
  print(static_cast<const char16_t*>(me->load_options));
  print_ascii("\" size ");
  print_dec(me->load_options_size);
  end_line();

  // The provider is the handle with the PXE Base Code.
  efi::handle handles[8];
  u64 size = sizeof(handles);
  efi::handle provider = nullptr;
  if (bs()->locate_handle(efi::locate_search_type::by_protocol, &efi::pxe_base_code_protocol_guid,
                          nullptr, &size, handles) == efi::success && size >= sizeof(efi::handle))
    provider = handles[0];
  line(provider && provider == me->device_handle ? "device handle is the provider's"
                                                 : "device handle is not the provider's");
  end_line();

  list_and_read(me->device_handle, me);

  efi::pxe_base_code* pxe = nullptr;
  if (bs()->handle_protocol(me->device_handle, &efi::pxe_base_code_protocol_guid,
                            reinterpret_cast<void**>(&pxe)) == efi::success) {
    pxe_checks(pxe);
    // The download tells the size (the provider answers no TFTP size
    // query); Mtftp then reads into exactly that much.
    u64 served = download(me->device_handle);
    if (served) mtftp_digest(pxe, served);
  } else {
    line("no PXE Base Code");
    end_line();
  }
  line("done");
  end_line();
  return efi::success;
}

}  // namespace vesk
