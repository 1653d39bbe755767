// The face of the InfiniBand subsystem: the device core with its port
// devices, queues and adapter-driver operations (`ib_port_device`,
// `ib_port_ops`, `ib_qpair`, `ib_wqueue`, `ib_cqueue`, `ib_ud_addr`), the UD
// packet headers, the subnet-management client and agent, management
// datagrams (`ib_mad_channel`, `ib_mad_request`), path records and
// multicast groups, and IP over InfiniBand with its link layer and upper
// driver.
#pragma once

#include "net/infiniband/ib_device.h"
#include "net/infiniband/ib_mad.h"
#include "net/infiniband/ib_packet.h"
#include "net/infiniband/ib_pathrec.h"
#include "net/infiniband/ib_sma.h"
#include "net/infiniband/ib_smc.h"
#include "net/infiniband/ipoib.h"
