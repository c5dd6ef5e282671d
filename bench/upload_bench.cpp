// Upload throughput to the loopback ingest double: the upload service with 4
// workers drains 200 events of 200 KB (snapshot plus one crop) from a real
// queue, against a plain libcurl loop on 4 threads posting the same bodies
// in the same run, for the ratio.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/strings.h"
#include "eventupload/service.h"
#include "httptransport/transport.h"
#include "storage/storage.h"
#include "testing/ingest_double.h"

namespace {

namespace fs = std::filesystem;
// Both benchmarks build a fresh Env per iteration and keep their own sum of upload time, from
// which they report events per second. The service side fills a database and blob directories,
// then runs until the ingest double has seen kEvents uploads. The curl side has kWorkers threads
// send one prebuilt body until kEvents requests are done.
constexpr int kEvents = 200;
constexpr int kWorkers = 4;
const std::string kSnapshot(150 * 1024, 'S');
const std::string kCrop(50 * 1024, 'C');

struct Env {
  std::string dir;
  std::unique_ptr<fp::testing::IngestDouble> ingest;
  Env() {
    dir = (fs::temp_directory_path() / ("fp-upload-bench-" + fp::NewID().substr(0, 12))).string();
    fs::create_directories(dir);
    auto d = fp::testing::IngestDouble::Start();
    if (!d) std::abort();
    ingest = std::move(*d);
  }
  // The server goes first, before the directory is removed. The error_code overload keeps a failed
  // removal from throwing out of the destructor.
  ~Env() {
    ingest.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_ServiceUpload(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Env env;
    auto s = fp::storage::OpenWith(fp::Context::Background(), env.dir + "/state.db", {});
    if (!s) std::abort();
    auto repo = std::make_shared<fp::repositories::EventsRepo>((*s)->DB());
    for (int i = 0; i < kEvents; ++i) {
      fp::domain::Event e;
      e.ID = fp::NewID();
      e.DeviceID = "cam-1";
      e.CapturedAt = std::chrono::system_clock::now();
      e.Kind = "vehicle";
      e.PayloadJSON = R"({"crops":["vehicle"]})";
      // Two levels of directories come from the id's first four characters: an id starting "abcd"
      // lands in ab/cd/ followed by the whole id.
      e.BlobDir = e.ID.substr(0, 2) + "/" + e.ID.substr(2, 2) + "/" + e.ID;
      fs::path d = fs::path(env.dir) / "blobs" / "events" / e.BlobDir;
      fs::create_directories(d);
      // The temporary streams close at the end of their statements, so both files are complete
      // before the pending row that refers to them is inserted.
      std::ofstream(d / "snapshot.jpg") << kSnapshot;
      std::ofstream(d / "crop-vehicle.jpg") << kCrop;
      e.Status = "pending";
      if (!repo->Insert(fp::Context::Background(), e)) std::abort();
    }
    fp::eventupload::ServiceOptions o;
    o.DataDir = env.dir;
    o.BaseURL = env.ingest->BaseURL();
    o.Credentials = std::make_shared<fp::domain::CredentialHolder>();
    o.Credentials->Set({.RefreshToken = "k"});
    o.AgentVersion = "bench";
    o.Events = repo;
    o.Workers = kWorkers;
    o.HTTPClient = std::make_shared<fp::httptransport::Client>(fp::httptransport::New(), std::chrono::seconds(60));
    auto svc = fp::eventupload::NewService(std::move(o));
    auto [ctx, cancel] = fp::Context::Background().WithCancel();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    // The clock is already running, so the service's start counts as drain time. The thread holds
    // its own copy of the context.
    std::jthread t([&, ctx = ctx] { (void)svc->Run(ctx); });
    // Timing ends when the server has the last upload, whatever the service still does afterwards;
    // a drain of over 120 s aborts the benchmark.
    if (!env.ingest->WaitForUploads(kEvents, std::chrono::seconds(120))) std::abort();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    // Cancel has to come before the join, which waits for Run to return, and the join before the
    // database is closed under the workers.
    cancel();
    t.join();
    (*s)->Close();
    total += secs;
    state.ResumeTiming();
  }
  // Drain time only: the queue's setup and the service's shutdown are left out.
  state.counters["events_per_s"] = kEvents * static_cast<double>(state.iterations()) / total;
}

// Reporting the full size tells libcurl that the data was consumed; a smaller count would fail the
// transfer. Without a callback the responses would go to stdout.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

void BM_PlainCurlLoop(benchmark::State& state) {
  double total = 0;
  fp::eventupload::MultipartBody b{R"({"event_id":"x"})", kSnapshot, {{"vehicle", kCrop}}};
  for (auto _ : state) {
    state.PauseTiming();
    Env env;
    // Built once before the clock starts; the threads only read it, so multipart assembly is not
    // part of the measured time.
    auto built = fp::eventupload::BuildMultipart(b);
    if (!built) std::abort();
    const std::string url = env.ingest->BaseURL() + "/v1/events";
    std::atomic<int> next{0};
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    {
      std::vector<std::jthread> ts;
      for (int w = 0; w < kWorkers; ++w) {
        ts.emplace_back([&] {
          // An easy handle must not be used by two threads at once, so each worker has its own,
          // and keeps it for all its requests so that connections can be reused.
          CURL* c = curl_easy_init();
          curl_slist* h = nullptr;
          h = curl_slist_append(h, ("Content-Type: " + built->ContentType).c_str());
          h = curl_slist_append(h, "X-Event-Id: x");
          h = curl_slist_append(h, "Authorization: Bearer k");
          curl_easy_setopt(c, CURLOPT_URL, url.c_str());
          curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
          // libcurl does not copy this buffer; built outlives the threads. The explicit size below
          // lets the body contain zero bytes.
          curl_easy_setopt(c, CURLOPT_POSTFIELDS, built->Body.data());
          curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(built->Body.size()));
          curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Discard);
          curl_easy_setopt(c, CURLOPT_PROXY, "");
          // fetch_add returns the old value, so tickets 0 to 199 each send one request, and each
          // worker stops at its first ticket of 200 or more.
          while (next.fetch_add(1) < kEvents) {
            if (curl_easy_perform(c) != CURLE_OK) std::abort();
          }
          // The handle only points to the header list, so it is freed after the last request.
          curl_slist_free_all(h);
          curl_easy_cleanup(c);
        });
      }
    }
    // The block above has ended, and its jthreads joined on destruction, so every request is
    // finished here.
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["events_per_s"] = kEvents * static_cast<double>(state.iterations()) / total;
}

}  // namespace

// Real time is used because the uploads run on other threads, whose CPU time the benchmark
// thread's own would not show.
BENCHMARK(BM_PlainCurlLoop)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ServiceUpload)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
