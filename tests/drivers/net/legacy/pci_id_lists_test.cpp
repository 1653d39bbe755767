// The PCI id lists of the NE2000 and Tulip drivers, entry by entry (name,
// vendor, device, driver data) and in order, as each adapter family's
// documentation lists them.
#include "support/pci_id_lists.h"

#include <gtest/gtest.h>

#include "drivers/bus/pci.h"
#include "drivers/net/legacy/ne2k.h"
#include "drivers/net/legacy/tulip.h"

namespace {

using vesk::test::pci_id_list;

// Each row joins a label, the array a driver exports and the entries expected in it, written as
// name, vendor, device and driver data. Driver data is 0 throughout. The vendor is needed to tell
// some entries apart: device 0xab08 stands under both 0x13d1 and 0x1737, and 0x9511 under both
// 0x1317 and 0x1113. A changed, added or reordered entry in either driver needs the same change at
// the same place here.
TEST(PciIdLists, EachDriverOffersItsListWholeAndInOrder) {
  const pci_id_list lists[] = {
      {"NE2000 on PCI",
       vesk::ne_pci_ids,
       {
           {"rtl8029", 0x10ec, 0x8029, 0},
           {"dlink-528", 0x1186, 0x0300, 0},
           {"winbond940", 0x1050, 0x0940, 0},
           {"winbond940f", 0x1050, 0x5a5a, 0},
           {"compexrl2000", 0x11f6, 0x1401, 0},
           {"ktiet32p2", 0x8e2e, 0x3000, 0},
           {"nv5000sc", 0x4a14, 0x5000, 0},
           {"holtek80232", 0x12c3, 0x0058, 0},
           {"holtek80229", 0x12c3, 0x5598, 0},
           {"surecom-ne34", 0x10bd, 0x0e34, 0},
           {"via86c926", 0x1106, 0x0926, 0},
       }},
      {"Tulip family",
       vesk::tulip_pci_ids,
       {
           {"dc21040", 0x1011, 0x0002, 0},         {"ds21140", 0x1011, 0x0009, 0},
           {"dc21041", 0x1011, 0x0014, 0},         {"ds21142", 0x1011, 0x0019, 0},
           {"3csoho100b-tx", 0x10b7, 0x9300, 0},   {"ali1563", 0x10b9, 0x5261, 0},
           {"mx98713", 0x10d9, 0x0512, 0},         {"mx98715", 0x10d9, 0x0531, 0},
           {"mxic-98715", 0x1113, 0x1217, 0},      {"lc82c115", 0x11ad, 0xc115, 0},
           {"82c168", 0x11ad, 0x0002, 0},          {"dm9100", 0x1282, 0x9100, 0},
           {"dm9102", 0x1282, 0x9102, 0},          {"dm9009", 0x1282, 0x9009, 0},
           {"dm9132", 0x1282, 0x9132, 0},          {"centaur-p", 0x1317, 0x0985, 0},
           {"an981", 0x1317, 0x0981, 0},           {"an983", 0x1113, 0x1216, 0},
           {"an983b", 0x1317, 0x9511, 0},          {"centaur-c", 0x1317, 0x1985, 0},
           {"intel21145", 0x8086, 0x0039, 0},      {"ax88140", 0x125b, 0x1400, 0},
           {"rl100tx", 0x11f6, 0x9881, 0},         {"xircomtulip", 0x115d, 0x0003, 0},
           {"tulip-0981", 0x104a, 0x0981, 0},      {"SGThomson-STE10100A", 0x104a, 0x2774, 0},
           {"tulip-9511", 0x1113, 0x9511, 0},      {"tulip-1561", 0x1186, 0x1561, 0},
           {"tulip-a120", 0x1259, 0xa120, 0},      {"tulip-ab02", 0x13d1, 0xab02, 0},
           {"tulip-ab03", 0x13d1, 0xab03, 0},      {"tulip-ab08", 0x13d1, 0xab08, 0},
           {"lanfinity", 0x14f1, 0x1803, 0},       {"tulip-8410", 0x1626, 0x8410, 0},
           {"tulip-1737-ab08", 0x1737, 0xab08, 0}, {"tulip-ab09", 0x1737, 0xab09, 0},
       }},
  };
  // Both drivers go through the same shared check, so covering another driver's list takes a new
  // row above and no new test code. The rows refer to the arrays the drivers themselves export,
  // not to the records of the PCI driver table, so which driver wins an id listed twice is not
  // examined here.
  for (const pci_id_list& list : lists) vesk::test::expect_pci_ids_whole(list);
}

}  // namespace
