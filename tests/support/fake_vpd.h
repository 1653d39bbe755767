// A PCI VPD capability (capability id 3) on
// a function of the fake configuration space: 32 KiB of VPD data, a
// transfer that completes after a set number of polls of the address
// register, and a count of the transfers that reached the data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/fake_pci_space.h"

namespace vesk::test {

class vpd_device {
 public:
  // Links the capability at `cap` into the function's capability list.
  explicit vpd_device(pci_function_model& function, uint32_t cap = 0x50);
  vpd_device(const vpd_device&) = delete;
  vpd_device& operator=(const vpd_device&) = delete;

  std::vector<uint8_t> data = std::vector<uint8_t>(0x8000, 0);
  // Reads of the address register after a command before the flag turns
  // over; never, when `stuck`.
  uint32_t polls = 1;
  bool stuck = false;
  // Transfers that reached the data: dword reads and dword writes.
  size_t reads = 0;
  size_t writes = 0;

 private:
  void command(uint16_t value);
  void poll();
  pci_function_model& f_;
  uint32_t cap_;
  bool pending_ = false;
  bool pending_write_ = false;
  uint32_t countdown_ = 0;
};

// The resources of a VPD image, built from the fields a test names.
struct vpd_field_spec {
  char keyword[3];
  std::vector<uint8_t> data;
};
// Identifier string, read-only resource (with the "RV" checksum field
// first), read-write resource (the fields, then "RW" of rw_free bytes,
// then the fields after it), end tag.
std::vector<uint8_t> vpd_image(const char* identifier, const std::vector<vpd_field_spec>& read_only,
                               const std::vector<vpd_field_spec>& read_write, size_t rw_free,
                               const std::vector<vpd_field_spec>& after_rw = {});

// An independent reading of a VPD image, for checking what a resize left.
struct vpd_parsed_field {
  uint8_t tag;
  std::string keyword;
  uint32_t address;  // of the data
  size_t len;
};
// Every field of the read-only and read-write resources in order; false
// when a field runs past its resource or the image has no end tag.
bool vpd_parse(const std::vector<uint8_t>& image, std::vector<vpd_parsed_field>* fields);

}  // namespace vesk::test
