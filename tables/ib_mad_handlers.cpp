// The attribute handlers that take unsolicited management datagrams, tried
// in this order; class 0x01 entries take both routings of subnet
// management.
#include "infiniband.h"

namespace vesk {

constexpr ibmad_attr_handler ibmad_attr_handler_records[] = {
    {mad_class_smp_lid, 1, ib_attr_node_info, ibsma_node_info},
    {mad_class_smp_lid, 1, ib_attr_node_description, ibsma_node_description},
    {mad_class_smp_lid, 1, ib_attr_guid_info, ibsma_guid_info},
    {mad_class_smp_lid, 1, ib_attr_port_info, ibsma_port_info},
    {mad_class_smp_lid, 1, ib_attr_pkey_table, ibsma_pkey_table},
};
static_assert(sizeof(ibmad_attr_handler) == 16);

constinit table<ibmad_attr_handler> ibmad_attr_handlers = ibmad_attr_handler_records;

}  // namespace vesk
