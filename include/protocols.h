// The face of the network configuration and transfer protocols: DHCP
// option blocks and messages (`option_block`, `dhcp_message`), the DHCP
// client with ProxyDHCP and PXE boot-server discovery (`dhcpc_start`,
// `bootserver_discover_run`), the packets for the PXE Base Code provider,
// and the DNS name decoder with the "dnssl" value type.
#pragma once

#include "net/protocols/dhcp_client.h"
#include "net/protocols/dhcp_message.h"
#include "net/protocols/dhcp_options.h"
#include "net/protocols/dns_name.h"
