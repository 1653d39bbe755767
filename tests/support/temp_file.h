// Names for the files a test writes (captures, images): in the temporary
// folder, and of this process alone, since CTest runs each test in a
// process of its own beside its binary's whole run, and two processes
// writing and reading one name would see each other's bytes.
#pragma once

#include <string>

namespace vesk::test {

std::string temp_file(const std::string& name);

}  // namespace vesk::test
