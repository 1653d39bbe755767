// HMAC (RFC 2104) over any digest.
//
// There is no HMAC context of its own: the caller provides a context of
// the digest's size, calls `hmac_start`, feeds the message with the
// digest's own feed, and calls `hmac_finish`. A key longer than the
// digest's block size is replaced in the caller's buffer by its digest and
// the length variable set to the digest size; callers that must keep the
// key pass a copy.
#pragma once

#include "crypto/digest.h"

namespace vesk {

void hmac_shorten_key(const digest_descriptor* digest, void* key, size_t* key_length);
void hmac_start(const digest_descriptor* digest, void* context, void* key, size_t* key_length);
// Writes digest-size bytes to the output.
void hmac_finish(const digest_descriptor* digest, void* context, void* key, size_t* key_length,
                 void* output);

}  // namespace vesk
