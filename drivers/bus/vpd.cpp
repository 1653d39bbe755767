/*
 * Moves bytes to and from the VPD space four at a time, by a handshake on the flag bit of the
 * address register, and finds and resizes fields on top of that. Byte reads go through
 * vpd_fetch_dword, which keeps the last dword so that a header scan need not repeat the slow
 * handshake; byte writes end in write_dword, which drops that copy. The search walks the resources
 * from address 0, then the fields of the matching one, and both resize and the nvstore callbacks
 * start from it. vpd_attach must come first, since it sets the capability offset.
 */
#include "drivers/bus/vpd.h"

#include "core.h"
namespace vesk {
namespace {

// Polls of the address register, 1 ms apart, before a transfer is given
// up.
constexpr int vpd_poll_limit = 100;

constexpr u8 vpd_large_resource = 0x80;
constexpr size_t vpd_field_header = 3;
constexpr size_t vpd_field_max = 0xff;

int vpd_missing() { return error_code(errnum::enotty, errfile_pcivpd); }
int vpd_timed_out(u32 detail) { return error_code(errnum::etimedout, errfile_pcivpd, detail); }
int vpd_not_found(u32 detail) { return error_code(errnum::enoent, errfile_pcivpd, detail); }

// Sets the flag along with the address and waits for the device to clear it, the reverse of a
// read. The address must be dword-aligned already; the mask only keeps it within 15 bits.
int write_dword(vpd_access* vpd, u32 address, u32 value) {
  if (!vpd->cap) return vpd_missing();
  // Dropped before the first register access, so that a write failing halfway cannot leave a stale
  // dword to be served later.
  vpd->cached_address = -1;
  // The data register is filled first, because writing the address register is what starts the
  // transfer.
  if (int rc = pci_write_config_dword(vpd->func, vpd->cap + vpd_reg_data, value)) return rc;
  u16 command = static_cast<u16>((address & vpd_address_mask) | vpd_address_flag);
  if (int rc = pci_write_config_word(vpd->func, vpd->cap + vpd_reg_address, command)) return rc;
  for (int poll = 0; poll < vpd_poll_limit; poll++) {
    u16 status;
    if (int rc = pci_read_config_word(vpd->func, vpd->cap + vpd_reg_address, &status)) return rc;
    if (!(status & vpd_address_flag)) return 0;
    delay_ms(1);
  }
  return vpd_timed_out(2);
}

// One tag: its key tag, its data address and length. Fails when the
// header or the data would reach past the VPD space.
struct vpd_resource {
  u8 tag;
  u32 data;
  size_t len;
};

int read_resource(vpd_access* vpd, u32 address, vpd_resource* res) {
  if (address >= vpd_space_size) return vpd_not_found(1);
  u8 byte;
  if (int rc = vpd_read_bytes(vpd, address, &byte, 1)) return rc;
  // A set top bit marks a large resource, with the whole byte as tag and two length bytes after
  // it. Otherwise one byte holds both: 0x79 gives tag 0x0f and length 1.
  if (byte & vpd_large_resource) {
    if (address + 3 > vpd_space_size) return vpd_not_found(1);
    u8 length[2];
    if (int rc = vpd_read_bytes(vpd, address + 1, length, 2)) return rc;
    *res = {byte, address + 3, load_le16(length)};
  } else {
    *res = {static_cast<u8>(byte >> 3 & 0x0f), address + 1, size_t{byte & 7u}};
  }
  // A resource may end exactly at 0x8000; the walk's next step then fails on the address check
  // above.
  if (res->data + res->len > vpd_space_size) return vpd_not_found(1);
  return 0;
}

int locate_in_resource(vpd_access* vpd, const vpd_resource& res, u16 keyword, u32* address,
                       size_t* len) {
  u32 at = res.data;
  size_t remaining = res.len;
  // One or two leftover bytes cannot hold a header, so they are ignored and the subtraction below
  // cannot wrap.
  while (remaining > 2) {
    u8 header[vpd_field_header];
    if (int rc = vpd_read_bytes(vpd, at, header, sizeof header)) return rc;
    remaining -= vpd_field_header;
    at += vpd_field_header;
    size_t field_len = header[2];
    // A field that claims more than its resource holds is garbage; taking
    // it would reach into the next resource.
    if (field_len > remaining) break;
    if (load_le16(header) == keyword) {
      *address = at;
      *len = field_len;
      return 0;
    }
    remaining -= field_len;
    at += static_cast<u32>(field_len);
  }
  return vpd_not_found(2);
}

int write_field_header(vpd_access* vpd, u32 at, u16 keyword, size_t len) {
  u8 header[vpd_field_header];
  store_le16(header, keyword);
  header[2] = static_cast<u8>(len);
  return vpd_write_bytes(vpd, at, header, sizeof header);
}

vpd_nvstore* vpd_store_of(nvstore* nvs) {
  return owner_at<vpd_nvstore>(nvs, offsetof(vpd_nvstore, nvs));
}

int vpd_nvstore_read(nvstore* nvs, u32 key, void* data, size_t len) {
  // An empty read succeeds without a search, so it does not tell whether the field exists.
  if (len == 0) return 0;
  vpd_access* vpd = &vpd_store_of(nvs)->vpd;
  u32 address;
  size_t field_len;
  if (int rc = vpd_field_locate(vpd, key, &address, &field_len)) return rc;
  if (len > field_len) return error_code(errnum::enxio, errfile_nvsvpd, 1);
  return vpd_read_bytes(vpd, address, data, len);
}

int vpd_nvstore_write(nvstore* nvs, u32 key, const void* data, size_t len) {
  vpd_access* vpd = &vpd_store_of(nvs)->vpd;
  u32 address;
  size_t field_len;
  if (int rc = vpd_field_locate(vpd, key, &address, &field_len)) return rc;
  // A write may be shorter than the field, whose remaining bytes then keep their values, but it
  // cannot lengthen it; that takes vpd_field_resize.
  if (len > field_len) return error_code(errnum::enxio, errfile_nvsvpd, 2);
  return vpd_write_bytes(vpd, address, data, len);
}

}  // namespace

int vpd_attach(vpd_access* vpd, pci_function* func) {
  vpd->func = func;
  vpd->cap = pci_capability_find(func, pci_cap_id_vpd);
  // Dword addresses run from 0 to 0x7ffc, so -1 matches none and the first fetch goes to the
  // device.
  vpd->cached_address = -1;
  vpd->cached_value = 0;
  return vpd->cap ? 0 : vpd_missing();
}

int vpd_fetch_dword(vpd_access* vpd, u32 address, u32* value) {
  if (!vpd->cap) return vpd_missing();
  // Besides aligning the address this clears bit 15, which would make the device start a write
  // instead of a read.
  address &= vpd_address_mask & ~3u;
  if (vpd->cached_address == static_cast<i32>(address)) {
    *value = vpd->cached_value;
    return 0;
  }
  if (int rc = pci_write_config_word(vpd->func, vpd->cap + vpd_reg_address, static_cast<u16>(address)))
    return rc;
  for (int poll = 0; poll < vpd_poll_limit; poll++) {
    u16 status;
    if (int rc = pci_read_config_word(vpd->func, vpd->cap + vpd_reg_address, &status)) return rc;
    if (status & vpd_address_flag) {
      if (int rc = pci_read_config_dword(vpd->func, vpd->cap + vpd_reg_data, value)) return rc;
      vpd->cached_address = static_cast<i32>(address);
      vpd->cached_value = *value;
      return 0;
    }
    delay_ms(1);
  }
  return vpd_timed_out(1);
}

int vpd_read_bytes(vpd_access* vpd, u32 address, void* data, size_t len) {
  u8* out = static_cast<u8*>(data);
  u32 dword = address & ~3u;
  // Address 6 with length 3 takes bytes 2 and 3 of the dword at 4, then byte 0 of the dword at 8.
  u32 skip = address & 3;
  while (len) {
    u32 value;
    if (int rc = vpd_fetch_dword(vpd, dword, &value)) return rc;
    for (u32 i = skip; i < 4 && len; i++, len--) *out++ = static_cast<u8>(value >> (8 * i));
    skip = 0;
    dword += 4;
  }
  return 0;
}

int vpd_write_bytes(vpd_access* vpd, u32 address, const void* data, size_t len) {
  const u8* in = static_cast<const u8*>(data);
  u32 dword = address & ~3u;
  u32 skip = address & 3;
  while (len) {
    u32 value = 0;
    // A dword covered only in part is read first so that its other bytes are written back
    // unchanged. A full one needs no read, as the loop replaces all four bytes.
    if (skip || len < 4) {
      if (int rc = vpd_fetch_dword(vpd, dword, &value)) return rc;
    }
    for (u32 i = skip; i < 4 && len; i++, len--)
      value = (value & ~(0xffu << (8 * i))) | u32{*in++} << (8 * i);
    if (int rc = write_dword(vpd, dword, value)) return rc;
    skip = 0;
    dword += 4;
  }
  return 0;
}

int vpd_field_locate(vpd_access* vpd, u32 key, u32* address, size_t* len) {
  u8 tag = static_cast<u8>(vpd_key_tag(key));
  u16 keyword = vpd_key_keyword(key);
  u32 at = 0;
  // Every resource takes at least one byte, so the walk ends within the
  // VPD space even when the data is garbage.
  for (;;) {
    vpd_resource res;
    if (int rc = read_resource(vpd, at, &res)) return rc;
    // The first resource with the tag settles the search: a keyword missing from it is not sought
    // in later ones.
    if (res.tag == tag) {
      if (keyword == 0) {
        *address = res.data;
        *len = res.len;
        return 0;
      }
      return locate_in_resource(vpd, res, keyword, address, len);
    }
    if (res.tag == vpd_small_item_end) return vpd_not_found(3);
    at = res.data + static_cast<u32>(res.len);
  }
}

int vpd_field_resize(vpd_access* vpd, u32 key, size_t len, u32* address) {
  // Only the fields before the free space of the read-write resource can
  // move: shifting bytes across resources would corrupt the list.
  if (vpd_key_tag(key) != vpd_tag_read_write || vpd_key_keyword(key) == 0 || key == vpd_key_rw_free)
    return error_code(errnum::enxio, errfile_pcivpd, 1);
  u32 rw;
  size_t rw_len;
  if (int rc = vpd_field_locate(vpd, vpd_key_rw_free, &rw, &rw_len)) return rc;
  u32 rw_header = rw - static_cast<u32>(vpd_field_header);
  u32 rw_end = rw + static_cast<u32>(rw_len);

  u32 header;
  u32 move_from;
  size_t room;
  u32 old;
  size_t old_len;
  int rc = vpd_field_locate(vpd, key, &old, &old_len);
  if (rc == 0) {
    if (old > rw) return error_code(errnum::enxio, errfile_pcivpd, 2);
    header = old - static_cast<u32>(vpd_field_header);
    move_from = old + static_cast<u32>(old_len);
    // The field may grow into the free space but not over the three header bytes of "RW", which
    // must remain.
    room = old_len + rw_len;
  } else if (error_is(rc, errnum::enoent)) {
    // A new field starts where the "RW" header stands, so nothing has to move, and its own header
    // is paid for out of the free space.
    header = rw_header;
    move_from = rw_header;
    room = rw_len > vpd_field_header ? rw_len - vpd_field_header : 0;
  } else {
    return rc;
  }
  if (room > vpd_field_max) room = vpd_field_max;
  if (len > room) return error_code(errnum::enospc, errfile_pcivpd, 1);

  // Say the field's header is at 0x100 with 10 data bytes, 8 bytes of later fields follow from
  // 0x10d, and "RW" has 20 bytes at 0x118. A new length of 14 puts the later fields at 0x111 and
  // leaves "RW" 16 bytes.
  u32 at = header;
  if (len) at += static_cast<u32>(vpd_field_header + len);
  size_t move_len = rw_header - move_from;
  // The free space takes up what the field gives back; its length byte
  // cannot say more than 255.
  size_t new_rw_len = rw_end - (at + move_len + vpd_field_header);
  if (new_rw_len > vpd_field_max) return error_code(errnum::enospc, errfile_pcivpd, 2);

  void* moved = malloc(move_len);
  if (!moved) return error_code(errnum::enomem, errfile_pcivpd);
  // Read out before anything is written, because the old and new places of the later fields can
  // overlap.
  rc = vpd_read_bytes(vpd, move_from, moved, move_len);
  if (rc == 0 && len) {
    rc = write_field_header(vpd, header, vpd_key_keyword(key), len);
    if (rc == 0) *address = header + static_cast<u32>(vpd_field_header);
  }
  if (rc == 0) rc = vpd_write_bytes(vpd, at, moved, move_len);
  if (rc == 0)
    rc = write_field_header(vpd, at + static_cast<u32>(move_len), vpd_key_keyword(vpd_key_rw_free),
                            new_rw_len);
  free(moved);
  return rc;
}

int vpd_nvstore_attach(vpd_nvstore* store, pci_function* func) {
  store->nvs = {};
  if (int rc = vpd_attach(&store->vpd, func)) return rc;
  store->nvs.read = vpd_nvstore_read;
  store->nvs.write = vpd_nvstore_write;
  return 0;
}

}  // namespace vesk
