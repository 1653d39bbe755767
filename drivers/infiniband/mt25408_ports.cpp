// mt25408 family: the PCI probe and remove, port typing, and the two
// ways a port runs: as an InfiniBand port registered with the core, or
// as an Ethernet network device whose frames travel through one queue
// pair of the adapter.
//
// The adapter is started during probe only to learn and register its
// ports, then stopped until a port is opened.
#include "core.h"
#include "drivers/infiniband/mt25408.h"
#include "infiniband.h"
#include "net.h"
#include "platform.h"
#include "protocols.h"

namespace vesk {

namespace {

constexpr int err_inval = error_code(errnum::einval, errfile_mt25408);
constexpr int err_nomem = error_code(errnum::enomem, errfile_mt25408);
constexpr int err_nodev = error_code(errnum::enodev, errfile_mt25408);

constexpr u32 op_open_port = 0x009;
constexpr u32 op_close_port = 0x00a;
constexpr u32 op_set_port = 0x00c;
constexpr u32 op_query_port = 0x043;
constexpr u32 op_sense_port = 0x04d;
// These are separate bits in the first word of query-port's answer, not one enumerated value. A
// port can carry both, and then choose_type has to sense which one applies.
constexpr u32 port_ib_capable = 1u << 24;
constexpr u32 port_eth_capable = 1u << 25;
enum : u32 { sensed_none = 0, sensed_ib = 1, sensed_eth = 2 };
// The station address in query-port's answer.
constexpr u32 port_mac_at = 0x12;
constexpr u32 set_port_eth = 1;
// Set-port's input modifier for the Ethernet receive-steering block.
constexpr u32 set_port_steering = 0x100;
constexpr u32 steering_default = 1u << 31;

// Sized for all buffers the queue pair can have outstanding: 2 sends and 4 receives make at most 6
// completions, which fit in 8 entries. Keep it a power of two, since create_cq passes its
// logarithm to the adapter and poll_cq uses one bit of the running index as the lap.
constexpr u32 eth_cq_entries = 8;
constexpr u32 eth_send_entries = 2;
constexpr u32 eth_recv_entries = 4;

void put(u8* block, u32 at, u32 value) { store_be32(block + at, value); }

u32 port_number(const mt25408_port* port) { return port->ibdev->port; }

// The answer comes back through the output mailbox with its full length, so `answer` must have
// room for 64 bytes even when the caller wants a single field.
int query_port(mt25408_adapter* hca, u32 port, u8* answer) {
  return mt25408_cmd(hca, mt25408_opcode(op_query_port, 0, false, 64, true), 0, nullptr, port, answer);
}

// `block` must be a full 1024 bytes, because the command copies that much whatever the caller
// filled in. `in_mod` is the port number, to which eth_open adds set_port_steering for its second
// block.
int set_port(mt25408_adapter* hca, u32 op_mod, u32 in_mod, const u8* block) {
  return mt25408_cmd(hca, mt25408_opcode(op_set_port, 1024, true, 0, false), op_mod, block, in_mod, nullptr);
}

// Which way a port runs.
int choose_type(mt25408_adapter* hca, u32 port, const mt25408_port_type** type) {
  u8 answer[64];
  if (int rc = query_port(hca, port, answer); rc != 0) return rc;
  u32 caps = load_be32(answer);
  bool ib = caps & port_ib_capable;
  bool eth = caps & port_eth_capable;
  *type = &mt25408_ib_port_type;
  // One capability needs no sensing. With the Ethernet bit alone the port becomes Ethernet; with
  // the InfiniBand bit alone, or with neither bit, the default set above stands.
  if (!(ib && eth)) {
    if (eth) *type = &mt25408_eth_port_type;
    return 0;
  }
  if (!hca->limits.can_sense) return 0;
  u64 start = efi_ticks();
  // Sensing takes no pause between commands; a port that says nothing
  // for half a second is run as InfiniBand.
  while (efi_ticks() - start < efi_tick_rate() / 2) {
    u8 sensed[8];
    if (int rc = mt25408_cmd(hca, mt25408_opcode(op_sense_port, 0, false, 8, false), 0, nullptr, port, sensed);
        rc != 0)
      return rc;
    // The low two bits are the answer. The `continue` belongs to the while loop, so "nothing yet"
    // repeats the command until the time is up. The one value left, 3, is an error, and that makes
    // the whole probe fail.
    switch (load_be32(sensed + 4) & 3) {
      case sensed_none: continue;
      case sensed_ib: return 0;
      case sensed_eth: *type = &mt25408_eth_port_type; return 0;
      default: return err_inval;
    }
  }
  return 0;
}

// ---- InfiniBand ports ----

int ib_register(mt25408_adapter*, mt25408_port* port) {
  // What the refresh could not learn is learnt again when the port opens.
  (void)ibsmc_refresh(port->ibdev, mt25408_local_mad);
  return ibport_register(port->ibdev);
}

// The reported link flag is ignored, as the refresh goes back to the adapter through local MADs
// for the port's state.
void ib_state_change(mt25408_adapter*, mt25408_port* port, int) {
  (void)ibsmc_refresh_notify(port->ibdev, mt25408_local_mad);
}

void ib_unregister(mt25408_adapter*, mt25408_port* port) { ibport_unregister(port->ibdev); }

// ---- Ethernet ports ----

mt25408_port* port_of(network_device* netdev) { return static_cast<mt25408_port*>(netdev->priv); }
// Goes through the port device, which Ethernet ports have as well, so it depends on the probe
// having set drv_priv first.
mt25408_adapter* adapter_of(mt25408_port* port) { return static_cast<mt25408_adapter*>(port->ibdev->drv_priv); }

void eth_complete_send(ib_port_device*, ib_qpair* qp, iochunk* chunk, int status) {
  ndev_finish_send(static_cast<network_device*>(qp->owner_priv), borrowed_chunk(chunk), status);
}

// Each path passes the chunk on once with take(), either to the receive queue or to the drop
// function. A tagged frame goes to the VLAN device for its tag. If there is none, the frame is
// dropped on the underlying device, with the completion's own error when it has one and err_nodev
// otherwise.
void eth_complete_recv(ib_port_device*, ib_qpair* qp, const ib_ud_addr*, const ib_ud_addr* source,
                       iochunk_handle chunk, int status) {
  auto* netdev = static_cast<network_device*>(qp->owner_priv);
  // Buffers handed back at close come without addresses.
  if (source && source->vlan_present) {
    network_device* vlan = ndev_vlan_lookup(netdev, source->vlan);
    if (!vlan) return ndev_drop_received(netdev, chunk.take(), status != 0 ? status : err_nodev);
    netdev = vlan;
  }
  if (status != 0) return ndev_drop_received(netdev, chunk.take(), status);
  ndev_queue_received(netdev, chunk.take());
}

constexpr ib_cqueue_ops eth_cq_ops = {.send_done = eth_complete_send, .recv_done = eth_complete_recv};

iochunk* eth_alloc_recv(size_t length) { return iochunk_alloc(length); }
constexpr ib_qpair_ops eth_qp_ops = {.alloc_recv = eth_alloc_recv};

// The queue pair goes first because it still refers to the completion queue. Null members are
// skipped and both are cleared at the end, so this also serves an open that failed halfway.
void eth_destroy_queues(mt25408_port* port) {
  if (port->eth_qp) ibqp_destroy(port->ibdev, port->eth_qp);
  if (port->eth_cq) ibcq_destroy(port->ibdev, port->eth_cq);
  port->eth_qp = nullptr;
  port->eth_cq = nullptr;
}

// Takes a reference on the adapter, builds the queues, configures the port and opens it last.
// After the first step `rc` carries the outcome: each later stage runs only while it is zero, and
// one exit undoes everything. It starts as err_nomem so that a queue that could not be created
// needs no branch of its own.
int eth_open(network_device* netdev) {
  mt25408_port* port = port_of(netdev);
  mt25408_adapter* hca = adapter_of(port);
  ib_port_device* dev = port->ibdev;
  if (int rc = mt25408_open_adapter(hca); rc != 0) return rc;
  int rc = err_nomem;
  port->eth_cq = ibcq_create(dev, eth_cq_entries, &eth_cq_ops);
  if (port->eth_cq)
    port->eth_qp = ibqp_create(dev, ib_qpt_eth, eth_send_entries, port->eth_cq, eth_recv_entries, port->eth_cq,
                               &eth_qp_ops);
  if (port->eth_qp) {
    // Both completion callbacks read the network device from here, so it has to be set before
    // buffers are posted and completions can arrive.
    port->eth_qp->owner_priv = netdev;
    rc = ibqp_modify(dev, port->eth_qp);
  }
  if (rc == 0) {
    // Buffers are posted before the port is opened, so the first frames to arrive find somewhere
    // to land.
    ibqp_fill_recv(dev, port->eth_qp);
    u8 block[1024] = {};
    put(block, 0x00, 0x00000007);
    put(block, 0x04, 0x00000612);
    put(block, 0x08, 0x00080000);
    put(block, 0x0c, 0x00080000);
    rc = set_port(hca, set_port_eth, port_number(port), block);
  }
  if (rc == 0) {
    // An Ethernet port has a single queue pair, so its number goes into all the steering fields,
    // twice together with the default flag.
    u32 qpn = port->eth_qp->qpn;
    u8 block[1024] = {};
    put(block, 0x00, qpn);
    put(block, 0x08, 0x00000080);
    put(block, 0x0c, 0x007e007f);
    put(block, 0x14, qpn | steering_default);
    put(block, 0x18, qpn | steering_default);
    rc = set_port(hca, set_port_eth, port_number(port) + set_port_steering, block);
  }
  if (rc == 0) rc = mt25408_cmd(hca, op_open_port, 0, nullptr, port_number(port), nullptr);
  if (rc != 0) {
    eth_destroy_queues(port);
    mt25408_close_adapter(hca);
  }
  return rc;
}

// The port is closed before its queues go away, so that it stops taking in frames for them. A
// failure of that command does not stop the teardown, which must still give back the adapter
// reference eth_open took.
void eth_close(network_device* netdev) {
  mt25408_port* port = port_of(netdev);
  mt25408_adapter* hca = adapter_of(port);
  (void)mt25408_cmd(hca, op_close_port, 0, nullptr, port_number(port), nullptr);
  eth_destroy_queues(port);
  mt25408_close_adapter(hca);
}

int eth_transmit(network_device* netdev, borrowed_chunk chunk) {
  mt25408_port* port = port_of(netdev);
  ib_qpair* qp = port->eth_qp;
  // Two sends fill the queue: a third frame waits for the next completion
  // instead of being lost.
  if (qp->send.fill >= qp->send.entries) {
    ndev_defer_send(netdev, chunk);
    return 0;
  }
  // No destination is passed because the frame already starts with its Ethernet header; post_send
  // copies address fields for datagram pairs, not for this type.
  return ibqp_post_send(port->ibdev, qp, nullptr, chunk.get());
}

// The adapter's event queue (link changes reach the state change below),
// then the port's completion queue.
void eth_poll(network_device* netdev) { ibport_poll_events(port_of(netdev)->ibdev); }

constexpr ndev_ops eth_ops = {eth_open, eth_close, eth_transmit, eth_poll, nullptr};

// Needs a running adapter, since the station address comes from a firmware command; the probe
// therefore registers ports before it stops the adapter. On failure nothing stays registered,
// which the probe relies on: it unregisters the ports before the failing one, not that one itself.
int eth_register(mt25408_adapter* hca, mt25408_port* port) {
  u8 answer[64];
  if (int rc = query_port(hca, port_number(port), answer); rc != 0) return rc;
  memcpy(port->netdev->hw_address, answer + port_mac_at, eth_address_length);
  if (int rc = ndev_attach(port->netdev); rc != 0) return rc;
  if (!hca->has_vpd) return 0;
  if (int rc = nvopt_register(&port->nvo, &port->netdev->settings.block); rc != 0) {
    ndev_detach(port->netdev);
    return rc;
  }
  return 0;
}

void eth_state_change(mt25408_adapter*, mt25408_port* port, int link_active) {
  if (link_active) {
    ndev_set_link_status(port->netdev, 0);
  } else {
    ndev_report_link_down(port->netdev);
  }
}

void eth_unregister(mt25408_adapter* hca, mt25408_port* port) {
  if (hca->has_vpd) nvopt_unregister(&port->nvo);
  ndev_detach(port->netdev);
}

// ---- The adapter's ports ----

void drop_ports(mt25408_adapter* hca) {
  // Entries the probe never filled are null and skipped. Others may still hold a reference to the
  // network device after this put, so its operations are replaced first; otherwise a late call
  // would reach an adapter that is about to be freed.
  for (mt25408_port& port : hca->ports) {
    if (port.netdev) {
      port.netdev->op = &ndev_null_ops;
      ndev_put(port.netdev);
    }
    if (port.ibdev) ibport_put(port.ibdev);
    port.netdev = nullptr;
    port.ibdev = nullptr;
    port.type = nullptr;
  }
}

// The VPD read-write fields of the ports' option blocks.
constexpr u32 vpd_options[mt25408_max_ports] = {vpd_key(vpd_tag_read_write, 'V', '5'),
                                                vpd_key(vpd_tag_read_write, 'V', '6')};

}  // namespace

constinit const mt25408_port_type mt25408_ib_port_type = {ib_register, ib_state_change, ib_unregister};
constinit const mt25408_port_type mt25408_eth_port_type = {eth_register, eth_state_change, eth_unregister};

// Works in separate passes: allocate the devices of all ports, choose all types, attach the
// options, then register. A failure in the early passes thus has no registration to undo and can
// go straight to `stop`.
int mt25408_probe(pci_function* func) {
  mt25408_adapter* hca = nullptr;
  if (int rc = mt25408_bring_up(func, &hca); rc != 0) return rc;
  int rc = 0;
  u32 registered = 0;
  for (u32 number = 1; number <= hca->limits.ports; ++number) {
    mt25408_port& port = hca->ports[number - 1];
    port.ibdev = ibport_alloc(0);
    port.netdev = ether_create_device(0);
    if (!port.ibdev || !port.netdev) {
      rc = err_nomem;
      goto stop;
    }
    port.ibdev->parent = &func->dev;
    port.ibdev->port = number;
    port.ibdev->drv_priv = hca;
    port.ibdev->op = &mt25408_ib_ops;
    port.netdev->op = &eth_ops;
    port.netdev->parent = &func->dev;
    port.netdev->priv = &port;
  }
  for (u32 number = 1; number <= hca->limits.ports; ++number) {
    rc = choose_type(hca, number, &hca->ports[number - 1].type);
    if (rc != 0) goto stop;
  }
  // An adapter without VPD has nowhere to keep options.
  hca->has_vpd = vpd_nvstore_attach(&hca->vpd, func) == 0;
  if (hca->has_vpd)
    for (u32 number = 1; number <= hca->limits.ports; ++number) {
      mt25408_port& port = hca->ports[number - 1];
      // Port 1 keeps its options in field V5 and port 2 in V6. The option block is tied to the
      // network device's reference count because it lives and dies with that device's settings.
      vpd_nvstore_options_attach(&hca->vpd, vpd_options[number - 1], &port.nvo, &port.netdev->refcnt);
    }
  for (; registered < hca->limits.ports; ++registered) {
    mt25408_port& port = hca->ports[registered];
    rc = port.type->register_port(hca, &port);
    if (rc != 0) goto unregister;
  }
  // Registering a port may already have led to its being opened. The adapter then has to keep
  // running, and the last close will stop it.
  if (hca->open_count == 0) mt25408_stop(hca);
  return 0;

// `registered` counts the ports that succeeded. If the second port fails it is 1, so the loop
// unregisters index 0 and ends.
unregister:
  while (registered-- > 0) hca->ports[registered].type->unregister_port(hca, &hca->ports[registered]);
stop:
  if (hca->open_count == 0) mt25408_stop(hca);
  drop_ports(hca);
  mt25408_adapter_free(hca);
  return rc;
}

void mt25408_remove(pci_function* func) {
  auto* hca = static_cast<mt25408_adapter*>(func->priv);
  // Runs downwards, the reverse of registration. The unsigned counter ends cleanly because the
  // test fails at 0, before a port number of 0 could be used as an index.
  for (u32 number = hca->limits.ports; number >= 1; --number) {
    mt25408_port& port = hca->ports[number - 1];
    if (port.type) port.type->unregister_port(hca, &port);
  }
  drop_ports(hca);
  mt25408_adapter_free(hca);
}

// The table does not say whether a device is InfiniBand or Ethernet; choose_type asks the firmware
// about each port instead.
const pci_id_entry mt25408_ids[mt25408_id_count] = {
    {"mt25408", 0x15b3, 0x6340, 0}, {"mt25418", 0x15b3, 0x634a, 0}, {"mt26418", 0x15b3, 0x6732, 0},
    {"mt26428", 0x15b3, 0x673c, 0}, {"mt26438", 0x15b3, 0x6746, 0}, {"mt26488", 0x15b3, 0x6778, 0},
    {"mt25448", 0x15b3, 0x6368, 0}, {"mt26448", 0x15b3, 0x6750, 0}, {"mt25458", 0x15b3, 0x6372, 0},
    {"mt26458", 0x15b3, 0x675a, 0}, {"mt26468", 0x15b3, 0x6764, 0}, {"mt26478", 0x15b3, 0x676e, 0},
};

}  // namespace vesk
