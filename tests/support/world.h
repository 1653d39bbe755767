// Small views of the system's global state that many tests share.
#pragma once

#include <cstddef>
#include <string>

namespace vesk::test {

// Puts the settings tree back to an empty root, so that a later test's
// fresh heap holds nothing the tree still points at.
void settings_reset();

// Console text with the carriage returns that putchar adds taken out.
std::string without_cr(const std::string& text);

}  // namespace vesk::test
