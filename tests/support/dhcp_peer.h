// DHCP servers for the real-peer tests: dnsmasq (plain, or as a ProxyDHCP
// and PXE boot server) and ISC dhcpd, each run inside a test's network
// namespace with its configuration and leases in the test's scratch
// folder, and tshark's view of the DHCP packets a capture holds.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/peer_daemon.h"

namespace vesk::test {

class dhcp_peer {
 public:
  // dnsmasq on `ifname` with the given configuration lines (such as
  // "dhcp-range=192.0.2.10,192.0.2.20,255.255.255.0" or
  // "dhcp-range=192.0.2.0,proxy" and "pxe-service=..."); DNS off.
  // Waits until it listens on `port` (67, or 4011 for a proxy alone).
  static std::unique_ptr<dhcp_peer> dnsmasq(const net_namespace& ns, const scratch_dir& dir,
                                            const std::string& ifname, const std::vector<std::string>& config,
                                            const std::string& name = "dnsmasq", int port = 67);
  // ISC dhcpd on `ifname` with the configuration text (subnet
  // declarations and options); an empty leases file is made for it.
  static std::unique_ptr<dhcp_peer> dhcpd(const net_namespace& ns, const scratch_dir& dir,
                                          const std::string& ifname, const std::string& config);

  dhcp_peer(const net_namespace& ns, const std::string& command, const std::string& log_path);
  bool ok() const { return ok_; }
  std::string log() const { return daemon_.log(); }
  // The leases file the server writes.
  std::string leases_path;

 private:
  peer_daemon daemon_;
  bool ok_ = false;
};

// The DHCP packets our client sent (source port 68) in a capture, as
// tshark dissects them, one line each: the message type, then whether
// the dissector found the packet well-formed ("ok") or not ("malformed").
std::vector<std::string> dhcp_client_packets(const std::string& pcap_path);

}  // namespace vesk::test
