// Capture cost: frames read from an ffmpeg pipe into pool frames and handed
// to two subscribers, against the same ffmpeg writing to /dev/null alone,
// on the same clip in the same run. Counters:
//   fps              frames per second through the captor
//   cpu_us_frame     CPU per frame of the whole capture (ffmpeg included)
//   added_cpu_pct    CPU added over ffmpeg alone, in percent (target <= 10)
//   agent_cpu_pct    CPU of this process alone (reader, fan-out,
//                    subscribers), in percent of ffmpeg alone
//   rss_mib          peak resident memory of this process
//   rss_bound_mib    in-flight limit x frame bytes + 64 MiB
//
// Most of the added CPU is the pipe itself, on both sides: ffmpeg copying
// 6 MB a frame into it (and the kernel's pipe lock, on which reader and
// writer spin while the other copies) costs more than ffmpeg writing to
// /dev/null, whatever the reader does. The clip is decoded far faster than
// real time and every decoded frame goes out (-r 30 on a 30 fps clip); a
// camera at a task's lower rate sends proportionally less through the pipe.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "streamcapture/captor.h"
#include "streamcapture/process.h"
#include "testing/cameras.h"

extern char** environ;

namespace sc = fp::streamcapture;

namespace {

double CPUSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double PeakRSSMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// A camera-like H.264 clip: busy content with sensor noise at a camera's
// bit rate, so that decoding costs what it costs on a real stream.
const std::string& Clip(int w, int h) {
  static std::string p1080, p360;
  std::string& p = w >= 1920 ? p1080 : p360;
  if (p.empty()) {
    p = (std::filesystem::temp_directory_path() / ("capture-bench-cam-" + std::to_string(w) + ".mkv")).string();
    if (!std::filesystem::exists(p)) {
      const std::string size = std::to_string(w) + "x" + std::to_string(h);
      auto r = sc::RunProgram(fp::Context::Background(),
                              {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                               "testsrc2=size=" + size + ":rate=30,noise=alls=12:allf=t", "-t", "10", "-c:v", "libx264",
                               "-preset", "veryfast", "-b:v", w >= 1920 ? "4M" : "1M", "-pix_fmt", "yuv420p", p},
                              std::chrono::minutes(5));
      if (!r) std::fprintf(stderr, "clip: %s\n", r.error().Text().c_str());
    }
  }
  return p;
}

sc::Config ConfigFor(const std::string& clip) {
  sc::Config c;
  c.Streams["main"] = sc::StreamConfig{clip, 0};
  sc::TaskConfig a;
  a.Source = "main";
  a.FPS = 30;
  a.JPEGQuality = 85;
  c.Tasks["vehicle"] = a;
  c.Tasks["person"] = a;
  c.Snapshot.Source = "sub";
  return c;
}

// ffmpeg alone, output to /dev/null; returns its CPU seconds.
double FFmpegAlone(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ffmpeg"};
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-progress" || args[i] == "-stats_period") {
      ++i;
      continue;
    }
    argv.push_back(args[i]);
  }
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawnp(&pid, "ffmpeg", &fa, nullptr, cargv.data(), environ) != 0) return 0;
  posix_spawn_file_actions_destroy(&fa);
  int st = 0;
  rusage ru{};
  wait4(pid, &st, 0, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A runner for launches after the clip ended: no output until stopped.
class Idle final : public sc::FFmpegRunner {
 public:
  ~Idle() override {
    if (p_[0] >= 0) ::close(p_[0]);
    if (p_[1] >= 0) ::close(p_[1]);
  }
  fp::Result<int> Start(const fp::Context&, const std::vector<std::string>&) override {
    if (::pipe2(p_, O_CLOEXEC) != 0) return fp::Fail("pipe");
    return p_[0];
  }
  void Stop() override {}
  void Kill() override {}
  sc::ExitStatus Wait() override { return sc::ExitStatus{true, 0, 0}; }

 private:
  int p_[2] = {-1, -1};
};

void BM_Capture(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const std::string& clip = Clip(w, h);
  const sc::Config cfg = ConfigFor(clip);
  constexpr int kInFlight = 32;
  sc::FramePool pool(kInFlight);
  double alone = 0, capture = 0, frames = 0, wall = 0, self = 0;
  for (auto _ : state) {
    auto probe = sc::ProbeStream(fp::Context::Background(), "main", cfg);
    if (!probe) {
      state.SkipWithError(probe.error().Text().c_str());
      return;
    }
    auto cmd = sc::BuildFFmpegArgs("main", cfg, *probe);
    alone += FFmpegAlone(cmd->Args);

    std::atomic<int> launches{0};
    sc::CaptorOptions o;
    o.DeviceID = "bench";
    o.Stream = "main";
    o.Cfg = cfg;
    o.Pool = &pool;
    o.Logger = fp::logging::Logger(fp::logging::Level::Error, fp::logging::Format::JSON,
                                   std::make_shared<fp::logging::CaptureWriter>());
    o.Probe = [p = *probe](const fp::Context&, const std::string&, const sc::Config&) -> fp::Result<sc::ProbeResult> {
      return p;
    };
    o.FFmpeg = [&]() -> std::unique_ptr<sc::FFmpegRunner> {
      if (launches++ == 0) return sc::NewRealFFmpeg();
      return std::make_unique<Idle>();
    };
    sc::Captor captor(std::move(o));
    std::vector<std::shared_ptr<sc::Subscriber>> subs;
    for (const char* task : {"vehicle", "person"}) {
      sc::SubscriberOpts so;
      so.DeviceID = "bench";
      so.Stream = "main";
      so.Task = task;
      so.FPS = 30;
      subs.push_back(std::make_shared<sc::Subscriber>(so));
    }
    captor.SetConsumers(subs, nullptr);
    auto ctx = fp::Context::Background().WithCancel();
    const double self0 = CPUSeconds(RUSAGE_SELF), kids0 = CPUSeconds(RUSAGE_CHILDREN);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (auto& s : subs) threads.emplace_back([&ctx, s] { (void)s->Run(ctx.ctx); });
    threads.emplace_back([&] { (void)captor.Run(ctx.ctx); });
    fp::testing::Eventually([&] { return launches >= 2; }, std::chrono::minutes(5));
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ctx.cancel();
    for (auto& t : threads) t.join();
    self += CPUSeconds(RUSAGE_SELF) - self0;
    capture += (CPUSeconds(RUSAGE_SELF) - self0) + (CPUSeconds(RUSAGE_CHILDREN) - kids0);
    frames += static_cast<double>(captor.FramesCaptured());
  }
  state.counters["fps"] = frames / wall;
  state.counters["cpu_us_frame"] = capture / frames * 1e6;
  state.counters["added_cpu_pct"] = (capture - alone) / alone * 100;
  state.counters["agent_cpu_pct"] = self / alone * 100;
  state.counters["rss_mib"] = PeakRSSMiB();
  state.counters["rss_bound_mib"] = kInFlight * static_cast<double>(w) * h * 3 / (1024.0 * 1024.0) + 64;
}

}  // namespace

BENCHMARK(BM_Capture)->Args({640, 360})->Args({1920, 1080})->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
