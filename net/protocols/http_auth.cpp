// HTTP authentication: the challenge reader, the Authorization header, and
// the Basic and Digest (RFC 2617: MD5, MD5-sess, qop "auth") schemes.
#include "core.h"
#include "crypto.h"
#include "net/protocols/http.h"
#include "settings.h"

namespace vesk {

namespace {

constexpr int basic_no_user = error_code(errnum::eacces, errfile_http_basic);
constexpr int basic_no_memory = error_code(errnum::enomem, errfile_http_basic);
constexpr int digest_incomplete = error_code(errnum::einval, errfile_http_digest);
constexpr int digest_no_user = error_code(errnum::eacces, errfile_http_digest);
constexpr int digest_unsafe = error_code(errnum::einval, errfile_http_digest, 1);

char* at(char* buffer, u64 offset) { return buffer ? buffer + offset : nullptr; }

// A value that goes between double quotes in the header: a quote, a
// backslash or a control byte would end the field or the line early.
bool quotable(const char* text) {
  if (!text) return true;
  for (const u8* p = reinterpret_cast<const u8*>(text); *p; p++)
    if (*p < 0x20 || *p == 0x7f || *p == '"' || *p == '\\') return false;
  return true;
}

// MD5 over the fields joined with ':', as 32 lower-case hex digits.
template <size_t N>
void digest_of(char (&out)[33], const char* const (&fields)[N]) {
  digest_context context;
  md5_digest.start(&context);
  for (size_t i = 0; i < N; i++) {
    if (i) md5_digest.feed(&context, ":", 1);
    md5_digest.feed(&context, fields[i], strlen(fields[i]));
  }
  u8 digest[16];
  md5_digest.finish(&context, digest);
  base16_format(0, digest, sizeof(digest), out, sizeof(out));
}

// From the system random bit generator once it has started, so that a
// server cannot foresee it; the plain generator before.
u32 client_nonce() {
  u32 value;
  if (system_csprng.valid && csprng_generate(&system_csprng, nullptr, 0, false, &value, sizeof(value)) == 0)
    return value;
  return static_cast<u32>(random());
}

}  // namespace

char* http_token(char** position, char** value) {
  if (value) *value = nullptr;
  char* p = *position;
  while (*p && isspace(static_cast<u8>(*p))) p++;
  if (!*p) {
    *position = p;
    return nullptr;
  }
  char* token = p;
  char quote = 0;
  for (; *p; p++) {
    if (quote) {
      if (*p == quote) break;
      continue;
    }
    if (isspace(static_cast<u8>(*p))) break;
    if (value && !*value && *p == '=') {
      *p = 0;
      *value = p + 1;
      if (p[1] == '"' || p[1] == '\'') {
        quote = p[1];
        p++;
        *value = p + 1;
      }
    }
  }
  // An unquoted value followed by ", " would otherwise keep the comma
  // (algorithm=MD5-sess, qop=...), and no longer name what it names.
  if (value && *value && !quote && p > *value && p[-1] == ',') p[-1] = 0;
  if (*p) *p++ = 0;
  *position = p;
  return token;
}

int http_auth_challenge_read(http_transaction* txn, char* value) {
  char* position = value;
  const char* name = http_token(&position, nullptr);
  if (!name) return error_code(errnum::eproto, errfile_http);
  const http_auth_scheme* scheme = nullptr;
  for (const http_auth_scheme& candidate : http_auth_schemes) {
    if (strcasecmp(candidate.name, name) == 0) {
      scheme = &candidate;
      break;
    }
  }
  if (!scheme) return error_code(errnum::enotsup, errfile_http);
  txn->response.challenged = scheme;
  char* param_value;
  while (const char* token = http_token(&position, &param_value)) {
    for (const http_auth_param& param : http_auth_params)
      if (strcasecmp(param.name, token) == 0) txn->response.*param.field = param_value;
  }
  // Answered once: a challenge after credentials were sent fails.
  if (!txn->auth) txn->response.flags |= http_resp_retry;
  return 0;
}

int http_auth_header_write(http_transaction* txn, char* buffer, i64 size) {
  if (!txn->auth) return 0;
  u64 length = snprintf_clamped(buffer, size, "%s ", txn->auth->name);
  int rc = txn->auth->format(txn, at(buffer, length), size - static_cast<i64>(length));
  if (rc < 0) return rc;
  return static_cast<int>(length) + rc;
}

// ---- Credentials -----------------------------------------------------------------

namespace {

void wipe_text(char* text) {
  if (!text) return;
  memset(text, 0, strlen(text));
  free(text);
}

// The URI's user and password; with no user in the URI, the "username"
// and "password" settings that the login form stores, but only for the
// host the user asked for: a server that redirects elsewhere must not
// pass them on (Basic sends them in the clear). False when there is no
// user name either way. The settings' texts are never written into the
// URI.
bool take_credentials(http_transaction* txn) {
  if (txn->uri->user) {
    txn->user = txn->uri->user;
    txn->password = txn->uri->password ? txn->uri->password : "";
    return true;
  }
  http_auth_forget_login(txn);
  if (strcasecmp(txn->uri->host, txn->login_host) != 0) return false;
  if (cfg_fetch_string_copy(nullptr, &setting_username, &txn->login_user) < 0 || !txn->login_user[0]) {
    http_auth_forget_login(txn);
    return false;
  }
  // No password setting: an empty password, as for a URI without one.
  if (cfg_fetch_string_copy(nullptr, &setting_password, &txn->login_password) < 0) txn->login_password = nullptr;
  txn->user = txn->login_user;
  txn->password = txn->login_password ? txn->login_password : "";
  return true;
}

}  // namespace

void http_auth_forget_login(http_transaction* txn) {
  wipe_text(txn->login_user);
  wipe_text(txn->login_password);
  txn->login_user = nullptr;
  txn->login_password = nullptr;
}

// ---- Basic -----------------------------------------------------------------------

int http_basic_prepare(http_transaction* txn) {
  if (!take_credentials(txn)) return basic_no_user;
  return 0;
}

int http_basic_format(http_transaction* txn, char* buffer, i64 size) {
  u64 length = snprintf(nullptr, 0, "%s:%s", txn->user, txn->password);
  char* credentials = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
  if (!credentials) return basic_no_memory;
  snprintf(credentials, length + 1, "%s:%s", txn->user, txn->password);
  u64 written = base64_format(credentials, length, buffer, size < 0 ? 0 : static_cast<u64>(size));
  // The password leaves no copy behind in freed memory.
  memset(credentials, 0, static_cast<size_t>(length));
  free(credentials);
  return static_cast<int>(written);
}

// ---- Digest ----------------------------------------------------------------------

void http_digest_respond(http_transaction* txn) {
  const http_response& challenge = txn->response;
  char ha1[33], ha2[33];
  digest_of(ha1, {txn->user, challenge.realm, txn->password});
  if (txn->send_algorithm && strcmp(txn->send_algorithm, "MD5-sess") == 0) {
    char base[33];
    memcpy(base, ha1, sizeof(base));
    digest_of(ha1, {base, challenge.nonce, txn->cnonce});
  }
  digest_of(ha2, {txn->method->name, txn->target});
  if (txn->send_qop) {
    digest_of(txn->response_digest, {ha1, challenge.nonce, "00000001", txn->cnonce, txn->send_qop, ha2});
  } else {
    digest_of(txn->response_digest, {ha1, challenge.nonce, ha2});
  }
}

int http_digest_prepare(http_transaction* txn) {
  const http_response& challenge = txn->response;
  if (!challenge.realm || !challenge.nonce) return digest_incomplete;
  if (!take_credentials(txn)) return digest_no_user;
  if (!quotable(txn->user) || !quotable(challenge.realm) || !quotable(challenge.nonce) ||
      !quotable(challenge.opaque) || !quotable(txn->target))
    return digest_unsafe;
  if (challenge.qop) {
    txn->send_qop = "auth";
    snprintf(txn->cnonce, sizeof(txn->cnonce), "%08lx", u64{client_nonce()});
    txn->send_algorithm =
        challenge.algorithm && strcasecmp(challenge.algorithm, "MD5-sess") == 0 ? "MD5-sess" : "MD5";
  }
  http_digest_respond(txn);
  return 0;
}

int http_digest_format(http_transaction* txn, char* buffer, i64 size) {
  const http_response& challenge = txn->response;
  // A retry for another reason (a 503 after the answer) brings no fresh
  // challenge to answer.
  if (!challenge.realm || !challenge.nonce) return digest_incomplete;
  auto left = [&](u64 used) { return size - static_cast<i64>(used); };
  u64 length = snprintf_clamped(buffer, size, "realm=\"%s\", nonce=\"%s\", uri=\"%s\", username=\"%s\"",
                                challenge.realm, challenge.nonce, txn->target, txn->user);
  if (challenge.opaque)
    length += snprintf_clamped(at(buffer, length), left(length), ", opaque=\"%s\"", challenge.opaque);
  if (txn->send_qop)
    length += snprintf_clamped(at(buffer, length), left(length),
                               ", qop=%s, algorithm=%s, cnonce=\"%s\", nc=00000001", txn->send_qop,
                               txn->send_algorithm, txn->cnonce);
  length += snprintf_clamped(at(buffer, length), left(length), ", response=\"%s\"", txn->response_digest);
  return static_cast<int>(length);
}

}  // namespace vesk
