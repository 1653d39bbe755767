// iba7322: probe and remove, the identity EEPROM on the general-purpose
// pins, the send-buffer sets, the per-port set-up and the link.
//
// The adapter is programmed once at probe and runs until remove; opening
// a port only enables its link. Link changes are noticed by polling the
// port's error status.
#include "drivers/infiniband/iba7322.h"

#include "core.h"
#include "platform.h"

namespace vesk {

namespace {

constexpr int err_nodev = error_code(errnum::enodev, errfile_iba7322);
constexpr int err_nomem = error_code(errnum::enomem, errfile_iba7322);
constexpr int err_proto = error_code(errnum::eproto, errfile_iba7322);
constexpr int err_timedout = error_code(errnum::etimedout, errfile_iba7322);

namespace reg = iba7322_reg;

constexpr u64 reset_wait_ms = 1000;
constexpr u64 board_both_ports = 6;
constexpr u32 board_type_shift = 32;
constexpr u64 board_type_mask = 0xff;
constexpr u32 gpio_in_shift = 48;
constexpr u32 gpio_enable_shift = 48;
constexpr u32 i2c_clock_pin = 0x1;
constexpr u32 i2c_data_pin = 0x2;
constexpr u32 eeprom_addresses[] = {0x51, 0x50};
constexpr u32 guid_offset = 3;

// Send-buffer areas: the 4 KiB-stride area (bits 0-20) and the area of
// large buffers (bits 32-52).
constexpr u64 area_offset_mask = 0x1fffff;
constexpr u32 large_area_shift = 32;
constexpr u32 shared_buffers = 32;
constexpr u32 shared_stride = 4096;
constexpr u32 management_stride = 8192;
constexpr u32 management_number[iba7322_ports] = {160, 161};
constexpr u64 management_offset[iba7322_ports] = {0x40000, 0x42000};

constexpr u64 send_enable = 4;
constexpr u64 recv_control_setup = 0x0000800000000000;
constexpr u64 port_recv_control_setup = 0x0000038000000000;
constexpr u64 header_entries_setup = iba7322_header_entries;
constexpr u64 header_words_setup = iba7322_header_entry_length / 4;
constexpr u64 port_send_setup = 8;
constexpr u64 bad_context_setup = 0xdead0;
constexpr u64 link_setup_a = 0x1f7;
constexpr u64 link_setup_b = 9;
constexpr u64 port_control_setup = 0xff43200503;
// Context maps: 5-bit context numbers, port 1 the even contexts 0-16 and
// port 2 the odd ones 1-17.
constexpr u64 context_map[iba7322_ports][2] = {{0x14831040, 0x41cc}, {0x16939461, 0x45ed}};
constexpr u64 control2_clear = 1u << 0 | 0x1fu << 2 | 1u << 8 | 1u << 16 | 1u << 17;
constexpr u64 control2_set = 1u << 2 | 1u << 5;

// Eager arrays: one 8-byte register per entry, from the base the adapter
// reports.
constexpr u32 eager_small_entries = 1024;
constexpr u32 eager_large_entries = 4096;
constexpr u64 eager_small_stride = 0x2000;
constexpr u64 eager_large_start = 0x4000;
constexpr u64 eager_large_stride = 0x8000;

// The serial interface to the SerDes lanes.
constexpr u32 serdes_polls = 500;
constexpr u64 serdes_ready = 1u << 31;
constexpr u64 serdes_write = 0x8000000;
constexpr u32 serdes_address_shift = 16;
constexpr u32 serdes_data_shift = 32;
constexpr u32 serdes_chains[] = {2, 3};
constexpr u32 serdes_lanes = 4;
constexpr u32 serdes_lane_register = 4;
constexpr u64 serdes_data_keep = 0xfffff1ff;

// Port status and control.
constexpr u32 link_state_shift = 5;
constexpr u64 link_state_mask = 7;
constexpr u64 link_speed_double = 1u << 8;
constexpr u64 link_width_4x = 1u << 9;
constexpr u64 link_enable = u64{1} << 61;
constexpr u32 link_command_shift = 19;
constexpr u64 link_command_mask = 3;
constexpr u64 error_link_changed = u64{1} << 58;
constexpr u32 link_command_polls = 20;
constexpr u32 portinfo_state_at = 0x60;
constexpr u32 link_width_codes = 2;
constexpr u32 link_speed_codes = 1;

u64 bus_address(const volatile void* p) { return reinterpret_cast<uptr>(p); }

iba7322_adapter* adapter_of(ib_port_device* dev) { return static_cast<iba7322_adapter*>(dev->drv_priv); }

u32 port_reg(u32 port, u32 offset) { return iba7322_port_base(port) + offset; }

void reset(iba7322_adapter* hca) {
  constexpr u8 exclude_none[] = {pci_config_exclude_end};
  u32 saved[pci_config_save_dwords];
  pci_config_save(hca->func, saved, exclude_none);
  hca->regs.write64(reg::control, 1);
  delay_ms(reset_wait_ms);
  pci_config_restore(hca->func, saved, exclude_none);
}

// ---- The I2C lines: open-drain outputs on general-purpose pins ----

iba7322_adapter* adapter_of(bitbash_port* port) {
  return owner_at<iba7322_adapter>(port, offsetof(iba7322_adapter, i2c.basher));
}

u32 pin_of(u32 line) { return line == i2c_line_clock ? i2c_clock_pin : i2c_data_pin; }

void i2c_write_line(bitbash_port* port, u32 line, u64 value) {
  iba7322_adapter* hca = adapter_of(port);
  u64 pin = pin_of(line);
  u64 enables = hca->regs.read64(reg::ext_control);
  u64 data = hca->regs.read64(reg::gpio_out);
  // A line is pulled low by enabling its output with a 0 and released by
  // disabling the output; the data bit is never driven high. The data bit
  // is cleared before the enable changes so that no write drives a high.
  if (value) enables &= ~(pin << gpio_enable_shift);
  else enables |= pin << gpio_enable_shift;
  data &= ~pin;
  hca->regs.write64(reg::gpio_out, data);
  hca->regs.write64(reg::ext_control, enables);
  mb();
}

int i2c_read_line(bitbash_port* port, u32 line) {
  iba7322_adapter* hca = adapter_of(port);
  return static_cast<int>((hca->regs.read64(reg::gpio_in) >> gpio_in_shift) & pin_of(line));
}

constexpr bitbash_port_ops i2c_line_ops = {nullptr, nullptr, i2c_write_line, i2c_read_line};

int read_guid(iba7322_adapter* hca) {
  if (int rc = i2cbb_setup(&hca->i2c, &i2c_line_ops); rc != 0) return rc;
  i2c_access* bus = &hca->i2c.i2c;
  bool found = false;
  for (u32 address : eeprom_addresses) {
    hca->eeprom = i2c_target{address, 1, 1};
    if (bus->write(bus, &hca->eeprom, 0, nullptr, 0) == 0) {
      found = true;
      break;
    }
  }
  if (!found) return err_nodev;
  return bus->read(bus, &hca->eeprom, guid_offset, hca->guid, ib_guid_length);
}

// ---- Send buffers ----

iba7322_send_buffers* alloc_send_buffers(u64 first_offset, u32 stride, u32 first_number, u32 count) {
  size_t size = sizeof(iba7322_send_buffers) + count * sizeof(u16);
  auto* set = static_cast<iba7322_send_buffers*>(malloc_zeroed(size));
  if (!set) return nullptr;
  set->first_offset = first_offset;
  set->stride = stride;
  set->first_number = first_number;
  set->count = count;
  set->free_list = reinterpret_cast<u16*>(set + 1);
  for (u32 k = 0; k < count; ++k) set->free_list[k] = static_cast<u16>(first_number + k);
  return set;
}

// ---- The SerDes lanes ----

int serdes_wait(iba7322_adapter* hca) {
  for (u32 poll = 0; poll < serdes_polls; ++poll) {
    if (hca->regs.read64(reg::serdes_access) & serdes_ready) return 0;
    efi_delay_us(1);
  }
  return err_timedout;
}

int serdes_lane_setting(iba7322_adapter* hca, u32 chain, u32 lane) {
  u64 address = ((lane + lane / 2) << 7) | serdes_lane_register;
  hca->regs.write64(reg::serdes_enable, chain * 2 + 1);
  if (int rc = serdes_wait(hca); rc != 0) return rc;
  hca->regs.write64(reg::serdes_access, address << serdes_address_shift);
  if (int rc = serdes_wait(hca); rc != 0) return rc;
  u64 data = hca->regs.read64(reg::serdes_access) >> serdes_data_shift;
  hca->regs.write64(reg::serdes_access,
                    address << serdes_address_shift | serdes_write | (data & serdes_data_keep) << serdes_data_shift);
  if (int rc = serdes_wait(hca); rc != 0) return rc;
  hca->regs.write64(reg::serdes_enable, 0);
  return 0;
}

// A lane that does not answer leaves the rest at their reset values: the
// links may train worse, but the adapter still works.
void serdes_settings(iba7322_adapter* hca) {
  for (u32 chain : serdes_chains)
    for (u32 lane = 0; lane < serdes_lanes; ++lane)
      if (serdes_lane_setting(hca, chain, lane) != 0) {
        // Give the interface back rather than leave it held.
        hca->regs.write64(reg::serdes_enable, 0);
        return;
      }
}

// ---- Bring-up ----

// Whether `length` bytes from `offset` lie inside the register BAR.
bool inside_bar(const iba7322_adapter* hca, u64 offset, u64 length) {
  return offset <= hca->bar_length && length <= hca->bar_length - offset;
}

int setup_registers(iba7322_adapter* hca) {
  mmio_region& r = hca->regs;
  for (u32 port = 1; port <= iba7322_ports; ++port) r.write64(port_reg(port, reg::port_send_setup), port_send_setup);
  r.write64(reg::send_control, send_enable);
  r.write64(reg::recv_control, recv_control_setup);
  for (u32 port = 1; port <= iba7322_ports; ++port) {
    r.write64(port_reg(port, reg::port_recv_control), port_recv_control_setup);
    r.write64(port_reg(port, reg::port_context_map_low), context_map[port - 1][0]);
    r.write64(port_reg(port, reg::port_context_map_high), context_map[port - 1][1]);
    r.write64(port_reg(port, reg::port_number), port - 1);
  }
  r.write64(reg::recv_header_entries, header_entries_setup);
  r.write64(reg::recv_header_words, header_words_setup);

  u64 eager = r.read64(reg::eager_base);
  // The adapter names where its eager arrays sit: all six must lie inside
  // the BAR before a receive is posted into them.
  if (!inside_bar(hca, eager, eager_large_start + (iba7322_contexts - 2) * eager_large_stride)) return err_proto;
  for (u32 c = 0; c < iba7322_contexts; ++c) {
    iba7322_recv_wq& rwq = hca->recv_wqs[c];
    if (c < 2) {
      rwq.eager_array = eager + c * eager_small_stride;
      rwq.eager_entries = eager_small_entries;
    } else {
      rwq.eager_array = eager + eager_large_start + (c - 2) * eager_large_stride;
      rwq.eager_entries = eager_large_entries;
    }
  }

  for (u32 port = 1; port <= iba7322_ports; ++port) {
    r.write64(port_reg(port, reg::port_recv_bad_context), bad_context_setup);
    r.write64(port_reg(port, reg::port_link_setup_a), link_setup_a);
    r.write64(port_reg(port, reg::port_link_setup_b), link_setup_b);
    r.write64(port_reg(port, reg::port_control), port_control_setup);
  }
  u64 control2 = (r.read64(port_reg(1, reg::port_control2)) & ~control2_clear) | control2_set;
  for (u32 port = 1; port <= iba7322_ports; ++port) r.write64(port_reg(port, reg::port_control2), control2);

  serdes_settings(hca);
  for (u32 port = 1; port <= iba7322_ports; ++port) r.write64(port_reg(port, reg::port_link_setup_c), 0);
  return 0;
}

bool port_present(u64 revision, u64 presence, u32 port) {
  if ((revision >> board_type_shift & board_type_mask) == board_both_ports) return true;
  return (presence >> (3 * (port - 1)) & 7) != 0;
}

void drop_ports(iba7322_adapter* hca) {
  for (ib_port_device*& dev : hca->ports) {
    if (dev) ibport_put(dev);
    dev = nullptr;
  }
}

// Everything a probe builds from the send buffers on.
void teardown(iba7322_adapter* hca) {
  drop_ports(hca);
  hca->regs.write64(reg::send_control, 0);
  if (hca->send_status) heap_free_sized(const_cast<u64*>(hca->send_status), iba7322_status_length);
  free(hca->shared_buffers);
  for (iba7322_send_buffers* set : hca->management_buffers) free(set);
}

void free_adapter(iba7322_adapter* hca) {
  hca->func->priv = nullptr;
  free(hca);
}

}  // namespace

void iba7322_link_update(iba7322_adapter* hca, ib_port_device* dev) {
  u64 status = hca->regs.read64(port_reg(dev->port, reg::port_status));
  u32 state = static_cast<u32>(status >> link_state_shift & link_state_mask);
  // Two LEDs per port: link up, and link active.
  u32 shift = 2 * (dev->port - 1);
  u64 leds = hca->regs.read64(reg::ext_control) & ~(u64{3} << shift);
  if (state != 0) leds |= u64{2} << shift;
  if (state > 2) leds |= u64{1} << shift;
  hca->regs.write64(reg::ext_control, leds);
  dev->port_state = static_cast<u8>(state + 1);
  dev->link_width_active = status & link_width_4x ? 2 : 1;
  dev->link_speed_active = status & link_speed_double ? 2 : 1;
  ibport_link_changed(dev);
}

namespace {

void poll_eq(ib_port_device* dev) {
  iba7322_adapter* hca = adapter_of(dev);
  u64 errors = hca->regs.read64(port_reg(dev->port, reg::port_error_status));
  if (errors == 0) return;
  hca->regs.write64(port_reg(dev->port, reg::port_error_clear), errors);
  if (errors & error_link_changed) iba7322_link_update(hca, dev);
}

int open_port(ib_port_device* dev) {
  iba7322_adapter* hca = adapter_of(dev);
  u32 at = port_reg(dev->port, reg::port_control);
  hca->regs.write64(at, hca->regs.read64(at) | link_enable);
  return 0;
}

void close_port(ib_port_device* dev) {
  iba7322_adapter* hca = adapter_of(dev);
  u32 at = port_reg(dev->port, reg::port_control);
  hca->regs.write64(at, hca->regs.read64(at) & ~link_enable);
}

int group_attach(ib_port_device*, ib_qpair*, const u8*) { return 0; }
void group_detach(ib_port_device*, ib_qpair*, const u8*) {}

// The subnet manager's PortInfo Set: its PortState (1 Down to 4 Active,
// 0 no change) becomes the link command, state - 1.
int set_port_info(ib_port_device* dev, const u8* mad) {
  iba7322_adapter* hca = adapter_of(dev);
  u32 wanted = mad[portinfo_state_at] & 0xf;
  // PortStates above Active are reserved: cut to the two command bits
  // they would become some other command (5 would take the link down).
  if (wanted >= ib_port_down && wanted <= ib_port_active) {
    u64 command = wanted - 1;
    u32 at = port_reg(dev->port, reg::port_control);
    u64 control = hca->regs.read64(at) & ~(link_command_mask << link_command_shift);
    hca->regs.write64(at, control | command << link_command_shift);
    // A state that does not show within the polls is not an error: the
    // link update below reports what the port is.
    for (u32 poll = 0; poll < link_command_polls; ++poll) {
      u64 status = hca->regs.read64(port_reg(dev->port, reg::port_status));
      if ((status >> link_state_shift & link_state_mask) == command) break;
      efi_delay_us(1);
    }
  }
  iba7322_link_update(hca, dev);
  return 0;
}

int set_pkey_table(ib_port_device*, const u8*) { return 0; }

}  // namespace

const ib_port_ops iba7322_ib_ops = {
    .cq_create = iba7322_create_cq,
    .cq_destroy = iba7322_destroy_cq,
    .qp_create = iba7322_create_qp,
    .qp_modify = iba7322_modify_qp,
    .qp_destroy = iba7322_destroy_qp,
    .send_post = iba7322_post_send,
    .recv_post = iba7322_post_recv,
    .cq_poll = iba7322_poll_cq,
    .events_poll = poll_eq,
    .port_open = open_port,
    .port_close = close_port,
    .group_attach = group_attach,
    .group_detach = group_detach,
    .portinfo_apply = set_port_info,
    .pkeys_apply = set_pkey_table,
};

int iba7322_probe(pci_function* func) {
  auto* hca = static_cast<iba7322_adapter*>(malloc_zeroed(sizeof(iba7322_adapter)));
  if (!hca) return err_nomem;
  hca->func = func;
  func->priv = hca;
  pci_enable_function(func);
  hca->regs = mmio_map(pci_bar_base(func, pci_reg_bar0));
  hca->bar_length = pci_bar_length(func, pci_reg_bar0);
  reset(hca);
  u64 revision = hca->regs.read64(reg::revision);

  if (int rc = read_guid(hca); rc != 0) {
    free_adapter(hca);
    return rc;
  }

  int rc = 0;
  u32 registered = 0;
  {
    u64 areas = hca->regs.read64(reg::send_buffer_areas);
    u64 small_area = areas & area_offset_mask;
    u64 large_area = areas >> large_area_shift & area_offset_mask;
    // Sends are written at the offsets the adapter gives: every buffer of
    // the three sets must lie inside the BAR.
    bool fits = inside_bar(hca, small_area, u64{shared_buffers} * shared_stride);
    for (u64 offset : management_offset) fits = fits && inside_bar(hca, large_area + offset, management_stride);
    if (!fits) {
      rc = err_proto;
      goto teardown;
    }
    hca->shared_buffers = alloc_send_buffers(small_area, shared_stride, 0, shared_buffers);
    for (u32 k = 0; k < iba7322_ports; ++k)
      hca->management_buffers[k] =
          alloc_send_buffers(large_area + management_offset[k], management_stride, management_number[k], 1);
    void* status = heap_alloc_aligned(iba7322_status_length, 64, 0);
    if (!hca->shared_buffers || !hca->management_buffers[0] || !hca->management_buffers[1] || !status) {
      if (status) heap_free_sized(status, iba7322_status_length);
      rc = err_nomem;
      goto teardown;
    }
    // The adapter writes a buffer's bits only when the buffer changes:
    // the whole block starts clear so that no unused buffer looks done.
    memset(status, 0, iba7322_status_length);
    hca->send_status = static_cast<volatile u64*>(status);
    hca->regs.write64(reg::send_status_address, bus_address(status));
  }

  rc = setup_registers(hca);
  if (rc != 0) goto teardown;

  {
    u64 presence = hca->regs.read64(reg::port_presence);
    for (u32 port = 1; port <= iba7322_ports; ++port) {
      if (!port_present(revision, presence, port)) continue;
      ib_port_device* dev = ibport_alloc(0);
      if (!dev) {
        rc = err_nomem;
        goto teardown;
      }
      dev->parent = &func->dev;
      dev->port = port;
      dev->op = &iba7322_ib_ops;
      dev->link_width_supported = dev->link_width_enabled = link_width_codes;
      dev->link_speed_supported = dev->link_speed_enabled = link_speed_codes;
      memcpy(dev->node_guid, hca->guid, ib_guid_length);
      memcpy(dev->gid + 8, hca->guid, ib_guid_length);
      dev->gid[15] |= static_cast<u8>(port - 1);
      dev->drv_priv = hca;
      hca->ports[port - 1] = dev;
    }
  }

  for (; registered < iba7322_ports; ++registered) {
    ib_port_device* dev = hca->ports[registered];
    if (!dev) continue;
    rc = ibport_register(dev);
    if (rc != 0) goto unregister;
  }
  return 0;

unregister:
  while (registered-- > 0)
    if (hca->ports[registered]) ibport_unregister(hca->ports[registered]);
teardown:
  teardown(hca);
  free_adapter(hca);
  return rc;
}

void iba7322_remove(pci_function* func) {
  auto* hca = static_cast<iba7322_adapter*>(func->priv);
  for (u32 port = iba7322_ports; port >= 1; --port)
    if (hca->ports[port - 1]) ibport_unregister(hca->ports[port - 1]);
  teardown(hca);
  free_adapter(hca);
}

const pci_id_entry iba7322_ids[iba7322_id_count] = {
    {"iba7322", 0x1077, 0x7322, 0},
};

}  // namespace vesk
