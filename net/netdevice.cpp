// Network devices: registration, open and close, the transmit and receive
// queues, counters, link state, hooks and lookups.
#include "net/netdevice.h"

#include "core.h"
#include "net/frame.h"
#include "net/link_layer.h"
#include "net/netdev_settings.h"

namespace vesk {

// Keeps registered devices on one list and open ones on another, and moves buffers through the
// queues of each device. A sent buffer goes onto tx_queue, is lent to the driver and comes back
// through ndev_finish_send, which also resends one buffer from tx_deferred. Received buffers wait
// in rx_queue until they are taken or flushed. ndev_attach takes a reference that ndev_detach
// drops, and the last drop runs ndev_release. Opening, closing and link status changes run the
// notify hooks.
constinit list_node ndev_devices = list_self(ndev_devices);
constinit list_node ndev_open_devices = list_self(ndev_open_devices);

namespace {

// The number of the next automatic name.
constinit u32 ndev_name_counter = 0;

constexpr int canceled = error_code(errnum::ecanceled, errfile_netdevice);
constexpr int unreachable = error_code(errnum::enetunreach, errfile_netdevice);
constexpr int deferred = error_code(errnum::enobufs, errfile_netdevice);
constexpr int duplicate = error_code(errnum::eexist, errfile_netdevice);
// A frame longer than the device can put on its link. Nothing above
// fragments on send, so without this check such frames would reach
// drivers that copy them into fixed-size buffers.
constexpr int oversized = error_code(errnum::emsgsize, errfile_netdevice);

// A method that closes its end of a slot's job lands in ndev_config_closed, with the slot as its
// object.
constexpr iface_op config_job_ops[] = {iface_op_entry<&iface_close, &ndev_config_closed>()};
constexpr iface_desc config_job_desc =
    iface_desc_of<config_slot>(offsetof(config_slot, job), config_job_ops);

// Expiry needs no work: ndev_link_blocked reads the timer's running flag, which is the whole state
// of the block.
void link_block_expired(backoff_timer*, u32) {}

// Works only for alignments that are powers of two: align_up(13, 8) is 20 & ~7 = 16.
constexpr size_t align_up(size_t value, size_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

network_device* device_of(list_node* node) { return list_entry(node, network_device, link); }

bool link_address_is_zero(const network_device* dev) {
  for (u8 byte : dev->link_address)
    if (byte) return false;
  return true;
}

// The hooks probed so far are removed again, newest first.
void remove_hooks_before(network_device* dev, size_t count) {
  // The index is lowered before use, so a count of 2 visits hooks 1 and 0; after a failed probe,
  // the hook that failed is left out.
  while (count--) {
    const ndev_hook& hook = ndev_hooks[count];
    if (hook.remove) hook.remove(dev);
  }
}

void settings_leave(network_device* dev) {
  cfg_clear_block(&dev->settings.block);
  cfg_unregister_block(&dev->settings.block);
}

}  // namespace

// ---- Creation and registration ----

network_device* ndev_create(size_t priv_size) {
  size_t slots = config_methods.size();
  size_t slots_at = align_up(sizeof(network_device), alignof(config_slot));
  size_t priv_at = slots_at + slots * sizeof(config_slot);
  // The private area is aligned for any driver structure; malloc's block
  // is not aligned beyond its header, so the slack is allocated too.
  constexpr size_t priv_align = 16;
  u8* block = static_cast<u8*>(malloc_zeroed(priv_at + priv_align + priv_size));
  if (!block) return nullptr;

  network_device* dev = reinterpret_cast<network_device*>(block);
  dev->refcnt.release = ndev_release;
  list_init(&dev->link);
  list_init(&dev->open_link);
  dev->tx_queue.init();
  dev->tx_deferred.init();
  dev->rx_queue.init();
  dev->link_status = ndev_link_unknown;
  backoff_init(&dev->link_block, link_block_expired, &dev->refcnt);
  nicset_block_init(dev);

  dev->configs = reinterpret_cast<config_slot*>(block + slots_at);
  dev->config_count = static_cast<u32>(slots);
  for (size_t i = 0; i < slots; i++) {
    config_slot* slot = &dev->configs[i];
    slot->dev = dev;
    slot->method = &config_methods[i];
    slot->status = ndev_config_unused;
    iface_init(&slot->job, &config_job_desc, &dev->refcnt);
  }
  // Rounding up moves the address by at most 15 bytes, which the 16 spare bytes cover: an address
  // ending in 0x8 moves on to the next one ending in 0x0.
  uptr priv = (reinterpret_cast<uptr>(block + priv_at) + priv_align - 1) & ~uptr{priv_align - 1};
  dev->priv = reinterpret_cast<void*>(priv);
  return dev;
}

int ndev_attach(network_device* dev) {
  const link_layer* ll = dev->ll;
  if (link_address_is_zero(dev)) ll->init_address(dev->hw_address, dev->link_address);

  network_device* other = ndev_find_by_link_address(ll, dev->link_address);
  // Devices with the same parent may share an address. The search runs before the device joins the
  // list, so it can't find itself, and this return has nothing to undo.
  if (other && other->parent != dev->parent) return duplicate;

  // The name uses the counter before it is raised and the index after, so the first device is net0
  // with index 1. A device that brings its own name still uses up a number.
  if (!dev->name[0]) snprintf(dev->name, sizeof(dev->name), "net%d", static_cast<int>(ndev_name_counter));
  dev->index = ++ndev_name_counter;

  u32 tail = 0;
  if (ll->link_address_length >= sizeof(tail))
    memcpy(&tail, dev->link_address + ll->link_address_length - sizeof(tail), sizeof(tail));
  srandom(static_cast<u32>(random()) ^ tail);

  // This reference belongs to ndev_devices; the failure path below or ndev_detach drops it.
  ndev_get(dev);
  list_insert_back(&dev->link, &ndev_devices);

  int rc = cfg_register_block(&dev->settings.block, nullptr, dev->name);
  if (rc == 0) {
    for (size_t i = 0; i < ndev_hooks.size(); i++) {
      const ndev_hook& hook = ndev_hooks[i];
      if (!hook.probe) continue;
      rc = hook.probe(dev);
      if (rc) {
        remove_hooks_before(dev, i);
        break;
      }
    }
    if (rc == 0) return 0;
  }
  // Undoes the registration in reverse. The name counter isn't lowered, so a failed attach leaves
  // a gap in the numbers.
  settings_leave(dev);
  list_unlink(&dev->link);
  ndev_put(dev);
  return rc;
}

void ndev_detach(network_device* dev) {
  ndev_close_device(dev);
  remove_hooks_before(dev, ndev_hooks.size());
  settings_leave(dev);
  list_unlink(&dev->link);
  // With no device left, numbering restarts, so the next automatic name is net0 again.
  if (list_empty(&ndev_devices)) ndev_name_counter = 0;
  ndev_put(dev);
}

void ndev_release(refcounter* counter) {
  network_device* dev = owner_at<network_device>(counter, offsetof(network_device, refcnt));
  backoff_stop(&dev->link_block);
  ndev_flush_sends(dev);
  // A device released while marked open would hand deferred buffers back
  // to its driver; give them up here.
  dev->tx_deferred.flush([dev](iochunk_handle chunk) { ndev_account_send(dev, chunk.take(), canceled); });
  ndev_flush_received(dev);
  cfg_clear_block(&dev->settings.block);
  free(dev);
}

// ---- Open, close, interrupts, polling ----

int ndev_open_device(network_device* dev) {
  if (ndev_is_open(dev)) return 0;
  // Set before the driver runs, so code called from its open already sees an open device; a
  // failure clears it again.
  dev->state |= ndev_state_open;
  int rc = dev->op->open(dev);
  if (rc) {
    dev->state &= ~u32{ndev_state_open};
    return rc;
  }
  list_insert_front(&dev->open_link, &ndev_open_devices);
  ndev_notify_hooks(dev);
  return 0;
}

void ndev_close_device(network_device* dev) {
  if (!ndev_is_open(dev)) return;
  for (u32 i = 0; i < dev->config_count; i++) {
    config_slot* slot = &dev->configs[i];
    // A run cut short ends as canceled; otherwise the slot would claim a
    // configuration in progress on a closed device forever.
    if (slot->status == ndev_config_incomplete) slot->status = canceled;
    iface_reset(&slot->job, canceled);
  }
  list_unlink(&dev->open_link);
  // Cleared before the flush below: each finished send resends a deferred buffer, and ndev_send
  // must then answer unreachable instead of calling a driver that has closed.
  dev->state &= ~u32{ndev_state_open};
  ndev_notify_hooks(dev);
  dev->op->close(dev);
  ndev_flush_sends(dev);
  ndev_flush_received(dev);
}

void ndev_set_irq(network_device* dev, int enable) {
  if (!dev->op->irq || (dev->state & ndev_state_irq_unsupported)) return;
  dev->op->irq(dev, enable);
  dev->state &= ~u32{ndev_state_irq_enabled};
  if (enable) dev->state |= ndev_state_irq_enabled;
}

void ndev_service(network_device* dev) {
  if (!ndev_is_open(dev)) return;
  bench_count(bench_counter::device_polls);
  dev->op->poll(dev);
}

// ---- Transmit ----

int ndev_send(network_device* dev, iochunk_handle chunk) {
  // The queue owns the buffer from here on; the driver only borrows it.
  borrowed_chunk lent(chunk.get());
  dev->tx_queue.push(chunk.take());
  int rc;
  if (!ndev_is_open(dev)) {
    rc = unreachable;
  } else if (iochunk_len(lent.get()) > dev->max_pkt_len) {
    rc = oversized;
  } else {
    // When the driver returns an error, it must not have finished or deferred the buffer itself,
    // because ndev_finish_send below still has to take it off tx_queue.
    rc = dev->op->transmit(dev, lent);
    if (rc == 0) return 0;
  }
  ndev_finish_send(dev, lent, rc);
  return rc;
}

void ndev_finish_send(network_device* dev, borrowed_chunk chunk, int status) {
  ndev_account_send(dev, dev->tx_queue.remove(chunk.get()), status);
  // One completion makes room for one deferred buffer. The result can be dropped because a failing
  // ndev_send has already finished and counted that buffer.
  if (iochunk_handle next = dev->tx_deferred.pop()) (void)ndev_send(dev, next.take());
}

void ndev_finish_next_send(network_device* dev, int status) {
  if (iochunk* oldest = dev->tx_queue.front()) ndev_finish_send(dev, borrowed_chunk(oldest), status);
}

// The driver must return 0 from transmit after this, since the buffer is no longer on tx_queue. A
// deferral counts as an error, so a buffer that goes out later adds to both bad and good.
void ndev_defer_send(network_device* dev, borrowed_chunk chunk) {
  dev->tx_deferred.push(dev->tx_queue.remove(chunk.get()));
  ndev_counters_record(&dev->tx_stats, deferred);
}

void ndev_account_send(network_device* dev, iochunk_handle chunk, int status) {
  if (status == 0) {
    dev->tx_stats.good++;
  } else {
    ndev_counters_record(&dev->tx_stats, status);
  }
}

void ndev_flush_sends(network_device* dev) {
  while (!dev->tx_queue.empty()) ndev_finish_next_send(dev, canceled);
}

// ---- Receive ----

void ndev_queue_received(network_device* dev, iochunk_handle chunk) {
  bench_count(bench_counter::frames_received);
  dev->rx_queue.push(chunk.take());
  dev->rx_stats.good++;
}

void ndev_drop_received(network_device* dev, iochunk_handle chunk, int status) {
  if (status == 0) {
    dev->rx_stats.good++;
  } else {
    ndev_counters_record(&dev->rx_stats, status);
  }
}

iochunk_handle ndev_take_received(network_device* dev) { return dev->rx_queue.pop(); }

void ndev_flush_received(network_device* dev) {
  while (iochunk_handle chunk = ndev_take_received(dev)) ndev_drop_received(dev, chunk.take(), canceled);
}

// bad counts every error, while the slots keep four codes. A new code replaces the slot with the
// smallest count, the first one on a tie: with counts 5, 1, 3, 1 it takes the second slot. Unused
// slots hold 0 and so go first.
void ndev_counters_record(ndev_counters* counters, int code) {
  counters->bad++;
  auto& slots = counters->errors;
  for (auto& slot : slots) {
    if (slot.code == code) {
      slot.count++;
      return;
    }
  }
  size_t least = 0;
  for (size_t i = 1; i < ndev_error_slots; i++)
    if (slots[i].count < slots[least].count) least = i;
  slots[least].code = code;
  slots[least].count = 1;
}

// ---- Link state ----

void ndev_set_link_status(network_device* dev, int status) {
  backoff_stop(&dev->link_block);
  dev->link_status = status;
  ndev_notify_hooks(dev);
}

void ndev_report_link_down(network_device* dev) {
  // Any other error stays in place, so a more specific cause survives and repeated reports don't
  // run the hooks again.
  if (dev->link_status == 0 || dev->link_status == ndev_link_unknown)
    ndev_set_link_status(dev, ndev_link_down);
}

void ndev_block_link(network_device* dev, u64 ticks) { backoff_start(&dev->link_block, ticks); }

void ndev_unblock_link(network_device* dev) { backoff_stop(&dev->link_block); }

// ---- Hooks and lookups ----

void ndev_notify_hooks(network_device* dev) {
  for (const ndev_hook& hook : ndev_hooks)
    if (hook.notify) hook.notify(dev);
}

// The literal name netX stands for the most recently opened device. The lookups take no reference,
// so a caller that keeps the result needs ndev_get.
network_device* ndev_find_by_name(const char* name) {
  if (strcmp(name, "netX") == 0) return ndev_most_recent_open();
  list_for_each(node, &ndev_devices) {
    network_device* dev = device_of(node);
    if (strcmp(dev->name, name) == 0) return dev;
  }
  return nullptr;
}

network_device* ndev_most_recent_open() {
  if (list_empty(&ndev_open_devices)) return nullptr;
  return list_entry(ndev_open_devices.next, network_device, open_link);
}

network_device* ndev_find_by_link_address(const link_layer* ll, const void* ll_address) {
  list_for_each(node, &ndev_devices) {
    network_device* dev = device_of(node);
    if (dev->ll == ll && memcmp(dev->link_address, ll_address, ll->link_address_length) == 0) return dev;
  }
  return nullptr;
}

network_device* ndev_vlan_lookup(network_device*, u32) { return nullptr; }

}  // namespace vesk
