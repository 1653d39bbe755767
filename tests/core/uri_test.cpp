#include "core/uri.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "core/heap.h"
#include "core/string.h"
#include "core_test_util.h"
#include "core/socket_address.h"
#include "support/socket_addresses.h"

// The tables below come from gen_vectors.py, which checks every expected
// answer against Python's urllib.parse (RFC 3986) and writes urllib's own
// answer beside it. The deliberate differences, each named in its case:
//
// - Scheme names keep their case; urllib lowers them (and so opening
//   "HTTP://..." finds no opener: scheme names compare exactly).
// - Only leading dot segments of a relative path are applied: "a/../b"
//   stays as it is below the base's directory.
// - A '%' followed by a single hexadecimal digit decodes it, as the
//   "uristring" setting type does; urllib leaves such a '%' alone. A '%'
//   followed by no hexadecimal digit (a sign, a blank) stays a '%'.
// - An empty port ("h:") is an empty text, where urllib has none.
// - A URI without scheme is written without "//" before its host.
//
// Two choices go with RFC 3986 where a literal reading would not: a scheme
// is recognised only when the text before the first ':' is a scheme name
// (letter, then letters, digits, '+', '-', '.'), so that a ':' in the path,
// query or authority of a relative reference does not make one up; and a
// reference that begins with "//" takes the reference's whole authority
// (user, password, host, port), so the base's credentials never travel to
// another host.

namespace {

using vesk::test::heap_all_free;
using vesk::uri_field;
using vesk::uri_parts;

struct parse_case {
  const char* name;
  const char* text;
  const char* fields[vesk::uri_field_count];
  const char* written;
  const char* difference;
  bool urllib_agrees;
  const char* urllib[vesk::uri_field_count];
};

const parse_case parse_cases[] = {
#define URI_PARSE_CASES
#include "uri_vectors.inc"
#undef URI_PARSE_CASES
};

struct resolve_case {
  const char* name;
  const char* base;
  const char* reference;
  const char* resolved;
  const char* difference;
  const char* urllib;
};

const resolve_case resolve_cases[] = {
#define URI_RESOLVE_CASES
#include "uri_vectors.inc"
#undef URI_RESOLVE_CASES
};

constexpr const char* field_names[] = {"scheme", "opaque", "user",  "password", "host",
                                       "port",   "path",   "query", "fragment"};

std::string show(const char* text) { return text ? "\"" + std::string(text) + "\"" : "none"; }

std::string text_of(const uri_parts* uri) {
  char buffer[256];
  uint64_t length = vesk::uri_to_text(uri, buffer, sizeof(buffer));
  EXPECT_LT(length, sizeof(buffer));
  return buffer;
}

// urllib's host: lower case, without IPv6 brackets.
std::string urllib_host(std::string host) {
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

class Uri : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk::heap_init();
    (void)vesk::working_uri.release();
  }
};

TEST_F(Uri, ParseAndWriteBack) {
  for (const parse_case& c : parse_cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.text);
    uri_parts* uri = vesk::uri_from_text(c.text);
    ASSERT_NE(uri, nullptr);
    for (uint32_t n = 0; n < vesk::uri_field_count; n++) {
      const char* got = vesk::uri_get(uri, static_cast<uri_field>(n));
      EXPECT_EQ(show(got), show(c.fields[n])) << field_names[n];
      if (!c.urllib_agrees) continue;
      std::string ours = got ? (n == 4 ? urllib_host(got) : std::string(got)) : "";
      EXPECT_EQ(got ? "\"" + ours + "\"" : "none", show(c.urllib[n])) << field_names[n] << " against urllib";
    }
    EXPECT_EQ(uri->params, nullptr);
    EXPECT_EQ(text_of(uri), c.written);
    vesk::uri_unref(uri);
  }
  EXPECT_TRUE(heap_all_free());
}

TEST_F(Uri, Resolve) {
  for (const resolve_case& c : resolve_cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.reference + " against " + c.base);
    uri_parts* base = vesk::uri_from_text(c.base);
    uri_parts* reference = vesk::uri_from_text(c.reference);
    uri_parts* resolved = vesk::uri_relative_to(base, reference);
    ASSERT_NE(resolved, nullptr);
    EXPECT_EQ(text_of(resolved), c.resolved);
    if (c.urllib) EXPECT_EQ(text_of(resolved), c.urllib) << "against urllib";
    vesk::uri_unref(resolved);
    vesk::uri_unref(reference);
    vesk::uri_unref(base);
  }
  EXPECT_TRUE(heap_all_free());
}

