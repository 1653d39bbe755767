/*
 * Answers the firmware's file calls straight from the list of registered images. Opening the
 * volume hands out one static root record; opening a name from it allocates a record that holds a
 * reference to the image, and closing that record gives both back. Reading an image file copies
 * bytes from the image's memory, while reading the root yields one file-info record per call.
 * Installing puts static block, disk and file system records on the handle and then holds the disk
 * protocol by driver; uninstalling gives up that hold first. The root's position is shared by all
 * who open the volume.
 */
#include "efi/image_fs.h"

#include "boot.h"
#include "core.h"
#include "efi/globals.h"
#include "efi/status.h"
#include "efi/wformat.h"

namespace vesk {

namespace {

// A file: the firmware's interface first (its pointer is the record),
// then the image (none for the root) and the position (for the root, the
// index of the next directory entry).
struct imgfs_file {
  efi::file file;
  boot_image* image;
  u64 position;
};

efi::status EFIAPI file_open(efi::file* self, efi::file** out, const efi::char16* name, u64 mode,
                             u64 attributes);
efi::status EFIAPI file_close(efi::file* self);
efi::status EFIAPI file_delete(efi::file* self);
efi::status EFIAPI file_read(efi::file* self, u64* size, void* buffer);
efi::status EFIAPI file_write(efi::file* self, u64* size, void* buffer);
efi::status EFIAPI file_get_position(efi::file* self, u64* position);
efi::status EFIAPI file_set_position(efi::file* self, u64 position);
efi::status EFIAPI file_get_info(efi::file* self, const efi::guid* type, u64* size, void* buffer);
efi::status EFIAPI file_set_info(efi::file* self, const efi::guid* type, u64 size, void* buffer);
efi::status EFIAPI file_flush(efi::file* self);

constexpr efi::file file_interface = {
    .revision = 0x10000,
    .open = file_open,
    .close = file_close,
    .remove = file_delete,
    .read = file_read,
    .write = file_write,
    .get_position = file_get_position,
    .set_position = file_set_position,
    .get_info = file_get_info,
    .set_info = file_set_info,
    .flush = file_flush,
};

// Never allocated or freed: file_open and file_close recognise the root by this address. Everyone
// who opens the root gets this same record, so two listings running at once would advance each
// other's position.
constinit imgfs_file root = {file_interface, nullptr, 0};

// Valid only because the interface sits at offset 0 of the record and each interface handed out
// here is embedded in one. A null pointer stays null, which lets callers test the result instead
// of the argument.
imgfs_file* file_of(efi::file* f) { return reinterpret_cast<imgfs_file*>(f); }

// Takes no reference and does not rewind the directory; imgfs_install and a SetPosition on the
// root do that.
efi::status EFIAPI open_volume(efi::simple_file_system*, efi::file** out) {
  if (!out) return efi::invalid_parameter;
  *out = &root.file;
  return efi::success;
}

constinit efi::simple_file_system volume = {0x10000, open_volume};

efi::status EFIAPI block_reset(efi::block_io*, efi::boolean) { return efi::success; }
efi::status EFIAPI block_read(efi::block_io*, u32, u64, u64, void*) { return efi::no_media; }
efi::status EFIAPI block_write(efi::block_io*, u32, u64, u64, void*) { return efi::no_media; }
efi::status EFIAPI block_flush(efi::block_io*) { return efi::success; }

constinit efi::block_io_media media = {
    .media_id = imgfs_media_id,
    .removable_media = 0,
    .media_present = 1,
    .logical_partition = 0,
    .read_only = 1,
    .write_caching = 0,
    .block_size = 1,
    .io_align = 0,
    .last_block = 0,
};
constinit efi::block_io block_io = {0x10000, &media, block_reset, block_read, block_write,
                                    block_flush};

efi::status EFIAPI disk_read(efi::disk_io*, u32, u64, u64, void*) { return efi::no_media; }
efi::status EFIAPI disk_write(efi::disk_io*, u32, u64, u64, void*) { return efi::no_media; }

constinit efi::disk_io disk_io = {0x10000, disk_read, disk_write};

// Gives the formatters a valid string for an image without a name.
const char* name_of(const boot_image* image) { return image->name ? image->name : ""; }

// Writes the needed size into *size first; a smaller buffer gets
// EFI_BUFFER_TOO_SMALL and nothing copied.
efi::status file_info(const imgfs_file* f, u64* size, void* buffer) {
  const char* name = f->image ? name_of(f->image) : "";
  // The first pass has no buffer and just counts the characters, without the terminator. A name of
  // 6 characters needs 80 + 2 * 7 = 94 bytes.
  u64 chars = efi_wsnprintf(nullptr, 0, "%s", name);
  u64 needed = imgfs_file_info_head + 2 * (chars + 1);
  u64 room = *size;
  *size = needed;
  // The size is tested before the buffer pointer, so a caller may pass size 0 with a null buffer
  // to learn the size and then call again.
  if (room < needed) return efi::buffer_too_small;
  if (!buffer) return efi::invalid_parameter;
  auto* out = static_cast<u8*>(buffer);
  memset(out, 0, static_cast<size_t>(imgfs_file_info_head));
  u64 length = f->image ? f->image->length : 0;
  // Offsets follow EFI_FILE_INFO: its own size, file size, physical size, three times and, at 72,
  // the attributes. The times stay zero from the memset. Attribute 0x01 is read-only and 0x10 is
  // directory, hence 0x11 for the root.
  store_le64(out + 0, needed);
  store_le64(out + 8, length);
  store_le64(out + 16, length);
  store_le64(out + 72, f->image ? 0x01 : 0x11);
  // The buffer need not be aligned for 16-bit units: the name is formatted
  // aside and copied in.
  auto* text = static_cast<char16_t*>(malloc(2 * (chars + 1)));
  if (!text) return efi::out_of_resources;
  (void)efi_wsnprintf(text, chars + 1, "%s", name);  // length known
  memcpy(out + imgfs_file_info_head, text, 2 * (chars + 1));
  free(text);
  return efi::success;
}

efi::status fs_info(u64* size, void* buffer) {
  u64 chars = efi_wsnprintf(nullptr, 0, "%s", imgfs_volume_label);
  // With the four-character label this is 36 + 2 * 5 = 46 bytes.
  u64 needed = imgfs_fs_info_head + 2 * (chars + 1);
  u64 room = *size;
  *size = needed;
  if (room < needed) return efi::buffer_too_small;
  if (!buffer) return efi::invalid_parameter;
  // The volume size is the sum of the image lengths, added up on each call because the list can
  // change. Free space and block size stay zero from the memset.
  u64 total = 0;
  list_for_each(node, &image_list) total += list_entry(node, boot_image, links)->length;
  auto* out = static_cast<u8*>(buffer);
  memset(out, 0, static_cast<size_t>(imgfs_fs_info_head));
  store_le64(out + 0, needed);
  out[8] = 1;  // read only
  store_le64(out + 16, total);
  char16_t label[sizeof(imgfs_volume_label)];
  (void)efi_wsnprintf(label, sizeof(imgfs_volume_label), "%s", imgfs_volume_label);  // fits
  memcpy(out + imgfs_fs_info_head, label, 2 * (chars + 1));
  return efi::success;
}

// Returns a borrowed pointer, so the caller must take its own reference to keep the image. The
// match is exact and case-sensitive, the first one wins, and an unnamed image cannot be found.
// Null means either no match or no memory; file_open answers both with not found.
boot_image* find_image(const efi::char16* name) {
  u64 length = snprintf(nullptr, 0, "%ls", name);
  auto* narrow = static_cast<char*>(malloc(static_cast<size_t>(length + 1)));
  if (!narrow) return nullptr;
  (void)snprintf(narrow, length + 1, "%ls", name);  // length known
  boot_image* found = nullptr;
  list_for_each(node, &image_list) {
    boot_image* image = list_entry(node, boot_image, links);
    if (image->name && strcmp(image->name, narrow) == 0) {
      found = image;
      break;
    }
  }
  free(narrow);
  return found;
}

efi::status EFIAPI file_open(efi::file* self, efi::file** out, const efi::char16* name, u64 mode,
                             u64) {
  if (!self || !out || !name) return efi::invalid_parameter;
  imgfs_file* start = file_of(self);
  // Each leading backslash restarts the lookup at the root, so "\initrd" works even when self is
  // an image file, while a plain "initrd" there ends in not found.
  for (; *name == u'\\'; name++) start = &root;
  // An empty remainder or a leading dot gives the root, without looking at the mode.
  if (*name == 0 || *name == u'.') {
    *out = &root.file;
    return efi::success;
  }
  // Image files hold no directory.
  if (start != &root) return efi::not_found;
  boot_image* image = find_image(name);
  if (!image) return efi::not_found;
  // Mode 1 is plain read; read with write (3) is refused. The lookup comes first, so an unknown
  // name gives not found whatever the mode.
  if (mode != 1) return efi::write_protected;
  // The record owns one image reference, so the image's memory outlives its removal from the list
  // until file_close drops the reference.
  auto* f = static_cast<imgfs_file*>(malloc(sizeof(imgfs_file)));
  if (!f) return efi::out_of_resources;
  *f = {file_interface, image_ref(image), 0};
  *out = &f->file;
  return efi::success;
}

efi::status EFIAPI file_close(efi::file* self) {
  imgfs_file* f = file_of(self);
  if (!f) return efi::invalid_parameter;
  // The root is static and must not reach free; closing it leaves its position as it was.
  if (f == &root) return efi::success;
  image_unref(f->image);
  free(f);
  return efi::success;
}

// The handle is gone after this call although nothing was deleted: the image stays registered, and
// the caller must not use self again unless it is the root.
efi::status EFIAPI file_delete(efi::file* self) {
  (void)file_close(self);  // the warning below is the answer either way
  return imgfs_warn_delete_failure;
}

efi::status EFIAPI file_read(efi::file* self, u64* size, void* buffer) {
  imgfs_file* f = file_of(self);
  if (!f || !size) return efi::invalid_parameter;
  if (f == &root) {
    u64 index = 0;
    list_for_each(node, &image_list) {
      // Walks the list to the entry at the saved index: with position 2, entries 0 and 1 are
      // skipped.
      if (index++ != root.position) continue;
      // A temporary record that borrows the image without a reference, enough because file_info
      // merely reads it before returning.
      imgfs_file entry = {file_interface, list_entry(node, boot_image, links), 0};
      efi::status s = file_info(&entry, size, buffer);
      // Advances on success alone, so a caller told that its buffer is too small gets the same
      // entry when it retries.
      if (s == efi::success) root.position++;
      return s;
    }
    *size = 0;  // end of the directory
    return efi::success;
  }
  // The position never passes the length (SetPosition refuses that), but
  // the image may have shrunk since.
  u64 length = f->image->length;
  // With length 100 and position 90, a request for 64 bytes gets 10. The next read gets 0 bytes
  // with success, which is how end of file is told.
  u64 left = f->position < length ? length - f->position : 0;
  u64 count = *size < left ? *size : left;
  if (count && !buffer) return efi::invalid_parameter;
  if (count) memcpy(buffer, static_cast<const u8*>(f->image->data) + f->position, count);
  f->position += count;
  *size = count;
  return efi::success;
}

efi::status EFIAPI file_write(efi::file*, u64*, void*) { return efi::write_protected; }

// For the root this is the index of the next directory entry, not a byte offset.
efi::status EFIAPI file_get_position(efi::file* self, u64* position) {
  if (!self || !position) return efi::invalid_parameter;
  *position = file_of(self)->position;
  return efi::success;
}

efi::status EFIAPI file_set_position(efi::file* self, u64 position) {
  imgfs_file* f = file_of(self);
  if (!f) return efi::invalid_parameter;
  if (f == &root) {
    // A directory can only be rewound.
    root.position = 0;
    return efi::success;
  }
  // All ones asks for the end of the file. A position equal to the length is allowed; the next
  // read then returns 0 bytes.
  if (position == ~u64{0}) position = f->image->length;
  if (position > f->image->length) return efi::unsupported;
  f->position = position;
  return efi::success;
}

efi::status EFIAPI file_get_info(efi::file* self, const efi::guid* type, u64* size,
                                 void* buffer) {
  if (!self || !type || !size) return efi::invalid_parameter;
  if (*type == efi::file_info_guid) return file_info(file_of(self), size, buffer);
  // Volume information does not depend on the file, so it can be asked of the root or of an image
  // file.
  if (*type == efi::file_system_info_guid) return fs_info(size, buffer);
  return efi::unsupported;
}

efi::status EFIAPI file_set_info(efi::file*, const efi::guid*, u64, void*) {
  return efi::write_protected;
}

efi::status EFIAPI file_flush(efi::file*) { return efi::success; }

}  // namespace

efi::simple_file_system* imgfs_volume() { return &volume; }

int imgfs_install(efi::handle h) {
  efi::boot_services* bs = efi::bs();
  // The root record is static, so a listing left half read by an earlier image would otherwise
  // continue here.
  root.position = 0;
  efi::handle handle = h;
  // The firmware takes the handle by address, hence the local copy. It installs all three
  // interfaces or none, so a failure here needs no undoing.
  efi::status s = bs->install_multiple_protocol_interfaces(
      &handle, &efi::block_io_protocol_guid, &block_io, &efi::disk_io_protocol_guid, &disk_io,
      &efi::simple_file_system_protocol_guid, &volume, static_cast<const efi::guid*>(nullptr));
  if (s != efi::success) return rc_from_efi_status(s, errfile_efi_file);
  // Held by driver, so that no firmware disk driver binds the empty disk.
  void* interface = nullptr;
  s = bs->open_protocol(h, &efi::disk_io_protocol_guid, &interface, efi::image_handle, h,
                        efi::open_by_driver);
  // Takes the protocols off again, so that a failed install leaves nothing behind for the caller
  // to remove.
  if (s != efi::success) {
    (void)bs->uninstall_multiple_protocol_interfaces(
        h, &efi::block_io_protocol_guid, &block_io, &efi::disk_io_protocol_guid, &disk_io,
        &efi::simple_file_system_protocol_guid, &volume,
        static_cast<const efi::guid*>(nullptr));  // the open's failure is what counts
    return rc_from_efi_status(s, errfile_efi_file);
  }
  return 0;
}

// The by-driver hold is closed before the uninstall, because an interface still held that way can
// make the firmware refuse its removal.
void imgfs_uninstall(efi::handle h) {
  efi::boot_services* bs = efi::bs();
  (void)bs->close_protocol(h, &efi::disk_io_protocol_guid, efi::image_handle, h);
  // Nothing is left to do when the firmware refuses: the protocols point
  // at static records.
  (void)bs->uninstall_multiple_protocol_interfaces(
      h, &efi::block_io_protocol_guid, &block_io, &efi::disk_io_protocol_guid, &disk_io,
      &efi::simple_file_system_protocol_guid, &volume, static_cast<const efi::guid*>(nullptr));
}

}  // namespace vesk
