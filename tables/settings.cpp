// The predefined settings, in the order the settings editor lists them and
// a fetch tries them when a block cannot take the caller's own descriptor.
// Tags: DHCP option numbers; 175.n (0xafnn) are options of the system's own
// encapsulated space; the SMBIOS tags are type << 16 | offset << 8 | length.
#include "settings/predefined.h"
#include "net/protocols/dns_name.h"
#include "settings/setting_codec.h"

namespace vesk {

namespace {
// Every setting here is a constant-initialized descriptor holding a name, a label, a codec that
// turns the value to and from text, a tag and an optional scope. Where the tag is not a plain
// option number, two small helpers compose it at compile time. The descriptors stand alone as
// named objects so that other code can refer to one directly, and a pointer array then gathers
// them into the table that is walked in order. A new setting therefore needs both a descriptor and
// an entry in that array.
constexpr u32 own(u32 inner) { return setting_tag_encap(175, inner); }
// Nothing is masked, so offset and length must each stay below 256 or they spill into the field
// above. For example, (1, 8, 16) gives 0x010810.
constexpr u32 smbios_tag(u32 type, u32 offset, u32 length) { return type << 16 | offset << 8 | length; }
}  // namespace

// The device settings from here to the SSID have tag 0 and no scope, so the tag cannot tell them
// apart; the name has to.
constinit const setting_descriptor setting_busid = {"busid", "Bus ID", &codec_hex, 0, nullptr};
constinit const setting_descriptor setting_busloc = {"busloc", "Bus location", &codec_uint32, 0, nullptr};
constinit const setting_descriptor setting_bustype = {"bustype", "Bus type", &codec_string, 0, nullptr};
constinit const setting_descriptor setting_chip = {"chip", "Chip", &codec_string, 0, nullptr};
constinit const setting_descriptor setting_mac = {"mac", "MAC address", &codec_hex, 0, nullptr};
constinit const setting_descriptor setting_active_scan = {
    "active-scan", "Actively scan for wireless networks", &codec_int8, 0, nullptr};
// Only this record and setting_password pass the sixth initializer, and both hold secrets. The
// other records leave that member at its default.
constinit const setting_descriptor setting_key = {"key", "Wireless encryption key", &codec_string, 0, nullptr, true};
constinit const setting_descriptor setting_ssid = {"ssid", "Wireless SSID", &codec_string, 0, nullptr};
// A bare number is a standard DHCPv4 option, here 3 for the router.
constinit const setting_descriptor setting_gateway = {"gateway", "Default gateway", &codec_ipv4, 3, nullptr};
// DHCP carries the leased address in a fixed header field and not in an option, so there is no
// standard number to use. The tag comes from the encapsulated space instead: own(2) is 175.2, or
// 0xaf02. The same holds for setting_next_server.
constinit const setting_descriptor setting_ip = {"ip", "IP address", &codec_ipv4, own(2), nullptr};
constinit const setting_descriptor setting_netmask = {"netmask", "Subnet mask", &codec_ipv4, 1, nullptr};
constinit const setting_descriptor setting_dns = {"dns", "DNS server", &codec_ipv4, 6, nullptr};
// 23 is the DHCPv6 number for DNS servers and means something else in DHCPv4, so the tag is only
// meaningful together with ipv6_scope. The label equals that of setting_dns; the name is what
// differs.
constinit const setting_descriptor setting_dns6 = {"dns6", "DNS server", &codec_ipv6, 23, &ipv6_scope};
// Option 119 holds names in DNS label encoding and not as plain text, hence a codec of its own.
constinit const setting_descriptor setting_dnssl = {"dnssl", "DNS search list", &codec_dnssl, 119, nullptr};
constinit const setting_descriptor setting_domain = {"domain", "DNS domain", &codec_string, 15, nullptr};
constinit const setting_descriptor setting_filename = {"filename", "Boot filename", &codec_string, 67, nullptr};
constinit const setting_descriptor setting_next_server = {
    "next-server", "TFTP server", &codec_ipv4, own(3), nullptr};
constinit const setting_descriptor setting_root_path = {"root-path", "SAN root path", &codec_string, 17, nullptr};
constinit const setting_descriptor setting_keep_san = {
    "keep-san", "Preserve SAN connection", &codec_int8, own(8), nullptr};
constinit const setting_descriptor setting_skip_san_boot = {
    "skip-san-boot", "Do not boot from SAN device", &codec_int8, own(9), nullptr};
constinit const setting_descriptor setting_hostname = {"hostname", "Host name", &codec_string, 12, nullptr};
// This is the one SMBIOS record with a nonzero length, because the structure holds the 16 UUID
// bytes themselves. The string records below pass 0: in SMBIOS the byte at their offset is a
// string number, and the text follows the structure.
constinit const setting_descriptor setting_uuid = {"uuid", "UUID", &codec_uuid, smbios_tag(1, 8, 16), &smbios_scope};
constinit const setting_descriptor setting_asset = {
    "asset", "Asset tag", &codec_string, smbios_tag(3, 8, 0), &smbios_scope};
// Offset 7 is the serial number in both the board and the system structure, so only the type keeps
// this tag, 0x020700, apart from setting_serial's 0x010700.
constinit const setting_descriptor setting_board_serial = {
    "board-serial", "Base board serial", &codec_string, smbios_tag(2, 7, 0), &smbios_scope};
constinit const setting_descriptor setting_manufacturer = {
    "manufacturer", "Manufacturer", &codec_string, smbios_tag(1, 4, 0), &smbios_scope};
constinit const setting_descriptor setting_product = {
    "product", "Product name", &codec_string, smbios_tag(1, 5, 0), &smbios_scope};
constinit const setting_descriptor setting_serial = {
    "serial", "Serial number", &codec_string, smbios_tag(1, 7, 0), &smbios_scope};
constinit const setting_descriptor setting_user_class = {"user-class", "DHCP user class", &codec_string, 77, nullptr};
constinit const setting_descriptor setting_password = {"password", "Password", &codec_string, own(191), nullptr, true};
constinit const setting_descriptor setting_username = {"username", "User name", &codec_string, own(190), nullptr};
// The settings in builtin_scope share tag 0 as well, so scope and tag together still do not
// identify one of them.
constinit const setting_descriptor setting_buildarch = {
    "buildarch", "Build architecture", &codec_string, 0, &builtin_scope};
constinit const setting_descriptor setting_dhcp_server = {"dhcp-server", "DHCP server", &codec_ipv4, 54, nullptr};
constinit const setting_descriptor setting_errno = {"errno", "Last error", &codec_uint32, 0, &builtin_scope};
constinit const setting_descriptor setting_platform = {"platform", "Platform", &codec_string, 0, &builtin_scope};
constinit const setting_descriptor setting_priority = {"priority", "Settings priority", &codec_int8, own(1), nullptr};
constinit const setting_descriptor setting_scriptlet = {"scriptlet", "Boot scriptlet", &codec_string, own(81), nullptr};
constinit const setting_descriptor setting_version = {"version", "Version", &codec_string, 0, &builtin_scope};

// The order of this array counts, not the order of the definitions above. It holds addresses, so
// the table and code that names a descriptor directly see the same object.
constexpr const setting_descriptor* predefined_setting_records[] = {
    &setting_busid,
    &setting_busloc,
    &setting_bustype,
    &setting_chip,
    &setting_mac,
    &setting_active_scan,
    &setting_key,
    &setting_ssid,
    &setting_gateway,
    &setting_ip,
    &setting_netmask,
    &setting_dns,
    &setting_dns6,
    &setting_dnssl,
    &setting_domain,
    &setting_filename,
    &setting_next_server,
    &setting_root_path,
    &setting_keep_san,
    &setting_skip_san_boot,
    &setting_hostname,
    &setting_uuid,
    &setting_asset,
    &setting_board_serial,
    &setting_manufacturer,
    &setting_product,
    &setting_serial,
    &setting_user_class,
    &setting_password,
    &setting_username,
    &setting_buildarch,
    &setting_dhcp_server,
    &setting_errno,
    &setting_platform,
    &setting_priority,
    &setting_scriptlet,
    &setting_version,
};

// constinit makes the compiler reject any run-time initialization, so the table is ready before
// dynamic constructors run. Unlike the records, the table object itself is not const.
constinit table<const setting_descriptor*> predefined_settings{predefined_setting_records};

}  // namespace vesk
