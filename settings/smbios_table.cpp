/*
 * Walks the firmware's SMBIOS table in place and copies parts of it out. The table's location is
 * looked up on first need and cached for later calls. A caller first finds a structure, which
 * fills a reference with offsets into the table, and then passes that reference to the read
 * functions. Those do not locate the table themselves, so a reference is good only after a
 * successful find and until smbtab_forget.
 */
#include "settings/smbios_table.h"

#include "core.h"

namespace vesk {

namespace {

constinit smbios_location location = {};
constinit bool located = false;

int not_found() { return error_code(errnum::enoent, errfile_smbios_table); }

// Found once and kept; while there is no table every access asks again
// and reports the location error.
int locate() {
  if (located) return 0;
  smbios_location found{};
  int rc = efi_smbios_locate(&found);
  if (rc != 0) return rc;
  location = found;
  // Set only after a successful lookup, so a failure is not cached.
  located = true;
  return 0;
}

const u8* table_bytes() { return reinterpret_cast<const u8*>(static_cast<uptr>(location.address)); }

}  // namespace

int smbtab_find_struct(u8 type, u32 instance, smbios_struct_ref* ref) {
  int rc = locate();
  if (rc != 0) return rc;

  const u8* table = table_bytes();
  u64 len = location.length;
  u64 offset = 0;
  for (u32 visited = 0; offset + 4 < len && visited < location.count; visited++) {
    smbios_header header;
    memcpy(&header, table + offset, sizeof(header));
    // A formatted area shorter than its own header cannot be walked past:
    // the next structure would overlap this one.
    if (header.length < sizeof(smbios_header)) return not_found();

    u64 strings = offset + header.length;
    if (strings > len) return not_found();
    u64 end = strings;
    while (end + 2 <= len && !(table[end] == 0 && table[end + 1] == 0)) end++;
    // Without a double zero inside the table the structure has no known end, so the walk stops.
    if (end + 2 > len) return not_found();

    if (header.type == type) {
      if (instance == 0) {
        ref->header = header;
        ref->offset = offset;
        // Counts the last string's own terminator but not the second zero: for "AB" followed by
        // two zeros it is 3.
        ref->strings_length = end + 1 - strings;
        return 0;
      }
      instance--;
    }
    offset = end + 2;
  }
  return not_found();
}

int smbtab_read_struct(const smbios_struct_ref* ref, void* buffer, size_t size) {
  size_t n = size < ref->header.length ? size : ref->header.length;
  memcpy(buffer, table_bytes() + ref->offset, n);
  return 0;
}

int smbtab_read_string(const smbios_struct_ref* ref, u32 number, void* buffer, size_t size) {
  // String numbers start at 1; 0 means that the field has no string.
  if (number == 0) return not_found();
  const u8* set = table_bytes() + ref->offset + ref->header.length;
  u64 pos = 0;
  // An empty set starts with a zero byte, so the loop ends at once and the number is not found.
  for (u32 n = 1; pos < ref->strings_length && set[pos] != 0; n++) {
    u64 len = 0;
    while (pos + len < ref->strings_length && set[pos + len] != 0) len++;
    if (n == number) {
      memcpy(buffer, set + pos, len < size ? len : size);
      return static_cast<int>(len);
    }
    pos += len + 1;
  }
  return not_found();
}

int smbtab_version() {
  int rc = locate();
  if (rc != 0) return rc;
  return location.version;
}

void smbtab_forget() {
  located = false;
  location = {};
}

}  // namespace vesk
