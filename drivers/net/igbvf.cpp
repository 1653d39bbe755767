// Virtual functions of Intel gigabit adapters.
#include "drivers/net/pci_netdev.h"
#include "drivers/net/igbvf.h"

namespace vesk {
namespace {

namespace reg {
constexpr u32 ctrl = 0x0000;
constexpr u32 status = 0x0008;
constexpr u32 ctrl_ext = 0x0018;
constexpr u32 tctl = 0x0400;
constexpr u32 mbx_memory = 0x0800;
constexpr u32 mbx_control = 0x0c40;
constexpr u32 eims = 0x1524;
constexpr u32 eimc = 0x1528;
constexpr u32 eiac = 0x152c;
constexpr u32 eiam = 0x1530;
constexpr u32 eicr = 0x1580;
constexpr u32 rdbal = 0x2800;
constexpr u32 rdbah = 0x2804;
constexpr u32 rdlen = 0x2808;
constexpr u32 srrctl = 0x280c;
constexpr u32 rdh = 0x2810;
constexpr u32 rdt = 0x2818;
constexpr u32 rxdctl = 0x2828;
constexpr u32 tdbal = 0x3800;
constexpr u32 tdbah = 0x3804;
constexpr u32 tdlen = 0x3808;
constexpr u32 tdh = 0x3810;
constexpr u32 tdt = 0x3818;
constexpr u32 txdctl = 0x3828;
}  // namespace reg

constexpr u32 ctrl_reset = 1u << 26;
constexpr u32 ctrl_ext_driver_loaded = 1u << 28;
namespace status {
constexpr u32 full_duplex = 1u << 0;
constexpr u32 link_up = 1u << 1;
constexpr u32 speed_100 = 1u << 6;
constexpr u32 speed_1000 = 1u << 7;
}  // namespace status
constexpr u32 queue_enable = 1u << 25;
constexpr u32 tctl_enable = 1u << 1;
constexpr u32 tctl_cold_mask = 0x003ff000;  // collision distance, bits 12-21
constexpr u32 tctl_cold_max = 0x3fu << 12;
constexpr u32 tctl_keep = 0xfffff00f;
constexpr u32 tctl_on = 0x010000fa;
// 2 KiB buffers, extended one-buffer descriptors, drop when none is posted.
constexpr u32 srrctl_value = 0x82000002;
constexpr u32 rxdctl_keep = 0xfff00000;
constexpr u32 rxdctl_on = 0x02010810;
constexpr u32 irq_causes = 0x9d;
constexpr u32 tx_command_template = 0x2b300000;
constexpr u32 max_frame_for_pf = 1540;

namespace mbx {
constexpr u32 request = 0x01;
constexpr u32 acknowledge = 0x02;
constexpr u32 claim = 0x04;
constexpr u32 pf_message = 0x10;
constexpr u32 pf_ack = 0x20;
constexpr u32 pf_reset = 0xc0;  // resetting, or reset done
constexpr u32 sticky_bits = 0xb0;
constexpr u32 checks_after_reset = 2000;
constexpr u32 reset_checks = 200;
}  // namespace mbx

namespace msg {
constexpr u32 reset = 1;
constexpr u32 set_address = 2;
constexpr u32 set_multicast = 3;
constexpr u32 set_max_frame = 5;
constexpr u32 clear_to_send = 1u << 29;
constexpr u32 refused = 1u << 30;
constexpr u32 accepted = 1u << 31;
constexpr u32 multicast_capped = 1u << 23;
}  // namespace msg

// Descriptor fields.
namespace desc {
constexpr u32 address = 0x00;
constexpr u32 tx_command = 0x08;
constexpr u32 tx_payload = 0x0c;
constexpr u32 rx_status = 0x08;
constexpr u32 rx_length = 0x0c;
}  // namespace desc
constexpr u32 done = 1u << 0;
constexpr u32 rx_damaged = 0x97000000;

constexpr int err_nomem = error_code(errnum::enomem, errfile_igbvf);
constexpr int err_nobar = error_code(errnum::eio, errfile_igbvf);
constexpr int err_ring_full = error_code(errnum::enobufs, errfile_igbvf);
constexpr int err_rx_damaged = error_code(errnum::einval, errfile_igbvf);
// The VF wrote back a length beyond the buffer it was given.
constexpr int err_rx_length = error_code(errnum::einval, errfile_igbvf, 1);

constexpr igbvf_result ok = igbvf_result::ok;
constexpr igbvf_result mbx_fail = igbvf_result::mailbox;
constexpr igbvf_result failed = igbvf_result::failed;

u64 bus_address(const void* p) { return reinterpret_cast<uptr>(p); }

bool valid_unicast(const u8* a) {
  if (a[0] & 1) return false;
  for (u32 i = 0; i < 6; i++)
    if (a[i]) return true;
  return false;
}

// ---- Mailbox ----

igbvf_result bit_test(igbvf_hw* hw, u32 mask) {
  u32 v = hw->regs.read32(reg::mbx_control) | hw->sticky;
  hw->sticky = (hw->sticky | (v & mbx::sticky_bits)) & ~mask;
  return (v & mask) ? ok : mbx_fail;
}

igbvf_result check_for_msg(igbvf_hw* hw) {
  if (bit_test(hw, mbx::pf_message) != ok) return mbx_fail;
  hw->requests_seen++;
  return ok;
}

igbvf_result check_for_ack(igbvf_hw* hw) {
  if (bit_test(hw, mbx::pf_ack) != ok) return mbx_fail;
  hw->acks_seen++;
  return ok;
}

igbvf_result check_for_reset(igbvf_hw* hw) {
  if (bit_test(hw, mbx::pf_reset) != ok) return mbx_fail;
  hw->resets_seen++;
  return ok;
}

igbvf_result claim(igbvf_hw* hw) {
  hw->regs.write32(reg::mbx_control, mbx::claim);
  u32 v = hw->regs.read32(reg::mbx_control) | hw->sticky;
  hw->sticky |= v & mbx::sticky_bits;
  return (v & mbx::claim) ? ok : mbx_fail;
}

igbvf_result mbx_read(igbvf_hw* hw, u32* message, u32 words) {
  if (claim(hw) != ok) return mbx_fail;
  for (u32 i = 0; i < words; i++) message[i] = hw->regs.read32(reg::mbx_memory + 4 * i);
  hw->regs.write32(reg::mbx_control, mbx::acknowledge);
  hw->msgs_received++;
  return ok;
}

igbvf_result mbx_write(igbvf_hw* hw, const u32* message, u32 words) {
  if (claim(hw) != ok) return mbx_fail;
  // Stale indications from an earlier exchange must not answer this one.
  (void)check_for_msg(hw);
  (void)check_for_ack(hw);
  for (u32 i = 0; i < words; i++) hw->regs.write32(reg::mbx_memory + 4 * i, message[i]);
  hw->msgs_sent++;
  hw->regs.write32(reg::mbx_control, mbx::request);
  return ok;
}

// Up to the time-out's number of checks, the first at once; a miss turns
// posted operations off until the next good reset.
igbvf_result poll_for(igbvf_hw* hw, igbvf_result (*check)(igbvf_hw*)) {
  for (u32 i = 0; i < hw->mbx_timeout; i++) {
    if (i) efi_delay_us(hw->mbx_delay_us);
    if (check(hw) == ok) return ok;
  }
  hw->mbx_timeout = 0;
  return mbx_fail;
}

igbvf_result mbx_read_posted(igbvf_hw* hw, u32* message, u32 words) {
  if (!hw->mbx_timeout) return mbx_fail;
  if (poll_for(hw, hw->mbx.check_for_msg) != ok) return mbx_fail;
  return hw->mbx.read(hw, message, words);
}

igbvf_result mbx_write_posted(igbvf_hw* hw, const u32* message, u32 words) {
  if (!hw->mbx_timeout) return mbx_fail;
  if (igbvf_result rc = hw->mbx.write(hw, message, words); rc != ok) return rc;
  return poll_for(hw, hw->mbx.check_for_ack);
}

// ---- Hardware operations ----

igbvf_result hw_check_link(igbvf_hw* hw) {
  if (hw->mbx.check_for_reset(hw) == ok) hw->link_wanted = true;
  if (!hw->link_wanted || !(hw->regs.read32(reg::status) & status::link_up)) return ok;
  u32 word;
  if (hw->mbx.read(hw, &word, 1) != ok) return ok;
  if (word & msg::clear_to_send) {
    if (!hw->mbx_timeout) return failed;
    hw->link_wanted = false;
    return ok;
  }
  return (word & msg::refused) ? failed : ok;
}

igbvf_result hw_link_info(igbvf_hw* hw, u16* speed, u16* duplex) {
  u32 s = hw->regs.read32(reg::status);
  *speed = (s & status::speed_1000) ? 1000 : (s & status::speed_100) ? 100 : 10;
  *duplex = (s & status::full_duplex) ? 2 : 1;
  return ok;
}

igbvf_result hw_set_multicast(igbvf_hw* hw, const u8* addresses, u32 count) {
  u32 message[igbvf_mbx_words] = {};
  u32 n = count > igbvf_max_multicast ? igbvf_max_multicast : count;
  message[0] = msg::set_multicast | (n << 16) | (count > igbvf_max_multicast ? msg::multicast_capped : 0);
  for (u32 i = 0; i < n; i++) {
    const u8* a = addresses + 6 * i;
    u32 hash = ((a[4] >> 4) | (u32{a[5]} << 4)) & 0xfff;
    message[1 + i / 2] |= hash << (16 * (i % 2));
  }
  return hw->mbx.write_posted(hw, message, igbvf_mbx_words);
}

igbvf_result hw_reset(igbvf_hw* hw) {
  hw->regs.write32(reg::ctrl, hw->regs.read32(reg::ctrl) | ctrl_reset);
  bool seen = false;
  for (u32 i = 0; i < mbx::reset_checks && !seen; i++) {
    if (i) efi_delay_us(5);
    seen = hw->mbx.check_for_reset(hw) == ok;
  }
  if (!seen) return failed;
  hw->mbx_timeout = mbx::checks_after_reset;
  const u32 request[1] = {msg::reset};
  (void)hw->mbx.write_posted(hw, request, 1);
  delay_ms(10);
  u32 reply[3];
  if (igbvf_result rc = hw->mbx.read_posted(hw, reply, 3); rc != ok) return rc;
  if (reply[0] != (msg::accepted | msg::reset)) return failed;
  store_le32(hw->permanent_address, reply[1]);
  store_le16(hw->permanent_address + 4, static_cast<u16>(reply[2]));
  return ok;
}

igbvf_result hw_set_address(igbvf_hw* hw, const u8* address) {
  const u32 request[3] = {msg::set_address, load_le32(address), load_le16(address + 4)};
  igbvf_result rc = hw->mbx.write_posted(hw, request, 3);
  if (rc != ok) return rc;
  u32 reply[3];
  rc = hw->mbx.read_posted(hw, reply, 3);
  if (rc != ok) return rc;
  if ((reply[0] & ~msg::clear_to_send) == (msg::refused | msg::set_address))
    memcpy(hw->current_address, hw->permanent_address, 6);
  return ok;
}

igbvf_result hw_init(igbvf_hw* hw) {
  (void)hw->ops.set_address(hw, hw->current_address);
  return ok;
}

igbvf_result hw_read_address(igbvf_hw* hw) {
  memcpy(hw->current_address, hw->permanent_address, 6);
  return ok;
}

// ---- The network driver ----

igbvf_device* igbvf_of(network_device* dev) { return static_cast<igbvf_device*>(dev->priv); }

// Resets the VF and tells the PF its current address again.
void reinit(igbvf_device* vf) {
  igbvf_hw* hw = &vf->hw;
  (void)hw->ops.reset(hw);
  (void)hw->ops.init(hw);
  if (valid_unicast(hw->current_address)) memcpy(vf->netdev->hw_address, hw->current_address, 6);
}

void free_rx(igbvf_device* vf) {
  for (iochunk*& buffer : vf->rx_buffers) {
    iochunk_free(buffer);
    buffer = nullptr;
  }
  if (vf->rx_ring) heap_free_sized(vf->rx_ring, vf->rx_ring_length);
  vf->rx_ring = nullptr;
}

void free_tx(igbvf_device* vf) {
  if (vf->tx_ring) heap_free_sized(vf->tx_ring, vf->tx_ring_length);
  vf->tx_ring = nullptr;
  for (iochunk*& buffer : vf->tx_buffers) buffer = nullptr;
}

u8* descriptor(u8* ring, u32 slot) { return ring + 16 * slot; }

void post_rx(u8* d, const iochunk* buffer) {
  store_le64(d + desc::address, bus_address(buffer->data));
  store_le64(d + 8, 0);
}

int igbvf_open(network_device* dev) {
  igbvf_device* vf = igbvf_of(dev);
  const mmio_region& regs = vf->hw.regs;
  memcpy(vf->hw.current_address, dev->link_address, 6);
  reinit(vf);

  vf->tx_ring = static_cast<u8*>(heap_alloc_aligned(vf->tx_ring_length, vf->tx_ring_length, 0));
  if (!vf->tx_ring) {
    reinit(vf);
    return err_nomem;
  }
  memset(vf->tx_ring, 0, vf->tx_ring_length);
  u32 t = regs.read32(reg::tctl);
  regs.write32(reg::tctl, t & ~tctl_enable);
  (void)regs.read32(reg::status);
  delay_ms(10);
  regs.write32(reg::tdbah, 0);
  regs.write32(reg::tdbal, static_cast<u32>(bus_address(vf->tx_ring)));
  regs.write32(reg::tdlen, vf->tx_ring_length);
  regs.write32(reg::tdh, 0);
  regs.write32(reg::tdt, 0);
  vf->tx_reap = vf->tx_fill = vf->tx_count = 0;
  regs.write32(reg::txdctl, regs.read32(reg::txdctl) | queue_enable);
  vf->tx_command = tx_command_template;
  regs.write32(reg::tctl, (regs.read32(reg::tctl) & ~tctl_cold_mask) | tctl_cold_max);
  (void)regs.read32(reg::status);
  regs.write32(reg::tctl, (t & tctl_keep) | tctl_on);

  regs.write32(reg::srrctl, srrctl_value);
  (void)regs.read32(reg::status);

  vf->rx_ring = static_cast<u8*>(heap_alloc_aligned(vf->rx_ring_length, vf->rx_ring_length, 0));
  bool short_of_memory = !vf->rx_ring;
  if (vf->rx_ring) memset(vf->rx_ring, 0, vf->rx_ring_length);
  for (u32 i = 0; i < igbvf_ring_slots && !short_of_memory; i++) {
    vf->rx_buffers[i] = iochunk_alloc(igbvf_rx_buffer_size);
    if (!vf->rx_buffers[i]) short_of_memory = true;
    else post_rx(descriptor(vf->rx_ring, i), vf->rx_buffers[i]);
  }
  if (short_of_memory) {
    free_rx(vf);
    free_tx(vf);
    return err_nomem;
  }

  u32 r = regs.read32(reg::rxdctl);
  regs.write32(reg::rxdctl, r & ~queue_enable);
  delay_ms(10);
  regs.write32(reg::rdbal, static_cast<u32>(bus_address(vf->rx_ring)));
  regs.write32(reg::rdbah, 0);
  regs.write32(reg::rdlen, vf->rx_ring_length);
  vf->rx_index = 0;
  regs.write32(reg::rdh, 0);
  regs.write32(reg::rdt, 0);
  const u32 frame[2] = {msg::set_max_frame, vf->max_frame};
  (void)vf->hw.mbx.write_posted(&vf->hw, frame, 2);
  regs.write32(reg::rxdctl, (r & rxdctl_keep) | rxdctl_on);
  regs.write32(reg::rdt, igbvf_ring_slots);
  return 0;
}

void igbvf_close(network_device* dev) {
  igbvf_device* vf = igbvf_of(dev);
  const mmio_region& regs = vf->hw.regs;
  regs.write32(reg::eimc, 0xffffffff);
  (void)regs.read32(reg::eicr);
  regs.write32(reg::rxdctl, regs.read32(reg::rxdctl) & ~queue_enable);
  delay_ms(10);
  reinit(vf);
  free_tx(vf);
  free_rx(vf);
}

int igbvf_transmit(network_device* dev, borrowed_chunk chunk) {
  igbvf_device* vf = igbvf_of(dev);
  if (vf->tx_count == igbvf_ring_slots) return err_ring_full;
  u32 slot = vf->tx_fill;
  vf->tx_buffers[slot] = chunk.get();
  u32 length = static_cast<u32>(iochunk_len(chunk.get()));
  u8* d = descriptor(vf->tx_ring, slot);
  store_le64(d + desc::address, bus_address(chunk->data));
  store_le32(d + desc::tx_command, vf->tx_command | length);
  wmb();
  store_le32(d + desc::tx_payload, length << 14);
  vf->tx_count++;
  vf->tx_fill = (vf->tx_fill + 1) % igbvf_ring_slots;
  wmb();
  vf->hw.regs.write32(reg::tdt, vf->tx_fill);
  (void)vf->hw.regs.read32(reg::status);
  return 0;
}

void reap_tx(network_device* dev, igbvf_device* vf) {
  while (vf->tx_count) {
    u8* d = descriptor(vf->tx_ring, vf->tx_reap);
    if (!(load_le32(d + desc::tx_payload) & done)) break;
    ndev_finish_send(dev, borrowed_chunk(vf->tx_buffers[vf->tx_reap]), 0);
    vf->tx_buffers[vf->tx_reap] = nullptr;
    vf->tx_count--;
    memset(d, 0, 16);
    vf->tx_reap = (vf->tx_reap + 1) % igbvf_ring_slots;
  }
}

void igbvf_poll(network_device* dev) {
  igbvf_device* vf = igbvf_of(dev);
  // Completions are reaped on every poll: on a quiet link nothing else
  // would ever free the ring.
  reap_tx(dev, vf);
  if (!(load_le32(descriptor(vf->rx_ring, vf->rx_index) + desc::rx_status) & done)) return;
  rmb();

  while (true) {
    u8* d = descriptor(vf->rx_ring, vf->rx_index);
    u32 status = load_le32(d + desc::rx_status);
    if (!(status & done) || !vf->rx_buffers[vf->rx_index]) break;
    iochunk_handle buffer(vf->rx_buffers[vf->rx_index]);
    vf->rx_buffers[vf->rx_index] = nullptr;
    size_t length = load_le16(d + desc::rx_length);
    if (length > iochunk_tailroom(buffer.get())) {
      ndev_drop_received(dev, buffer.take(), err_rx_length);
    } else {
      iochunk_put(buffer.get(), length);
      if (status & rx_damaged)
        ndev_drop_received(dev, buffer.take(), err_rx_damaged);
      else
        ndev_queue_received(dev, buffer.take());
    }
    memset(d, 0, 16);
    vf->rx_index = (vf->rx_index + 1) % igbvf_ring_slots;
  }

  for (u32 i = 0; i < igbvf_ring_slots; i++) {
    u32 n = (vf->rx_index + i) % igbvf_ring_slots;
    u8* d = descriptor(vf->rx_ring, n);
    if ((load_le32(d + desc::rx_status) & done) || vf->rx_buffers[n]) continue;
    iochunk* buffer = iochunk_alloc(igbvf_rx_buffer_size);
    if (!buffer) break;
    vf->rx_buffers[n] = buffer;
    post_rx(d, buffer);
    wmb();
    vf->hw.regs.write32(reg::rdt, n);
  }
}

void igbvf_irq(network_device* dev, int enable) {
  const mmio_region& regs = igbvf_of(dev)->hw.regs;
  if (enable) {
    regs.write32(reg::eiac, irq_causes);
    regs.write32(reg::eiam, irq_causes);
    regs.write32(reg::eims, irq_causes);
  } else {
    regs.write32(reg::eimc, 0xffffffff);
  }
}

constexpr ndev_ops ops = {
    .open = igbvf_open,
    .close = igbvf_close,
    .transmit = igbvf_transmit,
    .poll = igbvf_poll,
    .irq = igbvf_irq,
};

}  // namespace

igbvf_result igbvf_hw_init_params(igbvf_hw* hw) {
  hw->multicast_regs = 128;
  hw->address_regs = 1;
  hw->ops.check_link = hw_check_link;
  hw->ops.link_info = hw_link_info;
  hw->ops.set_multicast = hw_set_multicast;
  hw->ops.reset = hw_reset;
  hw->ops.init = hw_init;
  hw->ops.set_address = hw_set_address;
  hw->ops.read_address = hw_read_address;
  return ok;
}

igbvf_result igbvf_mbx_init_params(igbvf_hw* hw) {
  hw->mbx_timeout = 0;
  hw->mbx_delay_us = 500;
  hw->mbx_size = igbvf_mbx_words;
  hw->msgs_sent = hw->msgs_received = hw->acks_seen = hw->requests_seen = hw->resets_seen = 0;
  hw->mbx.read = mbx_read;
  hw->mbx.write = mbx_write;
  hw->mbx.read_posted = mbx_read_posted;
  hw->mbx.write_posted = mbx_write_posted;
  hw->mbx.check_for_msg = check_for_msg;
  hw->mbx.check_for_ack = check_for_ack;
  hw->mbx.check_for_reset = check_for_reset;
  return ok;
}

int igbvf_probe(pci_function* func) {
  network_device* dev = pci_netdev_create(func, &ops, sizeof(igbvf_device));
  if (!dev) return err_nomem;
  igbvf_device* vf = igbvf_of(dev);
  *vf = igbvf_device{};
  vf->netdev = dev;
  vf->func = func;
  vf->hw.back = vf;
  vf->tx_ring_length = vf->rx_ring_length = igbvf_ring_bytes;
  vf->max_frame = max_frame_for_pf;

  pci_enable_function(func);
  u64 base = pci_bar_base(func, pci_reg_bar0);
  if (!base) {
    pci_netdev_release(func, dev);
    return err_nobar;
  }
  igbvf_hw* hw = &vf->hw;
  hw->regs = mmio_map(base);
  hw->ops.init_params = igbvf_hw_init_params;
  hw->mbx.init_params = igbvf_mbx_init_params;
  (void)hw->ops.init_params(hw);
  (void)hw->mbx.init_params(hw);
  hw->regs.write32(reg::eimc, 0xffffffff);

  if (hw->ops.reset(hw) == ok) {
    (void)hw->ops.read_address(hw);
    if (!valid_unicast(hw->current_address)) ether_random_local_address(hw->current_address);
  } else {
    // No PF answered: a made-up local address, never a group one.
    ether_random_local_address(hw->current_address);
  }
  memcpy(dev->hw_address, hw->current_address, 6);
  reinit(vf);
  hw->regs.write32(reg::ctrl_ext, hw->regs.read32(reg::ctrl_ext) | ctrl_ext_driver_loaded);
  ndev_set_link_status(dev, 0);
  if (int rc = ndev_attach(dev); rc != 0) {
    pci_netdev_release(func, dev);
    return rc;
  }
  return 0;
}

void igbvf_remove(pci_function* func) {
  auto* dev = static_cast<network_device*>(func->priv);
  ndev_detach(dev);
  reinit(igbvf_of(dev));
  pci_netdev_release(func, dev);
}

const pci_id_entry igbvf_ids[igbvf_id_count] = {
    {"igbvf", 0x8086, 0x10ca, 0},
    {"i350vf", 0x8086, 0x1520, 0},
};

}  // namespace vesk
