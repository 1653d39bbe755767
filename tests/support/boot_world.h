// The smallest world in which the boot flow and the image and interface
// commands run on the host: a fake console and clock, the real command
// table, fake files behind the "tftp" and "http" schemes, and a fake
// "dhcp" configuration method that stores scripted settings into the
// device it configures.
//
//   boot_world world;                          // fixture member
//   world.files["tftp://10.0.0.1/boot"] = "#!vesk\necho hi\n";
//   world.dhcp_settings = {{&setting_filename, "boot"}, ...};
//   fake_wire wire; wire.attach();
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/open.h"
#include "core/table.h"
#include "net/netdevice.h"
#include "settings/tree.h"
#include "support/fake_console.h"

namespace vesk::test {

// One setting that the fake "dhcp" stores: raw bytes under a descriptor.
struct scripted_setting {
  setting_descriptor desc;
  std::string value;
};

// A descriptor that carries only a DHCP tag.
setting_descriptor tag_setting(uint32_t tag);
// The four bytes of a dotted IPv4 address.
std::string ipv4_bytes(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

struct boot_world {
  // With `fake_files` false the real schemes open URIs; with `fake_dhcp`
  // false the real configuration methods run.
  explicit boot_world(bool fake_files = true, bool fake_dhcp = true);
  ~boot_world();
  boot_world(const boot_world&) = delete;
  boot_world& operator=(const boot_world&) = delete;

  // The files that the schemes serve, by URI text; a URI that is not here
  // fails with "No such file or directory" once the transfer runs.
  std::map<std::string, std::string> files;
  // Every URI opened, as text.
  std::vector<std::string> opened;

  // What "dhcp" stores and the status it ends with, per device name (all
  // devices when there is no entry for the name).
  std::vector<scripted_setting> dhcp_settings;
  std::map<std::string, int> dhcp_result;
  std::vector<std::string> dhcp_runs;

  console_install consoles;
  std::optional<table_override<config_method>> methods;
  std::optional<table_override<scheme_opener>> schemes;
};

// The running world (one at a time).
boot_world& world();

// Removes every registered image.
void clear_images();

}  // namespace vesk::test
