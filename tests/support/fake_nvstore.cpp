/*
 * Backs an nvstore with a byte vector: the constructor installs two static callbacks, which log
 * each access, turn the word address into a byte offset and copy, or fail when the range leaves
 * the vector.
 */
#include "support/fake_nvstore.h"

#include <cstring>

namespace vesk::test {

ram_nvstore::ram_nvstore(size_t size, uint32_t word_shift, uint32_t block_size, uint8_t fill)
    : bytes(size, fill) {
  holder_.nvs = {};
  holder_.nvs.word_shift = word_shift;
  holder_.nvs.size = static_cast<uint32_t>(size >> word_shift);
  holder_.nvs.block_size = block_size;
  holder_.nvs.read = read_op;
  holder_.nvs.write = write_op;
  holder_.self = this;
}

int ram_nvstore::read_op(nvstore* nvs, uint32_t address, void* data, size_t len) {
  // The cast works because `nvs` is the first member of holder, so both share one address.
  ram_nvstore* self = reinterpret_cast<holder*>(nvs)->self;
  self->log.push_back({false, address, len});
  size_t at = size_t{address} << nvs->word_shift;
  // The count advances on failed reads too; -1 never matches, as it starts at 0.
  if (self->reads_++ == self->fail_read || at + len > self->bytes.size())
    return error_code(errnum::eio, errfile_nvs, 30);
  memcpy(data, self->bytes.data() + at, len);
  return 0;
}

int ram_nvstore::write_op(nvstore* nvs, uint32_t address, const void* data, size_t len) {
  ram_nvstore* self = reinterpret_cast<holder*>(nvs)->self;
  self->log.push_back({true, address, len});
  size_t at = size_t{address} << nvs->word_shift;
  if (at + len > self->bytes.size()) return error_code(errnum::eio, errfile_nvs, 30);
  memcpy(self->bytes.data() + at, data, len);
  // The garbled write still returns success, so only reading back reveals it.
  if (self->writes_++ == self->garble_write && len) self->bytes[at] = uint8_t(~self->bytes[at]);
  return 0;
}

}  // namespace vesk::test
