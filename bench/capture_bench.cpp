// Capture cost: frames read from an ffmpeg pipe into pool frames and handed
// to two subscribers, against the same ffmpeg writing to /dev/null alone,
// on the same clip in the same run. Counters:
//   fps              frames per second through the captor
//   cpu_us_frame     CPU per frame of the whole capture (ffmpeg included)
//   added_cpu_pct    CPU added over ffmpeg alone, in percent (target <= 10)
//   agent_cpu_pct    CPU of this process alone (reader, fan-out,
//                    subscribers), in percent of ffmpeg alone
//   bare_added_cpu_pct  the same ffmpeg output read by a bare reader that
//                    discards it (the floor of any reader through the
//                    pipe): CPU added over ffmpeg alone, in percent
//   bare_reader_cpu_pct the bare reader's own CPU, in percent of ffmpeg
//                    alone
//   agent_over_bare  this process's CPU over the bare reader's: what the
//                    agent's reader costs as a multiple of the pipe's floor
//   rss_mib          peak resident memory of this process
//   rss_bound_mib    in-flight limit x frame bytes + 64 MiB
//
// Most of the added CPU is the pipe itself, on both sides: ffmpeg copying
// 6 MB a frame into it (and the kernel's pipe lock, on which reader and
// writer spin while the other copies) costs more than ffmpeg writing to
// /dev/null, whatever the reader does. The clip is decoded far faster than
// real time and every decoded frame goes out (-r 30 on a 30 fps clip); a
// camera at a task's lower rate sends proportionally less through the pipe.
// Stream URLs must be camera addresses, so the clip is served whole by the
// loopback HTTP double in this process (ffmpeg's share of fetching it is in
// every figure, ffmpeg alone included; the double's share of sending it, a
// few megabytes a run against gigabytes through the pipe, is in this
// process's).
//
// BM_CaptureRealTime is the case users run: a camera's 1080p 25 fps H.264
// "main" stream and its 640x360 "sub" stream, served at real time by the
// loopback RTSP camera, captured for the default tasks (plate 15 fps and
// vehicle 3 fps from "main", person and face 2 fps from "sub"), against the
// same two ffmpeg commands writing to /dev/null alone for the same time.
// CPU is compared as a share of one core over each run's wall time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "streamcapture/captor.h"
#include "streamcapture/reconciler.h"
#include "streamcapture/process.h"
#include "testing/cameras.h"
#include "testing/http_double.h"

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

// The clip's address on a loopback HTTP server that serves its bytes whole;
// empty when the server did not start. The server lives as long as the
// process, like the clip.
std::string ClipURL(const std::string& clip) {
  static std::map<std::string, std::unique_ptr<fp::testing::HttpDouble>> servers;
  auto& server = servers[clip];
  if (!server) {
    auto started = fp::testing::HttpDouble::Start();
    if (!started) {
      std::fprintf(stderr, "clip server: %s\n", started.error().Text().c_str());
      return "";
    }
    server = std::move(*started);
    std::ifstream in(clip, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fp::testing::Reply r;
    r.Body = std::move(bytes);
    r.ContentType = "video/x-matroska";
    server->Script("GET", "/clip\\.mkv", {r});
  }
  return server->BaseURL() + "/clip.mkv";
}

sc::Config ConfigFor(const std::string& clip) {
  sc::Config c;
  c.Streams["main"] = sc::StreamConfig{ClipURL(clip), 0};
  sc::TaskConfig a;
  a.Source = "main";
  a.FPS = 30;
  a.JPEGQuality = 85;
  c.Tasks["vehicle"] = a;
  c.Tasks["person"] = a;
  c.Snapshot.Source = "sub";
  return c;
}

// What the ffmpeg commands cost, run side by side, each for `seconds` of
// output (0: to the end of its input).
struct FFmpegRun {
  double FFmpegCPU = 0;  // seconds, every ffmpeg
  double ReaderCPU = 0;  // seconds, the bare readers' threads
  double Wall = 0;       // seconds
};

// Reads a pipe to its end into one buffer, as a reader that does nothing
// with the bytes would; returns the thread's CPU seconds.
double DrainPipe(int fd) {
  std::vector<char> buf(1 << 20);
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);
  return CPUSeconds(RUSAGE_THREAD);
}

