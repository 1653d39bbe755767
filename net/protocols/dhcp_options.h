// DHCP-style option blocks: the one option format of DHCP packets, of the
// adapters' non-volatile option regions and of the packets handed to
// booted images.
//
// Each option is tag (1 byte), length (1 byte) and value; tag 0 (pad) and
// tag 255 (end) are single bytes. Options 43 and 175 encapsulate
// sub-options in the same format; a tag above 255 names one as
// (encapsulating tag << 8) | sub-tag.
#pragma once

#include "core.h"

namespace vesk {

struct option_block {
  u8* data;
  // Ends at the end of the last option that is not a pad (the end option
  // included); the bytes from here to the allocated length are zero.
  size_t used;
  size_t allocated;
  // Makes room for (or gives back all but) `new_length` bytes.
  int (*resize)(option_block* block, size_t new_length);
};

inline constexpr u8 dhcp_tag_pad = 0;
inline constexpr u8 dhcp_tag_end = 255;
inline constexpr size_t dhcp_option_max_value = 253;

// The tag of a sub-option in text form outer.inner.
constexpr u32 dhcp_encap_tag(u32 outer, u32 inner) { return outer << 8 | inner; }

void optblock_init(option_block* block, void* data, size_t allocated,
                   int (*resize)(option_block* block, size_t new_length));
// Sets the used length from the options present: it stops at the end
// option and at an option that would run past the allocated length.
void optblock_measure(option_block* block);
// The offset of the option, or the not-found error. With `encap_offset`,
// reports the offset of the encapsulator that the search went into (-1
// when there was none). Every byte read, length bytes included, lies
// inside the used length.
[[nodiscard]] int optblock_find(const option_block* block, u32 tag, int* encap_offset);
// Inserts, replaces or (length 0) deletes an option; the option's offset
// or an error. An encapsulator is created for a new sub-option and
// deleted with its last one. The change is made whole or, with an
// error, not at all; a resize that fails must leave the bytes as they
// were.
[[nodiscard]] int optblock_set(option_block* block, u32 tag, const void* value, size_t length);
[[nodiscard]] int optblock_store(option_block* block, u32 tag, const void* value, size_t length);
// Copies at most `size` bytes of the value and returns its full length.
[[nodiscard]] int optblock_fetch(const option_block* block, u32 tag, void* buffer, size_t size);
// The resize of a block that cannot grow.
[[nodiscard]] int optblock_fixed_size(option_block* block, size_t new_length);
// Tags that settings may store as options: 1 to 0xfefe.
constexpr bool optblock_tag_valid(u32 tag) { return tag >= 1 && tag <= 0xfefe; }

}  // namespace vesk
