/*
 * Checks HII package lists and keeps the ones that pass in a fake database with the new, remove
 * and export calls. hii_check walks the packages, hands forms and string packages to their own
 * checkers, and resolves the string ids last, once all strings are known. The first problem ends
 * the check and comes back as text. new_list stores a copy and its summary under a new handle,
 * which remove_list and export_lists then look up.
 */
#include "support/fake_hii.h"

#include <cstring>

namespace vesk::test {
namespace {

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
// Widens both halves before the shift, so a high bit never lands in a signed int.
uint32_t le32(const uint8_t* p) { return uint32_t(le16(p)) | uint32_t(le16(p + 2)) << 16; }

// Walks the opcodes after the package header. String ids are only gathered in ids, because the
// string package may come later in the list.
std::string check_forms(const uint8_t* p, size_t len, hii_summary* s, std::vector<uint16_t>* ids) {
  size_t at = 0;
  int depth = 0;
  while (at < len) {
    if (at + 2 > len) return "an opcode header runs past the forms package";
    uint8_t op = p[at];
    // The low seven bits are the length and the top bit opens a scope: 0x86 means six bytes with a
    // scope.
    size_t oplen = p[at + 1] & 0x7f;
    bool scope = p[at + 1] & 0x80;
    // The minimum of 2 keeps the walk moving, and the upper bound keeps the operand reads below
    // inside the package.
    if (oplen < 2 || at + oplen > len) return "opcode " + std::to_string(op) + " has a bad length";
    const uint8_t* o = p + at;
    auto want = [&](size_t n) { return oplen == n; };
    switch (op) {
      case 0x0e:  // FORM_SET
        // The test for 23 comes first so that o[22], the GUID count, can be read. One class GUID
        // makes a length of 39.
        if (oplen < 23 || !want(23 + 16 * size_t(o[22]))) return "FORM_SET length";
        if (!scope) return "FORM_SET without scope";
        s->class_guids = o[22];
        ids->push_back(le16(o + 18));
        ids->push_back(le16(o + 20));
        break;
      case 0x01:  // FORM
        if (!want(6) || !scope) return "FORM length or scope";
        ids->push_back(le16(o + 4));
        break;
      case 0x03:  // TEXT
        if (!want(8) || scope) return "TEXT length or scope";
        s->texts++;
        ids->push_back(le16(o + 2));
        ids->push_back(le16(o + 4));
        ids->push_back(le16(o + 6));
        break;
      case 0x1c:  // STRING
        if (!want(16) || scope) return "STRING length or scope";
        if (o[13] > o[14]) return "STRING MinSize above MaxSize";
        s->questions.push_back(le16(o + 6));
        ids->push_back(le16(o + 2));
        ids->push_back(le16(o + 4));
        ids->push_back(le16(o + 10));
        // The store must be declared before the question that uses it, since varstores counts only
        // those met so far.
        if (le16(o + 8) == 0 || le16(o + 8) > s->varstores) return "STRING names no variable store";
        break;
      case 0x25:  // VARSTORE_NAME_VALUE
        if (!want(20) || scope) return "VARSTORE_NAME_VALUE length or scope";
        s->varstores++;
        if (le16(o + 2) != s->varstores) return "variable store ids do not count from 1";
        break;
      case 0x5f:  // GUID
        if (!want(21) || scope) return "GUID length or scope";
        break;
      case 0x29:  // END
        if (!want(2)) return "END length";
        // Refusing an unmatched END keeps depth from going below zero.
        if (depth == 0) return "END without an open scope";
        depth--;
        break;
      default:
        return "unexpected opcode " + std::to_string(op);
    }
    if (scope) depth++;
    s->opcodes.push_back(op);
    at += oplen;
  }
  if (depth != 0) return "scopes left open";
  return "";
}

// Takes the package with its header, unlike check_forms, so the offsets count from the package
// start. The minimum of 47 is the fixed 46 bytes plus a terminator.
std::string check_strings(const uint8_t* p, size_t len, hii_summary* s, uint16_t* language_name) {
  if (len < 47) return "string package header too short";
  uint32_t hdr = le32(p + 4), info = le32(p + 8);
  if (hdr < 47 || hdr > len || info != hdr) return "string package header sizes";
  *language_name = le16(p + 44);
  const uint8_t* lang = p + 46;
  // strnlen returns its bound when it finds no terminator. With hdr 52 the bound is 6, and "en-US"
  // gives 5.
  size_t lang_len = strnlen(reinterpret_cast<const char*>(lang), hdr - 46);
  if (lang_len == hdr - 46) return "language text not terminated";
  s->language.assign(reinterpret_cast<const char*>(lang), lang_len);
  size_t at = info;
  for (;;) {
    if (at >= len) return "string blocks run past the package";
    uint8_t type = p[at++];
    if (type == 0x00) break;
    if (type != 0x14) return "unexpected string block " + std::to_string(type);
    std::string text;
    for (;;) {
      if (at + 2 > len) return "a string runs past the package";
      uint16_t c = le16(p + at);
      at += 2;
      if (!c) break;
      // Keeps the low byte of each 16-bit character, so text outside that range is not preserved.
      text.push_back(char(c));
    }
    s->strings.push_back(text);
  }
  if (at != len) return "bytes after the end block";
  return "";
}

}  // namespace

// Expects an empty summary, because the checkers add to its counts and lists. The 20-byte header
// is a GUID and the total length.
std::string hii_check(const uint8_t* list, size_t size, hii_summary* s) {
  if (size < 20) return "list header too short";
  if (le32(list + 16) != size) return "list length is not the block's";
  size_t at = 20;
  std::vector<uint16_t> ids;
  uint16_t language_name = 0;
  bool forms = false, strings = false, ended = false;
  while (at < size) {
    if (ended) return "a package after the end package";
    if (at + 4 > size) return "package header runs past the list";
    uint32_t word = le32(list + at);
    // The low 24 bits are the length and the top 8 the type: 0x04000034 is a string package of 52
    // bytes.
    size_t len = word & 0xffffff;
    uint8_t type = uint8_t(word >> 24);
    // A length under 4 could not cover the package's own header, and 0 would stall the loop.
    if (len < 4 || at + len > size) return "package length";
    const uint8_t* body = list + at;
    std::string problem;
    if (type == 0x02) {
      forms = true;
      problem = check_forms(body + 4, len - 4, s, &ids);
    } else if (type == 0x04) {
      strings = true;
      problem = check_strings(body, len, s, &language_name);
    } else if (type == 0xdf) {
      if (len != 4) return "end package length";
      ended = true;
    } else {
      return "unexpected package type " + std::to_string(type);
    }
    if (!problem.empty()) return problem;
    at += len;
  }
  if (!forms || !strings || !ended) return "a forms, strings or end package is missing";
  // The language's name is a string id as well and has to resolve like the others. Ids count from
  // 1, so 0 is refused.
  ids.push_back(language_name);
  for (uint16_t id : ids)
    if (id == 0 || id > s->strings.size()) return "string id " + std::to_string(id) + " is not in the package";
  return "";
}

fake_hii_database::fake_hii_database() {
  holder_.db = {};
  holder_.db.new_package_list = new_list;
  holder_.db.remove_package_list = remove_list;
  holder_.db.export_package_lists = export_lists;
  // The protocol functions are static and find their object through this pointer, which is why db
  // must stay the first member of holder.
  holder_.self = this;
}

efi::status EFIAPI fake_hii_database::new_list(efi::hii_database* db, const efi::hii_package_list_header* list,
                                               efi::handle driver, efi::hii_handle* out) {
  fake_hii_database* self = reinterpret_cast<holder*>(db)->self;
  // An injected failure leaves both refused and lists as they were.
  if (self->fail_new) return self->fail_new;
  if (!list || !out) return efi::invalid_parameter;
  const auto* bytes = reinterpret_cast<const uint8_t*>(list);
  entry e{driver, std::vector<uint8_t>(bytes, bytes + list->package_length), {}};
  // Overwritten at each check, so it is empty again after a list is accepted. A refused list uses
  // up no handle.
  self->refused = hii_check(e.bytes.data(), e.bytes.size(), &e.summary);
  if (!self->refused.empty()) return efi::invalid_parameter;
  auto h = reinterpret_cast<efi::hii_handle>(self->next_++);
  self->lists[h] = std::move(e);
  *out = h;
  return efi::success;
}

efi::status EFIAPI fake_hii_database::remove_list(efi::hii_database* db, efi::hii_handle h) {
  fake_hii_database* self = reinterpret_cast<holder*>(db)->self;
  // Only a removal that found its list is counted.
  if (!self->lists.erase(h)) return efi::not_found;
  self->removals++;
  return efi::success;
}

efi::status EFIAPI fake_hii_database::export_lists(efi::hii_database* db, efi::hii_handle h, uint64_t* size,
                                                   efi::hii_package_list_header* buffer) {
  fake_hii_database* self = reinterpret_cast<holder*>(db)->self;
  if (!size) return efi::invalid_parameter;
  // A null handle selects every list. The size is summed first so that a short buffer is reported
  // with the needed size and nothing is copied.
  uint64_t total = 0;
  for (auto& [handle, e] : self->lists)
    if (!h || handle == h) total += e.bytes.size();
  if (h && !self->lists.count(h)) return efi::not_found;
  if (*size < total) {
    *size = total;
    return efi::buffer_too_small;
  }
  auto* out = reinterpret_cast<uint8_t*>(buffer);
  // The map is ordered by handle and handles only rise, so lists come out in the order they were
  // added.
  for (auto& [handle, e] : self->lists)
    if (!h || handle == h) {
      std::memcpy(out, e.bytes.data(), e.bytes.size());
      out += e.bytes.size();
    }
  *size = total;
  return efi::success;
}

}  // namespace vesk::test
