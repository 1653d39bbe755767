// The emulated machine's boot file. It starts \vesk.efi from the same
// drive, reports on the console what the image returned, and powers the
// machine off, which ends the run. (When a boot file returns success the
// firmware opens its setup menu and waits; the launcher keeps test runs
// short and shows the image's exit status.)
#include "efi/firmware.h"
#include "tests/vm/image_path.h"

namespace vesk::efi {
constinit handle image_handle = nullptr;
constinit system_table* systab = nullptr;
}  // namespace vesk::efi

namespace vesk {
namespace {

using efi::guid;

constexpr guid loaded_image_guid = {
    0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr guid device_path_guid = {
    0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

struct loaded_image {
  u32 revision;
  efi::handle parent;
  efi::system_table* systab;
  efi::handle device;
  void* file_path;
  // The rest of the record is not used here.
};

using load_image_fn = efi::status(EFIAPI*)(bool boot_policy, efi::handle parent, const void* path,
                                           void* source, u64 size, efi::handle* image);
using start_image_fn = efi::status(EFIAPI*)(efi::handle image, u64* exit_size, char16_t** exit_data);

void print(const char16_t* text) { efi::systab->con_out->output_string(efi::systab->con_out, text); }

void print_hex(u64 value) {
  char16_t text[19] = u"0x";
  for (int i = 0; i < 16; i++) text[2 + i] = u"0123456789abcdef"[(value >> (60 - 4 * i)) & 0xf];
  text[18] = 0;
  print(text);
}

void power_off() { efi::systab->runtime->reset_system(efi::reset_type::shutdown, efi::success, 0, nullptr); }

}  // namespace

efi::status EFIAPI launcher_main(efi::handle self, efi::system_table* table) {
  efi::systab = table;
  efi::boot_services* bs = table->boot;
  loaded_image* me = nullptr;
  const u8* device_path = nullptr;
  if (bs->handle_protocol(self, &loaded_image_guid, reinterpret_cast<void**>(&me)) != efi::success ||
      bs->handle_protocol(me->device, &device_path_guid, (void**)&device_path) != efi::success) {
    print(u"vm: no device path for the boot drive\r\n");
    power_off();
  }

  static u8 path[512];
  const efi::device_path* image_path = vm::image_path_on_drive(device_path, path);

  auto load_image = reinterpret_cast<load_image_fn>(bs->load_image);
  auto start_image = reinterpret_cast<start_image_fn>(bs->start_image);
  efi::handle image = nullptr;
  efi::status rc = load_image(false, self, image_path, nullptr, 0, &image);
  if (rc != efi::success) {
    print(u"\r\nvm: could not load the image: ");
  } else {
    rc = start_image(image, nullptr, nullptr);
    print(u"\r\nvm: image returned ");
  }
  print_hex(rc);
  print(u"\r\n");
  power_off();
  return efi::success;
}

}  // namespace vesk
