// Tulip-family adapters: the Digital 21040/21041/21140/21142/21143 and the
// many controllers that copy their registers and descriptors (Lite-On
// PNIC and PNIC-II, Macronix, ASIX, ADMtek Comet and Centaur, Compex,
// Intel 21145, Xircom, Davicom, SG Thomson). An old polling driver behind
// the legacy NIC wrapper: the medium is chosen once, at probe, from the
// serial ROM, the MII PHYs and the chip kind.
//
// tulip.cpp holds the tables, the serial ROM, MII access and the probe;
// tulip_media.cpp the medium programming, reset and start, and the data
// path.
#pragma once

#include "bus.h"
#include "core.h"
#include "drivers/net/legacy/wrapper.h"

namespace vesk {

namespace tulip_reg {  // 32-bit ports from the first I/O BAR
constexpr u32 bus_mode = 0x00;
constexpr u32 tx_poll = 0x08;
constexpr u32 rx_ring = 0x18;
constexpr u32 tx_ring = 0x20;
constexpr u32 status = 0x28;
constexpr u32 mode = 0x30;
constexpr u32 irq_enable = 0x38;
constexpr u32 missed = 0x40;
constexpr u32 rom_mii = 0x48;  // also the 21040 address-ROM data port
constexpr u32 gp_timer = 0x58;
constexpr u32 gpio = 0x60;
constexpr u32 sia_connectivity = 0x68;  // ASIX: filter index
constexpr u32 sia_txrx = 0x70;          // ASIX: filter data
constexpr u32 sia_general = 0x78;
constexpr u32 mx_reg16 = 0x80;
constexpr u32 comet_reg17 = 0x88;
constexpr u32 pnic_rom_index = 0x98;
constexpr u32 pnic_mii = 0xa0;  // Macronix register 20
constexpr u32 comet_addr_low = 0xa4;
constexpr u32 comet_addr_high = 0xa8;
constexpr u32 comet_hash0 = 0xac;
constexpr u32 comet_hash1 = 0xb0;  // PNIC-II address word 1
constexpr u32 comet_phy = 0xb4;    // one port per MII register
constexpr u32 pnic_nway = 0xb8;    // PNIC-II address word 2
constexpr u32 comet_phy17 = 0xd0;
constexpr u32 comet_phy29 = 0xd4;
}  // namespace tulip_reg

namespace tulip_bus_mode {
constexpr u32 reset = 1u << 0;
}
namespace tulip_mode {  // bits of tulip_reg::mode
constexpr u32 rx_on = 1u << 1;
constexpr u32 tx_on = 1u << 13;
constexpr u32 full_duplex = 1u << 9;
constexpr u32 all_multicast = 1u << 7;
constexpr u32 pnic_10mbit = 1u << 22;
constexpr u32 rx_tx = rx_on | tx_on;
}  // namespace tulip_mode

// Chip kinds: rows of tulip_chip_info.
enum tulip_kind : i32 {
  tulip_dc21040 = 0,
  tulip_dc21041 = 1,
  tulip_dc21140 = 2,
  tulip_dc21142 = 3,
  tulip_lc82c168 = 4,
  tulip_mx98713 = 5,
  tulip_mx98715 = 6,
  tulip_mx98725 = 7,
  tulip_ax88140 = 8,
  tulip_ax88141 = 9,
  tulip_pnic2 = 10,
  tulip_comet = 11,
  tulip_compex9881 = 12,
  tulip_i21145 = 13,
  tulip_xircom = 14,
  tulip_sgthomson = 15,
};

// Chip flags.
enum : u32 {
  tulip_scan_mii_without_table = 0x001,
  tulip_has_srom = 0x002,
  tulip_srom_gpio_byte = 0x004,
  tulip_always_scan_mii = 0x008,
  tulip_wake_config40 = 0x010,
  tulip_address_in_registers = 0x020,
  tulip_asix_filter = 0x200,
};

// Capability flags of a media code.
enum : u8 {
  tulip_media_fdx_possible = 0x01,
  tulip_media_fdx_only = 0x02,
  tulip_media_mii = 0x04,
  tulip_media_fibre = 0x08,
  tulip_media_100mbit = 0x10,
};
constexpr u32 tulip_media_mii_negotiated = 11;
constexpr u32 tulip_media_forced_tp = 12;
constexpr u32 tulip_media_unknown_leaf = 19;
// The flags of a media code; 0 for codes past the table (a ROM leaf can
// name up to 63).
u8 tulip_media_caps(u32 media);

struct tulip_chip {
  const char* name;
  u32 flags;
};
extern constinit const tulip_chip tulip_chip_info[16];

struct tulip_match {
  u16 vendor;
  u16 device;
  const char* name;
  tulip_kind kind;
};
extern constinit const tulip_match tulip_chip_match[22];

struct tulip_srom_fixup {
  const char* name;
  u8 prefix[3];
  u8 bytes[64];  // copied over the ROM image from byte 26
};
extern constinit const tulip_srom_fixup tulip_srom_fixups[5];

constexpr u32 tulip_srom_bytes = 128;
// More leaves than any ROM layout carries; a ROM that claims more is cut.
constexpr u32 tulip_max_leaves = 16;
constexpr u32 tulip_max_phys = 4;

struct tulip_media_leaf {
  u8 type;   // 0 compact 21140 leaf, else the extended block type
  u8 media;
  // Inside the state's ROM image, and the bytes of the block that follow.
  const u8* data;
  u8 length;
};

// Bits of tulip_media_table::flags.
enum : u8 {
  tulip_table_has_mii = 0x01,
  tulip_table_has_sym = 0x02,
};
constexpr u32 tulip_table_reset_leaf_shift = 2;

struct tulip_media_table {
  u16 default_media;  // bit 11: none; low 4 bits: the code
  u8 leaf_count;
  u8 gpio_direction;
  u8 flags;  // bits 2..7: the reset-sequence leaf's index, 0 = none
  u32 sia_direction;
  u32 sia_value;
  tulip_media_leaf leaves[tulip_max_leaves];
};

struct tulip_state {
  i32 rx_index;
  i32 kind;
  u32 revision;
  u32 flags;
  u16 vendor;
  u16 device;
  u32 bus_mode;
  u32 mode;
  u32 media;
  u32 full_duplex;
  u8 srom[tulip_srom_bytes];
  tulip_media_table table_storage;
  u16 sym_advertise;
  u16 mii_advertise;
  tulip_media_table* table;
  u16 phy_advertise[tulip_max_phys];
  u8 phys[tulip_max_phys];
  u8 phy_count;
  i32 leaf;
  u32 saved_media;
  u16 ioaddr;
};

// The descriptor rings and buffers the controller reaches, by their own
// 32-bit addresses.
constexpr u32 tulip_desc_bytes = 16;
constexpr u32 tulip_tx_descs = 2;
constexpr u32 tulip_rx_descs = 4;
constexpr u32 tulip_buffer_size = 1536;
struct tulip_dma_area {
  alignas(16) u8 tx_ring[tulip_tx_descs * tulip_desc_bytes];
  u8 rx_ring[tulip_rx_descs * tulip_desc_bytes];
  u8 tx_buffer[tulip_buffer_size];
  u8 rx_buffers[tulip_rx_descs][tulip_buffer_size];
};

namespace tulip_desc {  // descriptor words and bits
constexpr u32 status = 0;
constexpr u32 control = 4;
constexpr u32 buffer1 = 8;
constexpr u32 buffer2 = 12;
constexpr u32 owned = 1u << 31;
constexpr u32 rx_error = 1u << 15;
constexpr u32 rx_length_shift = 16;
constexpr u32 rx_length_mask = 0x3fff;
constexpr u32 end_of_ring = 1u << 25;
constexpr u32 tx_last = 1u << 30;
constexpr u32 tx_first = 1u << 29;
constexpr u32 tx_setup = 1u << 27;
}  // namespace tulip_desc

extern constinit tulip_state tulip_nic;
// The area in use: the driver's static one; host tests may point it at
// memory of their own (above 4 GiB, which the probe refuses).
extern constinit tulip_dma_area* tulip_dma;
// The station address the last probe ended with.
extern constinit u8 tulip_last_address[6];

// The old driver's functions, and its operations for the wrapper.
extern const wrapped_nic_ops tulip_ops;
[[nodiscard]] int tulip_card_probe(wrapped_nic* nic, hw_device* bus_dev);
[[nodiscard]] int tulip_rx_poll(wrapped_nic* nic, int retrieve);
[[nodiscard]] int tulip_tx_frame(wrapped_nic* nic, const u8* destination, u16 type, u32 length,
                                 const u8* payload);
void tulip_shutdown(wrapped_nic* nic, hw_device* bus_dev);

// Shared by the two halves of the driver.
u16 tulip_mii_read(u32 phy, u32 reg);
void tulip_mii_write(u32 phy, u32 reg, u32 value);
u16 tulip_srom_read16(u32 location, u32 address_length);
// Waits until `ticks` timer ticks have passed.
void tulip_tick_wait(u64 ticks);
// Waits until the descriptor at `desc` leaves the controller or `ticks`
// pass: false on time-out.
[[nodiscard]] bool tulip_wait_released(const u8* desc, u64 ticks);
// Parses the state's ROM image into its media table (none when the image
// names no usable leaf).
void tulip_parse_srom(tulip_state* tp);
void tulip_media_apply(int phase);
void tulip_sia_autoneg_start();
void tulip_hw_init(const u8* address);
port_region tulip_regs();

// The PCI glue.
[[nodiscard]] int tulip_pci_attach(pci_function* func);
void tulip_pci_detach(pci_function* func);
extern constinit const pci_id_entry tulip_pci_ids[36];

}  // namespace vesk
