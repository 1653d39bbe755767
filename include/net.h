// The face of the network stack: network devices with their driver
// operations and the calls a driver makes (`network_device`, `ndev_ops`),
// link layers (`link_layer`) and the Ethernet framing, frame handlers
// (`frame_handler`), transport protocols (`transport_protocol`) and the
// checksum, IPv4 with its routes, the neighbour cache and ARP, UDP
// and TCP sockets, and the EAPOL handlers.
#pragma once

#include "net/arp.h"
#include "net/checksum.h"
#include "net/eapol.h"
#include "net/ethernet.h"
#include "net/frame.h"
#include "net/ipv4.h"
#include "net/link_layer.h"
#include "net/neighbour.h"
#include "net/netdevice.h"
#include "net/tcp.h"
#include "net/transport.h"
#include "net/udp.h"
