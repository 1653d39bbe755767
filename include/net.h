// The network stack for the rest of the system: network devices and
// their link layers, ARP and the neighbour cache, IPv4 and ICMP, the
// transport glue with the checksum and socket addresses, and UDP.
#pragma once

#include "net/arp.h"
#include "net/byteorder.h"
#include "net/checksum.h"
#include "net/eapol.h"
#include "net/ethernet.h"
#include "net/frame.h"
#include "net/icmp.h"
#include "net/ipv4.h"
#include "net/link_layer.h"
#include "net/neighbour.h"
#include "net/netdevice.h"
#include "net/socket_address.h"
#include "net/tcpip.h"
#include "net/udp.h"
