// The subnet-management agent.
#include "net/infiniband/ib_sma.h"

#include "settings.h"

namespace vesk {

namespace {

constexpr size_t description_size = 64;
constexpr size_t hostname_max = 63;

// Whatever came in (Get, Set or anything else) is answered; the subnet
// manager retries on its side when the answer is lost, so a failed send
// is not reported.
void respond(ib_port_device* dev, ib_mad_channel* channel, u8* mad, const ib_ud_addr* source) {
  mad[mad_method] = mad_method_get_resp;
  (void)ibmad_send(dev, channel, mad, source);
}

void set_status(u8* mad, u16 status) { store_be16(mad + mad_status, status); }

// A response (GetResp, or any method with the response bit) is never
// answered, nor is what it carries applied: answering one would let two
// agents bounce MADs between them for ever.
bool is_response(const u8* mad) { return mad[mad_method] & 0x80; }

}  // namespace

void ibsma_node_info(ib_port_device* dev, ib_mad_channel* channel, u8* mad, const ib_ud_addr* source) {
  if (is_response(mad)) return;
  u8* data = mad + mad_smp_data;
  memset(data, 0, 40);
  data[0] = 1;  // BaseVersion
  data[1] = 1;  // ClassVersion
  data[2] = 1;  // NodeType: channel adapter
  data[3] = static_cast<u8>(ibport_count_siblings(dev));
  memcpy(data + 4, dev->node_guid, ib_guid_length);
  memcpy(data + 12, dev->node_guid, ib_guid_length);
  memcpy(data + 20, ib_port_guid(dev), ib_guid_length);
  store_be16(data + 28, 1);  // PartitionCap
  data[36] = static_cast<u8>(dev->port);
  respond(dev, channel, mad, source);
}

void ibsma_node_description(ib_port_device* dev, ib_mad_channel* channel, u8* mad, const ib_ud_addr* source) {
  if (is_response(mad)) return;
  char* data = reinterpret_cast<char*>(mad + mad_smp_data);
  memset(data, 0, description_size);
  char hostname[hostname_max + 1];
  bool named = cfg_fetch_string(nullptr, &setting_hostname, hostname, sizeof(hostname)) >= 0;
  if (!named) hostname[0] = 0;
  const u8* g = dev->node_guid;
  snprintf(data, description_size, "Vesk %s%s%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x (%s)", hostname,
           named ? " " : "", g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7], dev->parent ? dev->parent->name : "");
  respond(dev, channel, mad, source);
}

void ibsma_guid_info(ib_port_device* dev, ib_mad_channel* channel, u8* mad, const ib_ud_addr* source) {
  if (is_response(mad)) return;
  u8* data = mad + mad_smp_data;
  memset(data, 0, mad_smp_data_length);
  memcpy(data, ib_port_guid(dev), ib_guid_length);
  respond(dev, channel, mad, source);
}

void ibsma_port_info(ib_port_device* dev, ib_mad_channel* channel, u8* mad, const ib_ud_addr* source) {
  if (is_response(mad)) return;
  u8* data = mad + mad_smp_data;
  if (mad[mad_method] == mad_method_set) {
    memcpy(dev->gid, data + 8, 8);
    dev->lid = load_be16(data + 16);
    dev->sm_lid = load_be16(data + 18);
    if (data[29]) dev->link_width_enabled = data[29];
    if (data[35] & 0xf) dev->link_speed_enabled = data[35] & 0xf;
    dev->sm_sl = data[36] & 0xf;
    if (ibport_apply_portinfo(dev, mad) != 0) set_status(mad, ibsma_status_unsupported);
  }
  memset(data, 0, 60);
  memcpy(data + 8, dev->gid, 8);
  store_be16(data + 16, dev->lid);
  store_be16(data + 18, dev->sm_lid);
  data[28] = static_cast<u8>(dev->port);
  data[29] = dev->link_width_enabled;
  data[30] = dev->link_width_supported;
  data[31] = dev->link_width_active;
  data[32] = static_cast<u8>(dev->link_speed_supported << 4 | (dev->port_state & 0xf));
  data[33] = 0x22;  // PortPhysicalState LinkUp, LinkDownDefaultState Polling
  data[35] = static_cast<u8>(dev->link_speed_active << 4 | (dev->link_speed_enabled & 0xf));
  data[36] = static_cast<u8>(0x40 | (dev->sm_sl & 0xf));  // NeighborMTU 2048
  data[37] = 0x10;  // VLCap VL0
  data[41] = 0x04;  // MTUCap 2048
  data[43] = 0x10;  // OperationalVLs 1
  data[50] = 1;     // GUIDCap
  respond(dev, channel, mad, source);
}

void ibsma_pkey_table(ib_port_device* dev, ib_mad_channel* channel, u8* mad, const ib_ud_addr* source) {
  if (is_response(mad)) return;
  u8* data = mad + mad_smp_data;
  if (mad[mad_method] == mad_method_set) {
    dev->pkey = load_be16(data);
    if (ibport_apply_pkeys(dev, mad) != 0) set_status(mad, ibsma_status_unsupported);
  }
  memset(data, 0, mad_smp_data_length);
  store_be16(data, dev->pkey);
  respond(dev, channel, mad, source);
}

}  // namespace vesk
