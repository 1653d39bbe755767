// The face of the network configuration and transfer protocols: name
// resolution and named sockets, the DNS resolver with its name helpers and
// the "dnssl" value type, and TFTP with TFTM and MTFTP.
#pragma once

#include "net/protocols/dns.h"
#include "net/protocols/dns_name.h"
#include "net/protocols/resolv.h"
#include "net/protocols/tftp.h"
