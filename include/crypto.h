// The face of the cryptography: the digests (MD5, SHA-1, SHA-256) and HMAC
// over them, the 802.11 PRF and PBKDF2, the ciphers (AES with key unwrap,
// ARC4), the system random bit generator and the wiping of secrets.
#pragma once

#include "crypto/aes.h"
#include "crypto/arc4.h"
#include "crypto/bytes.h"
#include "crypto/cipher.h"
#include "crypto/csprng.h"
#include "crypto/digest.h"
#include "crypto/hmac.h"
#include "crypto/kdf.h"
#include "crypto/md5.h"
#include "crypto/sha1.h"
#include "crypto/sha256.h"
