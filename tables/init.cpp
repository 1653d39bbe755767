// The init table: functions that run once, in this order, before anything
// else. The console comes first so that everything after it can report,
// and it must not allocate: the heap is given its area only next.
#include "boot/imgop.h"
#include "core/bgproc.h"
#include "core/heap.h"
#include "core/lifecycle.h"
#include "efi/console.h"
#include "net/netdev_settings.h"
#include "settings/builtin.h"
#include "settings/pci_settings.h"
#include "settings/smbios_settings.h"

namespace vesk {

constexpr init_entry init_entries[] = {
    {eficon_init},
    {heap_init},
    {pcispace_init},
    {bgproc_start_permanent},
    {cfg_builtin_init},
    {smbset_init},
    {preloaded_image_init},
    {nicset_alias_init},
};

constinit table<init_entry> init_table = init_entries;

}  // namespace vesk
