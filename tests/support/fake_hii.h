// A firmware HII database that checks what it is given against the UEFI
// package formats before it takes it: the list and package lengths, the
// package types, every IFR opcode's length and scope nesting, and that
// every string id an opcode names exists in the string package. It keeps
// a copy of each list and exports it as a firmware would.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "efi/firmware_protocols.h"

namespace vesk::test {

// What a checked package list holds.
struct hii_summary {
  std::vector<uint8_t> opcodes;        // in order
  size_t class_guids = 0;              // of the form set
  size_t varstores = 0;
  size_t texts = 0;
  std::vector<uint16_t> questions;     // STRING question ids, in order
  std::vector<std::string> strings;    // by id - 1
  std::string language;
};

// Checks a package list; empty text when it is sound, else what is wrong.
std::string hii_check(const uint8_t* list, size_t size, hii_summary* summary);

class fake_hii_database {
 public:
  fake_hii_database();
  fake_hii_database(const fake_hii_database&) = delete;
  fake_hii_database& operator=(const fake_hii_database&) = delete;

  efi::hii_database* protocol() { return &holder_.db; }

  struct entry {
    efi::handle driver;
    std::vector<uint8_t> bytes;
    hii_summary summary;
  };
  std::map<efi::hii_handle, entry> lists;
  // Why the last list was refused.
  std::string refused;
  // Makes NewPackageList fail with this status (0: accept).
  efi::status fail_new = 0;
  int removals = 0;

 private:
  struct holder {
    efi::hii_database db;
    fake_hii_database* self;
  };
  static efi::status EFIAPI new_list(efi::hii_database* self, const efi::hii_package_list_header* list,
                                     efi::handle driver, efi::hii_handle* out);
  static efi::status EFIAPI remove_list(efi::hii_database* self, efi::hii_handle h);
  static efi::status EFIAPI export_lists(efi::hii_database* self, efi::hii_handle h, uint64_t* size,
                                         efi::hii_package_list_header* buffer);
  holder holder_;
  uintptr_t next_ = 0x1000;
};

}  // namespace vesk::test
