/*
 * Plays the device side of the VPD capability through hooks on the fake configuration space, and
 * builds and re-reads VPD images for tests. A 16-bit write to the address register starts a
 * transfer; later reads of that register count it down, and the last of them moves one dword
 * between `data` and the data register and turns the flag over. For a write, the data register
 * must therefore be filled before the countdown ends. vpd_image and vpd_parse share no code, so
 * one can check the other.
 */
#include "support/fake_vpd.h"

#include <string>

namespace vesk::test {
namespace {

constexpr uint32_t reg_address = 2;
constexpr uint32_t reg_data = 4;
constexpr uint16_t flag = 0x8000;

}  // namespace

vpd_device::vpd_device(pci_function_model& function, uint32_t cap) : f_(function), cap_(cap) {
  f_.set16(0x06, uint16_t(f_.get16(0x06) | 0x10));
  // The list then holds this capability alone: the head pointer is overwritten and the next
  // pointer is 0.
  f_.set8(0x34, uint8_t(cap));
  f_.set8(cap, 3);
  f_.set8(cap + 1, 0);
  f_.set16(cap + reg_address, 0);
  f_.before_read = [this](uint32_t reg, uint32_t) {
    if (reg == cap_ + reg_address) poll();
  };
  f_.after_write = [this](uint32_t reg, uint32_t bytes, uint32_t value) {
    if (reg == cap_ + reg_address && bytes == 2) command(uint16_t(value));
  };
}

void vpd_device::command(uint16_t value) {
  pending_ = true;
  // The flag set asks for a write, clear for a read; completion leaves the opposite value in the
  // register.
  pending_write_ = (value & flag) != 0;
  countdown_ = polls;
}

void vpd_device::poll() {
  if (!pending_ || stuck) return;
  // With polls = 3, two reads only count down and the third transfers; 0 acts like 1.
  if (countdown_ > 1) {
    countdown_--;
    return;
  }
  pending_ = false;
  // The mask drops the flag and aligns to a dword, so the highest byte touched is 0x7ffc + 3 =
  // 0x7fff, the last of `data`.
  uint32_t address = f_.get16(cap_ + reg_address) & 0x7ffc;
  if (pending_write_) {
    uint32_t v = f_.get32(cap_ + reg_data);
    for (uint32_t i = 0; i < 4; i++) data[address + i] = uint8_t(v >> (8 * i));
    writes++;
    f_.set16(cap_ + reg_address, uint16_t(address));
  } else {
    uint32_t v = 0;
    for (uint32_t i = 0; i < 4; i++) v |= uint32_t(data[address + i]) << (8 * i);
    f_.set32(cap_ + reg_data, v);
    reads++;
    f_.set16(cap_ + reg_address, uint16_t(address | flag));
  }
}

std::vector<uint8_t> vpd_image(const char* identifier, const std::vector<vpd_field_spec>& read_only,
                               const std::vector<vpd_field_spec>& read_write, size_t rw_free,
                               const std::vector<vpd_field_spec>& after_rw) {
  std::vector<uint8_t> out;
  auto large = [&](uint8_t tag, const std::vector<uint8_t>& body) {
    out.push_back(tag);
    out.push_back(uint8_t(body.size()));
    out.push_back(uint8_t(body.size() >> 8));
    out.insert(out.end(), body.begin(), body.end());
  };
  auto fields = [](const std::vector<vpd_field_spec>& list, std::vector<uint8_t>* body) {
    for (const vpd_field_spec& f : list) {
      body->push_back(uint8_t(f.keyword[0]));
      body->push_back(uint8_t(f.keyword[1]));
      body->push_back(uint8_t(f.data.size()));
      body->insert(body->end(), f.data.begin(), f.data.end());
    }
  };
  std::string id(identifier);
  large(0x82, std::vector<uint8_t>(id.begin(), id.end()));
  std::vector<uint8_t> ro = {'R', 'V', 1, 0};
  fields(read_only, &ro);
  large(0x90, ro);
  std::vector<uint8_t> rw;
  fields(read_write, &rw);
  rw.push_back('R');
  rw.push_back('W');
  // The length is a single byte, so rw_free must not exceed 255.
  rw.push_back(uint8_t(rw_free));
  rw.insert(rw.end(), rw_free, 0);
  fields(after_rw, &rw);
  large(0x91, rw);
  out.push_back(0x78);
  return out;
}

bool vpd_parse(const std::vector<uint8_t>& image, std::vector<vpd_parsed_field>* fields) {
  fields->clear();
  size_t at = 0;
  while (at < image.size()) {
    uint8_t tag = image[at];
    if (!(tag & 0x80)) {
      // Small resources keep their type in bits 3 to 6 and their length in bits 0 to 2; the end
      // tag 0x78 gives type 0x0f.
      if ((tag >> 3 & 0x0f) == 0x0f) return true;
      at += 1 + (tag & 7);
      continue;
    }
    if (at + 3 > image.size()) return false;
    size_t len = image[at + 1] | size_t(image[at + 2]) << 8;
    size_t start = at + 3, end = start + len;
    if (end > image.size()) return false;
    if (tag == 0x90 || tag == 0x91) {
      size_t p = start;
      while (p < end) {
        if (p + 3 > end) return false;
        size_t flen = image[p + 2];
        if (p + 3 + flen > end) return false;
        fields->push_back({tag, std::string{char(image[p]), char(image[p + 1])}, uint32_t(p + 3), flen});
        p += 3 + flen;
      }
    }
    at = end;
  }
  return false;
}

}  // namespace vesk::test
