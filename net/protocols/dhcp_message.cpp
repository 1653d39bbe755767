// DHCP messages as settings blocks, and the client's packets.
#include "net/protocols/dhcp_message.h"

#include "net.h"

namespace vesk {

// Builds and reads DHCP packets in place: a dhcp_message is a view over packet bytes, and a few
// tags are looked up in header fields before the option area is searched. The settings callbacks
// find the message around their block and use the same dhcpmsg_store and dhcpmsg_fetch as direct
// callers. dhcpc_build_packet zeroes the buffer, fills the header and attaches the view, so it has
// to run before options are stored; dhcpc_build_request then adds the client's own. The pxe_dhcp
// functions rebuild packets from settings under the shared transaction id.
constinit u32 dhcp_last_xid = 0;

namespace {

constexpr int field_too_long = error_code(errnum::enospc, errfile_dhcppkt);
constexpr int too_short = error_code(errnum::einval, errfile_dhcppkt);
constexpr int buffer_too_small = error_code(errnum::enospc, errfile_dhcp);
constexpr int features_too_long = error_code(errnum::enospc, errfile_dhcp, 1);

size_t address_used(const u8* field, size_t length) {
  for (size_t i = 0; i < length; i++)
    if (field[i]) return length;
  return 0;
}

// A name that fills its field has no terminator, so the scan is bounded: 128 non-zero bytes in the
// boot file field give 128.
size_t text_used(const u8* field, size_t length) {
  return strnlen(reinterpret_cast<const char*>(field), length);
}

constexpr dhcp_fixed_field dhcp_fixed_fields[] = {
    {dhcp_own_yiaddr, dhcp_yiaddr, 4, address_used},
    {dhcp_own_siaddr, dhcp_siaddr, 4, address_used},
    {dhcp_opt_server_name, dhcp_sname, 64, text_used},
    {dhcp_opt_bootfile, dhcp_file, 128, text_used},
};

const dhcp_fixed_field* fixed_field(u32 tag) {
  for (const dhcp_fixed_field& field : dhcp_fixed_fields)
    if (field.tag == tag) return &field;
  return nullptr;
}

// The block must be the one embedded in a dhcp_message, because the record's address is computed
// back from the member's offset.
dhcp_message* message_of(settings_block* block) {
  return owner_at<dhcp_message>(block, offsetof(dhcp_message, settings));
}

int dhcpmsg_applies(settings_block*, const setting_descriptor* desc) {
  return !desc->scope && optblock_tag_valid(desc->tag);
}

int dhcpmsg_block_store(settings_block* block, const setting_descriptor* desc, const void* data,
                        size_t len) {
  return dhcpmsg_store(message_of(block), desc->tag, data, len);
}

int dhcpmsg_block_fetch(settings_block* block, setting_descriptor* desc, void* buffer, size_t size) {
  return dhcpmsg_fetch(message_of(block), desc->tag, buffer, size);
}

u8 op_for(dhcp_type type) {
  switch (type) {
    case dhcp_type::discover:
    case dhcp_type::request:
    case dhcp_type::decline:
    case dhcp_type::release:
    case dhcp_type::inform:
      return 1;
    case dhcp_type::offer:
    case dhcp_type::ack:
    case dhcp_type::nak:
      return 2;
    case dhcp_type::none:
      break;
  }
  return 0;
}

}  // namespace

// 53, 57, 93, 94, 60, 77, 55, end.
constexpr u8 dhcp_request_template[dhcp_request_template_length] = {
    53, 1, 0,
    57, 2, 0x05, 0xc0,
    93, 2, 0, 9,
    94, 3, 1, 3, 10,
    60, 32, 'P', 'X', 'E', 'C', 'l', 'i', 'e', 'n', 't', ':', 'A', 'r', 'c', 'h', ':', '0', '0', '0',
    '0', '9', ':', 'U', 'N', 'D', 'I', ':', '0', '0', '3', '0', '1', '0',
    77, 4, 'V', 'e', 's', 'k',
    55, 22, 1, 3, 6, 7, 12, 15, 17, 43, 60, 66, 67, 119, 128, 129, 130, 131, 132, 133, 134, 135, 175, 203,
    255,
};

constexpr settings_block_ops dhcpmsg_settings_ops = {
    .redirect = nullptr,
    .applies = dhcpmsg_applies,
    .store = dhcpmsg_block_store,
    .fetch = dhcpmsg_block_fetch,
    .clear = nullptr,
};

int dhcp_feature_bytes(u8* buffer, size_t size) {
  size_t used = 0;
  for (const dhcp_feature_option& option : dhcp_feature_options) {
    size_t length = 2u + option.length;
    // The used count stays within size, so the subtraction cannot wrap. With size 255 and 252
    // used, a 2-byte value needs 4 bytes and is refused, as 3 are left.
    if (option.length > sizeof(option.value) || length > size - used) return features_too_long;
    buffer[used] = option.tag;
    buffer[used + 1] = option.length;
    memcpy(buffer + used + 2, option.value, option.length);
    used += length;
  }
  return static_cast<int>(used);
}

int dhcpmsg_init(dhcp_message* message, void* packet, size_t length) {
  if (length < dhcp_header_length) return too_short;
  message->header = static_cast<u8*>(packet);
  message->length = length;
  // The option area is measured at once, so the packet bytes must be in place before this call. It
  // cannot grow: a 300-byte packet has 60 bytes for options.
  optblock_init(&message->options, message->header + dhcp_header_length, length - dhcp_header_length,
                optblock_fixed_size);
  cfg_block_init(&message->settings, &dhcpmsg_settings_ops, &message->refcnt, nullptr);
  return 0;
}

dhcp_message* dhcpmsg_copy(const void* packet, size_t length) {
  if (length < dhcp_header_length) return nullptr;
  auto* message = static_cast<dhcp_message*>(malloc_zeroed(sizeof(dhcp_message) + length));
  if (!message) return nullptr;
  u8* copy = reinterpret_cast<u8*>(message + 1);
  memcpy(copy, packet, length);
  if (dhcpmsg_init(message, copy, length) != 0) {
    // No reference has been handed out yet, so the record is freed directly and not through
    // dhcpmsg_put.
    free(message);
    return nullptr;
  }
  return message;
}

// For a header field, an oversized value is refused before anything changes and a shorter one is
// padded with zeros. Length 0 clears the field, or deletes an ordinary option.
int dhcpmsg_store(dhcp_message* message, u32 tag, const void* value, size_t length) {
  if (const dhcp_fixed_field* field = fixed_field(tag)) {
    if (length > field->length) return field_too_long;
    u8* bytes = message->header + field->offset;
    memset(bytes, 0, field->length);
    memcpy(bytes, value, length);
    // The field now answers for the tag; an option of the same tag would
    // only shadow it for readers of the options.
    (void)optblock_set(&message->options, tag, nullptr, 0);
    return 0;
  }
  return optblock_store(&message->options, tag, value, length);
}

// The result is the stored length, not the number of bytes copied: a 128-byte file name read into
// 16 bytes copies 16 and returns 128. Callers must clamp it before using it as a buffer length.
int dhcpmsg_fetch(dhcp_message* message, u32 tag, void* buffer, size_t size) {
  if (const dhcp_fixed_field* field = fixed_field(tag)) {
    const u8* bytes = message->header + field->offset;
    size_t used = field->used_length(bytes, field->length);
    if (used) {
      memcpy(buffer, bytes, used < size ? used : size);
      return static_cast<int>(used);
    }
  }
  return optblock_fetch(&message->options, tag, buffer, size);
}

dhcp_type dhcpmsg_type(dhcp_message* message) {
  u8 type = 0;
  // An absent or empty option gives none. Any other byte is cast unchecked, so the result may have
  // no enumerator.
  if (dhcpmsg_fetch(message, dhcp_opt_message_type, &type, 1) < 1) return dhcp_type::none;
  return static_cast<dhcp_type>(type);
}

in_addr dhcpmsg_address(dhcp_message* message, u32 tag) {
  u8 raw[4] = {};
  // A longer option yields its first address: of 8 bytes holding two, 4 are copied and the result
  // 8 passes this test.
  if (dhcpmsg_fetch(message, tag, raw, sizeof(raw)) < 4) return in_addr{};
  return in_addr{be32::load(raw)};
}

in_addr dhcpmsg_header_address(const dhcp_message* message, size_t offset) {
  return in_addr{be32::load(message->header + offset)};
}

int dhcpc_build_packet(dhcp_message* message, network_device* dev, dhcp_type type, u32 xid,
                       const void* options, size_t options_length, void* buffer, size_t size) {
  // The header test comes first so that the subtraction cannot wrap. The 81-byte template needs a
  // buffer of at least 321 bytes, and options stored later need room beyond that.
  if (size < dhcp_header_length || options_length > size - dhcp_header_length) return buffer_too_small;
  u8* packet = static_cast<u8*>(buffer);
  // Clearing the whole buffer turns the bytes behind the options into pads, which optblock_measure
  // leaves uncounted at the tail, free for later stores. The options passed in must therefore not
  // lie in this buffer.
  memset(packet, 0, size);

  const link_layer* ll = dev->ll;
  packet[dhcp_op] = op_for(type);
  packet[dhcp_htype] = static_cast<u8>(ll->protocol.host() & 0xff);
  packet[dhcp_hlen] = ll->link_address_length;
  // Copied in memory order without a byte swap, so a reader comparing ids must load it the same
  // way.
  memcpy(packet + dhcp_xid, &xid, sizeof(xid));
  u16 flags = 0;
  if ((ll->flags & link_layer_broadcast_replies) || ipv4_device_has_address(dev)) flags = dhcp_flag_broadcast;
  store_be16(packet + dhcp_flags, flags);
  // Links with addresses longer than the field (IPoIB) send what fits.
  size_t chaddr_length = ll->link_address_length < dhcp_chaddr_size ? ll->link_address_length : dhcp_chaddr_size;
  memcpy(packet + dhcp_chaddr, dev->link_address, chaddr_length);
  store_be32(packet + dhcp_magic, dhcp_magic_cookie);
  memcpy(packet + dhcp_header_length, options, options_length);

  if (int rc = dhcpmsg_init(message, packet, size)) return rc;
  u8 type_byte = static_cast<u8>(type);
  // Overwrites the zero type in the request template, or adds option 53 when the packet started
  // without options.
  return dhcpmsg_store(message, dhcp_opt_message_type, &type_byte, 1);
}

int dhcpc_build_request(dhcp_message* message, network_device* dev, dhcp_type type, u32 xid,
                        in_addr client, void* buffer, size_t size) {
  if (int rc = dhcpc_build_packet(message, dev, type, xid, dhcp_request_template,
                                  sizeof(dhcp_request_template), buffer, size))
    return rc;
  client.s_addr.store(message->header + dhcp_ciaddr);

  u8 features[255];
  int features_length = dhcp_feature_bytes(features, sizeof(features));
  if (features_length < 0) return features_length;
  // Storing 175 whole replaces its entire content, so this must precede the bus id, which is added
  // as a sub-option inside it.
  if (int rc = dhcpmsg_store(message, dhcp_opt_own, features, static_cast<size_t>(features_length)))
    return rc;

  u8 busid[16];
  int busid_length = cfg_fetch_raw(&dev->settings.block, &setting_busid, busid, sizeof(busid));
  if (busid_length > 0) {
    size_t stored = static_cast<size_t>(busid_length) < sizeof(busid) ? busid_length : sizeof(busid);
    if (int rc = dhcpmsg_store(message, dhcp_own_busid, busid, stored)) return rc;
  }

  const link_layer* ll = dev->ll;
  // The hardware type, then the link address: a 6-byte address makes a 7-byte option.
  u8 client_id[1 + ndev_link_address_size];
  client_id[0] = static_cast<u8>(ll->protocol.host() & 0xff);
  memcpy(client_id + 1, dev->link_address, ll->link_address_length);
  if (int rc = dhcpmsg_store(message, dhcp_opt_client_id, client_id, 1u + ll->link_address_length))
    return rc;

  u8 uuid[16];
  if (cfg_fetch_uuid(nullptr, &setting_uuid, uuid) >= 0) {
    // The first three fields go little-endian, as PXE servers expect.
    u8 client_uuid[17] = {0};
    // Each entry is a source index: 00 11 22 33 44 55 66 77 becomes 33 22 11 00 55 44 77 66, and
    // the last eight bytes keep their order. Byte 0 of the option stays zero.
    const u8 order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (size_t i = 0; i < 16; i++) client_uuid[1 + i] = uuid[order[i]];
    if (int rc = dhcpmsg_store(message, dhcp_opt_client_uuid, client_uuid, sizeof(client_uuid))) return rc;
  }

  void* user_class = nullptr;
  // A configured class replaces the template's option 77, and an empty one deletes it. A negative
  // result leaves the template's value.
  int user_class_length = cfg_fetch_copy_simple(nullptr, &setting_user_class, &user_class);
  if (user_class_length >= 0) {
    int rc = dhcpmsg_store(message, dhcp_opt_user_class, user_class, static_cast<size_t>(user_class_length));
    free(user_class);
    if (rc) return rc;
  }
  return 0;
}

int pxe_dhcp_copy_settings(dhcp_message* message, settings_block* block, u32 encapsulator) {
  int first_error = 0;
  for (u32 tag = 1; tag <= 254; tag++) {
    u32 full = encapsulator << 8 | tag;
    // These two are copied sub-option by sub-option instead of whole. Inside 43, tag 6 becomes 43
    // * 256 + 6 = 11014; no such combined tag equals 43 or 175, so the recursion stops one level
    // down.
    if (full == dhcp_opt_vendor || full == dhcp_opt_own) {
      int rc = pxe_dhcp_copy_settings(message, block, full);
      if (rc && !first_error) first_error = rc;
      continue;
    }
    setting_descriptor desc{};
    desc.name = "";
    desc.tag = full;
    void* data = nullptr;
    int length = cfg_fetch_copy_simple(block, &desc, &data);
    if (length < 0) continue;
    int rc = dhcpmsg_store(message, full, data, static_cast<size_t>(length));
    free(data);
    // The first error is kept while the remaining tags are still tried, so a failed call can leave
    // the message partly filled.
    if (rc && !first_error) first_error = rc;
  }
  return first_error;
}

int pxe_dhcp_discover(network_device* dev, void* buffer, size_t size) {
  dhcp_message message{};
  return dhcpc_build_request(&message, dev, dhcp_type::discover, dhcp_last_xid, in_addr{}, buffer, size);
}

int pxe_dhcp_ack(network_device* dev, void* buffer, size_t size) {
  dhcp_message message{};
  if (int rc = dhcpc_build_packet(&message, dev, dhcp_type::ack, dhcp_last_xid, nullptr, 0, buffer, size))
    return rc;
  if (int rc = pxe_dhcp_copy_settings(&message, nullptr, 0)) return rc;
  // Copied second so that the device's own values replace those found through the whole tree. An
  // error in the first copy skips this one.
  return pxe_dhcp_copy_settings(&message, &dev->settings.block, 0);
}

int pxe_dhcp_boot_ack(network_device* dev, void* buffer, size_t size) {
  settings_block* proxy = cfg_find_child(nullptr, "proxydhcp");
  settings_block* pxebs = cfg_find_child(nullptr, "pxebs");
  if (!proxy && !pxebs) return pxe_dhcp_ack(dev, buffer, size);

  dhcp_message message{};
  if (int rc = dhcpc_build_packet(&message, dev, dhcp_type::ack, dhcp_last_xid, nullptr, 0, buffer, size))
    return rc;
  in_addr ip{};
  // Without an address setting the field keeps the zero from dhcpc_build_packet.
  if (cfg_fetch_ipv4(&dev->settings.block, &setting_ip, &ip) >= 0) ip.s_addr.store(message.header + dhcp_ciaddr);
  if (proxy) {
    if (int rc = pxe_dhcp_copy_settings(&message, proxy, 0)) return rc;
  }
  // Where both blocks hold a tag, this later copy wins over the proxy's value.
  if (pxebs) {
    if (int rc = pxe_dhcp_copy_settings(&message, pxebs, 0)) return rc;
  }
  return 0;
}

}  // namespace vesk
