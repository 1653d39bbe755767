// The back ends of "iwstat" (the 802.11 status of one device) and
// "iwlist" (a passive scan for any network, listed).
#include "net/wireless/status.h"

#include "net/wireless/assoc.h"
#include "net/wireless/scan.h"
#include "net/wireless/security.h"

namespace vesk {

namespace {

// Prints the 802.11 state of a device, and runs a scan to its end before listing the networks
// heard, one line for each. The scan borrows the device: a closed one is opened for it and closed
// afterwards, while an open one gets its channel and SSID back. The kinds printed beside a network
// are the numbers that security detection yields, turned into short names here.
const char* cipher_name(int kind) {
  switch (kind) {
    case wlan_cipher_open: return "Open";
    case wlan_cipher_wep: return "WEP ";
    case wlan_cipher_tkip: return "WPA ";
    case wlan_cipher_ccmp: return "WPA2";
    default: return "UNK ";
  }
}

const char* handshake_name(int kind) {
  switch (kind) {
    case wlan_handshake_none: return "";
    case wlan_handshake_psk: return "PSK";
    case wlan_handshake_8021x: return "802.1X";
    default: return "UNK";
  }
}

void print_network(const wlan_network* net) {
  // 21 columns; a name that does not fit ends in ">".
  char name[22];
  size_t n = strlen(net->essid);
  for (size_t i = 0; i < 21; i++) name[i] = i < n ? net->essid[i] : ' ';
  if (name[20] != ' ') name[20] = '>';
  name[21] = 0;
  const u8* b = net->bssid;
  char bssid[18];
  snprintf(bssid, sizeof(bssid), "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
  // A negative reading is shifted up by 100 to print as a positive number: -60 shows as 40.
  int signal = net->signal < 0 ? net->signal + 100 : net->signal;
  printf("[%3d] %s %s  %2d  %s  %s\n", signal, name, bssid, net->channel, cipher_name(net->crypto),
         handshake_name(net->handshaking));
}

}  // namespace

void wireless_status_show(wlan_device* dev) {
  printf("  [802.11 ");
  if (wlan_associated(dev))
    printf("SSID '%s', ", dev->essid);
  else
    printf("not associated, ");
  // Both indexes are checked before they are used on the arrays below; if either is out of range,
  // the line reports the antenna as off.
  if (dev->channel < dev->channel_count && dev->rate < dev->rate_count) {
    printf("Ch:%d Sig:%d", dev->channels[dev->channel].channel, dev->last_signal);
    switch (dev->hw->signal_unit) {
      case wlan_signal_none: printf("?"); break;
      case wlan_signal_arbitrary: printf("/%d", static_cast<int>(dev->hw->signal_max)); break;
      case wlan_signal_db: printf("/%d dB", static_cast<int>(dev->hw->signal_max)); break;
      default: printf(" dBm"); break;
    }
    // The sent beacon interval as a percentage of the received one: 100 against 200 gives 50%. The
    // test avoids a division by zero while no received interval is known.
    u32 quality = dev->rx_beacon_interval ? dev->tx_beacon_interval * 100 / dev->rx_beacon_interval : 0;
    printf(", Qual:%d%% Rate:%d Mbps]\n", static_cast<int>(quality), dev->rates[dev->rate] / 10);
  } else {
    printf("antenna off]\n");
  }
  if (dev->state & wlan_state_working) {
    printf("  [associating");
    // The working state can be set with no network chosen yet, so the name is optional.
    if (dev->associating) printf(" to '%s'", dev->associating->essid);
    printf("...]\n");
  }
}

int wireless_scan_show(wlan_device* dev) {
  network_device* netdev = dev->netdev;
  bool was_open = ndev_is_open(netdev);
  int old_channel = dev->channel < dev->channel_count ? dev->channels[dev->channel].channel : 0;
  // A scan for any network empties the device's SSID; an open device keeps
  // the name it joined.
  char old_essid[wlan_ssid_size];
  memcpy(old_essid, dev->essid, sizeof(old_essid));
  int rc = 0;
  if (!was_open) {
    // Set before the open, so that it is already in force while the device comes up. It is cleared
    // again on a failed open and after the scan.
    dev->state |= wlan_state_no_autoassoc;
    rc = ndev_open_device(netdev);
    if (rc != 0) {
      dev->state &= static_cast<u16>(~wlan_state_no_autoassoc);
      printf("Scanning for networks on %s: %s\n", netdev->name, strerror(rc));
      return rc;
    }
  } else if (dev->state & wlan_state_working) {
    // An open device that is still working on something is refused. Nothing has been changed yet,
    // so this return needs no restoring.
    rc = error_code(errnum::einval, errfile_wlan_80211, 11);
    printf("Scanning for networks on %s: %s\n", netdev->name, strerror(rc));
    return rc;
  }

  // A device that was already open skips this step and goes on with `rc` still 0.
  if (!was_open) rc = wlan_scan_prepare(dev, dev->hw->bands, 0);
  if (rc == 0) {
    wlan_scan* scan = wlan_scan_start(dev, "", 0);
    if (!scan) {
      rc = error_code(errnum::enomem, errfile_wlan_80211);
    } else {
      while ((rc = wlan_scan_step(scan)) == 0) bgproc_run_next();
      list_node* networks = wlan_scan_take_all(scan);
      if (!list_empty(networks)) {
        printf("Networks on %s:\n\n", netdev->name);
        printf("[Sig] SSID                  BSSID              Ch  Crypt/Auth\n");
        for (int i = 0; i < 61; i++) printf("-");
        printf("\n");
        list_for_each(node, networks) print_network(list_entry(node, wlan_network, list));
        printf("\n");
        // Networks that were heard count as success, even if the scan itself ended with an error.
        rc = 0;
      }
      wlan_network_list_free(networks);
    }
  }

  if (was_open) {
    (void)wlan_select_channel(dev, old_channel);
    memcpy(dev->essid, old_essid, sizeof(old_essid));
  } else {
    dev->state &= static_cast<u16>(~wlan_state_no_autoassoc);
    ndev_close_device(netdev);
  }
  if (rc < 0) printf("Scanning for networks on %s: %s\n", netdev->name, strerror(rc));
  // The loop above ends on a nonzero step result, which may be positive; callers see that as 0.
  return rc < 0 ? rc : 0;
}

}  // namespace vesk
