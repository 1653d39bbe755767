/*
 * Offers a network device to the firmware as a Simple Network interface on a child handle. A probe
 * allocates the provider, fills in its mode, names and path, installs the protocols and links it
 * into a shared list; removal takes these steps back in roughly the opposite order. Firmware calls
 * arrive with a pointer to an interface embedded in the provider, from which the provider is
 * recovered. Received frames wait in a queue and sent buffers in a ring until the caller collects
 * them. The Simple Network methods that touch the device first check a claim count shared by all
 * providers.
 */
#include "efi/snp_provider.h"

#include "boot.h"
#include "efi/device_path.h"
#include "efi/globals.h"
#include "efi/hii_form.h"
#include "efi/nii_provider.h"
#include "efi/snp_driver.h"
#include "efi/status.h"
#include "efi/watchdog.h"
#include "efi/wformat.h"

namespace vesk {

constinit list_node snpprov_list = list_self(snpprov_list);
// A count rather than a flag, so that claims nest: a load-file boot under an existing claim takes
// it from 1 to 2 and back, and the devices stay claimed.
constinit int snpprov_claim_count = 0;

namespace {

constexpr int no_memory = error_code(errnum::enomem, errfile_efi_snp_provider, 1);
constexpr int address_too_long = error_code(errnum::enotsup, errfile_efi_snp_provider, 2);

// A 4-byte node header, a 32-byte address field and one byte of interface type: 4 + 32 + 1 = 37.
constexpr u32 mac_node_length = 37;
constexpr u8 messaging_path = 3;
constexpr u8 mac_address_subtype = 11;
constexpr u8 end_path = 0x7f;
constexpr u8 end_entire_path = 0xff;

int rc_of(efi::status s) { return rc_from_efi_status(s, errfile_efi_snp_provider); }

// The firmware hands back only the interface pointer it was given, so the provider is found by
// subtracting the member's offset. This holds only for the copy embedded in a provider, not for
// snp_template.
snp_provider* from_snp(efi::simple_network* self) {
  return owner_at<snp_provider>(self, offsetof(snp_provider, snp));
}
snp_provider* from_name(efi::component_name2* self) {
  return owner_at<snp_provider>(self, offsetof(snp_provider, name2));
}
snp_provider* from_load_file(efi::load_file* self) {
  return owner_at<snp_provider>(self, offsetof(snp_provider, load_file));
}

bool claimed() { return snpprov_claim_count != 0; }

// Services the device and moves its received frames into the provider's own queue, which owns them
// from then on. The event is signalled for each frame, so a caller waiting on wait_for_packet
// wakes up.
void snpprov_poll(snp_provider* p) {
  ndev_service(p->dev);
  while (iochunk_handle chunk = ndev_take_received(p->dev)) {
    p->received.push(chunk.take());
    p->interrupts |= efi::snp_interrupt_receive;
    efi::bs()->signal_event(p->snp.wait_for_packet);
  }
}

// Forgets completions not yet handed out, pending interrupt bits and unread frames. Both counters
// go to 0 together because equal counters mean an empty ring.
void snpprov_flush(snp_provider* p) {
  p->tx_produced = p->tx_consumed = 0;
  p->interrupts = 0;
  p->received.clear();
}

// ---- Simple Network methods ----

efi::status EFIAPI snp_start(efi::simple_network* self) {
  snp_provider* p = from_snp(self);
  if (claimed()) return efi::not_ready;
  p->started = 1;
  snpprov_set_state(p);
  return efi::success;
}

// Leaves the device as it is: the state turns to stopped because snpprov_set_state looks at the
// started flag before anything else.
efi::status EFIAPI snp_stop(efi::simple_network* self) {
  snp_provider* p = from_snp(self);
  if (claimed()) return efi::not_ready;
  p->started = 0;
  snpprov_set_state(p);
  return efi::success;
}

// The two size arguments are ignored. The state is recomputed even when opening fails, so that it
// follows whether the device is really open.
efi::status EFIAPI snp_initialize(efi::simple_network* self, u64, u64) {
  snp_provider* p = from_snp(self);
  if (claimed()) return efi::not_ready;
  int rc = ndev_open_device(p->dev);
  snpprov_set_state(p);
  return efi_status_from_rc(rc);
}

// Flushes between closing and reopening, so that no frame or completion from before the reset is
// seen after it. If reopening fails, the state computed last shows the device as not initialized.
efi::status EFIAPI snp_reset(efi::simple_network* self, efi::boolean) {
  snp_provider* p = from_snp(self);
  if (claimed()) return efi::not_ready;
  ndev_close_device(p->dev);
  snpprov_set_state(p);
  snpprov_flush(p);
  int rc = ndev_open_device(p->dev);
  snpprov_set_state(p);
  return efi_status_from_rc(rc);
}

efi::status EFIAPI snp_shutdown(efi::simple_network* self) {
  snp_provider* p = from_snp(self);
  if (claimed()) return efi::not_ready;
  ndev_close_device(p->dev);
  snpprov_set_state(p);
  snpprov_flush(p);
  return efi::success;
}

efi::status EFIAPI snp_receive_filters(efi::simple_network*, u32, u32, efi::boolean, u64,
                                       efi::mac_address*) {
  // The device already receives what the system needs; any request is met.
  return efi::success;
}

// A reset takes precedence over a given address; with neither, the call is invalid. The permanent
// address in the mode is not written here, so a later reset can still restore it.
efi::status EFIAPI snp_station_address(efi::simple_network* self, efi::boolean reset,
                                       efi::mac_address* address) {
  snp_provider* p = from_snp(self);
  if (claimed()) return efi::not_ready;
  const u8* source = reset ? p->mode.permanent_address.addr : (address ? address->addr : nullptr);
  if (!source) return efi::invalid_parameter;
  u32 length = p->dev->ll->link_address_length;
  memmove(p->dev->link_address, source, length);
  memmove(p->mode.current_address.addr, source, length);
  return efi::success;
}

efi::status EFIAPI snp_statistics(efi::simple_network* self, efi::boolean reset, u64* size,
                                  efi::network_statistics* table) {
  snp_provider* p = from_snp(self);
  if (claimed()) return efi::not_ready;
  // A size without a table is allowed and serves as a query for the size needed.
  if (table && !size) return efi::invalid_parameter;
  efi::network_statistics stats{};
  const ndev_counters& rx = p->dev->rx_stats;
  const ndev_counters& tx = p->dev->tx_stats;
  // Widened before the addition, so that the sum is formed in 64 bits even if the counters are
  // narrower.
  stats.rx_total_frames = u64{rx.good} + rx.bad;
  stats.rx_good_frames = rx.good;
  stats.rx_dropped_frames = rx.bad;
  stats.tx_total_frames = u64{tx.good} + tx.bad;
  stats.tx_good_frames = tx.good;
  stats.tx_dropped_frames = tx.bad;
  efi::status result = efi::success;
  if (size) {
    // Computed before *size is overwritten. With *size 100 and a table, 100 bytes are copied,
    // *size becomes 176 and the result is buffer_too_small; with *size 200, 176 bytes are copied
    // and the call succeeds.
    u64 copy = *size < snpprov_statistics_size ? *size : snpprov_statistics_size;
    // A short buffer gets what fits and learns the size it needs.
    if (*size < snpprov_statistics_size) result = efi::buffer_too_small;
    *size = snpprov_statistics_size;
    if (table) memcpy(table, &stats, copy);
  }
  // Cleared only after the copy, so that the caller still receives the values up to the reset.
  if (reset) {
    p->dev->rx_stats = {};
    p->dev->tx_stats = {};
  }
  return result;
}

efi::status EFIAPI snp_mcast_ip_to_mac(efi::simple_network* self, efi::boolean ipv6,
                                       efi::ip_address* ip, efi::mac_address* mac) {
  snp_provider* p = from_snp(self);
  if (claimed()) return efi::not_ready;
  if (!ip || !mac) return efi::invalid_parameter;
  int rc = p->dev->ll->multicast_address(ipv6 ? socket_family::ipv6 : socket_family::ipv4, ip, mac->addr);
  return efi_status_from_rc(rc);
}

efi::status EFIAPI snp_nv_data(efi::simple_network*, efi::boolean, u64, u64, void*) {
  if (claimed()) return efi::not_ready;
  return efi::unsupported;
}

// Polls first, so that frames that have just arrived show in the interrupt bits. Reading the bits
// clears them, and each call hands back at most one sent buffer, oldest first. A null argument
// leaves its part untouched for a later call.
efi::status EFIAPI snp_get_status(efi::simple_network* self, u32* interrupts, void** tx_buffer) {
  snp_provider* p = from_snp(self);
  if (claimed()) return efi::not_ready;
  snpprov_poll(p);
  if (interrupts) {
    *interrupts = p->interrupts;
    p->interrupts = 0;
  }
  if (tx_buffer) {
    *tx_buffer = nullptr;
    // The counters run freely and are reduced only for indexing: 33 selects slot 1. As 32 divides
    // 2^32, the slots stay in sequence when a counter wraps.
    if (p->tx_consumed != p->tx_produced)
      *tx_buffer = p->tx_ring[p->tx_consumed++ % snpprov_tx_ring_size];
  }
  return efi::success;
}

// Sends a copy of the caller's frame. With header_size 0 the buffer already holds a complete
// link-layer header; otherwise header_size must equal the link layer's header length, and the
// header is built here from dest, source and protocol.
efi::status EFIAPI snp_transmit(efi::simple_network* self, u64 header_size, u64 buffer_size,
                                void* buffer, efi::mac_address* source, efi::mac_address* dest,
                                u16* protocol) {
  snp_provider* p = from_snp(self);
  if (claimed()) return efi::not_ready;
  const link_layer* ll = p->dev->ll;
  if (!buffer) return efi::invalid_parameter;
  if (header_size != 0 &&
      (header_size != ll->header_length || buffer_size < header_size || !dest || !protocol))
    return efi::invalid_parameter;
  // The device sends frames up to its maximum, header included.
  if (buffer_size > p->dev->max_pkt_len) return efi::invalid_parameter;
  // Also keeps the payload subtraction below from wrapping around.
  if (buffer_size < ll->header_length) return efi::buffer_too_small;
  // Every buffer sent must be handed back through GetStatus: with the
  // completion ring full, nothing is sent.
  if (p->tx_produced - p->tx_consumed >= snpprov_tx_ring_size) return efi::not_ready;
  if (!source) source = &p->mode.current_address;

  size_t payload = buffer_size - ll->header_length;
  // The chunk has 64 bytes before the payload and room for at least 64 bytes of payload. For a
  // 60-byte frame with a 14-byte header, the payload is 46 and 128 bytes are allocated; 50 are
  // reserved, so the header fills bytes 50 to 63 and the payload starts at 64. The link-layer
  // header must not exceed 64 bytes.
  iochunk_handle chunk(iochunk_alloc((payload > 64 ? payload : 64) + 64));
  if (!chunk) return efi::out_of_resources;
  iochunk_reserve(chunk.get(), 64 - ll->header_length);
  memcpy(iochunk_put(chunk.get(), buffer_size), buffer, buffer_size);
  // The space the caller left for the header is dropped from the front, and the link layer pushes
  // the real header in its place.
  if (header_size != 0) {
    (void)iochunk_pull(chunk.get(), ll->header_length);
    int rc = ll->push(p->dev, chunk.get(), dest->addr, source->addr, be16::from_host(*protocol));
    if (rc != 0) return efi_status_from_rc(rc);
  }
  int rc = ndev_send(p->dev, chunk.take());
  if (rc != 0) return efi_status_from_rc(rc);
  // Recorded only after a successful send, so a failed one never shows up as a completion. The
  // buffer can be reported done at once, since the device works from the copy.
  p->tx_ring[p->tx_produced++ % snpprov_tx_ring_size] = buffer;
  p->interrupts |= efi::snp_interrupt_transmit;
  return efi::success;
}

efi::status EFIAPI snp_receive(efi::simple_network* self, u64* header_size, u64* buffer_size,
                               void* buffer, efi::mac_address* source, efi::mac_address* dest,
                               u16* protocol) {
  snp_provider* p = from_snp(self);
  if (claimed()) return efi::not_ready;
  if (!buffer_size || !buffer) return efi::invalid_parameter;
  snpprov_poll(p);
  // Only looked at, not removed: if the caller's buffer is too small, the frame stays queued and a
  // second call with the reported size gets it.
  iochunk* oldest = p->received.front();
  if (!oldest) return efi::not_ready;
  size_t length = iochunk_len(oldest);
  if (length > *buffer_size) {
    *buffer_size = length;
    return efi::buffer_too_small;
  }
  iochunk_handle frame = p->received.pop();
  // Copied before the link layer pulls its header off, so that the caller gets the whole frame,
  // header included.
  memcpy(buffer, frame->data, length);
  *buffer_size = length;

  const link_layer* ll = p->dev->ll;
  const void* ll_dest = nullptr;
  const void* ll_source = nullptr;
  be16 net_proto{};
  u32 flags = 0;
  // The handle keeps the frame alive until the function returns, beyond the address copies below.
  // If the header cannot be parsed, the frame is already off the queue and is not offered again.
  int rc = ll->pull(p->dev, frame.get(), &ll_dest, &ll_source, &net_proto, &flags);
  if (rc != 0) return efi_status_from_rc(rc);
  if (header_size) *header_size = ll->header_length;
  if (source) memcpy(source->addr, ll_source, ll->link_address_length);
  if (dest) memcpy(dest->addr, ll_dest, ll->link_address_length);
  if (protocol) *protocol = net_proto.host();
  return efi::success;
}

// Runs when the firmware checks or waits on wait_for_packet; the poll signals that event if a
// frame has come in. A claimed device is left alone, so its frames stay with the system.
void EFIAPI snp_wait_notify(efi::event, void* context) {
  auto* p = static_cast<snp_provider*>(context);
  if (ndev_is_open(p->dev) && !claimed()) snpprov_poll(p);
}

// Copied into each provider by snpprov_probe, which then sets the event and the mode pointer, as
// both differ per provider.
constexpr efi::simple_network snp_template = {
    .revision = efi::simple_network_revision,
    .start = snp_start,
    .stop = snp_stop,
    .initialize = snp_initialize,
    .reset = snp_reset,
    .shutdown = snp_shutdown,
    .receive_filters = snp_receive_filters,
    .station_address = snp_station_address,
    .statistics = snp_statistics,
    .mcast_ip_to_mac = snp_mcast_ip_to_mac,
    .nv_data = snp_nv_data,
    .get_status = snp_get_status,
    .transmit = snp_transmit,
    .receive = snp_receive,
    .wait_for_packet = nullptr,
    .mode = nullptr,
};

// ---- component name and load file ----

efi::status EFIAPI snpprov_driver_name(efi::component_name2* self, const char*, const efi::char16** name) {
  *name = from_name(self)->driver_name;
  return efi::success;
}

// Handles and language are ignored: a provider has one stored name for each of the two queries.
efi::status EFIAPI snpprov_controller_name(efi::component_name2* self, efi::handle, efi::handle,
                                           const char*, const efi::char16** name) {
  *name = from_name(self)->controller_name;
  return efi::success;
}

// Boots from this provider's device. The boot flow runs inside the call, and no file is passed
// back through the buffer arguments, which are ignored.
efi::status EFIAPI snpprov_load_file(efi::load_file* self, efi::device_path*, efi::boolean boot_policy,
                                     u64*, void*) {
  snp_provider* p = from_load_file(self);
  if (!boot_policy) return efi::unsupported;
  // Held for the whole boot flow, with no return before the matching release, so that Simple
  // Network callers cannot take frames from the device meanwhile.
  snpprov_claim(+1);
  backoff_start(&efiwd_timer, 0);
  int rc = bootflow_run(p->dev);
  if (rc == 0) (void)console_configure(nullptr);
  backoff_stop(&efiwd_timer);
  snpprov_claim(-1);
  return efi_status_from_rc(rc);
}

// The parent's path, then a MAC address node, then the end node.
efi::device_path* build_path(const efi_bound_device* parent, const network_device* dev) {
  size_t prefix = efidp_size(parent->path);
  // The allocation is zeroed, which pads the 32-byte address field after a shorter address. With a
  // prefix of 30 bytes, the MAC node starts at 30, the end node at 67, and the total is 71.
  auto* bytes = static_cast<u8*>(malloc_zeroed(prefix + mac_node_length + 4));
  if (!bytes) return nullptr;
  memcpy(bytes, parent->path, prefix);
  u8* node = bytes + prefix;
  node[0] = messaging_path;
  node[1] = mac_address_subtype;
  store_le16(node + 2, mac_node_length);
  memcpy(node + 4, dev->link_address, dev->ll->link_address_length);
  node[36] = static_cast<u8>(dev->ll->protocol.host());
  u8* end = node + mac_node_length;
  end[0] = end_path;
  end[1] = end_entire_path;
  store_le16(end + 2, 4);
  return reinterpret_cast<efi::device_path*>(bytes);
}

void fill_mode(snp_provider* p) {
  network_device* dev = p->dev;
  const link_layer* ll = dev->ll;
  efi::simple_network_mode& m = p->mode;
  m.state = efi::simple_network_state::stopped;
  m.hw_address_size = ll->link_address_length;
  m.media_header_size = ll->header_length;
  m.max_packet_size = static_cast<u32>(dev->max_pkt_len);
  m.receive_filter_mask = efi::snp_receive_unicast | efi::snp_receive_multicast | efi::snp_receive_broadcast;
  memcpy(m.current_address.addr, dev->link_address, ll->link_address_length);
  memcpy(m.broadcast_address.addr, dev->ll_broadcast, ll->link_address_length);
  // Derived from the hardware address rather than the current link address, so it is independent
  // of an address set later.
  ll->init_address(dev->hw_address, m.permanent_address.addr);
  m.if_type = static_cast<u8>(ll->protocol.host());
  m.mac_address_changeable = true;
  m.multiple_tx_supported = false;
  m.media_present_supported = true;
  m.media_present = ndev_link_ok(dev);
}

void fill_names(snp_provider* p) {
  network_device* dev = p->dev;
  const char* driver = dev->parent && dev->parent->driver_name ? dev->parent->driver_name : "";
  const char* where = dev->parent ? dev->parent->name : "";
  // The limit of 16 includes the terminator: "Vesk " takes 5 characters, which leaves 10 for the
  // driver's name before it is cut.
  efi_wsnprintf(p->driver_name, 16, "%s %s", "Vesk", driver);
  efi_wsnprintf(p->controller_name, 64, "%s %s (%s, %s)", "Vesk", driver, where,
                dev->ll->address_text(dev->link_address));
}

constexpr const efi::guid* nii_guids[] = {&efi::nii_30_protocol_guid, &efi::nii_31_protocol_guid};

// Closes the first opened entries of nii_guids. The probe opens them in the same order and stops
// at the first failure, so a count is enough to undo a partial run.
void close_nii(snp_provider* p, u32 opened) {
  for (u32 i = 0; i < opened; i++)
    (void)efi::bs()->close_protocol(p->handle, nii_guids[i], efi::image_handle, p->handle);
}

// The pairs of GUID and interface must match those installed in snpprov_probe; one added there has
// to be added here too.
void withdraw(snp_provider* p) {
  (void)efi::bs()->uninstall_multiple_protocol_interfaces(
      p->handle, &efi::simple_network_protocol_guid, &p->snp, &efi::device_path_protocol_guid,
      p->path, &efi::nii_30_protocol_guid, &p->nii, &efi::nii_31_protocol_guid, &p->nii,
      &efi::component_name2_protocol_guid, &p->name2, &efi::load_file_protocol_guid,
      &p->load_file, nullptr);
}

// Works on a partly built provider, whose path or event may still be null. The protocols must be
// withdrawn first, because the firmware holds pointers into this memory.
void free_provider(snp_provider* p) {
  free(p->path);
  if (p->snp.wait_for_packet) efi::bs()->close_event(p->snp.wait_for_packet);
  ndev_put(p->dev);
  free(p);
}

}  // namespace

// Derives the state afresh from the started flag, the device and the claim count, so it must be
// called after any of them changes. An open device that is claimed shows as started, and as
// initialized again once the last claim is released.
void snpprov_set_state(snp_provider* p) {
  if (!p->started)
    p->mode.state = efi::simple_network_state::stopped;
  else if (!ndev_is_open(p->dev) || claimed())
    p->mode.state = efi::simple_network_state::started;
  else
    p->mode.state = efi::simple_network_state::initialized;
}

void snpprov_claim(int delta) {
  snpprov_claim_count += delta;
  list_for_each(pos, &snpprov_list) snpprov_set_state(list_entry(pos, snp_provider, link));
}

snp_provider* snpprov_find(network_device* dev) {
  list_for_each(pos, &snpprov_list) {
    snp_provider* p = list_entry(pos, snp_provider, link);
    if (p->dev == dev) return p;
  }
  return nullptr;
}

snp_provider* snpprov_find_handle(efi::handle h) {
  list_for_each(pos, &snpprov_list) {
    snp_provider* p = list_entry(pos, snp_provider, link);
    if (p->handle == h) return p;
  }
  return nullptr;
}

bool snpprov_supports_handle(efi::handle h) { return snpprov_find_handle(h) != nullptr; }

snp_provider* snpprov_for_image() {
  network_device* dev = ndev_most_recent_open();
  return dev ? snpprov_find(dev) : nullptr;
}

// A device without a bound firmware handle above it is no error: it gets no provider, and the
// notify and remove hooks then find nothing to do.
int snpprov_probe(network_device* dev) {
  efi_bound_device* parent = efibind_find_ancestor(dev->parent);
  if (!parent) return 0;
  // Checked before anything is copied, since the mode and the path node hold addresses in fields
  // of fixed size.
  if (dev->ll->link_address_length > sizeof(efi::mac_address)) return address_too_long;
  auto* p = static_cast<snp_provider*>(malloc_zeroed(sizeof(snp_provider)));
  if (!p) return no_memory;
  // This reference is dropped in free_provider, which each failure path below goes through.
  p->dev = ndev_get(dev);
  p->parent = parent;
  p->received.init();
  list_init(&p->link);
  p->snp = snp_template;
  p->snp.mode = &p->mode;
  p->name2 = {snpprov_driver_name, snpprov_controller_name, "en"};
  p->load_file.load = snpprov_load_file;

  efi::boot_services* bs = efi::bs();
  int rc = 0;
  efi::status s = bs->create_event(efi::evt_notify_wait, efi::tpl_notify, snp_wait_notify, p,
                                   &p->snp.wait_for_packet);
  if (s != efi::success) {
    // Keeps free_provider from closing an event that was never created.
    p->snp.wait_for_packet = nullptr;
    free_provider(p);
    return rc_of(s);
  }
  fill_mode(p);
  fill_names(p);
  p->path = build_path(parent, dev);
  if (!p->path) {
    free_provider(p);
    return no_memory;
  }
  snpprov_nii_fill(p);
  // The handle is still null from the zeroed allocation, which makes the firmware create a new one
  // and store it here.
  s = bs->install_multiple_protocol_interfaces(
      &p->handle, &efi::simple_network_protocol_guid, &p->snp, &efi::device_path_protocol_guid,
      p->path, &efi::nii_30_protocol_guid, &p->nii, &efi::nii_31_protocol_guid, &p->nii,
      &efi::component_name2_protocol_guid, &p->name2, &efi::load_file_protocol_guid,
      &p->load_file, nullptr);
  if (s != efi::success) {
    free_provider(p);
    return rc_of(s);
  }
  // Held exclusively so that no firmware driver binds the system's own
  // UNDI on top of it.
  u32 opened = 0;
  for (const efi::guid* g : nii_guids) {
    void* interface = nullptr;
    s = bs->open_protocol(p->handle, g, &interface, efi::image_handle, p->handle,
                          efi::open_by_driver | efi::open_exclusive);
    if (s != efi::success) break;
    opened++;
  }
  // Here s holds the status of the last open attempted, so the child is opened only if both
  // identifiers were. Either failure ends in the same undo below.
  rc = s == efi::success ? efidp_open_for_child(parent->handle, p->handle) : rc_of(s);
  if (rc != 0) {
    close_nii(p, opened);
    withdraw(p);
    free_provider(p);
    return rc;
  }
  // The form is a convenience: the device is offered without one.
  (void)snphii_install(p);
  // Linked last, so that lookups never return a provider whose setup failed.
  list_insert_front(&p->link, &snpprov_list);
  return 0;
}

void snpprov_notify(network_device* dev) {
  snp_provider* p = snpprov_find(dev);
  if (!p) return;
  p->mode.media_present = ndev_link_ok(dev);
  snpprov_set_state(p);
}

void snpprov_remove(network_device* dev) {
  snp_provider* p = snpprov_find(dev);
  if (!p) return;
  // Unlinked first, so that lookups and claim changes no longer reach the provider while it is
  // taken apart.
  list_unlink(&p->link);
  snphii_uninstall(p);
  efidp_close_for_child(p->parent->handle, p->handle);
  // A provider in the list has passed the whole probe, so both identifiers are open.
  close_nii(p, array_size(nii_guids));
  // Firmware drivers that a recursive connect put on the handle (a network
  // stack over the Simple Network interface) must let go first: with them
  // still bound the uninstall fails and the interfaces would outlive the
  // image they point into.
  (void)efi::bs()->disconnect_controller(p->handle, nullptr, nullptr);
  withdraw(p);
  p->received.clear();
  free_provider(p);
}

}  // namespace vesk
