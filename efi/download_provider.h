// The download protocol: a booted image fetches any URI through the
// system's own openers and receives the data through its call-backs, the
// system's processes running while it calls Poll.
#pragma once

#include "core.h"
#include "efi/firmware.h"
#include "efi/firmware_protocols.h"

namespace vesk {

namespace efi {

using download_data_callback = status(EFIAPI*)(void* context, void* buffer, u64 length,
                                               u64 offset);
using download_finish_callback = void(EFIAPI*)(void* context, status result);

struct download_protocol {
  status(EFIAPI* start)(download_protocol* self, const char* url, download_data_callback data,
                        download_finish_callback finish, void* context, void** token);
  status(EFIAPI* abort)(download_protocol* self, void* token, status result);
  status(EFIAPI* poll)(download_protocol* self);
};
static_assert(sizeof(download_protocol) == 24);

}  // namespace efi

[[nodiscard]] int dlprot_install(efi::handle h);
// Transfers still running are ended without their call-backs: the image
// that gave them has returned.
void dlprot_uninstall(efi::handle h);

efi::download_protocol* dlprot_interface();

}  // namespace vesk
