// An HII package list under construction: forms as IFR opcodes and their
// UCS-2 strings, built into one block that the firmware's HII database
// takes. The first failed allocation marks the builder failed; every later
// step then does nothing, and the package is not built.
#pragma once

#include "core.h"
#include "efi/firmware.h"
#include "efi/firmware_protocols.h"

namespace vesk {

struct ifr_builder {
  u8* ops;
  size_t ops_len;
  u8* strings;
  size_t strings_len;
  // The last string id handed out; ids count from 1.
  u32 string_count;
  u32 varstore_count;
  u32 form_count;
  bool failed;
};

// IFR opcodes.
enum : u8 {
  ifr_op_form = 0x01,
  ifr_op_text = 0x03,
  ifr_op_form_set = 0x0e,
  ifr_op_string = 0x1c,
  ifr_op_varstore_name_value = 0x25,
  ifr_op_end = 0x29,
  ifr_op_guid = 0x5f,
};
constexpr u8 ifr_scope = 0x80;

// HII package types.
enum : u8 {
  hii_package_forms = 0x02,
  hii_package_strings = 0x04,
  hii_package_end = 0xdf,
};
constexpr u8 hii_string_block_ucs2 = 0x14;
constexpr u8 hii_string_block_end = 0x00;

// The GUID of the class and subclass extension opcodes.
constexpr efi::guid ifr_tiano_guid = {0x0f0b1735, 0x87a0, 0x4193, {0xb2, 0x66, 0x53, 0x8c, 0x38, 0xaf, 0x48, 0xce}};

// The new opcode's bytes (zero past its header), or none.
u8* ifrb_append(ifr_builder* b, u8 opcode, size_t len, bool scope);
// A new string from the formatted text; its id, or 0.
u16 ifrb_string(ifr_builder* b, const char* format, ...) __attribute__((format(printf, 2, 3)));
void ifrb_form_set(ifr_builder* b, const efi::guid* id, u16 title, u16 help, const efi::guid* classes,
                   u32 class_count);
void ifrb_guid_class(ifr_builder* b, u16 class_code);
void ifrb_guid_subclass(ifr_builder* b, u16 subclass);
// The new store's id, or 0.
u16 ifrb_varstore_name_value(ifr_builder* b, const efi::guid* id);
u16 ifrb_form(ifr_builder* b, u16 title);
void ifrb_text(ifr_builder* b, u16 prompt, u16 help, u16 text_two);
void ifrb_string_question(ifr_builder* b, u16 prompt, u16 help, u16 question, u16 varstore,
                          u16 varstore_info, u8 max_size);
void ifrb_end(ifr_builder* b);
// One heap block: the list header, the forms, the strings and the end
// package. None when the builder failed or memory runs out.
efi::hii_package_list_header* ifrb_build_package(ifr_builder* b, const efi::guid* id, const char* language,
                                                 u16 language_name);
// Frees both buffers and zeroes the builder.
void ifrb_free(ifr_builder* b);

}  // namespace vesk
