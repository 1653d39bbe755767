// A model of an mt25408-family adapter's firmware command interface: the
// seven-register command block with its toggle and go bits, the input and
// output mailboxes it reads and writes by DMA, the reset register, and
// the firmware's answers to the bring-up commands. Every command the
// driver gives is logged with its input, so tests compare sequences and
// blocks; a command can be made to fail, or the block made to stay busy.
#pragma once

#include <cstdint>
#include <vector>

#include "support/driver_bench.h"

namespace vesk::test {

struct mt_command {
  uint32_t opcode;
  uint32_t op_mod;
  uint32_t in_mod;
  std::vector<uint8_t> input;
};

// One map entry of a map command: virtual address, physical address and
// chunk size.
struct mt_mapping {
  uint32_t opcode;
  uint64_t virt;
  uint64_t phys;
  uint64_t size;
};

class mt25408_model {
 public:
  explicit mt25408_model(bench_function& fn);

  // Firmware pages that query-firmware reports, auxiliary pages that
  // set-context-size answers.
  uint32_t firmware_pages = 3;
  uint32_t aux_pages = 5;
  // The 256-byte limits block query-limits answers (a plausible adapter
  // unless a test changes it).
  std::vector<uint8_t> limits;
  void set_limit(uint32_t at, uint32_t value);

  // The command of this index (from 0, counted since the model was made)
  // completes with status 1; -1: none.
  int64_t fail_at = -1;
  // The go bit never clears.
  bool stuck = false;

  std::vector<mt_command> commands;
  std::vector<uint32_t> opcodes() const;
  std::vector<mt_mapping> mappings;
  // Commands whose toggle did not alternate from the one before (or from 0
  // after a reset).
  uint32_t toggle_faults = 0;
  uint32_t resets = 0;
  bool firmware_running = false;

 private:
  void command(uint32_t go_word);
  uint32_t be(uint32_t reg) const;
  void put_be(uint32_t reg, uint32_t value);
  bench_function& fn_;
  uint32_t toggle_ = 0;
};

}  // namespace vesk::test
