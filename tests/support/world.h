// Small views of the system's global state that many tests share.
#pragma once

#include <cstddef>
#include <string>

namespace vesk::test {

// Puts the settings tree back to an empty root, so that a later test's
// fresh heap holds nothing the tree still points at.
void settings_reset();

// Forgets every registered and open network device without touching
// them: for a fixture whose test stopped half-way (a failed assertion
// after a probe), so that the next test's fresh heap is not walked
// through the lists of devices that lived in the old one. True when there
// was nothing to forget.
bool forget_network_devices();

// Console text with the carriage returns that putchar adds taken out.
std::string without_cr(const std::string& text);

}  // namespace vesk::test
