// TFTP throughput from tftpd-hpa in a test-made network namespace: 32 MiB
// fetched over a TAP device with the block size the server agrees to
// (1432 bytes asked), the stack stepping as fast as frames arrive.
// Needs root; skipped otherwise.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <time.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/backoff.h"
#include "core/bgproc.h"
#include "core/heap.h"
#include "core/open.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "net/ipv4.h"
#include "net/neighbour.h"
#include "net/netdevice.h"
#include "net/protocols/tftp.h"
#include "settings/predefined.h"
#include "settings/tree.h"
#include "support/fake_platform.h"
#include "support/peer_daemon.h"
#include "support/tap_device.h"

namespace {

using namespace vesk::test;

constexpr size_t file_size = size_t{32} << 20;

double real_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Keeps the bytes where the offsets say; counts them.
struct image {
  vesk::refcounter refcnt{0, vesk::refcounter_free_nothing};
  vesk::iface xfer;
  std::string data;
  uint32_t blksize = 0;
  int status = 1;
};

int image_deliver(image* im, vesk::iochunk_handle chunk, const vesk::transfer_meta* meta) {
  size_t len = vesk::iochunk_len(chunk.get());
  size_t offset = static_cast<size_t>(meta->offset);
  if (len == 0) {
    if (offset > im->data.size()) im->data.resize(offset);
    return 0;
  }
  if (im->data.size() < offset + len) im->data.resize(offset + len);
  std::memcpy(&im->data[offset], chunk->data, len);
  return 0;
}
void image_closed(image* im, int status) {
  im->status = status;
  vesk::iface_terminate(&im->xfer, status);
}
constexpr vesk::iface_op image_ops[] = {
    vesk::iface_op_entry<&vesk::transfer_deliver, &image_deliver>(),
    vesk::iface_op_entry<&vesk::iface_close, &image_closed>(),
};
constexpr vesk::iface_desc image_desc = vesk::iface_desc_of<image>(offsetof(image, xfer), image_ops);

void step_until(tap_device& tap, image& im, double seconds) {
  double start = real_seconds(), last = start;
  while (im.status == 1 && real_seconds() - start < seconds) {
    if (one_shot_pending()) vesk::bgproc_run_next();
    vesk::ndev_receive_all(nullptr);
    vesk::backoff_expire_one();
    // The request's window is its block size; the last one seen while it
    // runs is the negotiated one.
    if (im.status == 1) im.blksize = static_cast<uint32_t>(vesk::transfer_window(&im.xfer));
    double now = real_seconds();
    uint64_t ms = uint64_t((now - last) * 1000);
    if (ms) {
      advance_ms(ms);
      last += double(ms) / 1000;
    }
    pollfd p{tap.fd(), POLLIN, 0};
    poll(&p, 1, 0);
  }
}

void tftp_from_tftpd_hpa(benchmark::State& state) {
  if (!can_use_namespaces() || !ensure_peer_tools() || !ensure_packages("tftpd-hpa")) {
    state.SkipWithError("needs root, /dev/net/tun and tftpd-hpa");
    return;
  }
  vesk::heap_init();
  net_namespace ns;
  auto tap = std::make_unique<tap_device>(ns, "vtap0", mac_address{0x52, 0x54, 0x00, 0x7e, 0x57, 0x15}, "192.0.2.1");
  scratch_dir dir;
  if (!ns.ok() || !tap->ok() || !dir.ok() || vesk::ndev_attach(tap->dev) || vesk::ndev_open_device(tap->dev)) {
    state.SkipWithError("no namespace");
    return;
  }
  uint8_t ip[4] = {192, 0, 2, 2}, mask[4] = {255, 255, 255, 0};
  (void)vesk::cfg_store(&tap->dev->settings.block, &vesk::setting_ip, ip, 4);
  (void)vesk::cfg_store(&tap->dev->settings.block, &vesk::setting_netmask, mask, 4);
  std::string file = dir.write_random("bench.img", file_size, 32);
  {
    peer_daemon tftpd(ns, "/usr/sbin/in.tftpd --foreground --address 192.0.2.1:69 --secure " + dir.path(),
                      dir.file("tftpd.log"));
    if (!tftpd.wait_listening("udp", 69, 5000)) {
      state.SkipWithError("tftpd-hpa did not start");
      return;
    }
    uint32_t blksize = 0;
    for (auto _ : state) {
      image im;
      vesk::iface_init(&im.xfer, &image_desc, &im.refcnt);
      im.data.reserve(file_size);
      vesk::uri_parts* uri = vesk::uri_from_text("tftp://192.0.2.1/bench.img");
      int rc = vesk::opener_open_uri(&im.xfer, uri);
      vesk::uri_unref(uri);
      if (rc == 0) step_until(*tap, im, 120);
      if (rc != 0 || im.status != 0 || im.data != file) {
        state.SkipWithError("transfer failed");
        break;
      }
      blksize = im.blksize;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file_size));
    state.counters["blksize"] = blksize;
  }
  tap->detach();
  tap.reset();
  (void)vesk::ipv4_rebuild_routes();
  while (vesk::nbcache_evict_oldest()) {
  }
}
BENCHMARK(tftp_from_tftpd_hpa)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
