// Key derivation over HMAC-SHA1: the IEEE 802.11i pseudo-random function
// and PBKDF2 (RFC 2898). Neither touches the caller's key.
#pragma once

#include "core.h"

namespace vesk {

// HMAC-SHA1 over label || 0x00 || data || counter for counter 0, 1, ...,
// until the output is full.
void kdf_sha1_prf(const void* key, size_t key_length, const char* label, const void* data,
                  size_t data_length, void* output, size_t output_length);

// PBKDF2 with HMAC-SHA1. An iteration count of 0 or less gives all zeros.
void kdf_sha1_pbkdf2(const void* password, size_t password_length, const void* salt,
                     size_t salt_length, int iterations, void* output, size_t output_length);

}  // namespace vesk