// The ffmpeg commands with their output to /dev/null (`bare` false: ffmpeg
// alone) or into a pipe that a bare reader thread of this process empties
// (`bare` true: the floor of any reader of the same output, the pipe's own
// cost on both sides).
FFmpegRun RunFFmpegs(const std::vector<std::vector<std::string>>& commands, int seconds, bool bare) {
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<pid_t> pids;
  std::vector<std::thread> readers;
  std::vector<double> readerCPU(commands.size(), 0);
  for (std::size_t c = 0; c < commands.size(); ++c) {
    const auto& args = commands[c];
    std::vector<std::string> argv{"ffmpeg"};
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "-progress" || args[i] == "-stats_period") {
        ++i;
        continue;
      }
      // Output options start after the input; the time limit goes with them.
      if (seconds > 0 && i + 1 == args.size()) argv.insert(argv.end(), {"-t", std::to_string(seconds)});
      argv.push_back(args[i]);
    }
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int out[2] = {-1, -1};
    if (bare && ::pipe2(out, O_CLOEXEC) != 0) continue;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (bare) {
      posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid;
    if (posix_spawnp(&pid, "ffmpeg", &fa, nullptr, cargv.data(), environ) == 0) pids.push_back(pid);
    posix_spawn_file_actions_destroy(&fa);
    if (bare) {
      ::close(out[1]);
      readers.emplace_back([fd = out[0], &cpu = readerCPU[c]] { cpu = DrainPipe(fd); });
    }
  }
  FFmpegRun run;
  for (pid_t pid : pids) {
    int st = 0;
    rusage ru{};
    wait4(pid, &st, 0, &ru);
    run.FFmpegCPU += static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
  for (auto& t : readers) t.join();
  for (double c : readerCPU) run.ReaderCPU += c;
  run.Wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return run;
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
  double alone = 0, bare = 0, bareReader = 0, capture = 0, frames = 0, wall = 0, self = 0;
  for (auto _ : state) {
    auto probe = sc::ProbeStream(fp::Context::Background(), "main", cfg);
    if (!probe) {
      state.SkipWithError(probe.error().Text().c_str());
      return;
    }
    auto cmd = sc::BuildFFmpegArgs("main", cfg, *probe);
    alone += RunFFmpegs({cmd->Args}, 0, false).FFmpegCPU;
    const FFmpegRun b = RunFFmpegs({cmd->Args}, 0, true);
    bare += b.FFmpegCPU + b.ReaderCPU;
    bareReader += b.ReaderCPU;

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
  state.counters["bare_added_cpu_pct"] = (bare - alone) / alone * 100;
  state.counters["bare_reader_cpu_pct"] = bareReader / alone * 100;
  state.counters["agent_over_bare"] = self / bareReader;
  state.counters["rss_mib"] = PeakRSSMiB();
  state.counters["rss_bound_mib"] = kInFlight * static_cast<double>(w) * h * 3 / (1024.0 * 1024.0) + 64;
}

}  // namespace

// A camera-like clip at 25 fps, long enough for one real-time run.
std::string LiveClip(int w, int h, int seconds) {
  const std::string p = (std::filesystem::temp_directory_path() /
                         ("capture-bench-live-" + std::to_string(w) + "-" + std::to_string(seconds) + ".mkv"))
                            .string();
  if (!std::filesystem::exists(p)) {
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    auto r = sc::RunProgram(fp::Context::Background(),
                            {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                             "testsrc2=size=" + size + ":rate=25,noise=alls=12:allf=t", "-t", std::to_string(seconds),
                             "-c:v", "libx264", "-preset", "veryfast", "-g", "50", "-bf", "0", "-b:v",
                             w >= 1920 ? "4M" : "1M", "-pix_fmt", "yuv420p", p + ".part.mkv"},
                            std::chrono::minutes(10));
    if (!r) std::fprintf(stderr, "clip: %s\n", r.error().Text().c_str());
    std::filesystem::rename(p + ".part.mkv", p);
  }
  return p;
}