TEST_F(Uri, AuthorityReferenceNeverCarriesTheBasesCredentials) {
  uri_parts* base = vesk::uri_from_text("http://admin:secret@intranet:8080/boot/menu.cfg");
  uri_parts* reference = vesk::uri_from_text("//elsewhere/payload");
  uri_parts* resolved = vesk::uri_relative_to(base, reference);
  EXPECT_EQ(show(resolved->user), "none");
  EXPECT_EQ(show(resolved->password), "none");
  EXPECT_EQ(show(resolved->host), "\"elsewhere\"");
  EXPECT_EQ(show(resolved->port), "none");
  EXPECT_EQ(show(resolved->scheme), "\"http\"");
  vesk::uri_unref(resolved);
  vesk::uri_unref(reference);
  vesk::uri_unref(base);
}

TEST_F(Uri, NoBaseOrAnAbsoluteReferenceIsTheReferenceItself) {
  uri_parts* reference = vesk::uri_from_text("x/y");
  uri_parts* resolved = vesk::uri_relative_to(nullptr, reference);
  EXPECT_EQ(resolved, reference);
  EXPECT_EQ(reference->refcnt.count, 1) << "a new reference to the same URI";
  vesk::uri_unref(resolved);
  vesk::uri_unref(reference);
  EXPECT_TRUE(heap_all_free());
}

TEST_F(Uri, EscapeSetsPerField) {
  struct row {
    uri_field field;
    const char* escaped;
  };
  // The same text through each field's rules.
  const char* text = "/#:@?=& %~";
  const row rows[] = {
      {uri_field::scheme, "%2F%23%3A%40%3F%3D%26%20%25~"},
      {uri_field::opaque, "%2F%23:@?=&%20%25~"},
      {uri_field::user, "%2F%23%3A%40%3F=&%20%25~"},
      {uri_field::password, "%2F%23%3A%40%3F=&%20%25~"},
      {uri_field::host, "%2F%23:%40%3F=&%20%25~"},
      {uri_field::port, "%2F%23%3A%40%3F=&%20%25~"},
      {uri_field::path, "/%23%3A%40%3F=&%20%25~"},
      {uri_field::query, "/%23%3A%40%3F=&%20%25~"},
      {uri_field::fragment, "%2F%23%3A%40%3F=&%20%25~"},
  };
  for (const row& r : rows) {
    char buffer[64];
    EXPECT_EQ(vesk::uri_escape_field_text(r.field, text, buffer, sizeof(buffer)), strlen(r.escaped));
    EXPECT_STREQ(buffer, r.escaped) << field_names[static_cast<int>(r.field)];
  }
  const uint8_t bytes[] = {0x00, 0x1f, 0x7f, 0xe9, 'a'};
  char buffer[32];
  EXPECT_EQ(vesk::uri_escape_field(uri_field::path, bytes, sizeof(bytes), buffer, sizeof(buffer)), 13u);
  EXPECT_STREQ(buffer, "%00%1F%7F%E9a");
}

TEST_F(Uri, TextOutputFollowsSnprintfRules) {
  uri_parts* uri = vesk::uri_from_text("http://host/a%20file");
  char small[10];
  std::memset(small, 'x', sizeof(small));
  EXPECT_EQ(vesk::uri_to_text(uri, small, sizeof(small)), 20u) << "the full length";
  EXPECT_STREQ(small, "http://ho");
  EXPECT_EQ(vesk::uri_to_text(uri, nullptr, 0), 20u);
  char* copy = vesk::uri_to_new_text(uri);
  EXPECT_STREQ(copy, "http://host/a%20file");
  vesk::free(copy);

  char empty[4] = "zzz";
  EXPECT_EQ(vesk::uri_to_text(nullptr, empty, sizeof(empty)), 0u);
  EXPECT_STREQ(empty, "");
  vesk::uri_unref(uri);
  EXPECT_TRUE(heap_all_free());
}

TEST_F(Uri, PortsParseInBaseZero) {
  struct row {
    const char* text;
    uint32_t port;
  };
  const row rows[] = {
      {"http://h:010/", 8}, {"http://h:0x1f/", 31}, {"http://h:8080/", 8080}, {"http://h/", 69}};
  for (const row& r : rows) {
    uri_parts* uri = vesk::uri_from_text(r.text);
    EXPECT_EQ(vesk::uri_port_or(uri, 69), r.port) << r.text;
    vesk::uri_unref(uri);
  }
  EXPECT_EQ(vesk::uri_port_or(nullptr, 80), 80u);
}

