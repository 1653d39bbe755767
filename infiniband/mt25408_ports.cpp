// mt25408 family: the PCI probe and remove, port typing and the
// InfiniBand ports.
//
// The adapter is started during probe only to learn and register its
// ports, then stopped until a port is opened.
#include "core.h"
#include "infiniband/ib_smc.h"
#include "infiniband/mt25408.h"
#include "platform.h"

namespace vesk {

namespace {

constexpr int err_inval = error_code(errnum::einval, errfile_mt25408);
constexpr int err_nomem = error_code(errnum::enomem, errfile_mt25408);
constexpr int err_notsup = error_code(errnum::enotsup, errfile_mt25408);

constexpr u32 op_query_port = 0x043;
constexpr u32 op_sense_port = 0x04d;
constexpr u32 port_ib_capable = 1u << 24;
constexpr u32 port_eth_capable = 1u << 25;
enum : u32 { sensed_none = 0, sensed_ib = 1, sensed_eth = 2 };

// Which way a port runs: InfiniBand, or Ethernet (not carried by this
// build: such a port is refused).
int port_type(mt25408_adapter* hca, u32 port, bool* is_ib) {
  u8 answer[64];
  if (int rc = mt25408_cmd(hca, mt25408_opcode(op_query_port, 0, false, 64, true), 0, nullptr, port, answer);
      rc != 0)
    return rc;
  u32 caps = load_be32(answer);
  bool ib = caps & port_ib_capable;
  bool eth = caps & port_eth_capable;
  if (ib && eth) {
    *is_ib = true;
    if (!hca->limits.can_sense) return 0;
    u64 start = efi_ticks();
    // Sensing takes no pause between commands; a port that says nothing
    // for half a second is run as InfiniBand.
    while (efi_ticks() - start < efi_tick_rate() / 2) {
      u8 sensed[8];
      if (int rc = mt25408_cmd(hca, mt25408_opcode(op_sense_port, 0, false, 8, false), 0, nullptr, port, sensed);
          rc != 0)
        return rc;
      switch (load_be32(sensed + 4) & 3) {
        case sensed_none: continue;
        case sensed_ib: *is_ib = true; return 0;
        case sensed_eth: *is_ib = false; return 0;
        default: return err_inval;
      }
    }
    return 0;
  }
  *is_ib = !eth;
  return 0;
}

void drop_ports(mt25408_adapter* hca) {
  for (ib_port_device*& dev : hca->ports) {
    if (dev) ibport_put(dev);
    dev = nullptr;
  }
}

}  // namespace

int mt25408_probe(pci_function* func) {
  mt25408_adapter* hca = nullptr;
  if (int rc = mt25408_bring_up(func, &hca); rc != 0) return rc;
  int rc = 0;
  u32 registered = 0;
  for (u32 port = 1; port <= hca->limits.ports; ++port) {
    ib_port_device* dev = ibport_alloc(0);
    if (!dev) {
      rc = err_nomem;
      goto stop;
    }
    dev->parent = &func->dev;
    dev->port = port;
    dev->drv_priv = hca;
    dev->op = &mt25408_ib_ops;
    hca->ports[port - 1] = dev;
  }
  for (u32 port = 1; port <= hca->limits.ports; ++port) {
    bool is_ib = true;
    rc = port_type(hca, port, &is_ib);
    if (rc == 0 && !is_ib) {
      printf("mt25408: port %u runs as Ethernet, which this build does not carry\n", port);
      rc = err_notsup;
    }
    if (rc != 0) goto stop;
  }
  for (; registered < hca->limits.ports; ++registered) {
    ib_port_device* dev = hca->ports[registered];
    // What the refresh could not learn is learnt again when the port opens.
    (void)ibsmc_refresh(dev, mt25408_local_mad);
    rc = ibport_register(dev);
    if (rc != 0) goto unregister;
  }
  if (hca->open_count == 0) mt25408_stop(hca);
  return 0;

unregister:
  while (registered-- > 0) ibport_unregister(hca->ports[registered]);
stop:
  if (hca->open_count == 0) mt25408_stop(hca);
  drop_ports(hca);
  mt25408_adapter_free(hca);
  return rc;
}

void mt25408_remove(pci_function* func) {
  auto* hca = static_cast<mt25408_adapter*>(func->priv);
  for (u32 port = hca->limits.ports; port >= 1; --port)
    if (hca->ports[port - 1]) ibport_unregister(hca->ports[port - 1]);
  drop_ports(hca);
  mt25408_adapter_free(hca);
}

const pci_id_entry mt25408_ids[mt25408_id_count] = {
    {"mt25408", 0x15b3, 0x6340, 0}, {"mt25418", 0x15b3, 0x634a, 0}, {"mt26418", 0x15b3, 0x6732, 0},
    {"mt26428", 0x15b3, 0x673c, 0}, {"mt26438", 0x15b3, 0x6746, 0}, {"mt26488", 0x15b3, 0x6778, 0},
    {"mt25448", 0x15b3, 0x6368, 0}, {"mt26448", 0x15b3, 0x6750, 0}, {"mt25458", 0x15b3, 0x6372, 0},
    {"mt26458", 0x15b3, 0x675a, 0}, {"mt26468", 0x15b3, 0x6764, 0}, {"mt26478", 0x15b3, 0x676e, 0},
};

}  // namespace vesk
