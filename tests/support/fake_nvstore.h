// A RAM `nvstore`: words in a byte vector, every device access logged,
// and the faults of real parts on request (a read that fails, a write
// that does not take).
#pragma once

#include <cstdint>
#include <vector>

#include "bus.h"

namespace vesk::test {

struct nvstore_access {
  bool write;
  uint32_t address;  // words
  size_t len;        // bytes
  bool operator==(const nvstore_access&) const = default;
};

class ram_nvstore {
 public:
  // `bytes` of storage filled with `fill`; word size 1 << word_shift,
  // blocks of block_size words.
  ram_nvstore(size_t bytes, uint32_t word_shift = 0, uint32_t block_size = 0, uint8_t fill = 0xff);
  ram_nvstore(const ram_nvstore&) = delete;
  ram_nvstore& operator=(const ram_nvstore&) = delete;

  nvstore* store() { return &holder_.nvs; }

  std::vector<uint8_t> bytes;
  std::vector<nvstore_access> log;
  // The access (counted from 0 among reads, or among writes) that fails
  // with "Input/output error", or whose data the device garbles (the
  // first byte inverted, as a cell that does not take); -1 for none.
  int fail_read = -1;
  int garble_write = -1;

 private:
  struct holder {
    nvstore nvs;
    ram_nvstore* self;
  };
  static int read_op(nvstore* nvs, uint32_t address, void* data, size_t len);
  static int write_op(nvstore* nvs, uint32_t address, const void* data, size_t len);
  holder holder_;
  int reads_ = 0;
  int writes_ = 0;
};

}  // namespace vesk::test
