/*
 * Joins temporary folder, process id and name, as in vesk-4711-a.pcap, without creating anything.
 */
#include "support/temp_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace vesk::test {

std::string temp_file(const std::string& name) {
  return ::testing::TempDir() + "/vesk-" + std::to_string(getpid()) + "-" + name;
}

}  // namespace vesk::test
