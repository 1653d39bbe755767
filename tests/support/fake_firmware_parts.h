// What the parts of the fake firmware (fake_firmware_*.cpp) share: the
// current firmware, the call recorder, the services one part calls in
// another, and each part's wiring of its services into the tables. Only
// the fake firmware's own files include this; tests include
// fake_firmware.h.
#pragma once

#include "support/fake_firmware.h"

namespace vesk::test::fw::detail {

// The firmware the services act on, and the recorder of their calls.
firmware& fw();
void note(const char* name);

// Each part puts its services into the firmware's tables.
void wire_handles_services(firmware& f);
void wire_memory_services(firmware& f);
void wire_events_services(firmware& f);
void wire_images_services(firmware& f);
void wire_config_services(firmware& f);
void wire_console_services(firmware& f);
void wire_pci_services(firmware& f);

// Services that one part calls in another.
protocol_entry* find_protocol(efi::handle h, const efi::guid* g);
efi::status EFIAPI allocate_pool(efi::memory_type type, uint64_t size, void** buffer);
void fire_due_timers(firmware& f);
void drop_image(firmware& f, efi::handle h);

}  // namespace vesk::test::fw::detail