TEST_F(Uri, CloneCopiesEveryText) {
  uri_parts* uri = vesk::uri_from_text("tftp://u:p@h:1/a?b#c");
  uri_parts* copy = vesk::uri_clone(uri);
  ASSERT_NE(copy, nullptr);
  vesk::uri_unref(uri);
  // The original's texts are gone; the copy's are its own.
  EXPECT_EQ(text_of(copy), "tftp://u:p@h:1/a?b#c");
  vesk::uri_unref(copy);
  EXPECT_TRUE(heap_all_free());
}

// A parameter list of the tests' own, freed by its last reference.
struct test_params {
  vesk::param_list list;
  int releases;
};
void test_params_release(vesk::refcounter* counter) {
  vesk::owner_at<test_params>(counter, offsetof(test_params, list.refcnt))->releases++;
}

TEST_F(Uri, ParamsSuffixTakesTheNamedListFromTheRegistry) {
  test_params form{{{0, test_params_release}, {}, "login", {}}, 0};
  vesk::list_init(&form.list.params);
  vesk::list_insert_back(&form.list.links, &vesk::param_list_registry);
  EXPECT_EQ(vesk::param_list_find("login"), &form.list);
  EXPECT_EQ(vesk::param_list_find("other"), nullptr);
  EXPECT_EQ(vesk::param_list_find(nullptr), nullptr);

  uri_parts* uri = vesk::uri_from_text("http://h/form##params=login");
  EXPECT_EQ(uri->params, &form.list);
  EXPECT_EQ(show(uri->path), "\"/form\"") << "the suffix is cut off";
  EXPECT_TRUE(vesk::list_empty(&vesk::param_list_registry)) << "the registry's reference passed on";

  // A resolved reference with a path takes the reference's list (none here).
  uri_parts* other = vesk::uri_from_text("next");
  uri_parts* resolved = vesk::uri_relative_to(uri, other);
  EXPECT_EQ(resolved->params, nullptr);
  vesk::uri_unref(resolved);
  // One with only a fragment keeps the base's list and shares it.
  uri_parts* fragment = vesk::uri_from_text("#x");
  resolved = vesk::uri_relative_to(uri, fragment);
  EXPECT_EQ(resolved->params, nullptr) << "a fragment reference brings its own (none)";
  vesk::uri_unref(resolved);
  uri_parts* empty = vesk::uri_from_text("");
  resolved = vesk::uri_relative_to(uri, empty);
  EXPECT_EQ(resolved->params, &form.list);
  EXPECT_EQ(form.list.refcnt.count, 1);
  vesk::uri_unref(resolved);
  vesk::uri_unref(empty);
  vesk::uri_unref(fragment);
  vesk::uri_unref(other);

  vesk::uri_unref(uri);
  EXPECT_EQ(form.releases, 1) << "the last URI let the list go";
  EXPECT_TRUE(heap_all_free());
}

TEST_F(Uri, ParamsSuffixWithoutANameFindsAnUnnamedList) {
  test_params form{{{0, test_params_release}, {}, nullptr, {}}, 0};
  vesk::list_insert_back(&form.list.links, &vesk::param_list_registry);
  uri_parts* uri = vesk::uri_from_text("http://h/x##params");
  EXPECT_EQ(uri->params, &form.list);
  vesk::uri_unref(uri);
  EXPECT_EQ(form.releases, 1);
}

TEST_F(Uri, JoinPath) {
  struct row {
    const char* base;
    const char* relative;
    const char* joined;
  };
  const row rows[] = {
      {"/x/y/z.cfg", "a", "/x/y/a"},
      {"/x/", "./a", "/x/a"},
      {"z.cfg", "a", "./a"},  // a base without a '/' has the directory "."
      {"/", "../a", "/a"},
      {"/x/y", "/abs", "/abs"},
  };
  for (const row& r : rows) {
    char* joined = vesk::uri_join_path(r.base, r.relative);
    EXPECT_STREQ(joined, r.joined) << r.base << " + " << r.relative;
    vesk::free(joined);
  }
  EXPECT_TRUE(heap_all_free());
}

