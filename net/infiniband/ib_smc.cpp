// The subnet-management client.
#include "net/infiniband/ib_smc.h"

#include "net/infiniband/ib_mad.h"
#include "net/infiniband/ib_sma.h"

namespace vesk {

int ibsmc_get(ib_port_device* dev, u16 attr_id, u32 attr_mod, ibsmc_local_mad local_mad, u8* mad) {
  memset(mad, 0, ib_mad_length);
  mad[mad_base_version] = 1;
  mad[mad_mgmt_class] = mad_class_smp_lid;
  mad[mad_class_version] = 1;
  mad[mad_method] = mad_method_get;
  store_be16(mad + mad_attr_id, attr_id);
  store_be32(mad + mad_attr_mod, attr_mod);
  return local_mad(dev, mad);
}

// The four Gets share one buffer and each ibsmc_get clears it, so what a reply carries has to be
// copied into the device before the next request.
int ibsmc_refresh(ib_port_device* dev, ibsmc_local_mad local_mad) {
  u8 mad[ib_mad_length];
  const u8* data = mad + mad_smp_data;

  int rc = ibsmc_get(dev, ib_attr_node_info, 0, local_mad, mad);
  if (rc != 0) return rc;
  memcpy(dev->node_guid, data + 12, ib_guid_length);

  rc = ibsmc_get(dev, ib_attr_port_info, dev->port, local_mad, mad);
  if (rc != 0) return rc;
  memcpy(dev->gid, data + 8, 8);
  dev->lid = load_be16(data + 16);
  dev->sm_lid = load_be16(data + 18);
  dev->link_width_enabled = data[29];
  dev->link_width_supported = data[30];
  dev->link_width_active = data[31];
  // One byte holds two fields: 0x14 gives port state 4 from the low nibble and supported speed 1
  // from the high one.
  dev->port_state = data[32] & 0xf;
  dev->link_speed_supported = data[32] >> 4;
  dev->link_speed_enabled = data[35] & 0xf;
  dev->link_speed_active = data[35] >> 4;
  dev->sm_sl = data[36] & 0xf;

  rc = ibsmc_get(dev, ib_attr_guid_info, 0, local_mad, mad);
  if (rc != 0) return rc;
  // The GID comes in two halves: PortInfo gave the prefix in bytes 0 to 7, the port GUID fills
  // bytes 8 to 15.
  memcpy(dev->gid + 8, data, ib_guid_length);

  rc = ibsmc_get(dev, ib_attr_pkey_table, 0, local_mad, mad);
  if (rc != 0) return rc;
  dev->pkey = load_be16(data);
  return 0;
}

int ibsmc_refresh_notify(ib_port_device* dev, ibsmc_local_mad local_mad) {
  int rc = ibsmc_refresh(dev, local_mad);
  if (rc != 0) return rc;
  // Called last, so that the link change is handled with all four attributes already stored.
  ibport_link_changed(dev);
  return 0;
}

}  // namespace vesk
