// The falcon driver's private part and 128-bit register access, shared by
// the driver and its MAC and PHY part.
#pragma once

#include "bus.h"
#include "core.h"
#include "net.h"
#include "protocols.h"

namespace vesk {

struct falcon_nic;

// One 128-bit register as four dwords, dword 0 least significant.
struct falcon_oword {
  u32 d[4];
};

struct falcon_board_ops {
  int (*init)(falcon_nic* nic);
  void (*fini)(falcon_nic* nic);
};

struct falcon_phy {
  int (*setup)(falcon_nic* nic);
  u32 devices;  // bit d: clause-45 device d
};

struct falcon_page {
  u8* address;
  u32 entry;
};

constexpr u32 falcon_ring_entries = 512;
constexpr u32 falcon_rx_slots = 16;

struct falcon_nic {
  network_device* dev;
  u32 revision;
  u32 id_zero;  // register 0x300 read 0
  i2c_bitbash i2c;
  spi_port spi;
  spi_target flash;
  spi_target eeprom;
  spi_target* config;
  nvopt_block nvo;
  const falcon_board_ops* board;
  int (*mac_setup)(falcon_nic* nic);
  const falcon_phy* phy;
  u32 phy_address;
  u32 phy_type;
  u32 ten_g;
  u32 board_type;
  mmio_region regs;
  bool mapped;
  u32 table_entries;
  u8* rx_ring;
  iochunk* rx_buffers[falcon_rx_slots];
  falcon_page rx_page;
  u32 rx_added;
  u32 rx_removed;
  u8* tx_ring;
  iochunk* tx_buffers[falcon_ring_entries];
  falcon_page tx_page;
  u32 tx_added;
  u32 tx_removed;
  u8* events;
  falcon_page event_page;
  u32 event_index;
  u8 mac[6];
  u32 link_mode;
  u32 link_up;
  bool eeprom_present;
  bool nvo_registered;
  alignas(16) u8 irq_status[16];
};

void falcon_write(const falcon_nic* nic, u32 reg, const falcon_oword& value);
falcon_oword falcon_read(const falcon_nic* nic, u32 reg);
inline void falcon_write_dword(const falcon_nic* nic, u32 reg, u32 value) {
  falcon_write(nic, reg, falcon_oword{{value, 0, 0, 0}});
}
inline u32 falcon_read_dword(const falcon_nic* nic, u32 reg) { return falcon_read(nic, reg).d[0]; }

// The MAC and PHY part.
[[nodiscard]] const falcon_phy* falcon_phy_of(u32 type);
[[nodiscard]] int falcon_mac10g_setup(falcon_nic* nic);
[[nodiscard]] int falcon_mac1g_setup(falcon_nic* nic);
int falcon_mdio_read(falcon_nic* nic, u32 device, u32 reg);
int falcon_mdio_write(falcon_nic* nic, u32 device, u32 reg, u32 value);
void falcon_mac10g_write(falcon_nic* nic, u32 n, u32 value);

}  // namespace vesk
