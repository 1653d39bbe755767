// DHCP-style option blocks.
#include "net/protocols/dhcp_options.h"

namespace vesk {

namespace {

constexpr int unusable_tag = error_code(errnum::enotty, errfile_dhcpopts);
constexpr int no_space = error_code(errnum::enospc, errfile_dhcpopts);
constexpr int not_found = error_code(errnum::enoent, errfile_dhcpopts);

constexpr size_t option_header = 2;

// A tag that names a real option or sub-option: neither it nor its
// encapsulator may be a pad or the end, and it must fit two levels.
bool tag_usable(u32 tag) {
  u32 inner = tag & 0xff;
  u32 outer = tag >> 8;
  if (inner == dhcp_tag_pad || inner == dhcp_tag_end) return false;
  return outer == 0 || (outer < dhcp_tag_end);
}

// The length of the whole option at `offset`, read only when the length
// byte lies inside `limit`; 0 when it does not.
size_t option_length_at(const u8* data, size_t offset, size_t limit) {
  u8 tag = data[offset];
  if (tag == dhcp_tag_pad || tag == dhcp_tag_end) return 1;
  if (offset + 1 >= limit) return 0;
  return option_header + data[offset + 1];
}

}  // namespace

void optblock_init(option_block* block, void* data, size_t allocated,
                   int (*resize)(option_block* block, size_t new_length)) {
  block->data = static_cast<u8*>(data);
  block->allocated = allocated;
  block->resize = resize;
  optblock_measure(block);
}

void optblock_measure(option_block* block) {
  size_t offset = 0;
  size_t used = 0;
  while (offset < block->allocated) {
    size_t length = option_length_at(block->data, offset, block->allocated);
    if (length == 0 || length > block->allocated - offset) break;
    u8 tag = block->data[offset];
    offset += length;
    if (tag != dhcp_tag_pad) used = offset;
    if (tag == dhcp_tag_end) break;
  }
  block->used = used;
}

int optblock_find(const option_block* block, u32 tag, int* encap_offset) {
  if (encap_offset) *encap_offset = -1;
  if (tag == dhcp_tag_pad) return not_found;

  u32 wanted = tag;
  size_t offset = 0;
  size_t limit = block->used;
  while (offset < limit) {
    size_t length = option_length_at(block->data, offset, limit);
    // The length byte or the value would lie past the end: stop here.
    if (length == 0 || length > limit - offset) return not_found;
    u8 here = block->data[offset];
    if (here == dhcp_tag_end) return wanted == dhcp_tag_end ? static_cast<int>(offset) : not_found;
    if (here == wanted) return static_cast<int>(offset);
    if (wanted > 0xff && here == (wanted >> 8)) {
      if (encap_offset) *encap_offset = static_cast<int>(offset);
      wanted &= 0xff;
      limit = offset + length;
      offset += option_header;
      if (wanted == dhcp_tag_pad) return not_found;
      continue;
    }
    offset += length;
  }
  return not_found;
}

int optblock_set(option_block* block, u32 tag, const void* value, size_t length) {
  if (!tag_usable(tag)) return unusable_tag;
  size_t new_length = length ? length + option_header : 0;
  if (new_length > 255) return no_space;

  int encap = -1;
  int found = optblock_find(block, tag, &encap);
  if (found < 0 && length == 0) return 0;  // nothing there to delete
  bool sub = tag > 0xff;
  size_t encap_length = encap >= 0 ? block->data[encap + 1] : 0;

  // The change is one splice: `removed` bytes at `at` give way to
  // `inserted` new ones, and (for a sub-option in an encapsulator that
  // stays) the encapsulator's length byte moves by the difference. It is
  // checked whole before the first byte changes, so that a failure at
  // any step leaves the block as it was.
  size_t at;
  size_t removed = 0;
  size_t inserted = new_length;
  size_t offset;  // where the option is (or was)
  bool new_encap = false;
  if (found >= 0) {
    offset = static_cast<size_t>(found);
    removed = option_length_at(block->data, offset, block->used);
    at = offset;
    // An encapsulator left with only its end sub-option (or nothing) goes.
    if (sub && length == 0 && encap_length - removed <= 1) {
      at = static_cast<size_t>(encap);
      removed = option_header + encap_length;
      sub = false;
    }
  } else if (sub && encap >= 0) {
    // A new sub-option goes at the start of its encapsulator's value.
    at = static_cast<size_t>(encap) + option_header;
    offset = at;
  } else {
    int end = optblock_find(block, dhcp_tag_end, nullptr);
    at = end >= 0 ? static_cast<size_t>(end) : block->used;
    offset = at;
    if (sub) {
      // A missing encapsulator is made around the new sub-option with an
      // end sub-option behind it, where a new option would go.
      new_encap = true;
      offset = at + option_header;
      inserted = option_header + new_length + 1;
      if (new_length + 1 > 255) return no_space;
      sub = false;
    }
  }
  if (sub && encap_length + new_length - removed > 255) return no_space;

  size_t old_used = block->used;
  size_t new_used = old_used + inserted - removed;
  if (new_used > block->allocated) {
    size_t old_allocated = block->allocated;
    if (int rc = block->resize(block, new_used)) return rc;
    memset(block->data + old_allocated, 0, block->allocated - old_allocated);
  }

  // Kept until the shrink below has succeeded, to put back if it fails.
  u8 saved[option_header + 255];
  memcpy(saved, block->data + at, removed);

  size_t tail = old_used - (at + removed);
  memmove(block->data + at + inserted, block->data + at + removed, tail);
  u8* option = block->data + offset;
  if (new_encap) {
    block->data[at] = static_cast<u8>(tag >> 8);
    block->data[at + 1] = static_cast<u8>(new_length + 1);
    option[new_length] = dhcp_tag_end;
  }
  if (length) {
    option[0] = static_cast<u8>(tag & 0xff);
    option[1] = static_cast<u8>(length);
    memcpy(option + option_header, value, length);
  }
  if (sub) block->data[encap + 1] = static_cast<u8>(encap_length + new_length - removed);
  block->used = new_used;
  if (new_used < old_used) memset(block->data + new_used, 0, old_used - new_used);

  if (block->used < block->allocated) {
    if (int rc = block->resize(block, block->used)) {
      // A resize that fails leaves the bytes where they were: undo the
      // splice in place.
      if (sub) block->data[encap + 1] = static_cast<u8>(encap_length);
      memmove(block->data + at + removed, block->data + at + inserted, tail);
      memcpy(block->data + at, saved, removed);
      if (new_used > old_used) memset(block->data + old_used, 0, new_used - old_used);
      block->used = old_used;
      return rc;
    }
  }
  return static_cast<int>(offset);
}

int optblock_store(option_block* block, u32 tag, const void* value, size_t length) {
  int rc = optblock_set(block, tag, value, length);
  return rc < 0 ? rc : 0;
}

int optblock_fetch(const option_block* block, u32 tag, void* buffer, size_t size) {
  int offset = optblock_find(block, tag, nullptr);
  if (offset < 0) return offset;
  // Asked for an end option: it has no length byte and no value.
  if (block->data[offset] == dhcp_tag_end) return not_found;
  size_t length = block->data[offset + 1];
  memcpy(buffer, block->data + offset + option_header, length < size ? length : size);
  return static_cast<int>(length);
}

int optblock_fixed_size(option_block* block, size_t new_length) {
  return new_length <= block->allocated ? 0 : no_space;
}

}  // namespace vesk
