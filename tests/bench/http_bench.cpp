// Downloads of 1, 8 and 32 MiB from nginx in a namespace the benchmark
// makes, into page memory through the fetcher and the HTTP client: over
// the whole stack (our TCP, IPv4 and Ethernet on a TAP device), and over
// a kernel TCP socket opened in the namespace (support/host_stream.h),
// which leaves the cost of HTTP, the fetcher and the image memory alone.
// The cost should grow linearly with size.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "boot/image.h"
#include "core.h"
#include "net/ipv4.h"
#include "net/netdevice.h"
#include "net/protocols/http.h"
#include "settings/predefined.h"
#include "settings/tree.h"
#include "support/fake_platform.h"
#include "support/host_stream.h"
#include "support/peer_daemon.h"
#include "support/tap_device.h"

namespace {

using vesk::iface;

// Both benchmarks share one lazily built peer and one download routine, and differ only in the
// server address and in whether kernel sockets replace the stack's own TCP. A download joins a job
// on the stack to the fetcher, then polls the network, the background processes and the timers by
// hand until the fetcher closes the job. The close handler records the status, and the image
// length is then checked against the expected file size. Setup failures leave the peer marked
// unusable, and the benchmarks then report themselves as skipped.
struct job_record {
  vesk::refcounter refcnt;
  iface end;
  bool closed;
  int status;
};
// Runs when the other side closes the interface. Setting closed ends the polling loop in fetch,
// and the reset unplugs an interface that lives on fetch's stack and must not be reached after it
// returns.
void job_close(job_record* job, int status) {
  job->closed = true;
  job->status = status;
  vesk::iface_reset(&job->end, status);
}
constexpr vesk::iface_op job_ops[] = {vesk::iface_op_entry<&vesk::iface_close, &job_close>()};
// The offset lets a call arriving on the interface find the job_record around it.
constexpr vesk::iface_desc job_desc = vesk::iface_desc_of<job_record>(offsetof(job_record, end), job_ops);

// Installed by fetch as the image's release function. It receives only the embedded counter and
// steps back by the member's offset to reach the image.
void image_release(vesk::refcounter* counter) {
  auto* image = vesk::owner_at<vesk::boot_image>(counter, offsetof(vesk::boot_image, refcnt));
  (void)vesk::efi_umem_realloc(image->data, 0);
  // The image is raw zeroed memory given back with free, which runs no destructor, so the URI
  // reference has to be dropped by hand first.
  image->uri.reset();
  vesk::free(image);
}

constexpr vesk::settings_change_hook ipv4_only_hooks[] = {vesk::ipv4_rebuild_routes};

// One namespace with nginx serving the three files on every address, and
// our TAP device in it, for the whole run.
struct peer {
  // Members are destroyed in reverse order, so the TAP device and nginx go before the scratch
  // directory, and the namespace they live in goes last.
  std::unique_ptr<vesk::test::net_namespace> ns;
  vesk::test::scratch_dir dir;
  std::unique_ptr<vesk::test::peer_daemon> nginx;
  std::unique_ptr<vesk::test::tap_device> tap;
  vesk::table_override<vesk::settings_change_hook> hooks{vesk::settings_change_hooks, ipv4_only_hooks};
  // Turns true only at the end of the constructor; each early return leaves it false.
  bool ok = false;

