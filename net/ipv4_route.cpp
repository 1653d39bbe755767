// IPv4 routes: one per configured device, rebuilt from the settings after
// every change.
#include "core.h"
#include "net/ipv4.h"
#include "net/netdevice.h"
#include "settings.h"

namespace vesk {

constinit list_node ipv4_routes = list_self(ipv4_routes);

namespace {

ipv4_route* route_of(list_node* node) { return list_entry(node, ipv4_route, links); }

// The netmask of the address's class, for devices configured without one.
in_addr classful_netmask(in_addr address) {
  u8 first = static_cast<u8>(address.s_addr.host() >> 24);
  u32 mask;
  if (first < 128) {
    mask = 0xff000000;
  } else if (first < 192) {
    mask = 0xffff0000;
  } else if (first < 224) {
    mask = 0xffffff00;
  } else {
    mask = 0;
  }
  return in_addr{be32::from_host(mask)};
}

in_addr fetch_address(network_device* dev, const setting_descriptor* desc) {
  in_addr address{};
  if (cfg_fetch_ipv4(&dev->settings.block, desc, &address) < 0) address.s_addr = be32{};
  return address;
}

void remove_all_routes() {
  list_for_each_safe(node, next, &ipv4_routes) {
    ipv4_route* route = route_of(node);
    list_unlink(&route->links);
    // The route came from malloc_zeroed and no destructor runs, so the device reference has to be
    // given up by hand or the device would never be released.
    route->dev.reset();
    free(route);
  }
}

}  // namespace

// Frees every old route first, so no ipv4_route pointer may be kept across a settings change. If
// memory runs out, the routes added so far stay in the list and the remaining devices have none.
int ipv4_rebuild_routes() {
  remove_all_routes();
  list_for_each(node, &ndev_devices) {
    network_device* dev = list_entry(node, network_device, link);
    in_addr address = fetch_address(dev, &setting_ip);
    if (address.s_addr == be32{}) continue;
    in_addr netmask = fetch_address(dev, &setting_netmask);
    if (netmask.s_addr == be32{}) netmask = classful_netmask(address);
    in_addr gateway = fetch_address(dev, &setting_gateway);

    auto* route = static_cast<ipv4_route*>(malloc_zeroed(sizeof(ipv4_route)));
    if (!route) return error_code(errnum::enomem, errfile_ipv4);
    route->dev = refptr<network_device>(dev);
    route->address = address;
    route->netmask = netmask;
    route->gateway = gateway;
    // On-link routes go in front of every gateway route, so that a
    // directly reachable destination never goes through a gateway.
    if (gateway.s_addr != be32{}) {
      list_insert_back(&route->links, &ipv4_routes);
    } else {
      list_insert_front(&route->links, &ipv4_routes);
    }
  }
  return 0;
}

// The first match in list order wins. The caller's address changes only when a gateway is chosen,
// so pass a copy if the original destination is still needed.
ipv4_route* ipv4_route_lookup(u16 scope, in_addr* dest) {
  list_for_each(node, &ipv4_routes) {
    ipv4_route* route = route_of(node);
    if (!ndev_is_open(route->dev.get())) continue;
    // Group addresses belong to no subnet, so the scope, a device index, picks the route and the
    // gateway is ignored.
    if (ipv4_is_multicast(*dest)) {
      if (route->dev->index == scope) return route;
      continue;
    }
    if (((dest->s_addr ^ route->address.s_addr) & route->netmask.s_addr) == be32{}) return route;
    if (route->gateway.s_addr != be32{}) {
      *dest = route->gateway;
      return route;
    }
  }
  return nullptr;
}

network_device* ipv4_route_device(socket_address* dest) {
  in_addr address;
  memcpy(&address, dest->address, sizeof(address));
  ipv4_route* route = ipv4_route_lookup(dest->scope, &address);
  return route ? route->dev.get() : nullptr;
}

// Success is 0, as with the other status returns, so a plain truth test reads backwards.
int ipv4_owns_address(network_device* dev, const void* address) {
  in_addr wanted;
  memcpy(&wanted, address, sizeof(wanted));
  list_for_each(node, &ipv4_routes) {
    ipv4_route* route = route_of(node);
    if (route->dev == dev && route->address.s_addr == wanted.s_addr) return 0;
  }
  return error_code(errnum::enoent, errfile_ipv4);
}

// Closed devices count too, since the route list holds every configured device.
bool ipv4_device_has_address(network_device* dev) {
  list_for_each(node, &ipv4_routes)
    if (route_of(node)->dev == dev) return true;
  return false;
}

void ipv4_route_print(network_device* dev) {
  list_for_each(node, &ipv4_routes) {
    ipv4_route* route = route_of(node);
    if (route->dev != dev) continue;
    printf("%s: %s/", dev->name, inet_ntoa(route->address));
    // Printed by a second call because inet_ntoa reuses one static buffer; two results in one
    // printf would show the same address twice.
    printf("%s", inet_ntoa(route->netmask));
    if (route->gateway.s_addr != be32{}) printf(" gw %s", inet_ntoa(route->gateway));
    if (!ndev_is_open(dev)) printf(" (inaccessible)");
    printf("\n");
  }
}

}  // namespace vesk
