// The PCI id lists of the native drivers, entry by entry (name, vendor,
// device, driver data) and in order, as each adapter family's documentation
// lists them: the order decides which record binds an id two lists share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/bus/pci.h"
#include "drivers/bus/xen.h"
#include "drivers/net/3c90x.h"
#include "drivers/net/eepro100.h"
#include "drivers/net/igbvf.h"
#include "drivers/net/intel.h"
#include "drivers/net/mtd80x.h"
#include "drivers/net/natsemi.h"
#include "drivers/net/pcnet32.h"
#include "drivers/net/pnic.h"
#include "drivers/net/realtek.h"
#include "drivers/net/rhine.h"
#include "drivers/net/skel.h"
#include "drivers/net/velocity.h"
#include "drivers/net/virtio_net.h"
#include "drivers/net/vmxnet3.h"

namespace {

// One expected record, kept as plain data so that a table row can be written as four braced
// values. The values are taken by position: name, vendor, device, driver data. Vendor and device
// have the same type, so a row with the two swapped still compiles and shows up only as a mismatch
// when the test runs.
struct id {
  // Points at a string literal, which lives for the whole program, so records can be copied
  // freely. Names are not keys: "82541ei" stands for both 0x1013 and 0x1018 in the Intel gigabit
  // list.
  const char *name;
  // Sixteen bits hold the full range used here, from 0x0001 to 0xffff in the Realtek list. A
  // constant too large for the field is rejected at compile time, since brace initialization does
  // not allow narrowing.
  uint16_t vendor;
  uint16_t device;
  // Zero in most rows, but it is compared like the other fields. The exceptions are in the Intel
  // gigabit list (2 for "82545em", 1 for several others such as "82566mm") and the dp83815 list (3
  // and 0xc). A row that leaves the value out gets zero without a compile error, so spell it out.
  uint64_t driver_data;
};

// Pairs a driver's own table with the records it must hold. The expected side is written out by
// hand and not derived from the driver's header, so a change to a driver's table has to be
// repeated here before the test passes again.
struct id_list {
  // Used only as a label in failure messages. Nothing looks a driver up by it, so free text such
  // as "the template driver" is fine.
  const char *driver;
  // The table the driver declares, read here only through its size and by index.
  vesk::table<vesk::pci_id_entry> actual;
  // A vector, because the lists differ in length, from one record to well over a hundred. The
  // position of a record is part of what is expected: entry i here is held against entry i of the
  // driver's table.
  std::vector<id> expected;
};

// Compares one list position by position, after checking that both sides have the same length. If
// the first two pcnet32 records changed places, the length check would pass, then entry 0 would
// fail on name and on device (0x2625 against 0x2000) while vendor 0x1022 and driver data 0 still
// agreed, and entry 1 would fail the same way. The function must return void, because the ASSERT
// macro it uses leaves by a plain return.
void expect_whole(const id_list &list) {
  // Stays in force until the function returns, so it also labels a failure of the length check,
  // where no entry has been named yet.
  SCOPED_TRACE(list.driver);
  // Fatal on purpose: the loop below indexes both sides with one counter, and unequal lengths
  // would let it run past the end of the driver's table or leave surplus records unchecked. A
  // fourth pcnet32 record would therefore give one failure, 4 against 3, and no comparison of
  // entries. The return leaves only this function, not the whole test.
  ASSERT_EQ(list.actual.size(), list.expected.size());
  for (size_t i = 0; i < list.expected.size(); i++) {
    const vesk::pci_id_entry &got = list.actual[i];
    const id &want = list.expected[i];
    // Scoped to one pass of the loop, so each failure carries its own entry alone. The index is
    // needed beside the name because names repeat: "82562-3" is both entry 26 (0x1065) and entry
    // 29 (0x1092) of the Intel 8255x list. The name shown is the expected one, even when the
    // driver's differs.
    SCOPED_TRACE(testing::Message()
                 << "entry " << i << " (" << want.name << ")");
    // Compares the characters, including their case. A plain EXPECT_EQ on two C strings would
    // compare addresses, and equal literals from different source files need not share one. This
    // check and the ones below are non-fatal, so one run reports each field that differs and goes
    // on to the next entry.
    EXPECT_STREQ(got.name, want.name);
    EXPECT_EQ(got.vendor, want.vendor);
    EXPECT_EQ(got.device, want.device);
    EXPECT_EQ(got.driver_data, want.driver_data);
  }
}

// Builds the expected lists, then passes them one after another to expect_whole. It works on the
// tables alone: no probe is called and no device is modelled.
TEST(PciIdLists, EachDriverOffersItsListWholeAndInOrder) {
  // The drivers covered are exactly those named here, so a new driver's table goes unchecked until
  // it gets an element of its own; the array takes its size from the initializer. Within an
  // element the rows keep the driver's order, which is not always numeric: the Intel 8255x list
  // goes from 0x245d back to 0x1050. Neighbouring ids can belong to different drivers, as 0x10c9
  // is expected under Intel gigabit and 0x10ca under igbvf, so place a new id by driver and not by
  // its number.
  const id_list lists[] = {
      {"virtio-net",
       vesk::virtnet_ids,
       {
           {"virtio-net", 0x1af4, 0x1000, 0},
       }},
      {"vmxnet3",
       vesk::vmxnet3_ids,
       {
           {"vmxnet3", 0x15ad, 0x07b0, 0},
       }},
      {"the emulator pseudo-NIC",
       vesk::pnic_ids,
       {
           {"pnic", 0xfefe, 0xefef, 0},
       }},
      {"the template driver",
       vesk::skel_ids,
       {
           {"skel", 0x5ce1, 0x5ce1, 0},
       }},
      {"3c90x",
       vesk::c90x_ids,
       {
           {"3c556", 0x10b7, 0x6055, 0},
           {"3c905-tpo", 0x10b7, 0x9000, 0},
           {"3c905-t4", 0x10b7, 0x9001, 0},
           {"3c905-tpo100", 0x10b7, 0x9050, 0},
           {"3c905-combo", 0x10b7, 0x9051, 0},
           {"3c905b-tpo", 0x10b7, 0x9004, 0},
           {"3c905b-combo", 0x10b7, 0x9005, 0},
           {"3c905b-tpb2", 0x10b7, 0x9006, 0},
           {"3c905b-fl", 0x10b7, 0x900a, 0},
           {"3c905b-tpo100", 0x10b7, 0x9055, 0},
           {"3c905b-t4", 0x10b7, 0x9056, 0},
           {"3c905b-9058", 0x10b7, 0x9058, 0},
           {"3c905b-fx", 0x10b7, 0x905a, 0},
           {"3c905c-tpo", 0x10b7, 0x9200, 0},
           {"3c920b-emb-ati", 0x10b7, 0x9202, 0},
           {"3c920b-emb-wnm", 0x10b7, 0x9210, 0},
           {"3c980", 0x10b7, 0x9800, 0},
           {"3c9805", 0x10b7, 0x9805, 0},
           {"3csoho100-tx", 0x10b7, 0x7646, 0},
           {"3c450", 0x10b7, 0x4500, 0},
           {"3c982a", 0x10b7, 0x1201, 0},
           {"3c982b", 0x10b7, 0x1202, 0},
       }},
      {"Intel gigabit",
       vesk::inic_ids,
       {
           {"dh8900cc", 0x8086, 0x0438, 0},
           {"dh8900cc-f", 0x8086, 0x043a, 0},
           {"dh8900cc-b", 0x8086, 0x043c, 0},
           {"dh8900cc-s", 0x8086, 0x0440, 0},
           {"82542-f", 0x8086, 0x1000, 0},
           {"82543gc-f", 0x8086, 0x1001, 0},
           {"82543gc", 0x8086, 0x1004, 0},
           {"82544ei", 0x8086, 0x1008, 0},
           {"82544ei-f", 0x8086, 0x1009, 0},
           {"82544gc", 0x8086, 0x100c, 0},
           {"82544gc-l", 0x8086, 0x100d, 0},
           {"82540em", 0x8086, 0x100e, 0},
           {"82545em", 0x8086, 0x100f, 2},
           {"82546eb", 0x8086, 0x1010, 0},
           {"82545em-f", 0x8086, 0x1011, 0},
           {"82546eb-f", 0x8086, 0x1012, 0},
           {"82541ei", 0x8086, 0x1013, 0},
           {"82541er", 0x8086, 0x1014, 0},
           {"82540em-l", 0x8086, 0x1015, 0},
           {"82540ep-m", 0x8086, 0x1016, 0},
           {"82540ep", 0x8086, 0x1017, 0},
           {"82541ei", 0x8086, 0x1018, 0},
           {"82547ei", 0x8086, 0x1019, 0},
           {"82547ei-m", 0x8086, 0x101a, 0},
           {"82546eb", 0x8086, 0x101d, 0},
           {"82540ep-m", 0x8086, 0x101e, 0},
           {"82545gm", 0x8086, 0x1026, 0},
           {"82545gm-1", 0x8086, 0x1027, 0},
           {"82545gm-2", 0x8086, 0x1028, 0},
           {"82566mm", 0x8086, 0x1049, 1},
           {"82566dm", 0x8086, 0x104a, 1},
           {"82566dc", 0x8086, 0x104b, 1},
           {"82562v", 0x8086, 0x104c, 1},
           {"82566mc", 0x8086, 0x104d, 1},
           {"82571eb", 0x8086, 0x105e, 0},
           {"82571eb-1", 0x8086, 0x105f, 0},
           {"82571eb-2", 0x8086, 0x1060, 0},
           {"82547gi", 0x8086, 0x1075, 0},
           {"82541gi", 0x8086, 0x1076, 0},
           {"82541gi-1", 0x8086, 0x1077, 0},
           {"82541er", 0x8086, 0x1078, 0},
           {"82546gb", 0x8086, 0x1079, 0},
           {"82546gb-1", 0x8086, 0x107a, 0},
           {"82546gb-2", 0x8086, 0x107b, 0},
           {"82541pi", 0x8086, 0x107c, 0},
           {"82572ei", 0x8086, 0x107d, 0},
           {"82572ei-f", 0x8086, 0x107e, 0},
           {"82572ei", 0x8086, 0x107f, 0},
           {"82546gb-3", 0x8086, 0x108a, 0},
           {"82573v", 0x8086, 0x108b, 0},
           {"82573e", 0x8086, 0x108c, 0},
           {"80003es2lan", 0x8086, 0x1096, 0},
           {"80003es2lan-s", 0x8086, 0x1098, 0},
           {"82546gb-4", 0x8086, 0x1099, 0},
           {"82573l", 0x8086, 0x109a, 0},
           {"82571eb", 0x8086, 0x10a4, 0},
           {"82571eb", 0x8086, 0x10a5, 0},
           {"82575eb", 0x8086, 0x10a7, 0},
           {"82575eb", 0x8086, 0x10a9, 0},
           {"82546gb", 0x8086, 0x10b5, 0},
           {"82572ei", 0x8086, 0x10b9, 0},
           {"80003es2lan", 0x8086, 0x10ba, 0},
           {"80003es2lan", 0x8086, 0x10bb, 0},
           {"82571eb", 0x8086, 0x10bc, 0},
           {"82566dm-2", 0x8086, 0x10bd, 0},
           {"82567lf", 0x8086, 0x10bf, 0},
           {"82562v-2", 0x8086, 0x10c0, 0},
           {"82562g-2", 0x8086, 0x10c2, 0},
           {"82562gt-2", 0x8086, 0x10c3, 0},
           {"82562gt", 0x8086, 0x10c4, 1},
           {"82562g", 0x8086, 0x10c5, 1},
           {"82576", 0x8086, 0x10c9, 0},
           {"82567v", 0x8086, 0x10cb, 0},
           {"82567lm-2", 0x8086, 0x10cc, 0},
           {"82567lf-2", 0x8086, 0x10cd, 0},
           {"82567v-2", 0x8086, 0x10ce, 0},
           {"82574l", 0x8086, 0x10d3, 0},
           {"82571pt", 0x8086, 0x10d5, 0},
           {"82575gb", 0x8086, 0x10d6, 0},
           {"82571eb-d", 0x8086, 0x10d9, 0},
           {"82571eb-q", 0x8086, 0x10da, 0},
           {"82567lm-3", 0x8086, 0x10de, 0},
           {"82567lf-3", 0x8086, 0x10df, 0},
           {"82567lm-4", 0x8086, 0x10e5, 0},
           {"82576", 0x8086, 0x10e6, 0},
           {"82576-2", 0x8086, 0x10e7, 0},
           {"82576-3", 0x8086, 0x10e8, 0},
           {"82577lm", 0x8086, 0x10ea, 0},
           {"82577lc", 0x8086, 0x10eb, 0},
           {"82578dm", 0x8086, 0x10ef, 0},
           {"82578dc", 0x8086, 0x10f0, 0},
           {"82567lm", 0x8086, 0x10f5, 0},
           {"82574l", 0x8086, 0x10f6, 0},
           {"82567v-3", 0x8086, 0x1501, 1},
           {"82579lm", 0x8086, 0x1502, 0},
           {"82579v", 0x8086, 0x1503, 0},
           {"82576ns", 0x8086, 0x150a, 0},
           {"82583v", 0x8086, 0x150c, 0},
           {"82576-4", 0x8086, 0x150d, 0},
           {"82580", 0x8086, 0x150e, 0},
           {"82580-f", 0x8086, 0x150f, 0},
           {"82580-b", 0x8086, 0x1510, 0},
           {"82580-s", 0x8086, 0x1511, 0},
           {"82580-2", 0x8086, 0x1516, 0},
           {"82576ns", 0x8086, 0x1518, 0},
           {"i350", 0x8086, 0x1521, 0},
           {"i350-f", 0x8086, 0x1522, 0},
           {"i350-b", 0x8086, 0x1523, 0},
           {"i350-2", 0x8086, 0x1524, 0},
           {"82567v-4", 0x8086, 0x1525, 0},
           {"82576-5", 0x8086, 0x1526, 0},
           {"82580-f2", 0x8086, 0x1527, 0},
           {"i210", 0x8086, 0x1533, 0},
           {"i217lm", 0x8086, 0x153a, 0},
           {"i217v", 0x8086, 0x153b, 0},
           {"i218v", 0x8086, 0x1559, 0},
           {"i218lm", 0x8086, 0x155a, 0},
           {"i218lm-2", 0x8086, 0x15a0, 0},
           {"i218v-2", 0x8086, 0x15a1, 0},
           {"i218lm-3", 0x8086, 0x15a2, 0},
           {"i218v-3", 0x8086, 0x15a3, 0},
           {"82566dc-2", 0x8086, 0x294c, 0},
           {"cemedia", 0x8086, 0x2e6e, 0},
       }},
      {"Intel 10-gigabit",
       vesk::inic10g_ids,
       {
           {"82599-kx4", 0x8086, 0x10f7, 0},
           {"82599-combo-backplane", 0x8086, 0x10f8, 0},
           {"82599-cx4", 0x8086, 0x10f9, 0},
           {"82599-sfp", 0x8086, 0x10fb, 0},
           {"82599-xaui", 0x8086, 0x10fc, 0},
           {"x540t", 0x8086, 0x1528, 0},
           {"82599-sfp-sf2", 0x8086, 0x154d, 0},
           {"82599en-sfp", 0x8086, 0x1557, 0},
           {"x540t1", 0x8086, 0x1560, 0},
       }},
      {"Intel 10-gigabit virtual function",
       vesk::inicvf_ids,
       {
           {"82599-vf", 0x8086, 0x10ed, 0},
           {"x540-vf", 0x8086, 0x1515, 0},
           {"x550-vf", 0x8086, 0x1565, 0},
           {"x552-vf", 0x8086, 0x15a8, 0},
       }},
      {"igbvf",
       vesk::igbvf_ids,
       {
           {"igbvf", 0x8086, 0x10ca, 0},
           {"i350vf", 0x8086, 0x1520, 0},
       }},
      {"Intel 8255x",
       vesk::eepro100_ids,
       {
           {"id1029", 0x8086, 0x1029, 0},
           {"id1030", 0x8086, 0x1030, 0},
           {"82801cam", 0x8086, 0x1031, 0},
           {"eepro100-1032", 0x8086, 0x1032, 0},
           {"eepro100-1033", 0x8086, 0x1033, 0},
           {"eepro100-1034", 0x8086, 0x1034, 0},
           {"eepro100-1035", 0x8086, 0x1035, 0},
           {"eepro100-1036", 0x8086, 0x1036, 0},
           {"eepro100-1037", 0x8086, 0x1037, 0},
           {"id1038", 0x8086, 0x1038, 0},
           {"82562et", 0x8086, 0x1039, 0},
           {"id103a", 0x8086, 0x103a, 0},
           {"82562etb", 0x8086, 0x103b, 0},
           {"eepro100-103c", 0x8086, 0x103c, 0},
           {"eepro100-103d", 0x8086, 0x103d, 0},
           {"eepro100-103e", 0x8086, 0x103e, 0},
           {"prove", 0x8086, 0x1051, 0},
           {"82551qm", 0x8086, 0x1059, 0},
           {"82559er", 0x8086, 0x1209, 0},
           {"82865", 0x8086, 0x1227, 0},
           {"82556", 0x8086, 0x1228, 0},
           {"eepro100", 0x8086, 0x1229, 0},
           {"82562em", 0x8086, 0x2449, 0},
           {"82562-1", 0x8086, 0x2459, 0},
           {"82562-2", 0x8086, 0x245d, 0},
           {"82562ez", 0x8086, 0x1050, 0},
           {"82562-3", 0x8086, 0x1065, 0},
           {"eepro100-5200", 0x8086, 0x5200, 0},
           {"eepro100-5201", 0x8086, 0x5201, 0},
           {"82562-3", 0x8086, 0x1092, 0},
           {"eepro100-27dc", 0x8086, 0x27dc, 0},
           {"82552", 0x8086, 0x10fe, 0},
       }},
      {"pcnet32",
       vesk::pcnet32_ids,
       {
           {"pcnet32", 0x1022, 0x2000, 0},
           {"pcnetfastiii", 0x1022, 0x2625, 0},
           {"amdhomepna", 0x1022, 0x2001, 0},
       }},
      {"Realtek 8139/8169",
       vesk::realtek_ids,
       {
           {"clone8169", 0x0001, 0x8168, 0},
           {"fpc0106tx", 0x018a, 0x0106, 0},
           {"hne300", 0x021b, 0x8139, 0},
           {"s1012", 0x02ac, 0x1012, 0},
           {"ttpmon", 0x0357, 0x000a, 0},
           {"rtl8129", 0x10ec, 0x8129, 0},
           {"rtl8136", 0x10ec, 0x8136, 0},
           {"rtl8138", 0x10ec, 0x8138, 0},
           {"rtl8139", 0x10ec, 0x8139, 0},
           {"rtl8167", 0x10ec, 0x8167, 0},
           {"rtl8168", 0x10ec, 0x8168, 0},
           {"rtl8169", 0x10ec, 0x8169, 0},
           {"smc1211", 0x1113, 0x1211, 0},
           {"dfe538", 0x1186, 0x1300, 0},
           {"dfe690", 0x1186, 0x1340, 0},
           {"dge528t", 0x1186, 0x4300, 0},
           {"sega8139", 0x11db, 0x1234, 0},
           {"allied8139", 0x1259, 0xa117, 0},
           {"allied81xx", 0x1259, 0xa11e, 0},
           {"allied8169", 0x1259, 0xc107, 0},
           {"northen8139", 0x126c, 0x1211, 0},
           {"fe2000vx", 0x13d1, 0xab06, 0},
           {"edi8139", 0x1432, 0x9130, 0},
           {"fnw3603tx", 0x14ea, 0xab06, 0},
           {"fnw3800tx", 0x14ea, 0xab07, 0},
           {"delta8139", 0x1500, 0x1360, 0},
           {"usr997902", 0x16ec, 0x0116, 0},
           {"linksys8169", 0x1737, 0x1032, 0},
           {"rolf100", 0x1743, 0x8139, 0},
           {"addron8139", 0x4033, 0x1360, 0},
           {"clonse8139", 0xffff, 0x8139, 0},
       }},
      {"dp83815",
       vesk::dp83815_ids,
       {
           {"dp83815", 0x100b, 0x0020, 3},
           {"dp83820", 0x100b, 0x0022, 0xc},
       }},
      {"VIA Rhine",
       vesk::rhine_ids,
       {
           {"dlink-530tx", 0x1106, 0x3065, 0},
           {"vt6105", 0x1106, 0x3106, 0},
           {"dlink-530tx-old", 0x1106, 0x3043, 0},
           {"vt6105m", 0x1106, 0x3053, 0},
           {"via-rhine-old", 0x1106, 0x6100, 0},
       }},
      {"vt6122",
       vesk::vt6122_ids,
       {
           {"vt6122", 0x1106, 0x3119, 0},
       }},
      {"mtd800",
       vesk::mtd800_ids,
       {
           {"mtd800", 0x1516, 0x0800, 0},
           {"mtd803", 0x1516, 0x0803, 0},
           {"mtd891", 0x1516, 0x0891, 0},
       }},
      {"Xen platform device",
       vesk::xen_platform_ids,
       {
           {"hvm", 0x5853, 0x0001, 0},
           {"hvm2", 0x5853, 0x0002, 0},
       }},
  };
  // Taken by reference to avoid copying each vector of records. A length mismatch in one list ends
  // only that call, so the remaining lists are still compared and a single run shows each driver
  // that differs. The order of the lists affects only the order of the reports.
  for (const id_list &list : lists)
    expect_whole(list);
}

} // namespace
