// The transport glue.
#include "net/transport.h"

#include "core.h"
#include "crypto.h"
#include "net/link_layer.h"
#include "net/netdevice.h"

namespace vesk {

// Routes segments between the IP layers and the transports by searching two tables in order, the
// first match winning. Received segments are looked up by protocol number, while sending and MTU
// queries go by the destination's address family. The buffer passes on to whichever handler is
// found. Port selection and random numbers serve the connection code of the transports.
int transport_receive(iochunk_handle chunk, network_device* dev, u8 protocol, socket_address* source,
                      socket_address* dest, u16 pshdr_csum) {
  for (const transport_protocol* tproto : transport_protocols) {
    if (tproto->protocol == protocol) return tproto->receive(chunk.take(), dev, source, dest, pshdr_csum);
  }
  return error_code(errnum::eprotonosupport, errfile_tcpip);
}

const transport_network* transport_find_network(socket_family family) {
  for (const transport_network* network : transport_networks)
    if (network->family == family) return network;
  return nullptr;
}

int transport_send(iochunk_handle chunk, const transport_protocol* tproto, socket_address* source,
                   socket_address* dest, network_device* dev, u8* csum_field) {
  const transport_network* network = transport_find_network(dest->family);
  if (!network) return error_code(errnum::eafnosupport, errfile_tcpip);
  return network->send(chunk.take(), tproto, source, dest, dev, csum_field);
}

size_t transport_path_mtu(socket_address* dest) {
  const transport_network* network = transport_find_network(dest->family);
  if (!network) return 0;
  network_device* dev = network->route_device(dest);
  if (!dev) return 0;
  // max_pkt_len counts the link header too: 1514 with a 14-byte link header and a 20-byte IP
  // header leaves 1480.
  size_t overhead = dev->ll->header_length + network->header_length;
  return dev->max_pkt_len > overhead ? static_cast<size_t>(dev->max_pkt_len - overhead) : 0;
}

u32 transport_random() {
  u32 value = 0;
  if (system_csprng.valid &&
      csprng_generate(&system_csprng, nullptr, 0, false, &value, sizeof(value)) == 0)
    return value;
  return static_cast<u32>(random());
}

int transport_bind_port(socket_address* local, int (*available)(int port)) {
  if (local && local->port.host()) return available(local->port.host());
  bool privileged = local && (local->flags & socket_flag_privileged_port);
  // The mask must be a power of two minus one, so that start + i visits each value once from a
  // random start and wraps. With start 70000 the first candidate is 4464. Values below `lowest`
  // are skipped, which also rules out port 0.
  u32 mask = privileged ? 1023 : 65535;
  u32 lowest = privileged ? 1 : 1025;
  u32 start = transport_random();
  for (u32 i = 0; i <= mask; i++) {
    u32 port = (start + i) & mask;
    if (port < lowest) continue;
    int rc = available(static_cast<int>(port));
    if (rc >= 0) return rc;
  }
  return error_code(errnum::eaddrinuse, errfile_tcpip);
}

}  // namespace vesk
