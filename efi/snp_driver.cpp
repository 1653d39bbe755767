/*
 * Drives a network card through the firmware's Simple Network Protocol and presents it to the
 * stack as an Ethernet device. snpnic_start opens the protocol exclusively, leaves the firmware
 * interface in the started state and attaches a device; opening that device initialises the
 * hardware and closing it shuts it down. Sending and receiving are polled: one frame at a time is
 * handed to the firmware, and snpnic_poll collects its completion and the received frames.
 * snpnic_stop undoes the start in roughly reverse order.
 */
#include "efi/snp_driver.h"

#include "efi/device_path.h"
#include "efi/globals.h"
#include "efi/status.h"

namespace vesk {
namespace {

constexpr int not_ours = error_code(errnum::enotty, errfile_efi_snp, 1);
constexpr int no_memory = error_code(errnum::enomem, errfile_efi_snp, 2);
constexpr int bad_address_size = error_code(errnum::enotsup, errfile_efi_snp, 3);
constexpr int unexpected_completion = error_code(errnum::epipe, errfile_efi_snp, 4);
constexpr int cancelled = error_code(errnum::ecanceled, errfile_efi_snp, 5);

int rc_of(efi::status s) { return rc_from_efi_status(s, errfile_efi_snp); }

snp_nic* nic_of(network_device* dev) { return static_cast<snp_nic*>(dev->priv); }

int snpnic_open(network_device* dev) {
  snp_nic* nic = nic_of(dev);
  efi::simple_network* snp = nic->snp;
  efi::mac_address address{};
  memcpy(address.addr, dev->link_address, dev->ll->link_address_length);
  // Some firmware forgets the address across Initialize: set it on both
  // sides.
  (void)snp->station_address(snp, false, &address);
  efi::status s = snp->initialize(snp, 0, 0);
  if (s != efi::success) return rc_of(s);
  (void)snp->station_address(snp, false, &address);
  // Tried from the widest set to the narrowest until the firmware accepts one, starting with what
  // it says it supports. Some multicast or broadcast traffic may be lost with the later ones, and
  // the open succeeds even if none is accepted.
  const u32 filters[] = {
      snp->mode->receive_filter_mask,
      efi::snp_receive_unicast | efi::snp_receive_multicast | efi::snp_receive_broadcast,
      efi::snp_receive_unicast | efi::snp_receive_broadcast,
      efi::snp_receive_unicast,
  };
  for (u32 enable : filters)
    if (snp->receive_filters(snp, enable, 0, true, 0, nullptr) == efi::success) break;
  return 0;
}

void snpnic_close(network_device* dev) {
  snp_nic* nic = nic_of(dev);
  (void)nic->snp->shutdown(nic->snp);
  // The firmware has been shut down before this, so it no longer reads the frame. It must still be
  // finished, as cancelled, or the stack would wait for its completion forever.
  if (iochunk* pending = nic->pending_tx) {
    nic->pending_tx = nullptr;
    ndev_finish_send(dev, borrowed_chunk(pending), cancelled);
  }
  iochunk_free(nic->rx_buffer);
  nic->rx_buffer = nullptr;
}

// Only one frame is with the firmware at a time. A further one is deferred to the device's queue
// and reported as accepted; the stack offers it again after a completion.
int snpnic_transmit(network_device* dev, borrowed_chunk chunk) {
  snp_nic* nic = nic_of(dev);
  if (nic->pending_tx) {
    ndev_defer_send(dev, chunk);
    return 0;
  }
  // A header size of 0 tells the firmware that the frame already contains its link header, so the
  // address and protocol arguments are not needed.
  efi::status s = nic->snp->transmit(nic->snp, 0, iochunk_len(chunk.get()), chunk->data, nullptr,
                                     nullptr, nullptr);
  if (s != efi::success) return rc_of(s);
  // Recorded only after success. The firmware may still read the frame's memory, so it must not be
  // completed before snpnic_poll sees the transmission end.
  nic->pending_tx = chunk.get();
  return 0;
}

void snpnic_check_link(network_device* dev) {
  const efi::simple_network_mode* mode = nic_of(dev)->snp->mode;
  if (!mode->media_present_supported) return;
  // Reports changes only, so polling an unchanged link does not set its status again and again.
  if (mode->media_present && !ndev_link_ok(dev))
    ndev_set_link_status(dev, 0);
  else if (!mode->media_present && ndev_link_ok(dev))
    ndev_report_link_down(dev);
}

void snpnic_poll(network_device* dev) {
  snp_nic* nic = nic_of(dev);
  efi::simple_network* snp = nic->snp;

  u32 interrupts = 0;
  void* done = nullptr;
  efi::status s = snp->get_status(snp, &interrupts, &done);
  // A failed status query is counted as a receive error without a frame, and the poll still goes
  // on to receive.
  if (s != efi::success) {
    ndev_drop_received(dev, iochunk_handle(), rc_of(s));
  } else if (done) {
    if (iochunk* pending = nic->pending_tx) {
      // Cleared before the send is finished, because finishing may start the next transmission,
      // which would otherwise find the slot taken.
      nic->pending_tx = nullptr;
      ndev_finish_send(dev, borrowed_chunk(pending), 0);
    } else {
      ndev_account_send(dev, iochunk_handle(), unexpected_completion);
    }
  }

  // The quota bounds the work of one poll, so steady traffic cannot keep other processes from
  // running.
  for (u32 n = 0; n < snpnic_rx_quota; n++) {
    // An unused buffer is kept for the next poll instead of being freed. If none can be allocated,
    // the loop ends and the next poll tries again.
    if (!nic->rx_buffer) {
      nic->rx_buffer = iochunk_alloc(nic->max_frame);
      if (!nic->rx_buffer) break;
    }
    u64 room = iochunk_tailroom(nic->rx_buffer);
    s = snp->receive(snp, nullptr, &room, nic->rx_buffer->tail, nullptr, nullptr, nullptr);
    // No frame is waiting, which is the normal end of the loop and not counted as an error.
    if (s == efi::not_ready) break;
    if (s != efi::success) {
      ndev_drop_received(dev, iochunk_handle(), rc_of(s));
      break;
    }
    // The firmware reports what it wrote; never more than it was given.
    if (room > iochunk_tailroom(nic->rx_buffer)) room = iochunk_tailroom(nic->rx_buffer);
    iochunk_put(nic->rx_buffer, room);
    ndev_queue_received(dev, iochunk_handle(nic->rx_buffer));
    // The queue owns the chunk now; keeping the pointer would let snpnic_close free it a second
    // time.
    nic->rx_buffer = nullptr;
  }

  snpnic_check_link(dev);
}

constexpr ndev_ops snpnic_ops = {
    .open = snpnic_open,
    .close = snpnic_close,
    .transmit = snpnic_transmit,
    .poll = snpnic_poll,
    .irq = nullptr,
};

void unlink_hw(snp_nic* nic) {
  if (list_is_linked(&nic->dev.siblings)) list_unlink(&nic->dev.siblings);
}

}  // namespace

int snpnic_supported(efi::handle h) {
  // Handles that snpprov answers for are refused first, so the driver does not bind to them.
  if (snpprov_supports_handle(h)) return not_ours;
  // The test mode only asks whether the protocol can be opened; no interface is returned and no
  // close is needed.
  efi::status s = efi::bs()->open_protocol(h, &efi::simple_network_protocol_guid, nullptr,
                                           efi::image_handle, h, efi::open_test_protocol);
  return s == efi::success ? 0 : rc_of(s);
}

int snpnic_start(efi_bound_device* bound) {
  efi::boot_services* bs = efi::bs();
  void* interface = nullptr;
  // Exclusive by-driver access makes the firmware disconnect other drivers from the protocol, so
  // that nobody else takes frames from it.
  efi::status s = bs->open_protocol(bound->handle, &efi::simple_network_protocol_guid, &interface,
                                    efi::image_handle, bound->handle,
                                    efi::open_by_driver | efi::open_exclusive);
  if (s != efi::success) return rc_of(s);

  int rc = 0;
  network_device* dev = ether_create_device(sizeof(snp_nic));
  if (!dev) {
    rc = no_memory;
    goto close;
  }
  {
    dev->op = &snpnic_ops;
    snp_nic* nic = nic_of(dev);
    nic->bound = bound;
    nic->netdev = dev;
    nic->snp = static_cast<efi::simple_network*>(interface);
    efidp_describe_handle(bound->handle, "SNP", &nic->dev);
    nic->dev.driver_name = "SNP";
    nic->dev.parent = &bound->dev;
    list_init(&nic->dev.children);
    list_insert_back(&nic->dev.siblings, &bound->dev.children);
    dev->parent = &nic->dev;
    bound->priv = nic;

    efi::simple_network* snp = nic->snp;
    const efi::simple_network_mode* mode = snp->mode;
    // Leave the interface Started: it is initialised when the device opens.
    if (mode->state == efi::simple_network_state::stopped) {
      s = snp->start(snp);
      if (s != efi::success) {
        rc = rc_of(s);
        goto undo;
      }
    }
    // Shutdown brings an initialised interface back to started, so snpnic_open begins from a known
    // state.
    if (mode->state == efi::simple_network_state::initialized) {
      s = snp->shutdown(snp);
      if (s != efi::success) {
        rc = rc_of(s);
        goto undo;
      }
    }
    // Both copies below take their length from the device, so the firmware's address size must
    // match it exactly.
    if (mode->hw_address_size != dev->ll->hw_address_length ||
        mode->hw_address_size != dev->ll->link_address_length) {
      rc = bad_address_size;
      goto undo;
    }
    memcpy(dev->hw_address, mode->permanent_address.addr, dev->ll->hw_address_length);
    memcpy(dev->link_address, mode->current_address.addr, dev->ll->link_address_length);
    // A frame buffer needs the link header too: 14 bytes of header and 1500 of payload give 1514.
    nic->max_frame = u64{mode->media_header_size} + mode->max_packet_size;
    dev->max_pkt_len = nic->max_frame;

    rc = ndev_attach(dev);
    if (rc != 0) goto undo;
    if (mode->media_present_supported)
      snpnic_check_link(dev);
    else
      ndev_set_link_status(dev, 0);
    return 0;

  undo:
    // The private data lives in the device's allocation, so it is unlinked before the reference is
    // dropped. The null operations keep any remaining holder of the device from calling into the
    // interface closed below.
    unlink_hw(nic);
    bound->priv = nullptr;
    dev->op = &ndev_null_ops;
    ndev_put(dev);
  }
close:
  bs->close_protocol(bound->handle, &efi::simple_network_protocol_guid, efi::image_handle,
                     bound->handle);
  return rc;
}

void snpnic_stop(efi_bound_device* bound) {
  auto* nic = static_cast<snp_nic*>(bound->priv);
  if (!nic) return;
  network_device* dev = nic->netdev;
  // Detached while the operations and the firmware interface still work; only then is the
  // interface stopped and the protocol closed.
  ndev_detach(dev);
  (void)nic->snp->stop(nic->snp);
  unlink_hw(nic);
  bound->priv = nullptr;
  dev->op = &ndev_null_ops;
  ndev_put(dev);
  efi::bs()->close_protocol(bound->handle, &efi::simple_network_protocol_guid, efi::image_handle,
                            bound->handle);
}

}  // namespace vesk
