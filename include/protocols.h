// The face of the network configuration and transfer protocols: the DNS
// name decoder and the "dnssl" value type.
#pragma once

#include "net/protocols/dns_name.h"
