// The fake firmware: the PCI root bridge and the PCI I/O handles over the fake
// configuration space.
#include "support/fake_firmware_parts.h"

#include <cstring>

namespace vesk::test::fw {

using namespace detail;

namespace {

// Gives 1, 2 or 4 bytes for the widths uint8, uint16 and uint32, whose enum values 0, 1 and 2
// serve as the shift count.
uint32_t width_bytes(efi::pci_width width) { return 1u << static_cast<uint32_t>(width); }

// Reads one register of the fake configuration space. The address holds the register in bits 0-7,
// the function from bit 8, the device from bit 16 and the bus from bit 24.
efi::status EFIAPI bridge_read(efi::pci_root_bridge_io*, efi::pci_width width, uint64_t address,
                               uint64_t count, void* buffer) {
  firmware& f = fw();
  // Logged ahead of every check, so calls that are refused below show up in bridge_log too.
  f.bridge_log.push_back({false, static_cast<uint32_t>(width), address});
  if (f.root_bridge_status != efi::success) return f.root_bridge_status;
  if (width > efi::pci_width::uint32 || count != 1 || !buffer) return efi::invalid_parameter;
  // A nonzero upper half is an extended register number and replaces the low byte. For 0x01020310
  // the register is 0x10 and bdf becomes 0x113: bus 1, device 2, function 3.
  uint32_t reg = (address >> 32) ? static_cast<uint32_t>(address >> 32) : address & 0xff;
  uint16_t bdf = static_cast<uint16_t>((address >> 24 & 0xff) << 8 | (address >> 16 & 0x1f) << 3 |
                                       (address >> 8 & 7));
  uint32_t bytes = width_bytes(width);
  uint32_t value = test::pci().read(bdf, reg, bytes);
  // Copies just the bytes of the access width, so a one-byte read leaves the rest of the caller's
  // buffer alone.
  std::memcpy(buffer, &value, bytes);
  return efi::success;
}

efi::status EFIAPI bridge_write(efi::pci_root_bridge_io*, efi::pci_width width, uint64_t address,
                                uint64_t count, void* buffer) {
  firmware& f = fw();
  f.bridge_log.push_back({true, static_cast<uint32_t>(width), address});
  // The injected status comes before the argument checks and keeps the write from reaching
  // configuration space.
  if (f.root_bridge_status != efi::success) return f.root_bridge_status;
  if (width > efi::pci_width::uint32 || count != 1 || !buffer) return efi::invalid_parameter;
  uint32_t reg = (address >> 32) ? static_cast<uint32_t>(address >> 32) : address & 0xff;
  uint16_t bdf = static_cast<uint16_t>((address >> 24 & 0xff) << 8 | (address >> 16 & 0x1f) << 3 |
                                       (address >> 8 & 7));
  uint32_t bytes = width_bytes(width);
  // Zeroed first because a narrow write fills only the low bytes of value.
  uint32_t value = 0;
  std::memcpy(&value, buffer, bytes);
  test::pci().write(bdf, reg, bytes, value);
  return efi::success;
}

// The cast needs the protocol to sit at offset 0 of fake_pci_io, as add_pci_device hands out the
// address of that member.
fake_pci_io* pci_io_record(efi::pci_io* self) { return reinterpret_cast<fake_pci_io*>(self); }

efi::status EFIAPI pci_io_get_location(efi::pci_io* self, uint64_t* segment, uint64_t* bus,
                                       uint64_t* device, uint64_t* function) {
  fake_pci_io* io = pci_io_record(self);
  // On an injected failure the four outputs stay unwritten.
  if (io->location_status != efi::success) return io->location_status;
  *segment = io->segment;
  *bus = io->busdevfn >> 8;
  *device = (io->busdevfn >> 3) & 0x1f;
  *function = io->busdevfn & 7;
  return efi::success;
}

efi::status EFIAPI pci_io_attributes(efi::pci_io* self, efi::pci_io_attribute_operation op,
                                     uint64_t attributes, uint64_t* result) {
  fake_pci_io* io = pci_io_record(self);
  // Records the operation and its mask for tests to inspect. Nothing is applied, and the result is
  // zero whatever was asked.
  io->attribute_calls.emplace_back(static_cast<uint32_t>(op), attributes);
  if (result) *result = 0;
  return efi::success;
}

efi::status EFIAPI pci_io_config_read(efi::pci_io* self, efi::pci_width width, uint32_t offset,
                                      uint64_t count, void* buffer) {
  fake_pci_io* io = pci_io_record(self);
  uint32_t bytes = width_bytes(width);
  // Moves the offset and the buffer together by the access width: a uint32 read of count 2 at 0x10
  // covers 0x10 and 0x14. A count of 0 touches nothing.
  for (uint64_t i = 0; i < count; i++) {
    uint32_t v = test::pci().read(io->busdevfn, offset + uint32_t(i) * bytes, bytes);
    std::memcpy(static_cast<uint8_t*>(buffer) + i * bytes, &v, bytes);
  }
  return efi::success;
}

efi::status EFIAPI pci_io_config_write(efi::pci_io* self, efi::pci_width width, uint32_t offset,
                                       uint64_t count, void* buffer) {
  fake_pci_io* io = pci_io_record(self);
  uint32_t bytes = width_bytes(width);
  for (uint64_t i = 0; i < count; i++) {
    uint32_t v = 0;
    std::memcpy(&v, static_cast<uint8_t*>(buffer) + i * bytes, bytes);
    test::pci().write(io->busdevfn, offset + uint32_t(i) * bytes, bytes, v);
  }
  return efi::success;
}

}  // namespace

void detail::wire_pci_services(firmware& f) {
  f.root_bridge.pci.read = bridge_read;
  f.root_bridge.pci.write = bridge_write;
}

// Builds the bytes of a device path from (device, function) pairs, outermost first. One pair gives
// 12 + 6 + 4 = 22 bytes.
std::vector<uint8_t> pci_path(std::vector<std::pair<uint8_t, uint8_t>> nodes) {
  // PciRoot(0): an ACPI node with the PNP0A03 id.
  std::vector<uint8_t> path = {0x02, 0x01, 12, 0, 0xd0, 0x41, 0x03, 0x0a, 0, 0, 0, 0};
  for (auto [device, function] : nodes) {
    // The node stores the function before the device, the reverse of the pair's order.
    uint8_t node[] = {
        efi::device_path_type_hardware, efi::device_path_subtype_pci, 6, 0, function, device};
    path.insert(path.end(), node, node + sizeof(node));
  }
  uint8_t end[] = {efi::device_path_type_end, efi::device_path_subtype_end_entire, 4, 0};
  path.insert(path.end(), end, end + sizeof(end));
  return path;
}

// An ACPI address-space descriptor of 46 bytes and an end tag, from pool.
efi::status EFIAPI pci_io_get_bar_attributes(efi::pci_io* self, uint8_t bar, uint64_t* supports,
                                             void** resources) {
  auto* io = reinterpret_cast<fake_pci_io*>(self);
  auto it = io->bar_types.find(bar);
  // Only BARs entered in bar_types have attributes.
  if (it == io->bar_types.end()) return efi::unsupported;
  if (supports) *supports = 0;
  // A caller that wants just the supports mask gets it without an allocation.
  if (!resources) return efi::success;
  void* block = nullptr;
  efi::status s = current().bs.allocate_pool(efi::memory_type::boot_services_data, 48, &block);
  if (s != efi::success) return s;
  auto* d = static_cast<uint8_t*>(block);
  std::memset(d, 0, 48);
  d[0] = 0x8a;
  // The length field leaves out the three bytes before the body: 43 + 3 = 46, which is where the
  // end tag goes.
  d[1] = 43;
  d[3] = it->second;
  d[46] = 0x79;
  *resources = block;
  return efi::success;
}

void firmware::add_pci_device_path(efi::handle h, std::vector<std::pair<uint8_t, uint8_t>> nodes) {
  // paths_ keeps the bytes whose address goes to add_protocol, so a stored path must not be
  // resized or dropped while its handle is in use.
  paths_.push_back(pci_path(std::move(nodes)));
  add_protocol(h, efi::device_path_protocol_guid, paths_.back().data());
}

efi::handle firmware::add_pci_device(uint16_t busdevfn, uint16_t vendor, uint16_t device) {
  test::pci().add(busdevfn, vendor, device);
  efi::handle h = create_handle();
  add_pci_device_path(h, {{uint8_t((busdevfn >> 3) & 0x1f), uint8_t(busdevfn & 7)}});
  // The handle map and the protocol both get addresses inside this element, so pci_ios_ must not
  // move its elements as it grows.
  pci_ios_.emplace_back();
  fake_pci_io& io = pci_ios_.back();
  io.busdevfn = busdevfn;
  io.protocol.get_location = pci_io_get_location;
  io.protocol.attributes = pci_io_attributes;
  io.protocol.pci.read = pci_io_config_read;
  io.protocol.pci.write = pci_io_config_write;
  io.protocol.get_bar_attributes = pci_io_get_bar_attributes;
  add_protocol(h, efi::pci_io_protocol_guid, &io.protocol);
  pci_io_by_handle_[h] = &io;
  return h;
}

// Gives null for a handle that has no entry in the map.
fake_pci_io* firmware::pci_io_of(efi::handle h) {
  auto it = pci_io_by_handle_.find(h);
  return it == pci_io_by_handle_.end() ? nullptr : it->second;
}

}  // namespace vesk::test::fw
