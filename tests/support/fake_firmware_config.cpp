// The fake firmware: the configuration table.
#include "support/fake_firmware_parts.h"

namespace vesk::test::fw {

using namespace detail;

namespace {

// Takes the same path a test takes when it calls add_configuration_table directly, after noting
// the call by name.
efi::status EFIAPI install_configuration_table(const efi::guid* g, void* table) {
  note("InstallConfigurationTable");
  fw().add_configuration_table(*g, table);
  return efi::success;
}

}  // namespace

void detail::wire_config_services(firmware& f) {
  f.bs.install_configuration_table = install_configuration_table;
}

void firmware::add_configuration_table(const efi::guid& g, void* table) {
  config_tables.push_back({g, table});
  // Growing the vector can move its array, so the pointer is taken again after the append.
  st.configuration = config_tables.data();
  st.number_of_table_entries = config_tables.size();
}

}  // namespace vesk::test::fw
