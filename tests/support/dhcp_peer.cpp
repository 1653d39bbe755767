// DHCP servers for the real-peer tests.
#include "support/dhcp_peer.h"

#include <cstdio>
#include <sstream>

namespace vesk::test {

namespace {

// Returns what the command printed. The exit status is dropped, so a command that could not start
// and one that printed nothing both give an empty string.
std::string run_output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[512];
  while (size_t n = fread(buffer, 1, sizeof(buffer), pipe)) out.append(buffer, n);
  pclose(pipe);
  return out;
}

}  // namespace

dhcp_peer::dhcp_peer(const net_namespace& ns, const std::string& command, const std::string& log_path)
    : daemon_(ns, command, log_path) {}

std::unique_ptr<dhcp_peer> dhcp_peer::dnsmasq(const net_namespace& ns, const scratch_dir& dir,
                                              const std::string& ifname, const std::vector<std::string>& config,
                                              const std::string& name, int port) {
  // Null means that the server could not be set up at all; a server that was started but did not
  // listen in time is returned with ok() false.
  if (!ensure_packages("dnsmasq")) return nullptr;
  // With port=0 dnsmasq serves no DNS, and bind-interfaces keeps it to the named interface. The
  // files carry `name`, so two servers can share a scratch folder if their names differ.
  std::string conf = "interface=" + ifname + "\nbind-interfaces\nport=0\nlog-dhcp\n" +
                     "dhcp-leasefile=" + dir.file(name + ".leases") + "\n";
  for (const std::string& line : config) conf += line + "\n";
  if (!dir.write(name + ".conf", conf)) return nullptr;
  auto peer = std::make_unique<dhcp_peer>(
      ns, "dnsmasq --no-daemon --log-facility=- --pid-file= --conf-file=" + dir.file(name + ".conf"),
      dir.file(name + ".log"));
  peer->leases_path = dir.file(name + ".leases");
  // Waiting here means that a client started afterwards does not send its first packet to a server
  // that is not up yet.
  peer->ok_ = peer->daemon_.wait_listening("udp", port, 5000);
  return peer;
}

std::unique_ptr<dhcp_peer> dhcp_peer::dhcpd(const net_namespace& ns, const scratch_dir& dir,
                                            const std::string& ifname, const std::string& config) {
  if (!ensure_packages("isc-dhcp-server")) return nullptr;
  // The file names are fixed, so a scratch folder serves one dhcpd at a time. The caller's text
  // follows the global lines.
  if (!dir.write("dhcpd.conf", "authoritative;\nddns-update-style none;\n" + config)) return nullptr;
  // dhcpd does not start without an existing leases file, even an empty one.
  if (!dir.write("dhcpd.leases", "")) return nullptr;
  // -d: in the foreground, logging to its standard error.
  auto peer = std::make_unique<dhcp_peer>(ns,
                                          "dhcpd -4 -d -cf " + dir.file("dhcpd.conf") + " -lf " +
                                              dir.file("dhcpd.leases") + " -pf " + dir.file("dhcpd.pid") + " " +
                                              ifname,
                                          dir.file("dhcpd.log"));
  peer->leases_path = dir.file("dhcpd.leases");
  peer->ok_ = peer->daemon_.wait_listening("udp", 67, 5000);
  return peer;
}

std::vector<std::string> dhcp_client_packets(const std::string& pcap_path) {
  // The filter on source port 68 leaves out the server's replies. Errors of tshark itself are
  // discarded, so an unreadable capture gives an empty list.
  std::string out = run_output("tshark -n -r " + pcap_path +
                               " -Y 'dhcp && udp.srcport == 68' -T fields -e dhcp.option.dhcp -e _ws.malformed "
                               "-e _ws.expert.severity 2>/dev/null");
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // tshark separates the fields by tabs. A field that is absent leaves its string empty, so a
    // line with only the type 1 becomes "1 ok".
    std::istringstream fields(line);
    std::string type, malformed, severity;
    std::getline(fields, type, '\t');
    std::getline(fields, malformed, '\t');
    std::getline(fields, severity, '\t');
    // A packet can carry several severities in one field, hence the search within the text instead
    // of a comparison.
    bool bad = !malformed.empty() || severity.find("8388608") != std::string::npos;  // PI_ERROR
    lines.push_back(type + (bad ? " malformed" : " ok"));
  }
  return lines;
}

}  // namespace vesk::test