void BM_CaptureRealTime(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const std::string main_clip = LiveClip(1920, 1080, seconds + 20);
  const std::string sub_clip = LiveClip(640, 360, seconds + 20);
  auto main_cam = fp::testing::Camera::Start(fp::testing::CameraKind::RTSP, 0, std::chrono::seconds(20),
                                             {"--clip", main_clip});
  auto sub_cam = fp::testing::Camera::Start(fp::testing::CameraKind::RTSP, 0, std::chrono::seconds(20),
                                            {"--clip", sub_clip});
  if (!main_cam || !sub_cam) {
    state.SkipWithError("loopback camera did not start");
    return;
  }
  fp::domain::Device d;
  d.ID = "bench";
  d.Enabled = true;
  d.ConfigJSON = R"({"streams":{"main":{"url":")" + (*main_cam)->URL() + R"("},"sub":{"url":")" +
                 (*sub_cam)->URL() + R"("}}})";
  auto cfg = sc::CompleteConfig(d, 0);
  if (!cfg) {
    state.SkipWithError(cfg.error().Text().c_str());
    return;
  }
  std::map<std::string, sc::ProbeResult> probes;
  std::vector<std::vector<std::string>> commands;
  for (const char* stream : {"main", "sub"}) {
    auto probe = sc::ProbeStream(fp::Context::Background(), stream, *cfg);
    if (!probe) {
      state.SkipWithError(probe.error().Text().c_str());
      return;
    }
    probes[stream] = *probe;
    commands.push_back(sc::BuildFFmpegArgs(stream, *cfg, *probe)->Args);
  }
  constexpr int kInFlight = 32;
  sc::FramePool pool(kInFlight);
  double alone = 0, alone_wall = 0, bare = 0, bare_reader = 0, bare_wall = 0, capture = 0, self = 0, wall = 0,
         frames = 0;
  std::map<std::string, double> per_stream;
  for (auto _ : state) {
    const FFmpegRun a = RunFFmpegs(commands, seconds, false);
    alone += a.FFmpegCPU;
    alone_wall += a.Wall;
    const double aw = a.Wall;
    const FFmpegRun b = RunFFmpegs(commands, seconds, true);
    bare += b.FFmpegCPU + b.ReaderCPU;
    bare_reader += b.ReaderCPU;
    bare_wall += b.Wall;

    std::vector<std::unique_ptr<sc::Captor>> captors;
    std::vector<std::shared_ptr<sc::Subscriber>> all;
    for (const char* stream : {"main", "sub"}) {
      sc::CaptorOptions o;
      o.DeviceID = d.ID;
      o.Stream = stream;
      o.Cfg = *cfg;
      o.Pool = &pool;
      o.Logger = fp::logging::Logger(fp::logging::Level::Error, fp::logging::Format::JSON,
                                     std::make_shared<fp::logging::CaptureWriter>());
      o.Probe = [p = probes[stream]](const fp::Context&, const std::string&, const sc::Config&)
          -> fp::Result<sc::ProbeResult> { return p; };
      auto captor = std::make_unique<sc::Captor>(std::move(o));
      std::vector<std::shared_ptr<sc::Subscriber>> subs;
      for (const auto& [task, t] : cfg->Tasks) {
        if (t.Source != stream || !t.Enabled) continue;
        sc::SubscriberOpts so;
        so.DeviceID = d.ID;
        so.Stream = stream;
        so.Task = task;
        so.FPS = t.FPS;
        subs.push_back(std::make_shared<sc::Subscriber>(so));
      }
      all.insert(all.end(), subs.begin(), subs.end());
      captor->SetConsumers(subs, nullptr);
      captors.push_back(std::move(captor));
    }
    auto ctx = fp::Context::Background().WithCancel();
    const double self0 = CPUSeconds(RUSAGE_SELF), kids0 = CPUSeconds(RUSAGE_CHILDREN);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (auto& s : all) threads.emplace_back([&ctx, s] { (void)s->Run(ctx.ctx); });
    for (auto& c : captors) threads.emplace_back([&ctx, c = c.get()] { (void)c->Run(ctx.ctx); });
    // The same wall time as ffmpeg alone took, connection included.
    std::this_thread::sleep_for(std::chrono::duration<double>(aw));
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ctx.cancel();
    for (auto& t : threads) t.join();
    self += CPUSeconds(RUSAGE_SELF) - self0;
    capture += (CPUSeconds(RUSAGE_SELF) - self0) + (CPUSeconds(RUSAGE_CHILDREN) - kids0);
    for (auto& c : captors) {
      frames += static_cast<double>(c->FramesCaptured());
      per_stream[c->Stream()] += static_cast<double>(c->FramesCaptured());
    }
  }
  const double alone_rate = alone / alone_wall, capture_rate = capture / wall;
  state.counters["frames_s"] = frames / wall;
  for (const auto& [stream, n] : per_stream) state.counters[stream + "_frames_s"] = n / wall;
  state.counters["ffmpeg_alone_core_pct"] = alone_rate * 100;
  state.counters["capture_core_pct"] = capture_rate * 100;
  state.counters["added_cpu_pct"] = (capture_rate - alone_rate) / alone_rate * 100;
  state.counters["agent_cpu_pct"] = (self / wall) / alone_rate * 100;
  const double bare_rate = bare / bare_wall, bare_reader_rate = bare_reader / bare_wall;
  state.counters["bare_added_cpu_pct"] = (bare_rate - alone_rate) / alone_rate * 100;
  state.counters["bare_reader_cpu_pct"] = bare_reader_rate / alone_rate * 100;
  state.counters["agent_over_bare"] = (self / wall) / bare_reader_rate;
  state.counters["rss_mib"] = PeakRSSMiB();
}

BENCHMARK(BM_Capture)->Args({640, 360})->Args({1920, 1080})->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_CaptureRealTime)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