  peer() {
    vesk::heap_init();
    vesk::test::state().tick_rate = 1000;
    if (!vesk::test::can_use_namespaces() || !vesk::test::ensure_packages("nginx")) return;
    ns = std::make_unique<vesk::test::net_namespace>();
    if (!ns->ok() || !dir.ok()) return;
    std::string www = dir.file("www");
    // nginx workers may run as another user than the one that made the directories, so others need
    // permission to enter and read them.
    if (::system(("mkdir -p " + www + " && chmod 755 " + dir.path() + " " + www).c_str()) != 0) return;
    for (int mib : {1, 8, 32}) dir.write_random("www/" + std::to_string(mib) + ".bin", size_t(mib) << 20, mib);
    // With "daemon off" the started process stays the server itself, so peer_daemon can manage it.
    // Log, pid and temporary paths all point into the scratch directory, away from the system's
    // own.
    dir.write("nginx.conf", "daemon off; worker_processes 1; error_log " + dir.file("error.log") + "; pid " +
                                dir.file("nginx.pid") + ";\nevents { worker_connections 64; }\nhttp { access_log off; " +
                                "client_body_temp_path " + dir.file("t1") + "; proxy_temp_path " + dir.file("t2") +
                                "; fastcgi_temp_path " + dir.file("t3") + "; uwsgi_temp_path " + dir.file("t4") +
                                "; scgi_temp_path " + dir.file("t5") +
                                "; default_type application/octet-stream; keepalive_timeout 60;\n"
                                "server { listen 8080; root " + www + "; } }\n");
    nginx = std::make_unique<vesk::test::peer_daemon>(*ns, "nginx -c " + dir.file("nginx.conf") + " -p " + dir.path(),
                                                      dir.file("nginx.out"));
    // Waiting for the port keeps the first fetch from racing the server's start.
    if (!nginx->wait_listening("tcp", 8080, 5000)) return;
    tap = std::make_unique<vesk::test::tap_device>(*ns, "vtap0", vesk::test::mac_address{0x52, 0x54, 0, 0x7e, 0x57, 0x16},
                                                   "192.0.2.1");
    if (!tap->ok() || vesk::ndev_attach(tap->dev) != 0 || vesk::ndev_open_device(tap->dev) != 0) return;
    uint8_t ip[4] = {192, 0, 2, 2}, mask[4] = {255, 255, 255, 0};
    // Address and mask are both stored before the routes are rebuilt, since a route needs the two
    // together. Both ends share one /24, so no gateway is needed.
    if (vesk::cfg_store(&tap->dev->settings.block, &vesk::setting_ip, ip, 4) != 0 ||
        vesk::cfg_store(&tap->dev->settings.block, &vesk::setting_netmask, mask, 4) != 0 ||
        vesk::ipv4_rebuild_routes() != 0)
      return;
    ok = true;
  }
};

peer& the_peer() {
  // Built on first use and kept until exit. A failed setup is not retried, so later benchmarks
  // skip too.
  static peer p;
  return p;
}

// Downloads the URI into a fresh image; the length, or -1.
int64_t fetch(const std::string& uri) {
  // The counter frees nothing because the job is a local variable. Its interface starts on the
  // null interface until the fetcher plugs in.
  job_record job{{0, vesk::refcounter_free_nothing}, {&vesk::iface_null, nullptr, &job_desc}, false, 0};
  auto* image = static_cast<vesk::boot_image*>(vesk::malloc_zeroed(sizeof(vesk::boot_image)));
  image->refcnt.release = image_release;
  vesk::list_init(&image->links);
  image->uri = vesk::adopt_ref(vesk::uri_from_text(uri.c_str()));
  int64_t length = -1;
  if (vesk::fetcher_start(&job.end, vesk::image_fetch_target(image)) == 0) {
    // This loop is the scheduler: without it no frame is received, no process runs and no timer
    // expires. Each pass moves the test clock by 1 ms, whatever time really passed. It ends only
    // through job_close.
    while (!job.closed) {
      vesk::ndev_receive_all(nullptr);
      vesk::bgproc_run_next();
      vesk::backoff_expire_one();
      vesk::test::advance_ms(1);
    }
    // The length is read before the reference is dropped below, as that may run image_release.
    if (job.status == 0) length = static_cast<int64_t>(image->length);
  }
  vesk::refcounter_drop(&image->refcnt);
  return length;
}

void run_fetches(benchmark::State& state, const char* server) {
  int64_t mib = state.range(0);
  std::string uri = std::string("http://") + server + ":8080/" + std::to_string(mib) + ".bin";
  for (auto _ : state) {
    if (fetch(uri) != (mib << 20)) {
      state.SkipWithError("the download failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * (mib << 20));
  // The rate is MiB per second and kInvert turns it over: 80 MiB in 4 s is 20 MiB/s, shown as
  // 0.05.
  state.counters["seconds_per_MiB"] =
      benchmark::Counter(static_cast<double>(state.iterations() * mib),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1024);
}

// TAP device, TCP, HTTP, fetcher into page memory.
void BM_HttpFetchWholeStack(benchmark::State& state) {
  if (!the_peer().ok) {
    state.SkipWithError("needs root, nginx and network namespaces");
    return;
  }
  run_fetches(state, "192.0.2.1");
}
// Wall time is used because nginx works in another process, whose CPU time would not be counted.
BENCHMARK(BM_HttpFetchWholeStack)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

// Kernel TCP, HTTP, fetcher into page memory.
void BM_HttpFetchOverKernelTcp(benchmark::State& state) {
  if (!the_peer().ok) {
    state.SkipWithError("needs root, nginx and network namespaces");
    return;
  }
  // Lives until the function returns, so the other benchmark keeps the stack's own TCP.
  vesk::test::host_stream_install streams(the_peer().ns->name());
  run_fetches(state, "127.0.0.1");
  // The kept-alive connection goes with this benchmark's sockets.
  while (!vesk::list_empty(&vesk::http_pool_list)) {
    auto* entry =
        vesk::owner_at<vesk::connpool_entry>(vesk::http_pool_list.next, offsetof(vesk::connpool_entry, links));
    // The counter is saved and an extra reference held because expiring the entry may release its
    // owner, and with it the memory that entry points into.
    vesk::refcounter* held = entry->timer.refcnt;
    vesk::refcounter_take(held);
    vesk::connpool_take(entry);
    entry->expired(entry);
    vesk::refcounter_drop(held);
  }
}
BENCHMARK(BM_HttpFetchOverKernelTcp)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
