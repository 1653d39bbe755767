// Authentication and association: the association process that scans,
// joins, authenticates, associates and waits for the keys; the management
// frames that drive it; open and close of 802.11 devices; and the settings
// change hook that re-joins or re-keys.
#include "net/wireless/assoc.h"

#include "net/wireless/frame.h"
#include "net/wireless/ratectl.h"
#include "net/wireless/scan.h"
#include "net/wireless/security.h"
#include "settings.h"

namespace vesk {

namespace {

// Brings an 802.11 device from no network to a keyed link, and starts over when that fails or the
// link is lost. Each wlan_assoc_step call reads the state word and does the next thing due: scan,
// authenticate, associate, run the key handshake, finish. The frame handlers send no requests of
// their own beyond the shared-key challenge reply; they record outcomes in the state word for the
// next step. dev->ctx holds the scan until wlan_state_chosen is set and the join record
// afterwards, so pointer and bit must change together.
int error(errnum generic, u32 detail = 0) { return error_code(generic, errfile_wlan_80211, detail); }

constexpr int timed_out = error_code(errnum::etimedout, errfile_wlan_80211);

wlan_device* wlan_of(network_device* netdev) { return static_cast<wlan_device*>(netdev->priv); }
// Null while ctx still holds a scan, and also once assoc_done has cleared ctx.
wlan_join* join_of(wlan_device* dev) {
  return dev->state & wlan_state_chosen ? static_cast<wlan_join*>(dev->ctx) : nullptr;
}
u64 now_ticks() { return efi_ticks(); }

// An unset or unreadable setting gives the empty name, which stands for any network. `out` needs
// room for wlan_ssid_size bytes.
void fetch_ssid(wlan_device* dev, char* out) {
  if (cfg_fetch_string(&dev->netdev->settings.block, &setting_ssid, out, wlan_ssid_size) < 0) out[0] = 0;
}

bool same_address(const u8* a, const u8* b) { return memcmp(a, b, wlan_address_length) == 0; }

iochunk_handle mgmt_body(size_t length) {
  iochunk_handle chunk = iochunk_new(wlan_header_length + length);
  if (chunk) iochunk_reserve(chunk.get(), wlan_header_length);
  return chunk;
}

// Ends the current attempt and at once begins another. An rc of 0 means that the cause, if known,
// is already in assoc_rc. The link status is set first because wlan_autoassociate resets assoc_rc,
// and the working bit is cleared so that it adds the process again after the removal here.
void assoc_fail(wlan_device* dev, int rc) {
  dev->state &= static_cast<u16>(~(wlan_state_working | wlan_state_waiting));
  if (rc) dev->assoc_rc = rc;
  ndev_set_link_status(dev->netdev, dev->assoc_rc ? dev->assoc_rc : ndev_link_down);
  wlan_release_context(dev);
  bgproc_remove(&dev->proc_assoc);
  wlan_autoassociate(dev);
}

// No network chosen yet: run the scan on, and choose when it ends.
void assoc_scan(wlan_device* dev) {
  wlan_scan* scan = static_cast<wlan_scan*>(dev->ctx);
  if (!scan) {
    int active = cfg_fetch_signed(nullptr, &setting_active_scan) != 0;
    u32 bands = dev->hw->bands;
    // An active scan leaves out the 5 GHz bands; a passive one covers all bands of the hardware.
    if (active) bands &= ~u32{wlan_bands_5ghz};
    int rc = wlan_scan_prepare(dev, bands, active);
    if (rc != 0) return assoc_fail(dev, rc);
    scan = wlan_scan_start(dev, dev->essid, active);
    if (!scan) return assoc_fail(dev, error_code(errnum::enomem, errfile_wlan_80211));
    dev->ctx = scan;
  }
  int rc = wlan_scan_step(scan);
  if (rc == 0) return;
  // Taking the best network uses up the scan. ctx is cleared first so that a failure below does
  // not release it a second time.
  dev->ctx = nullptr;
  wlan_network* best = wlan_scan_take_best(scan);
  if (!best) return assoc_fail(dev, rc < 0 ? rc : timed_out);
  // From here the device owns the network, and assoc_fail frees it if the allocation below fails.
  dev->associating = best;
  // wlan_prepare_join will overwrite essid with the name found, so this is the last point where an
  // any-network join can be recognised. wlan_settings_changed relies on the bit.
  if (!dev->essid[0]) dev->state |= wlan_state_any_ssid;
  wlan_join* join = static_cast<wlan_join*>(malloc_zeroed(sizeof(wlan_join)));
  if (!join) return assoc_fail(dev, error_code(errnum::enomem, errfile_wlan_80211));
  join->algorithm = wlan_auth_open;
  dev->ctx = join;
  dev->state |= wlan_state_chosen;
}

// Frees what only the join needed. wlan_state_chosen stays set with a null ctx, so late responses
// still reach the handlers, which drop them by their authenticated and associated tests.
void assoc_done(wlan_device* dev) {
  ndev_set_link_status(dev->netdev, 0);
  dev->state &= static_cast<u16>(~wlan_state_working);
  dev->assoc_rc = 0;
  free(join_of(dev));
  dev->ctx = nullptr;
  wlan_network_free(dev->associating);
  dev->associating = nullptr;
  (void)ratectl_state_renew(dev);
  bgproc_remove(&dev->proc_assoc);
}

// Our requests carry odd transaction numbers, so a valid answer has an even one. Open
// authentication ends with transaction 2; shared key gets its challenge in 2 and its verdict in 4.
void handle_auth(wlan_device* dev, iochunk_handle chunk) {
  if (dev->state & wlan_state_authenticated) return;
  if (iochunk_len(chunk.get()) < wlan_header_length + 6) return;
  u8* body = chunk->data + wlan_header_length;
  u16 algorithm = load_le16(body);
  u16 transaction = load_le16(body + 2);
  u16 status = load_le16(body + 4);
  u16 refusal = 0;
  if (transaction & 1)
    refusal = 1;
  else if (status != 0)
    refusal = status;
  else if (algorithm == wlan_auth_shared_key && !dev->crypto)
    refusal = 1;
  // A refusal must not end up as code 0, which wlan_assoc_step reads as no error. Status 0x80, for
  // instance, has its low seven bits clear and becomes 1.
  if (refusal) {
    // Codes beyond the low byte would read as a reason code: keep seven bits.
    return wlan_set_state(dev, wlan_state_waiting, 0, static_cast<u16>(refusal & 0x7f ? refusal & 0x7f : 1));
  }
  if (algorithm == wlan_auth_shared_key && transaction == 2) {
    // The challenge comes back as transaction 3, under our key.
    u8* h = chunk->data;
    // The received frame is reused with the challenge text left in place. Our address moves from
    // addr1 to addr2 before addr1 is overwritten with the BSSID, so the two copies cannot be
    // swapped. The waiting bit stays set, and if no verdict follows, the timeout in
    // wlan_assoc_step applies.
    store_le16(body + 2, 3);
    store_le16(body + 4, 0);
    memcpy(h + wlan_off_addr2, h + wlan_off_addr1, wlan_address_length);
    memcpy(h + wlan_off_addr1, h + wlan_off_addr3, wlan_address_length);
    store_le16(h + wlan_off_fc, wlan_mgmt_auth);
    store_le16(h + wlan_off_seq, wlan_next_seq(dev));
    iochunk_handle sealed = dev->crypto->encrypt(dev->crypto, chunk.get());
    if (sealed) (void)ndev_send(dev->netdev, sealed.take());
    return;
  }
  wlan_set_state(dev, wlan_state_waiting, wlan_state_authenticated, 0);
}

void handle_assoc_response(wlan_device* dev, iochunk_handle chunk) {
  if (wlan_associated(dev)) return;
  if (iochunk_len(chunk.get()) < wlan_header_length + 6) return;
  const u8* body = chunk->data + wlan_header_length;
  const u8* elements = body + 6;
  // A frame with broken elements is ignored before anything is applied; the request then times out
  // as if unanswered.
  if (!wlan_frame_elements_sane(elements, chunk->tail)) return;
  u16 status = load_le16(body + 2);
  (void)wlan_apply_capability(dev, load_le16(body));
  (void)wlan_apply_elements(dev, elements, chunk->tail);
  if (status != 0) {
    return wlan_set_state(dev, wlan_state_waiting, 0, static_cast<u16>(status & 0x7f ? status & 0x7f : 1));
  }
  memcpy(dev->bssid, chunk->data + wlan_off_addr3, wlan_address_length);
  dev->aid = load_le16(body + 4);
  wlan_set_state(dev, wlan_state_waiting, wlan_state_associated, 0);
}

}  // namespace

void wlan_release_context(wlan_device* dev) {
  wlan_network_free(dev->associating);
  dev->associating = nullptr;
  // The chosen bit decides how ctx is freed, so callers must release before they change it. A scan
  // is disposed of by taking its best network and freeing that.
  if (dev->state & wlan_state_chosen)
    free(dev->ctx);
  else
    wlan_network_free(wlan_scan_take_best(static_cast<wlan_scan*>(dev->ctx)));
  dev->ctx = nullptr;
}

void wlan_autoassociate(wlan_device* dev) {
  // The working bit records that the process is already queued, which keeps a restart in mid-join
  // from adding it twice.
  if (!(dev->state & wlan_state_working)) bgproc_add(&dev->proc_assoc);
  wlan_release_context(dev);
  fetch_ssid(dev, dev->essid);
  dev->assoc_rc = 0;
  wlan_set_state(dev, wlan_state_chosen, wlan_state_working, 0);
}

// Does at most one stage per call and returns, leaving the answer to a later call. After any
// request the waiting bit holds the process here until a handler clears it or the time runs out.
void wlan_assoc_step(wlan_device* dev) {
  wlan_join* join = join_of(dev);
  if (dev->state & wlan_state_waiting) {
    if (!dev->associating || !join) return;
    if (now_ticks() - join->last_sent <= efi_tick_rate()) return;
    // One resend is allowed: the first timeout brings tries to 2 and falls through to send again,
    // the second brings it to 4 and fails. An answer in between resets the count.
    join->tries += 2;
    if (join->tries > 2) return assoc_fail(dev, timed_out);
  } else if (join) {
    join->tries = 0;
  }

  if (!(dev->state & wlan_state_chosen)) return assoc_scan(dev);

  wlan_network* net = dev->associating;
  // The low seven bits hold the refusal code left by a frame handler, 0 for none.
  u16 code = dev->state & 0x7f;
  join->last_sent = now_ticks();

  if (!(dev->state & wlan_state_authenticated)) {
    if (code) {
      // Only these two refusals of open authentication lead to a try with the shared key. The
      // algorithm is then no longer open, so a refusal of that try fails the join.
      if (join->algorithm == wlan_auth_open && (code == 13 || code == 15))
        join->algorithm = wlan_auth_shared_key;
      else
        return assoc_fail(dev, 0);
    }
    // Runs before every authentication request, resends included, so each one starts with fresh
    // rates, ciphers and handshaker.
    int rc = wlan_prepare_join(dev, net);
    if (rc == 0) rc = wlan_send_auth(dev, net, join->algorithm);
    if (rc != 0) return assoc_fail(dev, rc);
    return;
  }

  if (!wlan_associated(dev)) {
    if (code) return assoc_fail(dev, 0);
    wlan_handshake* h = dev->handshaker;
    // Started before the association request goes out, and only once per prepared join, so that a
    // resent request does not start it again.
    if (h && h->start && !h->started) {
      int rc = h->start(dev);
      if (rc < 0) return assoc_fail(dev, rc);
      h->started = 1;
    }
    int rc = wlan_send_assoc(dev, net);
    if (rc != 0) return assoc_fail(dev, rc);
    return;
  }

  if (!(dev->state & wlan_state_keys_done)) {
    wlan_handshake* h = dev->handshaker;
    if (!h || !h->step) {
      dev->state |= wlan_state_keys_done;
      return;
    }
    // A negative result is failure, 0 means call again, and a positive one means that the keys are
    // in place. No time limit applies at this stage, so the handshaker itself has to give up.
    int rc = h->step(dev);
    if (rc < 0) {
      // If the association has already gone, an earlier cause in assoc_rc is kept.
      if (wlan_associated(dev)) dev->assoc_rc = rc;
      return assoc_fail(dev, 0);
    }
    if (rc == 0) return;
    dev->assoc_rc = 0;
    dev->state |= wlan_state_keys_done;
    return;
  }

  assoc_done(dev);
}

int wlan_apply_capability(wlan_device* dev, u16 capability) {
  // Only infrastructure networks are accepted: ESS must be set and IBSS clear.
  if ((capability & (wlan_cap_ess | wlan_cap_ibss)) != wlan_cap_ess) return error(errnum::enosys);
  u32 old = dev->phy_flags;
  dev->phy_flags &= ~u32{wlan_phy_short_preamble | wlan_phy_short_slot};
  if (capability & wlan_cap_short_preamble) dev->phy_flags |= wlan_phy_short_preamble;
  if (capability & wlan_cap_short_slot) dev->phy_flags |= wlan_phy_short_slot;
  if (dev->phy_flags != old) wlan_config(dev, wlan_changed_phy);
  return 0;
}

// Walks the elements first, collecting rates as received, then reduces and sorts them against the
// hardware. Changes are gathered so that wlan_config is called at most once for rates and flags
// together.
int wlan_apply_elements(wlan_device* dev, const u8* start, const u8* end) {
  u32 old_phy = dev->phy_flags;
  // Remembered by value, since the list is rebuilt and indices into it lose their meaning.
  u16 old_rate = dev->rate < dev->rate_count ? dev->rates[dev->rate] : 0;
  bool rates_seen = false;
  for (const u8* ie = start; wlan_ie_fits(ie, end); ie += 2 + ie[1]) {
    const u8* body = ie + 2;
    u8 length = ie[1];
    switch (ie[0]) {
      case wlan_ie_ssid:
        if (length <= wlan_ssid_length) {
          memcpy(dev->essid, body, length);
          dev->essid[length] = 0;
        }
        break;
      case wlan_ie_rates:
      case wlan_ie_ext_rates:
        // The two rate elements form one list: the first one seen clears the old rates and later
        // ones append. A frame with neither keeps the rates as they were.
        if (!rates_seen) {
          dev->rate_count = 0;
          dev->basic_rates = 0;
          rates_seen = true;
        }
        for (u8 i = 0; i < length && dev->rate_count < wlan_max_rates; i++) {
          // A rate byte counts units of 500 kbit/s, with the top bit marking a basic rate; the
          // table holds units of 100 kbit/s. 0x82 becomes 10 (1 Mbit/s) and basic, 0x0b becomes 55
          // (5.5 Mbit/s).
          if (body[i] & 0x80) dev->basic_rates |= 1u << dev->rate_count;
          dev->rates[dev->rate_count++] = static_cast<u16>((body[i] & 0x7f) * 5);
        }
        break;
      case wlan_ie_ds_param:
        if (length >= 1) (void)wlan_select_channel(dev, body[0]);
        break;
      case wlan_ie_country:
        if (length >= 3) {
          dev->channel_count = 0;
          // Three bytes of country code precede triplets of first channel, count and power. An
          // incomplete triplet at the end is left out, as are those starting above 200, which do
          // not describe channels.
          for (u8 t = 3; t + 3 <= length; t += 3)
            if (body[t] <= 200) wlan_add_channels(dev, body[t], body[t + 1], body[t + 2]);
          wlan_filter_channels(dev);
        }
        break;
      case wlan_ie_erp:
        if (length >= 1) {
          // Bit 1 asks for protection; bit 2 forbids the short preamble. This overrides the
          // preamble choice that wlan_apply_capability made from the same frame.
          dev->phy_flags &= ~u32{wlan_phy_use_protection | wlan_phy_short_preamble};
          if (body[0] & 2) dev->phy_flags |= wlan_phy_use_protection;
          if (!(body[0] & 4)) dev->phy_flags |= wlan_phy_short_preamble;
        }
        break;
      default:
        break;
    }
  }

  u32 changed = 0;
  if (rates_seen) {
    // The country element may have shortened the channel list, so the index is checked, with 2.4
    // GHz as the fallback.
    u8 band = dev->channel < dev->channel_count ? dev->channels[dev->channel].band : wlan_band_2ghz;
    const u16* supported = dev->hw->rates[band];
    u32 supported_count = dev->hw->rate_count[band];
    if (supported_count > wlan_max_rates) supported_count = wlan_max_rates;
    u8 kept = 0;
    u32 basic = 0;
    int index = -1;
    for (u8 i = 0; i < dev->rate_count; i++) {
      bool known = false;
      for (u32 j = 0; j < supported_count; j++)
        if (supported[j] == dev->rates[i]) known = true;
      if (!known) continue;
      // Compacts in place: kept never passes i, so no unread rate is overwritten. If the hardware
      // lacks 55, rates 10, 20, 55, 110 become 10, 20, 110, and the basic bits are renumbered to
      // match.
      if (dev->basic_rates & 1u << i) basic |= 1u << kept;
      if (dev->rates[i] == old_rate && index < 0) index = kept;
      dev->rates[kept++] = dev->rates[i];
    }
    dev->rate_count = kept;
    dev->basic_rates = basic;
    // Insertion sort, each basic bit moving with its rate.
    for (u8 i = 1; i < dev->rate_count; i++) {
      u16 rate = dev->rates[i];
      bool is_basic = dev->basic_rates & 1u << i;
      int j = i - 1;
      while (j >= 0 && dev->rates[j] > rate) {
        dev->rates[j + 1] = dev->rates[j];
        // For rates 20, 10 with only 10 basic (mask 0b10), 20 moves up with its clear bit, then 10
        // lands in slot 0 with its set bit, giving 0b01.
        dev->basic_rates = (dev->basic_rates & ~(1u << (j + 1))) | ((dev->basic_rates >> j & 1u) << (j + 1));
        j--;
      }
      dev->rates[j + 1] = rate;
      dev->basic_rates = (dev->basic_rates & ~(1u << (j + 1))) | (u32{is_basic} << (j + 1));
    }
    // Sorting may have moved the old rate, so it is looked up again; if it did not survive, the
    // lowest rate is used.
    dev->rate = 0;
    for (u8 i = 0; index >= 0 && i < dev->rate_count; i++)
      if (dev->rates[i] == old_rate) dev->rate = i;
    dev->rtscts_rate = static_cast<u8>(wlan_choose_rts_rate(dev));
    u16 new_rate = dev->rate < dev->rate_count ? dev->rates[dev->rate] : 0;
    if (new_rate != old_rate) changed |= wlan_changed_rate;
  }
  // The hardware's limits come after all elements and before the comparison, so flags it cannot
  // honour do not count as a change.
  if (dev->hw->flags & wlan_hw_no_short_preamble) dev->phy_flags &= ~u32{wlan_phy_short_preamble};
  if (dev->hw->flags & wlan_hw_no_short_slot) dev->phy_flags &= ~u32{wlan_phy_short_slot};
  if (dev->phy_flags != old_phy) changed |= wlan_changed_phy;
  if (changed) wlan_config(dev, changed);
  return 0;
}

// Tunes to the chosen network and sets up its security from the stored beacon. A failure can leave
// the device partly set up; the next call or the close replaces what remains.
int wlan_prepare_join(wlan_device* dev, wlan_network* net) {
  wlan_set_state(dev, wlan_state_associated, 0, 0);
  memcpy(dev->bssid, net->bssid, wlan_address_length);
  memcpy(dev->essid, net->essid, wlan_ssid_size);
  free(dev->own_element);
  dev->own_element = nullptr;

  const iochunk* frame = net->beacon;
  constexpr size_t elements_at = wlan_header_length + wlan_beacon_fixed_length;
  if (!frame || iochunk_len(frame) < elements_at) return error(errnum::einval, 9);
  const u8* fixed = frame->data + wlan_header_length;
  dev->last_beacon_timestamp = load_le64(fixed);
  // Beacon intervals count units of 1024 microseconds, so 100 becomes 102400.
  dev->tx_beacon_interval = u32{load_le16(fixed + 8)} * 1024;
  (void)wlan_select_channel(dev, net->channel);
  int rc = wlan_apply_capability(dev, load_le16(fixed + 10));
  if (rc != 0) return rc;
  (void)wlan_apply_elements(dev, frame->data + elements_at, frame->tail);
  // A join begins at the lowest rate, whatever rate wlan_apply_elements carried over.
  dev->rate = 0;
  wlan_config(dev, wlan_changed_rate);

  wlan_handshake_free(dev);
  wlan_cipher_free(&dev->crypto);
  wlan_cipher_free(&dev->gcrypto);

  const wlan_handshake* model = wlan_find_handshaker(net->handshaking);
  if (!model) {
    if (net->handshaking != wlan_handshake_none)
      return error(errnum::enotsup, static_cast<u32>(net->handshaking));
    return 0;
  }
  wlan_handshake* h = static_cast<wlan_handshake*>(malloc_zeroed(sizeof(wlan_handshake) + model->priv_size));
  // One block holds the handshaker and, directly behind it, its private area; freeing the one
  // frees the other. The shared model itself is never modified.
  if (!h) return error_code(errnum::enomem, errfile_wlan_80211);
  *h = *model;
  h->started = 0;
  h->priv = h->priv_size ? static_cast<void*>(h + 1) : nullptr;
  // init is given only the device, so the handshaker has to be attached before the call.
  dev->handshaker = h;
  rc = h->init ? h->init(dev) : 0;
  return rc < 0 ? rc : 0;
}

int wlan_send_auth(wlan_device* dev, wlan_network* net, int algorithm) {
  // The waiting bit is set before sending, so that it cannot undo the effect of an answer that has
  // already been handled.
  wlan_set_state(dev, 0, wlan_state_waiting, 0);
  iochunk_handle chunk = mgmt_body(6);
  if (!chunk) return error_code(errnum::enomem, errfile_wlan_80211);
  u8* body = static_cast<u8*>(iochunk_put(chunk.get(), 6));
  store_le16(body, static_cast<u16>(algorithm));
  store_le16(body + 2, 1);
  store_le16(body + 4, 0);
  return wlan_send_mgmt(dev, wlan_mgmt_auth, net->bssid, chunk.take());
}

int wlan_send_assoc(wlan_device* dev, wlan_network* net) {
  wlan_set_state(dev, 0, wlan_state_waiting, 0);
  constexpr size_t room = 4 + 2 + wlan_ssid_length + 2 + 8 + 2 + 8 + 2 * 2 + 2 * 255;
  iochunk_handle chunk = mgmt_body(room);
  if (!chunk) return error_code(errnum::enomem, errfile_wlan_80211);
  u16 capability = wlan_cap_ess;
  if (!(dev->hw->flags & wlan_hw_no_short_preamble)) capability |= wlan_cap_short_preamble;
  if (!(dev->hw->flags & wlan_hw_no_short_slot)) capability |= wlan_cap_short_slot;
  // Privacy is announced for every cipher other than open.
  if (net->crypto != wlan_cipher_open) capability |= wlan_cap_privacy;
  u8* body = static_cast<u8*>(iochunk_put(chunk.get(), 4));
  store_le16(body, capability);
  store_le16(body + 2, 1);  // listen interval
  // The elements are written straight into the tailroom and become part of the frame only with the
  // put below, once their length is known.
  int length = wlan_build_request_elements(dev, chunk->tail, iochunk_tailroom(chunk.get()));
  if (length < 0) return error(errnum::enobufs);
  iochunk_put(chunk.get(), static_cast<size_t>(length));
  return wlan_send_mgmt(dev, wlan_mgmt_assoc_req, net->bssid, chunk.take());
}

void wlan_handle_mgmt(wlan_device* dev, iochunk_handle chunk, u16 fc) {
  if (iochunk_len(chunk.get()) < wlan_header_length) return;
  // Frames from other networks are dropped here, so the handlers need not check the BSSID.
  if (!same_address(chunk->data + wlan_off_addr3, dev->bssid)) return;
  u16 subtype = fc & wlan_fc_subtype;
  // Responses mean something only while a join is under way; before one,
  // the BSSID is unset and would match a forged all-zero address.
  bool joining = dev->state & wlan_state_chosen;
  switch (subtype) {
    case wlan_mgmt_auth:
      if (joining) handle_auth(dev, chunk.take());
      return;
    case wlan_mgmt_assoc_resp:
    case wlan_mgmt_reassoc_resp:
      if (joining) handle_assoc_response(dev, chunk.take());
      return;
    case wlan_mgmt_disassoc:
    case wlan_mgmt_deauth: {
      if (iochunk_len(chunk.get()) < wlan_header_length + 2) return;
      u16 reason = load_le16(chunk->data + wlan_header_length);
      // The flag keeps reason codes apart from the status codes that share the same seven bits.
      u16 code = static_cast<u16>((reason & 0x7f) | wlan_state_reason_flag);
      wlan_set_state(dev, subtype == wlan_mgmt_deauth ? wlan_state_authenticated : wlan_state_associated, 0, code);
      wlan_autoassociate(dev);
      return;
    }
    default:
      return;
  }
}

int wlan_disassociate(wlan_device* dev, u16 reason, int deauth) {
  if (!wlan_associated(dev)) return error(errnum::einval, 10);
  // The state changes before the frame is built, so this side counts as disassociated even if the
  // allocation or the send fails.
  wlan_set_state(dev, wlan_state_associated, 0, 0);
  iochunk_handle chunk = mgmt_body(2);
  if (!chunk) return error_code(errnum::enomem, errfile_wlan_80211);
  store_le16(iochunk_put(chunk.get(), 2), reason);
  return wlan_send_mgmt(dev, deauth ? wlan_mgmt_deauth : wlan_mgmt_disassoc, dev->bssid, chunk.take());
}

void wlan_deauth_restart(wlan_device* dev, int rc) {
  (void)wlan_disassociate(dev, 1, 1);
  dev->assoc_rc = rc;
  // wlan_autoassociate resets assoc_rc, so the link status has to receive rc before it.
  ndev_set_link_status(dev->netdev, rc);
  wlan_autoassociate(dev);
}

int wlan_netdev_open(network_device* netdev) {
  wlan_device* dev = wlan_of(netdev);
  if (dev->op == &wlan_empty_ops) return error(errnum::efault);
  if (dev->op->open) {
    int rc = dev->op->open(dev);
    if (rc < 0) return rc;
  }
  // With wlan_state_no_autoassoc set, the device opens but stays idle until something else starts
  // a join.
  if (!(dev->state & wlan_state_no_autoassoc)) wlan_autoassociate(dev);
  return 0;
}

void wlan_netdev_close(network_device* netdev) {
  wlan_device* dev = wlan_of(netdev);
  // The process goes first, so that no step runs on what is freed below. The farewell frame needs
  // the driver still open, and the state is zeroed only after wlan_release_context has read the
  // chosen bit.
  if (dev->state & wlan_state_working) bgproc_remove(&dev->proc_assoc);
  if (wlan_associated(dev)) (void)wlan_disassociate(dev, 3, 0);
  wlan_handshake_free(dev);
  wlan_cipher_free(&dev->crypto);
  wlan_cipher_free(&dev->gcrypto);
  wlan_release_context(dev);
  ndev_report_link_down(netdev);
  dev->state = 0;
  wlan_flush_mgmt_frames(dev);
  for (size_t i = 0; i < wlan_frag_caches; i++) wlan_frag_cache_clear(dev, i);
  if (dev->op->close) dev->op->close(dev);
}

int wlan_settings_changed() {
  list_for_each(node, &wlan_device_list) {
    wlan_device* dev = list_entry(node, wlan_device, list);
    if (!ndev_is_open(dev->netdev)) continue;
    bool key_unfit = false;
    // A handshaker that can take the new key in place keeps the link; a negative answer forces a
    // new join.
    if (dev->handshaker && dev->handshaker->change_key) key_unfit = dev->handshaker->change_key(dev) < 0;
    char ssid[wlan_ssid_size];
    fetch_ssid(dev, ssid);
    bool ssid_differs = strcmp(ssid, dev->essid) != 0;
    // An any-SSID join stays when "ssid" is emptied.
    if (!ssid[0] && (dev->state & wlan_state_any_ssid)) ssid_differs = false;
    if (key_unfit || ssid_differs) wlan_autoassociate(dev);
  }
  return 0;
}

}  // namespace vesk