TEST_F(Uri, Unescape) {
  struct row {
    const char* text;
    std::string decoded;
  };
  const row rows[] = {
      {"a%20b", "a b"}, {"%41%42", "AB"}, {"%-1", "%-1"}, {"%+f", "%+f"}, {"% f", "% f"},
      {"%zz", "%zz"},   {"%4", "\x04"},   {"%4g", "\x04g"}, {"%", "%"},   {"100%", "100%"},
      {"%00x", std::string("\0x", 2)},
  };
  for (const row& r : rows) {
    char out[16];
    size_t n = vesk::uri_unescape(r.text, out, sizeof(out));
    EXPECT_EQ(std::string(out, n), r.decoded) << r.text;
  }
  // At most `max` bytes are written; the decoded length is still counted.
  char out[4] = {'-', '-', '-', '-'};
  EXPECT_EQ(vesk::uri_unescape("%41bcdef", out, 2), 6u);
  EXPECT_EQ(std::string(out, 4), "Ab--");
}

TEST_F(Uri, ForTftp) {
  vesk::socket_address server = vesk::test::sockaddr_ipv4("10.0.0.1");

  uri_parts* uri = vesk::uri_for_tftp(&server, "boot/pxe%20file.0");
  ASSERT_NE(uri, nullptr);
  EXPECT_EQ(text_of(uri), "tftp://10.0.0.1/boot/pxe%2520file.0") << "the name is taken as it is";
  EXPECT_EQ(show(uri->path), "\"boot/pxe%20file.0\"");
  vesk::uri_unref(uri);

  server.port = vesk::be16::from_host(6969);
  uri = vesk::uri_for_tftp(&server, "/f");
  EXPECT_EQ(text_of(uri), "tftp://10.0.0.1:6969/f");
  vesk::uri_unref(uri);

  // A name with a scheme is a URI of its own; one with an opaque part is
  // a file name.
  uri = vesk::uri_for_tftp(&server, "http://boot/x.efi");
  EXPECT_EQ(text_of(uri), "http://boot/x.efi");
  vesk::uri_unref(uri);
  uri = vesk::uri_for_tftp(&server, "c:file");
  EXPECT_EQ(show(uri->host), "\"10.0.0.1\"");
  EXPECT_EQ(show(uri->path), "\"c:file\"");
  vesk::uri_unref(uri);

  EXPECT_EQ(vesk::uri_for_tftp(&server, nullptr), nullptr);
  EXPECT_EQ(vesk::uri_for_tftp(&server, ""), nullptr);
  server.family = vesk::socket_family::ipv6;
  EXPECT_EQ(vesk::uri_for_tftp(&server, "f"), nullptr) << "no text form for the address";
  EXPECT_TRUE(heap_all_free());
}

TEST_F(Uri, WorkingUriFollowsEachImage) {
  uri_parts* first = vesk::uri_from_text("http://h/dir/s.cfg");
  vesk::working_uri_set(first);
  EXPECT_EQ(text_of(vesk::working_uri.get()), "http://h/dir/s.cfg");
  uri_parts* next = vesk::uri_from_text("sub/t.cfg");
  vesk::working_uri_set(next);
  EXPECT_EQ(text_of(vesk::working_uri.get()), "http://h/dir/sub/t.cfg") << "resolved against the old one";
  vesk::working_uri_set(nullptr);
  EXPECT_EQ(vesk::working_uri, nullptr);
  vesk::uri_unref(next);
  vesk::uri_unref(first);
  EXPECT_TRUE(heap_all_free());
}

}  // namespace

// What the console shows never carries the password; the written form
// keeps it for the protocols.
TEST_F(Uri, TheDisplayFormHidesThePassword) {
  struct row {
    const char* name;
    const char* text;
    const char* shown;
  };
  const row rows[] = {
      {"user and password", "http://joe:s3cret@boot.example/x", "http://joe:***@boot.example/x"},
      {"user only", "http://joe@boot.example/x", "http://joe@boot.example/x"},
      {"no credentials", "tftp://10.0.0.1/pxe.0", "tftp://10.0.0.1/pxe.0"},
      {"empty password", "http://joe:@h/", "http://joe:***@h/"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    uri_parts* uri = vesk::uri_from_text(r.text);
    ASSERT_NE(uri, nullptr);
    char shown[128];
    vesk::u64 length = vesk::uri_to_display_text(uri, shown, sizeof(shown));
    EXPECT_EQ(std::string(shown), r.shown);
    EXPECT_EQ(length, std::strlen(r.shown));
    EXPECT_EQ(text_of(uri), r.text) << "the written form is unchanged";
    vesk::uri_unref(uri);
  }
  EXPECT_TRUE(heap_all_free());
}
