// The predefined settings: descriptors known by name, with their types,
// tags and scopes, in the order the settings editor lists them
// (tables/settings.cpp).
#pragma once

#include "core.h"
#include "settings/tree.h"

namespace vesk {

// These lines only declare; each descriptor is one object that needs a single definition
// elsewhere. A const object at namespace scope has internal linkage unless an extern declaration
// is visible, so the file that defines them has to include this header or repeat extern, or the
// names will not link. A setting added here therefore needs its definition as well.
extern const setting_descriptor setting_busid;
extern const setting_descriptor setting_busloc;
extern const setting_descriptor setting_bustype;
extern const setting_descriptor setting_chip;
extern const setting_descriptor setting_mac;
extern const setting_descriptor setting_active_scan;
extern const setting_descriptor setting_key;
extern const setting_descriptor setting_ssid;
extern const setting_descriptor setting_gateway;
extern const setting_descriptor setting_ip;
extern const setting_descriptor setting_netmask;
extern const setting_descriptor setting_dns;
extern const setting_descriptor setting_dns6;
extern const setting_descriptor setting_dnssl;
extern const setting_descriptor setting_domain;
extern const setting_descriptor setting_filename;
extern const setting_descriptor setting_next_server;
extern const setting_descriptor setting_root_path;
extern const setting_descriptor setting_keep_san;
extern const setting_descriptor setting_skip_san_boot;
extern const setting_descriptor setting_hostname;
extern const setting_descriptor setting_uuid;
extern const setting_descriptor setting_asset;
extern const setting_descriptor setting_board_serial;
extern const setting_descriptor setting_manufacturer;
extern const setting_descriptor setting_product;
extern const setting_descriptor setting_serial;
extern const setting_descriptor setting_user_class;
extern const setting_descriptor setting_password;
extern const setting_descriptor setting_username;
extern const setting_descriptor setting_buildarch;
extern const setting_descriptor setting_dhcp_server;
extern const setting_descriptor setting_errno;
extern const setting_descriptor setting_platform;
extern const setting_descriptor setting_priority;
extern const setting_descriptor setting_scriptlet;
extern const setting_descriptor setting_version;

// Holds pointers to the descriptors, not copies, so a search of the table and code that names a
// descriptor directly can reach the same object. Order matters beyond display: cfg_find_descriptor
// returns the first exact match, so of two entries with one name the earlier wins. constinit makes
// the table's initialization static, so no constructor has to run first.
extern constinit table<const setting_descriptor*> predefined_settings;

// Encapsulated DHCP option tags (outer << 8 | inner) of the system's own
// option space 175.
constexpr u32 setting_tag_encap(u32 outer, u32 inner) { return outer << 8 | inner; }

}  // namespace vesk
