// Broadcom NetXtreme II (5706 and 5708, copper and SerDes) adapters: an
// old polling driver behind the legacy NIC wrapper. The controller runs
// on-chip processors: the driver checks that the boot code runs, talks to
// it through a shared-memory mailbox, resets the chip, loads the programs
// of two instruction processors and four CPUs, sets up context memory,
// the MAC and one transmit and one receive ring in static memory, and
// brings the link up (bnx2_phy.cpp).
//
// The processor images are the adapter's firmware: a build carries them
// only when a firmware file is given (bnx2_fw.cpp); without them the probe
// fails at the loading step.
#pragma once

#include "bus.h"
#include "core.h"
#include "drivers/net/legacy/wrapper.h"

namespace vesk {

namespace bnx2_reg {  // memory BAR 0
constexpr u32 pci_command = 0x04;
constexpr u32 misc_config = 0x68;
constexpr u32 misc_status = 0x6c;
constexpr u32 clock_control = 0x70;
constexpr u32 window_address = 0x78;
constexpr u32 window_data = 0x80;
constexpr u32 int_ack = 0x84;
constexpr u32 attn_set = 0x88;
constexpr u32 attn_clear = 0x8c;
constexpr u32 swap_diag = 0x418;
constexpr u32 chip_id = 0x808;
constexpr u32 enable_set = 0x810;
constexpr u32 enable_clear = 0x814;
constexpr u32 misc_8b4 = 0x8b4;
constexpr u32 serdes_8bc = 0x8bc;
constexpr u32 dma_config = 0xc08;
constexpr u32 ctx_virt = 0x1008;
constexpr u32 ctx_page = 0x100c;
constexpr u32 ctx_address = 0x1010;
constexpr u32 ctx_data = 0x1014;
constexpr u32 emac_mode = 0x1400;
constexpr u32 emac_status = 0x1404;
constexpr u32 emac_attn = 0x1408;
constexpr u32 mac_match0 = 0x1410;
constexpr u32 mac_match1 = 0x1414;
constexpr u32 backoff_seed = 0x1498;
constexpr u32 rx_mtu = 0x149c;
constexpr u32 mdio_comm = 0x14ac;
constexpr u32 tx_mode = 0x14bc;
constexpr u32 tx_lengths = 0x14c4;
constexpr u32 rx_mode = 0x14c8;
constexpr u32 hash_first = 0x14d0;
constexpr u32 hash_last = 0x14ec;
constexpr u32 rpm_config = 0x1808;
constexpr u32 rpm_sort = 0x1820;
constexpr u32 rv2p_command = 0x2800;
constexpr u32 rv2p_config = 0x2808;
constexpr u32 rv2p_high = 0x2830;
constexpr u32 rv2p_low = 0x2834;
constexpr u32 rv2p_proc1_address = 0x2838;
constexpr u32 rv2p_proc2_address = 0x283c;
constexpr u32 tdma_config = 0x3c08;
constexpr u32 tdma_1c = 0x3c1c;
constexpr u32 tdma_20 = 0x3c20;
constexpr u32 tbdr_config = 0x5008;
constexpr u32 rdma_5c08 = 0x5c08;
constexpr u32 nvm_cfg1 = 0x6414;
constexpr u32 nvm_cfg2 = 0x6418;
constexpr u32 nvm_cfg3 = 0x641c;
constexpr u32 nvm_access = 0x6424;
constexpr u32 nvm_write1 = 0x6428;
constexpr u32 hc_command = 0x6800;
constexpr u32 hc_config = 0x6808;
constexpr u32 hc_attn_enable = 0x680c;
constexpr u32 hc_status_low = 0x6810;
constexpr u32 hc_status_high = 0x6814;
constexpr u32 hc_stats_low = 0x6818;
constexpr u32 hc_stats_high = 0x681c;
// Coalescing: frame-count trip points and tick counts.
constexpr u32 hc_tx_trip = 0x6820;
constexpr u32 hc_comp_trip = 0x6824;
constexpr u32 hc_rx_trip = 0x6828;
constexpr u32 hc_rx_ticks = 0x682c;
constexpr u32 hc_tx_ticks = 0x6830;
constexpr u32 hc_comp_ticks = 0x6834;
constexpr u32 hc_com_ticks = 0x6838;
constexpr u32 hc_cmd_ticks = 0x6840;
constexpr u32 hc_stats_ticks = 0x6844;
constexpr u32 rx_producer = 0x10004;  // 16-bit
constexpr u32 rx_bseq = 0x10008;
constexpr u32 tx_producer = 0x11088;  // 16-bit
constexpr u32 tx_bseq = 0x11090;
}  // namespace bnx2_reg

namespace bnx2_ind {  // addresses behind the window
constexpr u32 shmem_signature = 0x160000;
constexpr u32 shmem_pointer = 0x160004;
constexpr u32 shmem_default = 0x167c00;
constexpr u32 rbuf_command = 0x200000;
constexpr u32 rbuf_status = 0x200004;
constexpr u32 rbuf_alloc = 0x200010;
constexpr u32 rbuf_free = 0x200014;
}  // namespace bnx2_ind

namespace bnx2_shm {  // offsets from the shared-memory base
constexpr u32 reset_signature = 0x00;
constexpr u32 driver_mailbox = 0x04;
constexpr u32 firmware_mailbox = 0x08;
constexpr u32 link_status = 0x0c;
constexpr u32 driver_state = 0x10;
constexpr u32 firmware_signature = 0x20;
constexpr u32 config = 0x3c;
constexpr u32 config2 = 0x40;
constexpr u32 mac_high = 0x50;
constexpr u32 mac_low = 0x54;
constexpr u32 serdes_config = 0x58;
constexpr u32 feature = 0xd8;
}  // namespace bnx2_shm

namespace bnx2_msg {
constexpr u32 reset_probe = 0x01000000;
constexpr u32 reset_unload = 0x02000000;
constexpr u32 before_reset = 0x10000;
constexpr u32 after_reset = 0x20000;
constexpr u32 init_done = 0x01030000;
constexpr u32 timed_out = 0x05000000;
constexpr u32 reset_signature = 0x4841564b;
constexpr u32 firmware_signature = 0x44564900;
}  // namespace bnx2_msg

// Chip revisions, by chip id.
constexpr u32 bnx2_chip_5706 = 0x5706, bnx2_chip_5708 = 0x5708;

// Bus flags and PHY flags of bnx2_state.
enum : u32 {
  bnx2_bus_pcix = 1u << 0,
  bnx2_bus_32bit = 1u << 1,
  bnx2_fw_running = 1u << 3,
  bnx2_fw_option = 1u << 6,
};
enum : u32 {
  bnx2_phy_serdes = 1u << 0,
  bnx2_phy_5708_option = 1u << 3,
};
// Autonegotiation bits, advertising bits and flow-control bits.
enum : u8 { bnx2_autoneg_speed = 1, bnx2_autoneg_flow = 2 };
enum : u32 {
  bnx2_adv_10_half = 1u << 0,
  bnx2_adv_10_full = 1u << 1,
  bnx2_adv_100_half = 1u << 2,
  bnx2_adv_100_full = 1u << 3,
  bnx2_adv_1000_full = 1u << 5,
  bnx2_adv_autoneg = 1u << 6,
};
enum : u8 { bnx2_flow_tx = 1, bnx2_flow_rx = 2 };

// Buffer descriptors, both rings: 16 bytes.
namespace bnx2_bd {
constexpr u32 size = 16;
constexpr u32 address_high = 0;
constexpr u32 address_low = 4;
constexpr u32 length = 8;
constexpr u32 flags = 12;
constexpr u32 rx_flags = 0x0c;
constexpr u32 tx_flags = 0xc0;
}  // namespace bnx2_bd

// Status block offsets.
namespace bnx2_sb {
constexpr u32 attn_bits = 0;
constexpr u32 attn_ack = 4;
constexpr u32 tx_consumer = 10;
constexpr u32 rx_consumer = 18;
}  // namespace bnx2_sb

// The frame header the chip writes into a receive buffer.
namespace bnx2_rxhdr {
constexpr u32 status = 0;
constexpr u32 length = 10;
constexpr u32 errors = 0x3e0000;
constexpr u32 frame_offset = 18;
}  // namespace bnx2_rxhdr

constexpr u32 bnx2_ring_size = 256;
constexpr u32 bnx2_rx_buffers = 20;
constexpr u32 bnx2_rx_buffer_size = 1664;
constexpr u32 bnx2_rx_buffer_use = 1540;
constexpr u32 bnx2_tx_buffer_size = 1514;

// The static memory the chip reaches by 32-bit addresses.
struct bnx2_dma_area {
  alignas(4096) u8 tx_ring[bnx2_ring_size * bnx2_bd::size];
  alignas(4096) u8 rx_ring[bnx2_ring_size * bnx2_bd::size];
  alignas(64) u8 status_block[56];
  alignas(64) u8 stats_block[320];
  alignas(16) u8 tx_buffers[2][bnx2_tx_buffer_size];
  alignas(16) u8 rx_buffers[bnx2_rx_buffers][bnx2_rx_buffer_size];
};

// A processor image. Sections whose words are none are zero-filled.
struct bnx2_fw_section {
  u32 address;  // in the CPU's view, from 0x08000000
  u32 length;   // bytes, a multiple of 4
  const u32* words;
};
struct bnx2_cpu_image {
  u32 start;
  bnx2_fw_section text, data, sbss, bss, rodata;
};
struct bnx2_firmware {
  // Instruction-processor programs: pairs of words per instruction.
  const u32* rv2p1;
  u32 rv2p1_count;
  const u32* rv2p2;
  u32 rv2p2_count;
  // The four CPUs in load order.
  bnx2_cpu_image cpu[4];
};
// The images in use: those of the build's firmware file, or none; host
// tests point it at synthetic ones.
extern constinit const bnx2_firmware* bnx2_firmware_in_use;

// A CPU's registers, in the indirect address space.
struct bnx2_cpu_regs {
  u32 base;
  u32 local_memory;
};
namespace bnx2_cpu {
constexpr u32 mode = 0x000;
constexpr u32 state = 0x004;
constexpr u32 pc = 0x01c;
constexpr u32 instruction = 0x020;
constexpr u32 halt = 0x400;
constexpr u32 state_clear = 0xffffff;
constexpr u32 view_base = 0x08000000;
}  // namespace bnx2_cpu
extern constinit const bnx2_cpu_regs bnx2_cpus[4];

struct bnx2_flash_entry {
  u32 strapping, config1, config2, config3, write1;
  const char* name;
};
extern constinit const bnx2_flash_entry bnx2_flash_table[16];

struct bnx2_state {
  mmio_region regs;
  bool have_regs;
  wrapped_nic* nic;
  pci_function* func;
  u32 pm_cap;
  u32 pcix_cap;
  u32 bus_flags;
  u32 bus_mhz;
  u32 chip_id;
  u32 shmem_base;
  u16 fw_seq;
  u8 mac[6];
  // PHY and link.
  u32 phy_address;
  u32 phy_flags;
  u8 autoneg;
  u32 advertising;
  u16 req_speed;
  u8 req_duplex;
  u8 req_flow;
  u8 link_up;
  u16 line_speed;
  u8 duplex;
  u8 flow;
  // Rings.
  u16 tx_prod;
  u32 tx_bseq;
  u16 rx_prod;
  u16 rx_cons;
  u32 rx_bseq;
  u32 rx_mode;
  u32 hc_command;
  u32 tx_next;
  const bnx2_flash_entry* flash;
  // Set when the probe stopped for want of processor images.
  bool firmware_missing;
  bnx2_dma_area* dma;
};

extern constinit bnx2_state bnx2_nic;
// The area in use: the driver's static one; host tests may point it at
// memory of their own (above 4 GiB, which the probe refuses).
extern constinit bnx2_dma_area* bnx2_dma;

extern const wrapped_nic_ops bnx2_ops;
[[nodiscard]] int bnx2_bringup(wrapped_nic* nic, hw_device* bus_dev);
[[nodiscard]] int bnx2_board_setup(pci_function* func, wrapped_nic* nic);
[[nodiscard]] int bnx2_chip_reset(u32 code);
[[nodiscard]] int bnx2_fw_sync(u32 message, bool quiet);
[[nodiscard]] int bnx2_flash_detect();
void bnx2_set_power_d0();
void bnx2_load_cpu(const bnx2_cpu_regs& cpu, const bnx2_cpu_image& image);
void bnx2_rbuf_fixup();
[[nodiscard]] int bnx2_take_frame(wrapped_nic* nic, int retrieve);
[[nodiscard]] int bnx2_send_frame(wrapped_nic* nic, const u8* destination, u16 type, u32 length,
                                  const u8* payload);
void bnx2_shutdown(wrapped_nic* nic, hw_device* bus_dev);

// Register and indirect access, shared with the PHY half.
u32 bnx2_rd(u32 reg);
void bnx2_wr(u32 reg, u32 value);
u32 bnx2_rd_ind(u32 address);
void bnx2_wr_ind(u32 address, u32 value);
u32 bnx2_shmem_rd(u32 offset);
void bnx2_shmem_wr(u32 offset, u32 value);
u32 bnx2_chip_num();
bool bnx2_is_5706_serdes();
bool bnx2_is_5708_serdes();
u8* bnx2_status_block();

// The PHY half (bnx2_phy.cpp).
[[nodiscard]] int bnx2_mii_write(u32 reg, u32 value);
[[nodiscard]] int bnx2_mii_read(u32 reg, u32* value);
u32 bnx2_flow_adv(u32 phy_flags, u8 requested_flow);
void bnx2_phy_init();
void bnx2_set_link();
void bnx2_link_update();
u8 bnx2_link_attention();
void bnx2_resolve_flow();
int bnx2_set_mac_mode();
// The link status word reported to the firmware for the state's link.
u32 bnx2_link_word(u32 status_register);

[[nodiscard]] int bnx2_attach(pci_function* func);
void bnx2_detach(pci_function* func);
extern constinit const pci_id_entry bnx2_ids[4];

}  // namespace vesk
