// Bit vectors.
#include "core/bitvec.h"

#include "core/errfile.h"
#include "core/errors.h"
#include "core/heap.h"

namespace vesk {

namespace {

u64 words_for(u32 bits) { return (u64{bits} + 63) / 64; }

}  // namespace

int bitvec_resize(bitvec* vector, u32 new_length) {
  u64 old_words = words_for(vector->length);
  u64 new_words = words_for(new_length);
  if (old_words != new_words) {
    auto* words = static_cast<u64*>(realloc(vector->words, new_words * sizeof(u64)));
    if (!words) return error_code(errnum::enomem, errfile_bitvec);
    vector->words = words;
  }
  for (u64 i = old_words; i < new_words; i++) vector->words[i] = 0;
  // Bits cut off by a shrink must not come back set when the vector grows
  // again: bits at and beyond the length are always clear.
  if (new_length < vector->length && new_length % 64)
    vector->words[new_length / 64] &= (u64{1} << (new_length % 64)) - 1;
  vector->length = new_length;
  return 0;
}

bool bitvec_test(const bitvec* vector, u32 bit) {
  if (bit >= vector->length) return false;
  return vector->words[bit / 64] >> (bit % 64) & 1;
}

void bitvec_set(bitvec* vector, u32 bit) {
  if (bit >= vector->length) return;
  vector->words[bit / 64] |= u64{1} << (bit % 64);
  while (vector->first_clear < vector->length && bitvec_test(vector, vector->first_clear))
    vector->first_clear++;
}

void bitvec_free(bitvec* vector) {
  free(vector->words);
  *vector = bitvec{};
}

}  // namespace vesk
