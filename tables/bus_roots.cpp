// The root devices, probed in this order at start-up and removed in the
// reverse order at shutdown (the "PCI" root first). The "EFI" root is where
// PCI functions come from: it connects the system's own EFI drivers to the
// firmware's handles, and the "PCI" root's own scan covers no bus here.
#include "core/errfile.h"
#include "core/errors.h"
#include "bus.h"
#include "drivers/bus/device.h"
#include "drivers/bus/hyperv.h"
#include "drivers/bus/pci.h"
#include "efi/driver_binding.h"
#include "legacy.h"

namespace vesk {

constexpr bus_root_ops t509_root_ops = {t509_root_probe, t509_root_remove, nullptr};
constexpr bus_root_ops eisa_root_ops = {eisa_root_probe, eisa_root_remove, nullptr};
constexpr bus_root_ops hv_root_ops = {hyperv_root_probe, hyperv_root_remove, nullptr};
constexpr bus_root_ops isa_root_ops = {isa_root_probe, isa_root_remove, nullptr};
constexpr bus_root_ops isapnp_root_ops = {isapnp_root_probe, isapnp_root_remove, nullptr};
constexpr bus_root_ops mca_root_ops = {mca_root_probe, mca_root_remove, nullptr};

static constinit bus_root t509_root = bus_root_static(t509_root, "3c509", &t509_root_ops);
static constinit bus_root eisa_root = bus_root_static(eisa_root, "EISA", &eisa_root_ops);
static constinit bus_root hv_root = bus_root_static(hv_root, "Hyper-V", &hv_root_ops);
static constinit bus_root isa_root = bus_root_static(isa_root, "ISA", &isa_root_ops);
static constinit bus_root isapnp_root = bus_root_static(isapnp_root, "ISAPnP", &isapnp_root_ops);
static constinit bus_root mca_root = bus_root_static(mca_root, "MCA", &mca_root_ops);

constexpr bus_root* bus_root_records[] = {
    &t509_root, &efi_root, &eisa_root, &hv_root, &isa_root, &isapnp_root, &mca_root, &pci_root,
};

constinit table<bus_root*> bus_root_table = bus_root_records;

}  // namespace vesk
