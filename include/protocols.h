// The face of the network configuration and transfer protocols: the DNS
// name decoder and the "dnssl" value type, and the HTTP client with its
// authentication and connection pool.
#pragma once

#include "net/protocols/dns_name.h"
#include "net/protocols/http.h"
