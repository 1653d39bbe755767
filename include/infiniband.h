// The face of the InfiniBand subsystem: the device core with its port
// devices, queues and adapter-driver operations (`ib_port_device`,
// `ib_port_ops`, `ib_qpair`, `ib_wqueue`, `ib_cqueue`, `ib_ud_addr`), the UD
// packet headers, the subnet-management client and agent, management
// datagrams (`ib_mad_channel`, `ib_mad_request`), path records and
// multicast groups, and IP over InfiniBand with its link layer and upper
// driver; and the adapter drivers of InfiniBand host channel adapters
// (the mt25408 and mt25218 families, the iba7322 and the iba7220).
#pragma once

#include "infiniband/ib_device.h"
#include "infiniband/ib_mad.h"
#include "infiniband/ib_packet.h"
#include "infiniband/ib_pathrec.h"
#include "infiniband/ib_sma.h"
#include "infiniband/ib_smc.h"
#include "infiniband/iba7220.h"
#include "infiniband/iba7322.h"
#include "infiniband/ipoib.h"
#include "infiniband/mt25218.h"
#include "infiniband/mt25408.h"
