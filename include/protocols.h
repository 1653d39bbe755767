// The face of the network configuration and transfer protocols: DHCP
// option blocks and messages (`option_block`, `dhcp_message`), the DHCP
// client with ProxyDHCP and PXE boot-server discovery (`dhcpc_start`,
// `bootserver_discover_run`), the packets for the PXE Base Code provider;
// name resolution and named sockets, the DNS resolver with its name
// helpers and the "dnssl" value type; TFTP with TFTM and MTFTP; the HTTP
// client with its authentication and connection pool.
#pragma once

#include "net/protocols/dhcp_client.h"
#include "net/protocols/dhcp_message.h"
#include "net/protocols/dhcp_options.h"
#include "net/protocols/dns.h"
#include "net/protocols/nvo.h"
#include "net/protocols/dns_name.h"
#include "net/protocols/http.h"
#include "net/protocols/resolv.h"
#include "net/protocols/tftp.h"
