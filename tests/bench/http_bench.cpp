// Downloads of 1, 8 and 32 MiB from nginx in a namespace the benchmark
// makes, through the HTTP client and the fetcher into page memory. The
// stream under HTTP is a kernel TCP socket opened in the namespace (see
// support/host_stream.h), so the figures are the cost of HTTP, the
// fetcher and the image memory; the cost should grow linearly with size.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "boot/image.h"
#include "core.h"
#include "net/protocols/http.h"
#include "support/fake_platform.h"
#include "support/host_stream.h"
#include "support/peer_daemon.h"

namespace {

using vesk::iface;

struct job_record {
  vesk::refcounter refcnt;
  iface end;
  bool closed;
  int status;
};
void job_close(job_record* job, int status) {
  job->closed = true;
  job->status = status;
  vesk::iface_reset(&job->end, status);
}
constexpr vesk::iface_op job_ops[] = {vesk::iface_op_entry<&vesk::iface_close, &job_close>()};
constexpr vesk::iface_desc job_desc = vesk::iface_desc_of<job_record>(offsetof(job_record, end), job_ops);

void image_release(vesk::refcounter* counter) {
  auto* image = vesk::owner_at<vesk::boot_image>(counter, offsetof(vesk::boot_image, refcnt));
  (void)vesk::efi_umem_realloc(image->data, 0);
  image->uri.reset();
  vesk::free(image);
}

// One namespace with nginx serving the three files, for the whole run.
struct peer {
  std::unique_ptr<vesk::test::net_namespace> ns;
  vesk::test::scratch_dir dir;
  std::unique_ptr<vesk::test::peer_daemon> nginx;
  std::unique_ptr<vesk::test::host_stream_install> streams;
  bool ok = false;

  peer() {
    vesk::heap_init();
    vesk::test::state().tick_rate = 1000;
    if (!vesk::test::can_use_namespaces() || !vesk::test::ensure_packages("nginx")) return;
    ns = std::make_unique<vesk::test::net_namespace>();
    if (!ns->ok() || !dir.ok()) return;
    std::string www = dir.file("www");
    if (::system(("mkdir -p " + www + " && chmod 755 " + dir.path() + " " + www).c_str()) != 0) return;
    for (int mib : {1, 8, 32}) dir.write_random("www/" + std::to_string(mib) + ".bin", size_t(mib) << 20, mib);
    dir.write("nginx.conf", "daemon off; worker_processes 1; error_log " + dir.file("error.log") + "; pid " +
                                dir.file("nginx.pid") + ";\nevents { worker_connections 64; }\nhttp { access_log off; " +
                                "client_body_temp_path " + dir.file("t1") + "; proxy_temp_path " + dir.file("t2") +
                                "; fastcgi_temp_path " + dir.file("t3") + "; uwsgi_temp_path " + dir.file("t4") +
                                "; scgi_temp_path " + dir.file("t5") +
                                "; default_type application/octet-stream; keepalive_timeout 60;\n"
                                "server { listen 127.0.0.1:8080; root " + www + "; } }\n");
    nginx = std::make_unique<vesk::test::peer_daemon>(*ns, "nginx -c " + dir.file("nginx.conf") + " -p " + dir.path(),
                                                      dir.file("nginx.out"));
    if (!nginx->wait_listening("tcp", 8080, 5000)) return;
    streams = std::make_unique<vesk::test::host_stream_install>(ns->name());
    ok = true;
  }
};

peer& the_peer() {
  static peer p;
  return p;
}

// Downloads the URI into a fresh image; the length, or -1.
int64_t fetch(const std::string& uri) {
  job_record job{{0, vesk::refcounter_free_nothing}, {&vesk::iface_null, nullptr, &job_desc}, false, 0};
  auto* image = static_cast<vesk::boot_image*>(vesk::malloc_zeroed(sizeof(vesk::boot_image)));
  image->refcnt.release = image_release;
  vesk::list_init(&image->links);
  image->uri = vesk::adopt_ref(vesk::uri_from_text(uri.c_str()));
  int64_t length = -1;
  if (vesk::fetcher_start(&job.end, vesk::image_fetch_target(image)) == 0) {
    while (!job.closed) {
      vesk::bgproc_run_next();
      vesk::backoff_expire_one();
      vesk::test::advance_ms(1);
    }
    if (job.status == 0) length = static_cast<int64_t>(image->length);
  }
  vesk::refcounter_drop(&image->refcnt);
  return length;
}

void BM_HttpFetch(benchmark::State& state) {
  peer& p = the_peer();
  if (!p.ok) {
    state.SkipWithError("needs root, nginx and network namespaces");
    return;
  }
  int64_t mib = state.range(0);
  std::string uri = "http://127.0.0.1:8080/" + std::to_string(mib) + ".bin";
  for (auto _ : state) {
    if (fetch(uri) != (mib << 20)) {
      state.SkipWithError("the download failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * (mib << 20));
  state.counters["seconds_per_MiB"] =
      benchmark::Counter(static_cast<double>(state.iterations() * mib),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1024);
}
BENCHMARK(BM_HttpFetch)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
