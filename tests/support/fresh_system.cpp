// Every test starts on a fresh system, as when it runs alone in a process
// of its own: before each test the product's writable state is put back as
// the program loaded it (the linker gathers it between two symbols,
// tests/support/system_state.ld), and so are the fake platform (its clock,
// PCI space and mapped blocks) and the modelled PCI functions. The system's
// globals are all constinit data with no destructors, so a copy of their
// bytes is a copy of the state. (It is put back before the fixture is
// made, after a suite's SetUpTestSuite: a suite sets the system up in its
// fixture.)
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/fake_pci_space.h"
#include "support/fake_platform.h"

extern "C" char vesk_state_start[];
extern "C" char vesk_state_end[];

namespace vesk::test {
namespace {

// The state holds the sanitizer's poisoned gaps between globals: it is
// copied whole, word by word, past the checks (volatile, so that the loop
// is not turned into a checked memcpy).
__attribute__((no_sanitize("address"))) void copy_words(volatile uint64_t* to, const volatile uint64_t* from,
                                                        size_t words) {
  for (size_t i = 0; i < words; i++) to[i] = from[i];
}

auto* state_words() { return reinterpret_cast<uint64_t*>(vesk_state_start); }
size_t state_word_count() { return size_t(vesk_state_end - vesk_state_start) / sizeof(uint64_t); }

class fresh_system : public ::testing::EmptyTestEventListener {
  void OnTestProgramStart(const ::testing::UnitTest&) override {
    loaded_.resize(state_word_count());
    copy_words(loaded_.data(), state_words(), loaded_.size());
  }
  void OnTestStart(const ::testing::TestInfo&) override {
    copy_words(state_words(), loaded_.data(), loaded_.size());
    reset();
    pci_reset();
  }

  std::vector<uint64_t> loaded_;
};

// Installed before main; gtest keeps listeners appended before it starts.
[[maybe_unused]] const bool installed = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new fresh_system);
  return true;
}();

}  // namespace
}  // namespace vesk::test
