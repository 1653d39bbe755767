/*
 * Runs a single Ethernet controller by polling, behind a wrapper that passes one frame at a time.
 * Bring-up checks that the DMA area can be reached, maps the registers and starts the hardware;
 * after that the wrapper calls in through the operations table. All paths share one static state
 * and one static DMA area, so a second controller can't be driven alongside the first. An
 * ownership bit in each descriptor says whether driver or controller may touch it, and it is
 * written last. The hardware start rebuilds everything from a reset, which lets transmit use it to
 * recover from a stuck slot.
 */
#include "drivers/net/legacy/amd8111e.h"

#include "platform.h"

namespace vesk {

constinit amd8111e_state amd8111e_nic = {};
namespace {
constinit amd8111e_dma_area amd8111e_dma_storage = {};
}  // namespace
// Bring-up checks this pointer and copies it into the state; the other functions reach the area
// through that copy.
constinit amd8111e_dma_area* amd8111e_dma = &amd8111e_dma_storage;

constinit const pci_id_entry amd8111e_ids[1] = {
    {"amd8111e", 0x1022, 0x7462, 0},
};

namespace {

constexpr int frame_too_large = error_code(errnum::emsgsize, errfile_amd8111, 1);
constexpr int tx_slot_timeout = error_code(errnum::etimedout, errfile_amd8111, 2);

constexpr u32 phy_id_high = 2, phy_id_low = 3;
constexpr u32 last_phy_address = 30;
constexpr u32 fallback_phy_address = 1;
// PHY registers the link check reads (control, status, advertisement,
// partner); their values are not used.
constexpr u32 link_phy_regs[4] = {0, 1, 4, 5};
// Ten polls of 30 microseconds allow a PHY access about 300 microseconds to finish.
constexpr u32 phy_polls = 10;
constexpr u32 phy_poll_us = 30;
// The wait for a PHY access still running before a new one: not bounded
// by the controller, bounded here.
constexpr u32 phy_idle_polls = 100;
// The start's wait for the link: bounded, so that a probe without a cable
// comes back.
constexpr u32 link_wait_ms = 3000;
constexpr u32 link_poll_ms = 10;
// With 10 ms for each wait, a busy transmit slot gets 2.99 seconds before the controller is
// restarted.
constexpr u32 tx_slot_waits = 299;
constexpr u32 tx_slot_wait_ms = 10;
constexpr u32 fcs_length = 4;

// Cuts the address to 32 bits, which loses nothing only because bring-up refuses an area that
// area_below_4g rejects.
u32 bus_address(const void* p) { return static_cast<u32>(reinterpret_cast<uptr>(p)); }
bool area_below_4g(const amd8111e_dma_area* area) {
  // The end is one past the last byte, so an area that ends exactly at 4 GiB still fits.
  return reinterpret_cast<uptr>(area) + sizeof(*area) <= (u64{1} << 32);
}

// Doesn't wrap: the caller keeps the index below the number of slots.
u8* tx_desc(amd8111e_state* s, u32 i) { return s->dma->tx_ring + i * amd8111e_desc::size; }
u8* rx_desc(amd8111e_state* s, u32 i) { return s->dma->rx_ring + i * amd8111e_desc::size; }

// Clears the interrupt causes by writing back what is pending.
void ack_irq_status(const mmio_region& r) { r.write32(amd8111e_reg::irq_status, r.read32(amd8111e_reg::irq_status)); }

// Takes the controller to a quiet state for both start and shutdown. Interrupts are turned off and
// acknowledged first, and the controller is told to stop before its ring addresses are zeroed. The
// reads whose values are dropped push earlier writes out to the device.
void reset_sequence(const mmio_region& r) {
  namespace reg = amd8111e_reg;
  namespace cmd = amd8111e_cmd;
  r.write32(reg::command0, cmd::irq_off);
  r.write32(reg::irq_enable, cmd::irq_disable_all);
  ack_irq_status(r);
  (void)r.read32(reg::irq_status);
  r.write32(reg::command0, cmd::stop);
  constexpr u32 rings_off[] = {reg::rx_ring, reg::tx_ring, reg::reg108, reg::reg110, reg::reg118};
  for (u32 at : rings_off) r.write32(at, 0);
  r.write32(reg::command0, cmd::clear_all);
  r.write32(reg::command2, cmd::cmd2_reset);
  r.write32(reg::command7, cmd::cmd7_reset);
  constexpr u32 counters_off[] = {reg::rega8, reg::regac, reg::regc8};
  for (u32 at : counters_off) r.write32(at, 0);
  ack_irq_status(r);
  r.write32(reg::regd8, 0);
  r.write32(reg::irq_enable, cmd::irq_disable_all);
  r.write32(reg::reg168, 0);
  r.write32(reg::reg178, cmd::reg178_value);
  constexpr u32 lengths_off[] = {reg::rx_ring_length, reg::tx_ring_length, reg::reg144,
                                 reg::reg148,         reg::reg14c,         reg::reg7c};
  for (u32 at : lengths_off) r.write32(at, 0);
  r.write16(reg::reset_word, cmd::reset_word_value);
  r.write32(reg::reg168, 0);
  r.write32(reg::reg16c, 0);
  (void)r.read32(reg::reg178);
  r.write32(reg::control6c, cmd::control6c_reset);
  (void)r.read32(reg::command2);
}

void read_link_phy_regs(amd8111e_state* s) {
  u32 unused = 0;
  for (u32 reg : link_phy_regs) (void)amd8111e_mdio_read(s->regs, s->phy_address, reg, &unused);
}

// Tries addresses from 30 down to 0 and takes the first PHY that answers both ID reads. The IDs
// are joined, so 0x1234 and 0x5678 give 0x12345678. The counter is signed so that the loop can end
// below 0.
void find_phy(amd8111e_state* s) {
  for (i32 address = last_phy_address; address >= 0; address--) {
    u32 high = 0, low = 0;
    if (amd8111e_mdio_read(s->regs, u32(address), phy_id_high, &high) != 0) continue;
    if (amd8111e_mdio_read(s->regs, u32(address), phy_id_low, &low) != 0) continue;
    s->phy_address = u32(address);
    s->phy_id = high << 16 | low;
    printf("Found MII PHY ID 0x%08x at address 0x%02x\n", s->phy_id, s->phy_address);
    return;
  }
  printf("Couldn't detect MII PHY, assuming address 0x01\n");
  s->phy_address = fallback_phy_address;
}

// Restores the size and buffer address before handing slot i back, as the status write lets the
// controller fill it at once.
void give_rx_back(amd8111e_state* s, u32 i) {
  u8* d = rx_desc(s, i);
  store_le16(d + amd8111e_desc::rx_size, amd8111e_buffer_size);
  store_le32(d + amd8111e_desc::rx_buffer, bus_address(s->dma->rx_buffers[i]));
  wmb();
  store_le16(d + amd8111e_desc::rx_status, amd8111e_desc::owned);
}

// Fits amd8111e_irq_control to the table by dropping the register value it returns.
void irq_op(wrapped_nic* nic, int action) { (void)amd8111e_irq_control(nic, action); }

}  // namespace

constexpr wrapped_nic_ops amd8111e_ops = {
    .connect = legacy_wrap_connect_stub,
    .poll = amd8111e_take_frame,
    .transmit = amd8111e_transmit,
    .irq = irq_op,
};

// Waits for an earlier access to end, starts its own and polls for the answer. It returns 0 with
// the 16-bit value, or -1 on a timeout or PHY error, in which case the value is left at 0.
int amd8111e_mdio_read(const mmio_region& regs, u32 phy, u32 reg, u32* value) {
  *value = 0;
  bool idle = false;
  for (u32 i = 0; i < phy_idle_polls && !idle; i++) {
    idle = !(regs.read32(amd8111e_reg::phy_access) & amd8111e_phy::busy);
    if (!idle) efi_delay_us(phy_poll_us);
  }
  if (!idle) return -1;
  regs.write32(amd8111e_reg::phy_access, amd8111e_phy::read | (phy & 0x1f) << amd8111e_phy::address_shift |
                                             (reg & 0x1f) << amd8111e_phy::register_shift);
  // Begins as busy, so that an access counts as unfinished until a read shows otherwise.
  u32 got = amd8111e_phy::busy;
  for (u32 i = 0; i < phy_polls; i++) {
    got = regs.read32(amd8111e_reg::phy_access);
    efi_delay_us(phy_poll_us);
    if (!(got & amd8111e_phy::busy)) break;
  }
  // An access still running after the polls has no value to give.
  if (got & (amd8111e_phy::error | amd8111e_phy::busy)) return -1;
  *value = got & amd8111e_phy::data_mask;
  return 0;
}

// Reports only changes, so it can be called on every poll. Speed and duplex are taken when the
// link comes up and are not refreshed while it stays up.
void amd8111e_link_check(amd8111e_state* s) {
  if (!s->link_up) {
    read_link_phy_regs(s);
    u32 status = s->regs.read32(amd8111e_reg::status);
    if (!(status & amd8111e_status::link_up)) return;
    s->link_up = 1;
    s->speed_100 = (status & amd8111e_status::speed_mask) == amd8111e_status::speed_100;
    s->full_duplex = (status & amd8111e_status::full_duplex) != 0;
    printf("Link is up: %s Mbps %s duplex\n", s->speed_100 ? "100" : "10", s->full_duplex ? "full" : "half");
    return;
  }
  if (!(s->regs.read32(amd8111e_reg::status) & amd8111e_status::link_up)) {
    s->link_up = 0;
    printf("Link is down\n");
  }
}

// Can be called at any time after bring-up has filled in the state. Frames still in the rings are
// lost, because both indexes and all descriptors start over.
void amd8111e_hw_start(amd8111e_state* s) {
  namespace reg = amd8111e_reg;
  namespace cmd = amd8111e_cmd;
  const mmio_region& r = s->regs;
  printf("\nStarting nic...\n");
  reset_sequence(r);
  find_phy(s);
  // The station address is read after the reset and written back to the same registers further
  // down, before the controller runs.
  for (u32 i = 0; i < 6; i++) s->nic->node_addr[i] = r.read8(reg::station + i);

  r.write32(reg::command0, cmd::stop);
  r.write16(reg::phy_select, static_cast<u16>(cmd::phy_select_base + s->phy_address));
  r.write32(reg::command3, cmd::cmd3_reset);
  r.write32(reg::reg70, cmd::reg70_value);
  r.write32(reg::control6c, (r.read32(reg::control6c) & ~cmd::control6c_clear) | cmd::control6c_set);

  // A zero flags word means that the driver owns the slot, so the first transmit doesn't wait.
  s->tx_index = 0;
  for (u32 i = 0; i < amd8111e_tx_slots; i++) {
    u8* d = tx_desc(s, i);
    store_le16(d + amd8111e_desc::tx_count, 0);
    store_le16(d + amd8111e_desc::tx_flags, 0);
    store_le32(d + amd8111e_desc::tx_buffer, 0);
  }
  s->rx_index = 0;
  // All receive slots are handed over before the run command, so the controller has buffers from
  // its first frame on.
  for (u32 i = 0; i < amd8111e_rx_slots; i++) give_rx_back(s, i);

  r.write32(reg::tx_ring, bus_address(s->dma->tx_ring));
  r.write32(reg::rx_ring, bus_address(s->dma->rx_ring));
  r.write16(reg::tx_ring_length, amd8111e_tx_slots);
  r.write16(reg::rx_ring_length, amd8111e_rx_slots);
  r.write16(reg::reg18e, cmd::reg18e_value);
  r.write16(reg::reg18c, cmd::reg18c_value);
  r.write32(reg::command2, cmd::cmd2_start);
  r.write32(reg::command3, cmd::cmd3_start);
  for (u32 i = 0; i < 6; i++) r.write8(reg::station + i, s->nic->node_addr[i]);

  printf("Waiting link up...\n");
  r.write32(reg::command0, cmd::run_rx_demand);
  (void)r.read32(reg::command0);

  // Clearing this makes the link check below report the link again after a restart.
  s->link_up = 0;
  constexpr u32 ready = amd8111e_status::link_ready | amd8111e_status::link_up;
  // The status is read before the limit is tested, which gives 301 looks with 300 pauses of 10 ms
  // between them. Running out of time is no failure: amd8111e_take_frame checks the link on each
  // call and notices a later link-up.
  for (u32 waited = 0;; waited += link_poll_ms) {
    read_link_phy_regs(s);
    if ((r.read32(reg::status) & ready) == ready) break;
    if (waited >= link_wait_ms) {
      printf("Link not ready after %d ms\n", link_wait_ms);
      break;
    }
    delay_ms(link_poll_ms);
  }
  amd8111e_link_check(s);
}

// Returns 1 when the controller is running and 0 when it can't be used. Both refusals come before
// the shared state is cleared or the device is touched.
int amd8111e_bringup(wrapped_nic* nic, hw_device* bus_dev) {
  pci_function* func = pci_function_from_dev(bus_dev);
  amd8111e_state* s = &amd8111e_nic;
  // The controller is handed 32-bit addresses of the area: one it cannot
  // reach would have it write elsewhere.
  if (!area_below_4g(amd8111e_dma)) {
    printf("amd8111e: DMA area at %p lies above 4 GiB\n", static_cast<void*>(amd8111e_dma));
    return 0;
  }
  u64 base = pci_bar_base(func, pci_reg_bar0);
  if (base == 0) return 0;
  nic->ioaddr = static_cast<u32>(func->ioaddr);
  nic->irqno = func->irq;
  *s = {};
  s->dma = amd8111e_dma;
  s->func = func;
  s->nic = nic;
  s->regs = mmio_map(base);
  // The function is enabled before the first register access, which happens in amd8111e_hw_start.
  pci_enable_function(func);
  nic->priv = s;
  amd8111e_hw_start(s);
  nic->ops = &amd8111e_ops;
  return 1;
}

void amd8111e_shutdown(wrapped_nic* nic, hw_device*) {
  auto* s = static_cast<amd8111e_state*>(nic->priv);
  reset_sequence(s->regs);
}

// Looks at one receive slot and returns 1 if it holds a good frame. With retrieve at 0 such a
// frame stays in its slot for the next call. A damaged, split or badly sized frame is dropped in
// either case, and the call returns 0 even if more frames wait behind it.
int amd8111e_take_frame(wrapped_nic* nic, int retrieve) {
  auto* s = static_cast<amd8111e_state*>(nic->priv);
  amd8111e_link_check(s);
  u32 i = s->rx_index;
  u8* d = rx_desc(s, i);
  u16 status = load_le16(d + amd8111e_desc::rx_status);
  if (status & amd8111e_desc::owned) return 0;
  // Keeps the reads of the length and data behind the ownership check, so they can't come from
  // before the controller finished.
  rmb();
  int result = 0;
  if (!(status & amd8111e_desc::rx_error) && (status & amd8111e_desc::rx_start) &&
      (status & amd8111e_desc::rx_end)) {
    u32 message = load_le16(d + amd8111e_desc::rx_length);
    // Below the check sequence the length would wrap: dropped as short.
    u32 length = message >= fcs_length ? message - fcs_length : 0;
    if (length >= legacy_min_frame && length <= legacy_packet_size) {
      if (!retrieve) return 1;
      memcpy(nic->packet, s->dma->rx_buffers[i], length);
      nic->packet_len = length;
      result = 1;
    }
  }
  // The slot goes back only after the data was copied out, because the controller may overwrite
  // the buffer from here on.
  give_rx_back(s, i);
  s->regs.write32(amd8111e_reg::command0, amd8111e_cmd::rx_demand);
  (void)s->regs.read32(amd8111e_reg::command0);
  s->rx_index = (i + 1) % amd8111e_rx_slots;
  return result;
}

// Builds the frame in the slot's own buffer, so the caller's payload is free again on return. A
// result of 0 means that the frame was handed over, not that it was sent.
int amd8111e_transmit(wrapped_nic* nic, const u8* destination, u16 type, u32 length, const u8* payload) {
  auto* s = static_cast<amd8111e_state*>(nic->priv);
  if (length > legacy_max_payload) {
    printf("amd8111e_transmit(): too large packet, drop\n");
    return frame_too_large;
  }
  u32 i = s->tx_index;
  u8* d = tx_desc(s, i);
  for (u32 waits = 0; load_le16(d + amd8111e_desc::tx_flags) & amd8111e_desc::owned; waits++) {
    if (waits == tx_slot_waits) {
      printf("Error: tx slot %d timeout, stat = 0x%x\n", i, load_le16(d + amd8111e_desc::tx_flags));
      // The restart resets tx_index and empties both rings. This frame isn't retried; the caller
      // gets the timeout.
      amd8111e_hw_start(s);
      return tx_slot_timeout;
    }
    delay_ms(tx_slot_wait_ms);
  }
  u8* buffer = s->dma->tx_buffers[i];
  // Wipes what an earlier frame left in this buffer, so the bytes behind a short payload are zero.
  memset(buffer + eth_header_length, 0, legacy_max_payload);
  memcpy(buffer, destination, 6);
  memcpy(buffer + 6, nic->node_addr, 6);
  store_be16(buffer + 12, type);
  memcpy(buffer + eth_header_length, payload, length);
  store_le32(d + amd8111e_desc::tx_buffer, bus_address(buffer));
  store_le16(d + amd8111e_desc::tx_count, static_cast<u16>(length + eth_header_length));
  wmb();
  // The hand-over follows the barrier, so the controller sees the address and count before it sees
  // that the slot is its own.
  store_le16(d + amd8111e_desc::tx_flags, amd8111e_desc::tx_hand_over);
  s->regs.write32(amd8111e_reg::command0, amd8111e_cmd::tx_demand);
  (void)s->regs.read32(amd8111e_reg::command0);
  s->tx_index = (i + 1) % amd8111e_tx_slots;
  return 0;
}

// Action 0 turns interrupts off and drops pending causes, 1 turns them on and 2 forces one; other
// values do nothing. Turning on sets the single enables before the main switch, and turning off
// goes the other way round. The closing read pushes the writes out.
u32 amd8111e_irq_control(wrapped_nic* nic, int action) {
  auto* s = static_cast<amd8111e_state*>(nic->priv);
  const mmio_region& r = s->regs;
  switch (action) {
    case 0:
      r.write32(amd8111e_reg::command0, amd8111e_cmd::irq_off);
      r.write32(amd8111e_reg::irq_enable, amd8111e_cmd::irq_disable_all);
      ack_irq_status(r);
      return r.read32(amd8111e_reg::irq_status);
    case 1:
      r.write32(amd8111e_reg::irq_enable, amd8111e_cmd::irq_enable_set);
      r.write32(amd8111e_reg::command0, amd8111e_cmd::irq_on);
      return r.read32(amd8111e_reg::command0);
    case 2:
      r.write32(amd8111e_reg::command0, amd8111e_cmd::force_irq);
      return r.read32(amd8111e_reg::command0);
    default:
      return 0;
  }
}

// Bring-up and shutdown are passed as callbacks, and legacy_pci_store gets the same device as its
// argument.
int amd8111e_attach(pci_function* func) {
  return legacy_wrap_attach(&func->dev, legacy_pci_store, &func->dev, amd8111e_bringup, amd8111e_shutdown);
}

void amd8111e_detach(pci_function* func) {
  legacy_wrap_detach(&func->dev, legacy_pci_fetch, amd8111e_shutdown);
  // The device is gone: the function must not lead to it.
  func->priv = nullptr;
}

}  // namespace vesk
