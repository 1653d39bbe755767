// The registry of source-file identities carried in error codes.
//
// Every file that raises errors has one row here, so that a code seen on
// the screen leads to the file that raised it. Classes: 1 core services,
// 2 drivers (buses, network and other adapters), 3 network protocols,
// 4 image formats, 7 everything else (settings, cryptography, boot flow,
// commands, user interface, the EFI layer). Numbers that published error
// codes already carry are kept as they are and marked "fixed".
//
// One row per file: errfile_<name>, class, number within the class. The
// same rows build the list that the uniqueness check below walks, so a new
// file cannot take a number that is already in use.
#pragma once

#include "core/errors.h"

namespace vesk {

enum : u32 {
  errfile_class_core = 1,
  errfile_class_driver = 2,
  errfile_class_net = 3,
  errfile_class_image = 4,
  errfile_class_other = 7,
};

// clang-format off
#define VESK_ERRFILE_REGISTRY(row)                                                           \
  /* Core services. */                                                                       \
  row(heap,              core,   0x01)                                                       \
  row(format,            core,   0x02)                                                       \
  row(console,           core,   0x03)                                                       \
  row(lifecycle,         core,   0x04)                                                       \
  row(iobuf,             core,   0x05)  /* I/O buffers */                                    \
  row(xfer,              core,   0x06)  /* data-transfer operations */                       \
  row(retry,             core,   0x07)  /* retry timers */                                   \
  row(jobmon,            core,   0x08)  /* job monitor and pending operations */             \
  row(uri,               core,   0x09)                                                       \
  row(open,              core,   0x0a)  /* openers */                                        \
  row(resolv,            core,   0x0b)  /* fixed: name-resolution framework */               \
  row(downloader,        core,   0x0c)                                                       \
  row(connpool,          core,   0x0d)                                                       \
  row(linebuf,           core,   0x0e)  /* line collector */                                 \
  row(params,            core,   0x0f)  /* request parameter lists */                        \
  row(base64,            core,   0x10)                                                       \
  row(bitvec,            core,   0x11)                                                       \
  /* Buses, hypervisor platforms and device helpers. */                                      \
  row(device,            driver, 0x01)  /* device model and root devices */                  \
  row(isa,               driver, 0x02)                                                       \
  row(eisa,              driver, 0x03)                                                       \
  row(mca,               driver, 0x04)                                                       \
  row(pci,               driver, 0x05)                                                       \
  row(pcivpd,            driver, 0x06)                                                       \
  row(nvs,               driver, 0x07)  /* non-volatile storage */                           \
  row(nvsvpd,            driver, 0x08)  /* non-volatile storage over VPD */                  \
  row(bitbash,           driver, 0x09)                                                       \
  row(spi,               driver, 0x0a)                                                       \
  row(threewire,         driver, 0x0b)                                                       \
  row(i2c,               driver, 0x0c)                                                       \
  row(mii,               driver, 0x0d)                                                       \
  row(virtio_ring,       driver, 0x0e)                                                       \
  row(hyperv,            driver, 0x0f)                                                       \
  row(vmbus,             driver, 0x10)                                                       \
  row(xen,               driver, 0x11)  /* Xen platform device and hypercalls */             \
  row(xengrant,          driver, 0x12)                                                       \
  row(xenstore,          driver, 0x13)                                                       \
  row(xenbus,            driver, 0x14)                                                       \
  row(isapnp,            driver, 0x15)                                                       \
  /* Native Ethernet drivers. */                                                             \
  row(netfront,          driver, 0x16)                                                       \
  row(rndis,             driver, 0x17)                                                       \
  row(netvsc,            driver, 0x18)                                                       \
  row(virtio_net,        driver, 0x19)                                                       \
  row(vmxnet3,           driver, 0x1a)                                                       \
  row(pnic,              driver, 0x1b)  /* emulator pseudo-NIC */                            \
  row(skel,              driver, 0x1c)  /* template driver */                                \
  row(t3c90x,            driver, 0x1d)                                                       \
  row(vxge,              driver, 0x1e)                                                       \
  row(vxge_hw,           driver, 0x1f)                                                       \
  row(falcon,            driver, 0x20)                                                       \
  row(falcon_mac,        driver, 0x21)  /* falcon MAC and PHY */                             \
  row(nx,                driver, 0x22)                                                       \
  row(myri10ge,          driver, 0x23)                                                       \
  row(realtek,           driver, 0x24)                                                       \
  row(dp83815,           driver, 0x25)                                                       \
  row(rhine,             driver, 0x26)                                                       \
  row(vt6122,            driver, 0x27)                                                       \
  row(mtd800,            driver, 0x28)                                                       \
  row(g14e4,             driver, 0x2c)  /* fixed: vendor-14e4 gigabit, every part */         \
  row(eepro100,          driver, 0x38)  /* fixed: Intel 8255x */                             \
  row(nforce,            driver, 0x3a)  /* fixed */                                          \
  row(pcnet32,           driver, 0x3e)  /* fixed */                                          \
  row(bcm4401,           driver, 0x4d)  /* fixed */                                          \
  row(sk9sxx,            driver, 0x4f)  /* fixed: with its PHY and MAC part */               \
  row(atl1e,             driver, 0x51)  /* fixed */                                          \
  row(sis190,            driver, 0x52)  /* fixed */                                          \
  row(ge940,             driver, 0x54)  /* fixed: with its MAC and PHY part */               \
  row(jme,               driver, 0x5b)  /* fixed */                                          \
  row(igbvf,             driver, 0x5e)  /* fixed */                                          \
  row(intel,             driver, 0x65)  /* fixed: with the shared descriptor rings */        \
  row(intelx,            driver, 0x67)  /* fixed */                                          \
  row(intelvf,           driver, 0x78)  /* fixed: virtual-function mailbox */                \
  row(intelxvf,          driver, 0x79)  /* fixed */                                          \
  /* Legacy NIC wrapper and its drivers. */                                                  \
  row(legacy,            driver, 0x29)                                                       \
  row(ne2k,              driver, 0x2a)  /* DP8390 core, ISA and PCI */                       \
  row(etherlink3,        driver, 0x2b)  /* EtherLink III core */                             \
  row(t509,              driver, 0x2d)                                                       \
  row(t529,              driver, 0x2e)                                                       \
  row(t515,              driver, 0x2f)                                                       \
  row(t59x,              driver, 0x30)                                                       \
  row(cs89x0,            driver, 0x31)                                                       \
  row(eepro,             driver, 0x32)                                                       \
  row(smc9000,           driver, 0x33)                                                       \
  row(amd8111,           driver, 0x34)                                                       \
  row(bnx2,              driver, 0x35)                                                       \
  row(bnx2_phy,          driver, 0x36)                                                       \
  row(tulip,             driver, 0x37)                                                       \
  row(dm9102,            driver, 0x39)                                                       \
  row(dmfe,              driver, 0x3b)                                                       \
  row(sis900,            driver, 0x3c)                                                       \
  row(epic100,           driver, 0x3d)                                                       \
  row(tlan,              driver, 0x3f)                                                       \
  row(sundance,          driver, 0x40)                                                       \
  row(w89c840,           driver, 0x41)                                                       \
  /* 802.11 and InfiniBand adapters. */                                                      \
  row(ipoib,             driver, 0x47)  /* fixed: IP over InfiniBand */                      \
  row(ath5210,           driver, 0x50)  /* fixed: AR5210 family, every part */               \
  row(ar5416,            driver, 0x5f)  /* fixed: AR5416 family, every part */               \
  row(rtl8180,           driver, 0x42)  /* with its RF modules */                            \
  row(prism2,            driver, 0x43)                                                       \
  row(prism2_pci,        driver, 0x44)  /* PCI and PLX9052 glue */                           \
  row(mt25218,           driver, 0x71)  /* fixed */                                          \
  row(mt25408,           driver, 0x72)  /* fixed */                                          \
  row(iba7220,           driver, 0x73)  /* fixed */                                          \
  row(iba7322,           driver, 0x76)  /* fixed */                                          \
  /* Network protocols. */                                                                   \
  row(arp,               net,    0x01)  /* fixed */                                          \
  row(dhcpopts,          net,    0x02)  /* fixed: DHCP option blocks */                      \
  row(ethernet,          net,    0x03)  /* fixed */                                          \
  row(http,              net,    0x04)                                                       \
  row(ipv4,              net,    0x05)  /* fixed */                                          \
  row(http_basic,        net,    0x06)                                                       \
  row(http_digest,       net,    0x07)                                                       \
  row(netdevice,         net,    0x08)  /* fixed: with frame dispatch */                     \
  row(nullnet,           net,    0x09)  /* fixed: operations of a device without driver */   \
  row(tcp,               net,    0x0a)  /* fixed */                                          \
  row(http_connpool,     net,    0x0b)                                                       \
  row(fragment,          net,    0x0c)  /* IPv4 reassembly */                                \
  row(tcpip,             net,    0x0e)  /* fixed: transport glue */                          \
  row(udp,               net,    0x0f)  /* fixed */                                          \
  row(dhcp,              net,    0x10)  /* fixed: DHCP client and boot-server discovery */   \
  row(dns,               net,    0x11)  /* fixed */                                          \
  row(tftp,              net,    0x12)  /* fixed: with MTFTP and TFTM */                     \
  row(ib_device,         net,    0x13)  /* fixed: InfiniBand device core */                  \
  row(dhcppkt,           net,    0x15)  /* fixed: DHCP messages as settings */               \
  row(ib_packet,         net,    0x18)  /* fixed: UD packet headers */                       \
  row(icmpv4,            net,    0x19)  /* fixed */                                          \
  row(ib_smc,            net,    0x1a)  /* subnet-management client */                       \
  row(ib_sma,            net,    0x1b)  /* subnet-management agent */                        \
  row(ib_pathrec,        net,    0x1c)  /* fixed */                                          \
  row(ib_mcast,          net,    0x1d)  /* fixed */                                          \
  row(wlan_80211,        net,    0x1f)  /* fixed: 802.11 stack */                            \
  row(ib_mad,            net,    0x20)  /* fixed: management datagrams */                    \
  row(wlan_tkip,         net,    0x22)                                                       \
  row(wlan_ccmp,         net,    0x23)                                                       \
  row(wlan_wep,          net,    0x24)  /* fixed */                                          \
  row(eapol,             net,    0x25)  /* fixed */                                          \
  row(wlan_wpa,          net,    0x26)  /* fixed */                                          \
  row(wlan_wpa_psk,      net,    0x27)  /* fixed */                                          \
  row(wlan_security,     net,    0x28)  /* security selection */                             \
  row(eth_slow,          net,    0x2a)  /* fixed: slow protocols */                          \
  row(neighbour,         net,    0x37)  /* fixed */                                          \
  row(socket,            net,    0x38)  /* fixed: socket-address codecs */                   \
  row(icmp,              net,    0x39)  /* fixed: ICMP echo */                               \
  row(stp,               net,    0x3f)  /* fixed */                                          \
  /* Image formats. */                                                                       \
  row(script,            image,  0x01)                                                       \
  row(efi_image,         image,  0x02)                                                       \
  /* The three firmware calls of an EFI image start, told apart. */                          \
  row(efi_image_load,    image,  0x03)                                                       \
  row(efi_image_open,    image,  0x04)                                                       \
  row(efi_image_start,   image,  0x05)                                                       \
  /* Settings. */                                                                            \
  row(settings,          other,  0x01)  /* settings tree and store */                        \
  row(settings_types,    other,  0x02)                                                       \
  row(settings_expand,   other,  0x03)                                                       \
  row(cfg_builtin,       other,  0x04)                                                       \
  row(netdev_settings,   other,  0x05)                                                       \
  row(pci_settings,      other,  0x06)                                                       \
  row(smbios_settings,   other,  0x07)                                                       \
  row(nvo,               other,  0x08)  /* non-volatile option blocks */                     \
  /* Cryptography. */                                                                        \
  row(hmac,              other,  0x10)  /* with the SHA-1 PRF and PBKDF2 */                  \
  row(cipher,            other,  0x11)                                                       \
  row(entropy,           other,  0x12)                                                       \
  row(drbg,              other,  0x13)  /* the system random bit generator */                \
  /* Images and boot flow. */                                                                \
  row(main,              other,  0x18)  /* main routine and boot flow */                     \
  row(image,             other,  0x19)  /* image registry */                                 \
  row(imgfetch,          other,  0x1a)                                                       \
  row(embedded,          other,  0x1b)  /* the image built into the program */               \
  row(ifmgmt,            other,  0x1c)  /* interface management */                           \
  row(sanboot,           other,  0x1d)                                                       \
  /* Command line and user interface. */                                                     \
  row(exec,              other,  0x20)                                                       \
  row(parseopt,          other,  0x21)                                                       \
  row(image_cmd,         other,  0x22)                                                       \
  row(ifmgmt_cmd,        other,  0x23)                                                       \
  row(net_cmd,           other,  0x24)                                                       \
  row(ansi_screen,       other,  0x25)  /* text screen and windows */                        \
  row(editbox,           other,  0x26)  /* keys, editable text and line input */             \
  row(menu_ui,           other,  0x27)                                                       \
  row(settings_ui,       other,  0x28)                                                       \
  row(login_ui,          other,  0x29)                                                       \
  row(config_cmd,        other,  0x2a)                                                       \
  row(menu_cmd,          other,  0x2b)                                                       \
  row(system_cmd,        other,  0x2c)                                                       \
  row(wireless_cmd,      other,  0x2d)                                                       \
  /* EFI platform layer. */                                                                  \
  row(efi_smbios,        other,  0x40)                                                       \
  row(efi_entry,         other,  0x41)  /* entry, initialisation and shutdown */             \
  row(efi_platform,      other,  0x42)  /* ticks, delays, page memory, reset */              \
  row(efi_pci,           other,  0x43)                                                       \
  row(efi_driver,        other,  0x44)  /* driver model */                                   \
  row(efi_snp,           other,  0x45)  /* SNP network driver */                             \
  row(efi_nii,           other,  0x46)  /* NII network driver */                             \
  row(efi_snp_provider,  other,  0x47)  /* provided Simple Network and load file */          \
  row(efi_pxe,           other,  0x48)  /* provided PXE Base Code */                         \
  row(efi_download,      other,  0x49)                                                       \
  row(efi_file,          other,  0x4a)  /* file system over images */                        \
  row(efi_hii,           other,  0x4b)                                                       \
  row(efi_undi,          other,  0x4c)                                                       \
  row(efi_noise,         other,  0x4d)  /* entropy samples */                                \
  row(efi_console,       other,  0x4e)                                                       \
  row(efi_watchdog,      other,  0x4f)                                                       \
  /* Core services: data buffers and base16 text. */                                         \
  row(databuf,           core,   0x12)  /* growable delivery buffers */                      \
  row(base16,            core,   0x13)                                                       \
  /* Command language: built-in commands and the key prompt. */                             \
  row(basic_cmd,         other,  0x2e)  /* echo, isset, iseq, sleep, exit, shell, help */    \
  row(keyprompt,         other,  0x1e)  /* wait for one key behind a prompt */               \
  /* Settings: the SMBIOS structure table. */                                                \
  row(smbios_table,      other,  0x09)
// clang-format on

#define VESK_ERRFILE_DEFINE(name, file_class, number) \
  constexpr errfile_id errfile_##name = errfile(errfile_class_##file_class, number);
VESK_ERRFILE_REGISTRY(VESK_ERRFILE_DEFINE)
#undef VESK_ERRFILE_DEFINE

namespace errfile_registry_check {

struct entry {
  u32 file_class;
  u32 number;
};

#define VESK_ERRFILE_ENTRY(name, file_class, number) entry{errfile_class_##file_class, number},
constexpr entry entries[] = {VESK_ERRFILE_REGISTRY(VESK_ERRFILE_ENTRY)};
#undef VESK_ERRFILE_ENTRY

constexpr bool valid() {
  for (const entry& e : entries) {
    // File number 0 is the "no file" of the plain generic codes.
    if (e.number == 0 || e.number > 0xff) return false;
    if (e.file_class != 1 && e.file_class != 2 && e.file_class != 3 && e.file_class != 4 &&
        e.file_class != 7)
      return false;
  }
  return true;
}

constexpr bool unique() {
  for (size_t i = 0; i < array_size(entries); i++)
    for (size_t j = i + 1; j < array_size(entries); j++)
      if (entries[i].file_class == entries[j].file_class && entries[i].number == entries[j].number)
        return false;
  return true;
}

static_assert(valid(), "an error-file number is out of range or its class is unknown");
static_assert(unique(), "two source files share one error-file identity");

}  // namespace errfile_registry_check

}  // namespace vesk
