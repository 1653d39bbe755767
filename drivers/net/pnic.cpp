/*
 * Sends and receives frames through an adapter that carries out each operation as one synchronous
 * command on its I/O ports. The probe creates the device, checks that the adapter answers and
 * attaches it; after that the entries of pnic_ops are thin wrappers round pnic_command. Transmit
 * finishes its frame before it returns, and poll fetches one frame at a time until the queue is
 * empty. The port region in pnic_nic is the driver's only state of its own and has to be set
 * before the first command.
 */
#include "drivers/net/pnic.h"

#include "drivers/net/pci_netdev.h"

namespace vesk {
namespace {

constexpr int no_memory = error_code(errnum::enomem, errfile_pnic, 1);
constexpr int install_failed = error_code(errnum::eio, errfile_pnic, 1);
constexpr int tx_failed = error_code(errnum::eio, errfile_pnic, 2);
constexpr int rx_failed = error_code(errnum::eio, errfile_pnic, 3);
constexpr int rx_no_memory = error_code(errnum::enomem, errfile_pnic, 2);
// The emulator reported a frame longer than the buffer; only the buffer's
// worth was read.
constexpr int rx_too_long = error_code(errnum::emsgsize, errfile_pnic, 1);

pnic_nic* nic_of(network_device* dev) { return static_cast<pnic_nic*>(dev->priv); }

int pnic_open(network_device*) { return 0; }
void pnic_close(network_device*) {}

int pnic_transmit(network_device* dev, borrowed_chunk chunk) {
  // Every buffer of the stack has room for the minimum frame; one that
  // has not goes out short.
  (void)iochunk_pad(chunk.get(), pnic_min_frame);
  u16 status = pnic_command(nic_of(dev), pnic_cmd_transmit, chunk->data, static_cast<u16>(iochunk_len(chunk.get())),
                            nullptr, 0, nullptr);
  // The command has run to its end by now, so the frame is finished here, with its error if there
  // was one, and pnic_poll needs no transmit side. The outcome travels with the completion, which
  // is why the return value stays 0.
  ndev_finish_send(dev, chunk, status == pnic_status_ok ? 0 : tx_failed);
  return 0;
}

void pnic_poll(network_device* dev) {
  const pnic_nic* nic = nic_of(dev);
  for (;;) {
    u8 queued[2];
    // Asked anew on each pass, since frames can arrive while others are being fetched.
    if (pnic_command(nic, pnic_cmd_rx_queue_length, nullptr, 0, queued, sizeof(queued), nullptr) != pnic_status_ok)
      return;
    if (load_le16(queued) == 0) return;
    iochunk_handle chunk(iochunk_alloc(pnic_rx_buffer_size));
    if (!chunk) {
      ndev_drop_received(dev, {}, rx_no_memory);
      return;
    }
    u16 length = 0;
    // A refused command ends the poll; going round again could repeat the same failure without
    // end.
    if (pnic_command(nic, pnic_cmd_receive, nullptr, 0, chunk->data, pnic_rx_buffer_size, &length) !=
        pnic_status_ok) {
      ndev_drop_received(dev, chunk.take(), rx_failed);
      return;
    }
    if (length > pnic_rx_buffer_size) {
      ndev_drop_received(dev, chunk.take(), rx_too_long);
      continue;
    }
    iochunk_put(chunk.get(), length);
    ndev_queue_received(dev, chunk.take());
  }
}

void pnic_irq(network_device* dev, int enable) {
  u8 mask = enable ? 1 : 0;
  (void)pnic_command(nic_of(dev), pnic_cmd_irq_mask, &mask, 1, nullptr, 0, nullptr);  // its message says it
}

constexpr ndev_ops pnic_ops = {
    .open = pnic_open,
    .close = pnic_close,
    .transmit = pnic_transmit,
    .poll = pnic_poll,
    .irq = pnic_irq,
};

}  // namespace

// The order of the exchange is fixed: input length and bytes, then the command number, then
// status, output length and output bytes. With a capacity of 1514 and a reported length of 1600,
// `output_len` gets 1600 but 1514 bytes are stored, so the caller has to compare the two, as
// pnic_poll does.
u16 pnic_command(const pnic_nic* nic, u16 command, const void* input, u16 input_len, void* output, u16 capacity,
                 u16* output_len) {
  if (input) {
    nic->io.write16(pnic_reg::length, input_len);
    const u8* bytes = static_cast<const u8*>(input);
    for (u16 i = 0; i < input_len; i++) nic->io.write8(pnic_reg::data, bytes[i]);
  }
  nic->io.write16(pnic_reg::command, command);
  u16 status = nic->io.read16(pnic_reg::command);
  u16 length = nic->io.read16(pnic_reg::length);
  if (output_len) {
    *output_len = length;
  } else if (length != capacity) {
    printf("pnic_command %#hx: wrong data length returned (expected %d, got %d)\n", command, capacity, length);
  }
  if (output) {
    if (length > capacity) {
      printf("pnic_command %#hx: output buffer too small (have %d, need %d)\n", command, capacity, length);
      length = capacity;
    }
    u8* bytes = static_cast<u8*>(output);
    for (u16 i = 0; i < length; i++) bytes[i] = nic->io.read8(pnic_reg::data);
  }
  if (status != pnic_status_ok)
    printf("PNIC command %#hx (len %#hx) failed with status %#hx\n", command, input_len, status);
  return status;
}

int pnic_probe(pci_function* func) {
  network_device* dev = pci_netdev_create(func, &pnic_ops, sizeof(pnic_nic));
  if (!dev) return no_memory;
  pnic_nic* nic = nic_of(dev);
  nic->io = port_region(static_cast<u16>(func->ioaddr));
  pci_enable_function(func);

  int rc = 0;
  u8 version_bytes[2] = {};
  u16 status = pnic_command(nic, pnic_cmd_api_version, nullptr, 0, version_bytes, sizeof(version_bytes), nullptr);
  if (status != pnic_status_ok) {
    printf("PNIC failed installation check, code %#hx\n", status);
    rc = install_failed;
  } else {
    u16 version = load_le16(version_bytes);
    // A differing version does not fail the probe: 0x0100 is printed as 1.0 against 1.1 and setup
    // goes on.
    if (version != pnic_api_version) {
      printf("Warning: API version mismatch! (NIC's is %d.%d, ours is %d.%d)\n", version >> 8, version & 0xff,
             pnic_api_version >> 8, pnic_api_version & 0xff);
    }
    if (version <= 0x0100) printf("** You may need to update your copy of Bochs **\n");
    // A failing MAC command has said so on the console; the address stays 0.
    (void)pnic_command(nic, pnic_cmd_mac, nullptr, 0, dev->hw_address, eth_address_length, nullptr);
    rc = ndev_attach(dev);
  }
  if (rc != 0) {
    // ndev_attach is the last step that can fail, so nothing has to be detached here.
    pci_netdev_release(func, dev);
    return rc;
  }
  ndev_set_link_status(dev, 0);
  return 0;
}

// The reset needs the port region in the device's private area, so it comes before the release.
void pnic_remove(pci_function* func) {
  auto* dev = static_cast<network_device*>(func->priv);
  ndev_detach(dev);
  (void)pnic_command(nic_of(dev), pnic_cmd_reset, nullptr, 0, nullptr, 0, nullptr);  // nothing to undo if refused
  pci_netdev_release(func, dev);
}

constinit const pci_id_entry pnic_ids[1] = {
    {"pnic", 0xfefe, 0xefef, 0},
};

}  // namespace vesk
