// Growable bit vectors with the index of the first clear bit (TFTP keeps
// the blocks it has received in one).
#pragma once

#include "core/types.h"

namespace vesk {

struct bitvec {
  u64* words;  // heap, or none
  u32 length;  // in bits
  // Every bit below it is set.
  u32 first_clear;
};

// Keeps the bits below both lengths; new bits are clear. "Not enough
// space" class, with nothing changed, when memory is short.
[[nodiscard]] int bitvec_resize(bitvec* vector, u32 new_length);
// True when the bit is below the length and set.
bool bitvec_test(const bitvec* vector, u32 bit);
// Sets the bit and moves the first-clear index past every set bit. A bit
// at or beyond the length is ignored: the index may come off the wire.
void bitvec_set(bitvec* vector, u32 bit);
// Frees the words and empties the vector.
void bitvec_free(bitvec* vector);

}  // namespace vesk
