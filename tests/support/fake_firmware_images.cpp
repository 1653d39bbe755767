// The fake firmware: LoadImage, StartImage, UnloadImage and Exit, where a
// started image is a test callback.
#include "support/fake_firmware_parts.h"

#include <cstring>

namespace vesk::test::fw {

using namespace detail;

namespace {

// Flattens a device path into bytes, end node included, so a test can compare it after the
// caller's path is gone. A null path gives an empty vector.
std::vector<uint8_t> path_bytes(const efi::device_path* path) {
  std::vector<uint8_t> bytes;
  if (!path) return bytes;
  auto* at = reinterpret_cast<const uint8_t*>(path);
  for (;;) {
    // The node length is little-endian, so bytes 0x25 0x00 give 37. Anything below 4, the size of
    // a node header, is raised to 4 so that the walk moves forward.
    size_t length = at[2] | at[3] << 8;
    if (length < 4) length = 4;
    bytes.insert(bytes.end(), at, at + length);
    if (at[0] == efi::device_path_type_end) return bytes;
    at += length;
  }
}

efi::status EFIAPI load_image(efi::boolean, efi::handle parent, efi::device_path* path,
                              void* source, uint64_t size, efi::handle* out) {
  note("LoadImage");
  firmware& f = fw();
  if (!out || !f.valid(parent)) return efi::invalid_parameter;
  // The path is recorded before the source and verdict checks, so a load that fails there still
  // leaves an entry.
  f.load_paths.push_back(path_bytes(path));
  if (!source) return efi::not_found;
  if (size < 2 || std::memcmp(source, "MZ", 2) != 0) return efi::load_error;
  // A security violation passes this check because that verdict still produces a loaded image and
  // a handle. Any other failure ends here with nothing created.
  if (f.load_verdict != efi::success && f.load_verdict != efi::security_violation)
    return f.load_verdict;
  efi::handle h = f.create_handle();
  auto* li = new efi::loaded_image{};
  li->revision = 0x1000;
  li->parent_handle = parent;
  li->system = &f.st;
  // The image keeps pointing at the caller's buffer. No copy is made.
  li->image_base = source;
  li->image_size = size;
  f.add_protocol(h, efi::loaded_image_protocol_guid, li);
  f.images.insert(h);
  *out = h;
  if (f.load_verdict == efi::security_violation) {
    // The handle is valid but barred from starting. The caller still has to unload it.
    f.refused_images.insert(h);
    return efi::security_violation;
  }
  return efi::success;
}

}  // namespace

namespace detail {

void drop_image(firmware& f, efi::handle h) {
  // The loaded image structure is reached through the protocol entry, so it has to be deleted
  // before the protocols are cleared.
  if (protocol_entry* p = find_protocol(h, &efi::loaded_image_protocol_guid))
    delete static_cast<efi::loaded_image*>(p->interface);
  f.record(h)->protocols.clear();
  // The record stays behind, marked dead, while both image sets forget the handle. A later start
  // or unload of it gets invalid_parameter.
  f.record(h)->alive = false;
  f.images.erase(h);
  f.refused_images.erase(h);
}

}  // namespace detail

namespace {

efi::status EFIAPI start_image(efi::handle h, uint64_t* exit_data_size, efi::char16** exit_data) {
  note("StartImage");
  firmware& f = fw();
  if (!f.images.count(h)) return efi::invalid_parameter;
  // Refusal comes before the callback and the drop, so the image stays loaded.
  if (f.refused_images.count(h)) return efi::security_violation;
  if (exit_data_size) *exit_data_size = 0;
  if (exit_data) *exit_data = nullptr;
  // The callback runs while the handle and its protocols still exist. Without a callback the image
  // counts as having succeeded.
  efi::status s = f.image_main ? f.image_main(h, &f.st) : efi::success;
  // A started application is unloaded when it returns.
  drop_image(f, h);
  return s;
}

efi::status EFIAPI unload_image(efi::handle h) {
  note("UnloadImage");
  firmware& f = fw();
  if (!f.images.count(h)) return efi::invalid_parameter;
  auto* li = static_cast<efi::loaded_image*>(f.interface_of(h, efi::loaded_image_protocol_guid));
  // An unload handler can veto: any status but success is returned as is and the image stays
  // loaded.
  if (li && li->unload) {
    efi::status s = li->unload(h);
    if (s != efi::success) return s;
  }
  drop_image(f, h);
  return efi::success;
}

// Exit changes nothing, so a started image ends only by returning from its callback.
efi::status EFIAPI exit_image(efi::handle, efi::status, uint64_t, efi::char16*) {
  note("Exit");
  return efi::unsupported;
}

}  // namespace

void detail::wire_images_services(firmware& f) {
  f.bs.load_image = load_image;
  f.bs.start_image = start_image;
  f.bs.exit = exit_image;
  f.bs.unload_image = unload_image;
}

}  // namespace vesk::test::fw
