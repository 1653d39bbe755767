// The Prism2 bus glue: the Prism2.5 PCI card with its registers in a
// memory BAR, and PCMCIA Prism2 cards behind a PLX9052 bridge, found by
// their card information structure in attribute memory and driven through
// I/O ports. Each has a core state of its own and ends in the core's
// bring-up, behind the legacy NIC wrapper.
#include "drivers/wireless/prism2.h"

namespace vesk {
namespace {

// PLX9052 configuration: local configuration registers, the card's
// attribute memory and its I/O base.
constexpr u32 plx_local_config = 0x14;
constexpr u32 plx_attribute_memory = 0x18;
constexpr u32 plx_card_io = 0x1c;
// Attribute memory holds one byte per even address.
constexpr u32 cis_link = 2;
constexpr u32 cis_data = 4;
constexpr u32 cis_version1_strings = 8;
constexpr u8 cis_end = 0xff;
constexpr u8 cis_version1 = 0x15;
constexpr u32 cis_config_option = 0x3e0;
// Configuration index 1, level interrupts.
constexpr u8 cor_value = 0x41;
// A bridge that does not say how large its window is.
constexpr u32 attribute_window_default = 0x1000;

u16 pci_read(const hfa384x_hw* hw, u32 reg) { return mmio_map(hw->base).read16(reg * 2); }
void pci_write(const hfa384x_hw* hw, u32 reg, u16 value) { mmio_map(hw->base).write16(reg * 2, value); }
u16 plx_read(const hfa384x_hw* hw, u32 reg) { return port_region(static_cast<u16>(hw->base)).read16(reg); }
void plx_write(const hfa384x_hw* hw, u32 reg, u16 value) {
  port_region(static_cast<u16>(hw->base)).write16(reg, value);
}

constexpr hfa384x_access pci_access = {.read = pci_read, .write = pci_write};
constexpr hfa384x_access plx_access = {.read = plx_read, .write = plx_write};

constinit hfa384x_hw prism2_pci_hw = {.base = 0, .access = &pci_access};
constinit hfa384x_hw prism2_plx_hw = {.base = 0, .access = &plx_access};

// The firmware keeps running; there is nothing to undo.
void prism2_disable(wrapped_nic*, hw_device*) {}

void prism2_store(hw_device* bus_dev, network_device* netdev) { pci_function_from_dev(bus_dev)->priv = netdev; }
network_device* prism2_fetch(hw_device* bus_dev) {
  return static_cast<network_device*>(pci_function_from_dev(bus_dev)->priv);
}

u32 config_dword(const pci_function* func, u32 reg) {
  u32 value = 0;
  // An unreadable register reads 0: no window, no card.
  (void)pci_read_config_dword(func, reg, &value);
  return value;
}

// Prints the product strings of a version-1 tuple at `at`, one byte per
// even address, up to the end of the window.
void print_product(const mmio_region& attr, u32 at, u32 window) {
  printf("...found ");
  for (u32 p = at + cis_version1_strings; p < window; p += 2) {
    u8 c = attr.read8(p);
    if (c) {
      printf("%c", c);
      continue;
    }
    u8 next = p + 2 < window ? attr.read8(p + 2) : 0;
    if (next == 0 || next == cis_end) break;
    printf("%c", ' ');
  }
  printf("\n");
}

}  // namespace

int prism2_pci_card_probe(wrapped_nic* nic, hw_device* bus_dev) {
  pci_function* func = pci_function_from_dev(bus_dev);
  printf("Prism2.5 has registers at %#lx\n", func->membase);
  prism2_pci_hw.base = func->membase;
  nic->ioaddr = static_cast<u32>(func->membase);
  nic->irqno = 0;
  nic->priv = &prism2_pci_hw;
  return prism2_bring_up(nic);
}

int prism2_plx_card_probe(wrapped_nic* nic, hw_device* bus_dev) {
  pci_function* func = pci_function_from_dev(bus_dev);
  u32 local = config_dword(func, plx_local_config) & ~3u;
  u32 attribute = config_dword(func, plx_attribute_memory);
  u32 io = config_dword(func, plx_card_io) & ~3u;
  printf("PLX9052 has local config registers at %#x\n", local);
  printf("Prism2 has attribute memory at %#x and I/O base at %#x\n", attribute, io);
  printf("Searching for PCMCIA card...\n");

  mmio_region attr = mmio_map(attribute);
  u32 window = pci_bar_length(func, plx_attribute_memory);
  if (window == 0) window = attribute_window_default;
  bool found = false;
  // The walk stays inside the window even when no end code comes.
  for (u32 at = 0; at + cis_data <= window;) {
    u8 code = attr.read8(at);
    if (code == cis_end) break;
    if (code == cis_version1) {
      print_product(attr, at, window);
      found = true;
    }
    at += cis_data + 2 * u32{attr.read8(at + cis_link)};
  }
  if (!found) printf("...nothing found\n");
  attr.write8(cis_config_option, cor_value);
  if (!found) return 0;
  prism2_plx_hw.base = io;
  nic->ioaddr = io;
  nic->irqno = 0;
  nic->priv = &prism2_plx_hw;
  return prism2_bring_up(nic);
}

int prism2_pci_attach(pci_function* func) {
  return legacy_wrap_attach(&func->dev, prism2_store, &func->dev, prism2_pci_card_probe, prism2_disable);
}
void prism2_pci_detach(pci_function* func) { legacy_wrap_detach(&func->dev, prism2_fetch, prism2_disable); }
int prism2_plx_attach(pci_function* func) {
  return legacy_wrap_attach(&func->dev, prism2_store, &func->dev, prism2_plx_card_probe, prism2_disable);
}
void prism2_plx_detach(pci_function* func) { legacy_wrap_detach(&func->dev, prism2_fetch, prism2_disable); }

constinit const pci_id_entry prism2_pci_ids[1] = {
    {"prism2_pci", 0x1260, 0x3873, 0},
};
constinit const pci_id_entry prism2_plx_ids[11] = {
    {"ma301", 0x1385, 0x4100, 0},         {"3c-airconnect", 0x10b7, 0x7770, 0}, {"ss1023", 0x111a, 0x1023, 0},
    {"correga", 0x15e8, 0x0130, 0},       {"smc2602w", 0x1638, 0x1100, 0},      {"gl24110p", 0x16ab, 0x1100, 0},
    {"16ab-1101", 0x16ab, 0x1101, 0},     {"wdt11", 0x16ab, 0x1102, 0},         {"usr2415", 0x16ec, 0x3685, 0},
    {"f5d6000", 0xec80, 0xec00, 0},       {"emobility", 0x126c, 0x8030, 0},
};

}  // namespace vesk
