#include "crypto/aes.h"

#include "core.h"
#include "crypto/bytes.h"

namespace vesk {
namespace {


// Each entry holds eight bytes so that one unaligned 32-bit read at offset
// 4, 3, 2 or 1 yields the (Inv)MixColumns column of its byte for row 0, 1,
// 2 or 3; byte 0 is the (inverse) S-box value alone.
//   encryption, s = S(x):  s  s  s 3s 2s  s  s 3s
//   decryption, x = S^-1:  x 9x 13x 11x 14x 9x 13x 11x   (indexed by S(x))
struct aes_tables {
  u8 encrypt[256][8];
  u8 decrypt[256][8];
};

constexpr u8 xtime(u8 x) { return static_cast<u8>(x << 1 ^ (x & 0x80 ? 0x1b : 0)); }
constexpr u8 rotl8(u8 x, int n) { return static_cast<u8>(x << n | x >> (8 - n)); }

// Built by the compiler: walking the multiplicative group with generator 3
// gives each element p with its inverse q, whose affine transform is the
// S-box value of p.
constexpr aes_tables build_tables() {
  aes_tables t{};
  u8 sbox[256] = {};
  u8 p = 1, q = 1;
  do {
    p = static_cast<u8>(p ^ xtime(p));
    q = static_cast<u8>(q ^ q << 1);
    q = static_cast<u8>(q ^ q << 2);
    q = static_cast<u8>(q ^ q << 4);
    if (q & 0x80) q ^= 0x09;
    sbox[p] = static_cast<u8>(q ^ rotl8(q, 1) ^ rotl8(q, 2) ^ rotl8(q, 3) ^ rotl8(q, 4) ^ 0x63);
  } while (p != 1);
  sbox[0] = 0x63;
  for (int x = 0; x < 256; ++x) {
    u8 s = sbox[x];
    u8 s2 = xtime(s), s3 = static_cast<u8>(s2 ^ s);
    u8 row[8] = {s, s, s, s3, s2, s, s, s3};
    for (int k = 0; k < 8; ++k) t.encrypt[x][k] = row[k];
    u8 x1 = static_cast<u8>(x), x2 = xtime(x1), x4 = xtime(x2), x8 = xtime(x4);
    u8 x9 = static_cast<u8>(x8 ^ x1), x11 = static_cast<u8>(x8 ^ x2 ^ x1);
    u8 x13 = static_cast<u8>(x8 ^ x4 ^ x1), x14 = static_cast<u8>(x8 ^ x4 ^ x2);
    u8 inv[8] = {x1, x9, x13, x11, x14, x9, x13, x11};
    for (int k = 0; k < 8; ++k) t.decrypt[s][k] = inv[k];
  }
  return t;
}

constexpr aes_tables tables = build_tables();
static_assert(tables.encrypt[0][0] == 0x63 && tables.encrypt[0x53][0] == 0xed);
static_assert(tables.decrypt[0x63][0] == 0x00 && tables.decrypt[0xed][0] == 0x53);

[[gnu::always_inline]] inline u32 column(const u8 (*table)[8], u32 byte, size_t offset) {
  return load_le32(&table[byte][offset]);
}
[[gnu::always_inline]] inline u32 sub_byte(u32 byte) { return tables.encrypt[byte][0]; }

u32 sub_word(u32 w) {
  return sub_byte(w & 0xff) | sub_byte(w >> 8 & 0xff) << 8 | sub_byte(w >> 16 & 0xff) << 16 |
         sub_byte(w >> 24) << 24;
}

// InvMixColumns of one round-key column: the forward S-box undoes the
// inverse S-box inside the decryption entries.
u32 inv_mix_column(u32 w) {
  return column(tables.decrypt, sub_byte(w & 0xff), 4) ^
         column(tables.decrypt, sub_byte(w >> 8 & 0xff), 3) ^
         column(tables.decrypt, sub_byte(w >> 16 & 0xff), 2) ^
         column(tables.decrypt, sub_byte(w >> 24), 1);
}

// One full round over the four columns. Row r of output column c comes from
// input column c + r * step (step 1 to encrypt, 3 to decrypt: the inverse
// row shift).
template <size_t Step>
[[gnu::always_inline]] inline void full_round(const u8 (*table)[8], const u32* in, u32* out,
                                              const u32* key) {
#pragma clang loop unroll(full)
  for (size_t c = 0; c < 4; ++c) {
    out[c] = column(table, in[c] & 0xff, 4) ^ column(table, in[(c + Step) % 4] >> 8 & 0xff, 3) ^
             column(table, in[(c + 2 * Step) % 4] >> 16 & 0xff, 2) ^
             column(table, in[(c + 3 * Step) % 4] >> 24, 1) ^ key[c];
  }
}

template <size_t Step>
[[gnu::always_inline]] inline void final_round(const u8 (*table)[8], const u32* in, u8* out,
                                               const u32* key) {
#pragma clang loop unroll(full)
  for (size_t c = 0; c < 4; ++c) {
    u32 w = u32{table[in[c] & 0xff][0]} | u32{table[in[(c + Step) % 4] >> 8 & 0xff][0]} << 8 |
            u32{table[in[(c + 2 * Step) % 4] >> 16 & 0xff][0]} << 16 |
            u32{table[in[(c + 3 * Step) % 4] >> 24][0]} << 24;
    store_le32(out + 4 * c, w ^ key[c]);
  }
}

template <size_t Step>
void crypt_block(const u8 (*table)[8], const u32* keys, u32 round_keys, const void* source,
                 void* destination) {
  u8* out = static_cast<u8*>(destination);
  if (round_keys != 11 && round_keys != 13 && round_keys != 15) {
    memset(out, 0, 16);
    return;
  }
  const u8* in = static_cast<const u8*>(source);
  u32 a[4], b[4];
  for (size_t c = 0; c < 4; ++c) a[c] = load_le32(in + 4 * c) ^ keys[c];
  // Full rounds come in pairs that swap the two state buffers; the count of
  // full rounds (9, 11 or 13) leaves one over before the final round.
  const u32* key = keys + 4;
  u32 full_rounds = round_keys - 2;
  for (u32 round = 0; round + 1 < full_rounds; round += 2, key += 8) {
    full_round<Step>(table, a, b, key);
    full_round<Step>(table, b, a, key + 4);
  }
  full_round<Step>(table, a, b, key);
  final_round<Step>(table, b, out, key + 4);
}

}  // namespace

int aes_set_key(void* ctx, const void* key, size_t key_length) {
  auto* context = static_cast<aes_context*>(ctx);
  if (key_length != 16 && key_length != 24 && key_length != 32) {
    crypto_bytes::wipe(context, sizeof *context);
    return error_code(errnum::einval, errfile_cipher, 1);
  }
  const u8* k = static_cast<const u8*>(key);
  size_t nk = key_length / 4;
  u32 rounds = static_cast<u32>(nk + 7);
  size_t words = 4 * rounds;
  u32* w = context->encrypt_keys;
  for (size_t i = 0; i < nk; ++i) w[i] = load_le32(k + 4 * i);
  u8 rcon = 1;
  for (size_t i = nk; i < words; ++i) {
    u32 t = w[i - 1];
    if (i % nk == 0) {
      t = sub_word(crypto_bytes::rotr32(t, 8)) ^ rcon;
      rcon = xtime(rcon);
    } else if (nk > 6 && i % nk == 4) {
      t = sub_word(t);
    }
    w[i] = w[i - nk] ^ t;
  }
  u32* d = context->decrypt_keys;
  size_t last = rounds - 1;
  for (size_t c = 0; c < 4; ++c) {
    d[c] = w[4 * last + c];
    d[4 * last + c] = w[c];
  }
  for (size_t r = 1; r < last; ++r)
    for (size_t c = 0; c < 4; ++c) d[4 * r + c] = inv_mix_column(w[4 * (last - r) + c]);
  context->round_keys = rounds;
  return 0;
}

void aes_encrypt_block(void* ctx, const void* source, void* destination, size_t) {
  auto* context = static_cast<const aes_context*>(ctx);
  crypt_block<1>(tables.encrypt, context->encrypt_keys, context->round_keys, source, destination);
}

void aes_decrypt_block(void* ctx, const void* source, void* destination, size_t) {
  auto* context = static_cast<const aes_context*>(ctx);
  crypt_block<3>(tables.decrypt, context->decrypt_keys, context->round_keys, source, destination);
}

namespace {
void aes_set_iv(void*, const void*) {}
}  // namespace

constexpr cipher_descriptor aes_cipher = {
    .name = "aes",
    .context_size = sizeof(aes_context),
    .block_size = 16,
    .set_key = aes_set_key,
    .set_iv = aes_set_iv,
    .encrypt = aes_encrypt_block,
    .decrypt = aes_decrypt_block,
};

}  // namespace vesk
