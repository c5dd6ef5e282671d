// Idle cost: the built agent with one camera on a still scene, the motion
// gate on and the generated models loaded, so capture, snapshots and the
// gate run while no frame reaches a model. Counters, in percent of one core
// from /proc/<pid>/stat over the measured window:
//   cpu_pct          the agent's CPU over the whole window
//   cpu_pct_min_5s   the quietest five seconds
//   cpu_pct_max_5s   the busiest five seconds (flat: close to the minimum)
//   threads          the agent's threads at the end
// The inference workers block on their queues, so they add nothing here;
// what remains is capture (the ffmpeg child is not counted), the gate and
// the periodic tasks.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/agent_fixture.h"
#include "app/agent_process.h"
#include "core/files.h"
#include "testing/cameras.h"
#include "testing/models.h"
#include "testing/tempdir.h"
#include "testing/build_paths.h"

namespace fs = std::filesystem;

namespace {

constexpr auto kWarmup = std::chrono::seconds(10);
constexpr auto kWindow = std::chrono::seconds(30);
constexpr auto kSlice = std::chrono::seconds(5);

// utime + stime of a process, in clock ticks; field 20 is its thread count.
struct ProcStat {
  long long ticks = 0;
  long threads = 0;
};

ProcStat ReadStat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ProcStat s;
  // The command name may hold spaces: the fields start after its ')'.
  auto close = text.rfind(')');
  if (close == std::string::npos) return s;
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
  // rest starts at field 3 (state): utime is field 14, stime 15, threads 20.
  if (f.size() < 18) return s;
  s.ticks = std::stoll(f[11]) + std::stoll(f[12]);
  s.threads = std::stol(f[17]);
  return s;
}

void BM_IdleAgentCPU(benchmark::State& state) {
  auto cam = fp::testing::Camera::Start(fp::testing::CameraKind::RTSP, 0, std::chrono::seconds(20),
                                        {"--pattern", "white"});
  if (!cam) return state.SkipWithError(cam.error().Text().c_str());
  fp::testing::TempDir t;
  const fs::path data = t.path() / "data";
  const fs::path models = t.path() / "models";
  if (auto g = fp::testing::GenerateModels(models.string()); !g) return state.SkipWithError(g.error().Text().c_str());
  if (!fp::AtomicWriteFile((models / "MANIFEST.json").string(), fp::testing::kVehicleManifest)) return state.SkipWithError("manifest");
  if (auto st = fp::app::StoreCamera(data, (*cam)->URL()); !st) return state.SkipWithError(st.error().Text().c_str());
  const char* path = std::getenv("PATH");
  fp::app::Agent a({{"PATH", path ? path : "/usr/bin:/bin"},
                    {"PELLWORTH_DATA_DIR", data.string()},
                    {"PELLWORTH_MODELS_DIR", models.string()},
                    {"ORT_DYLIB_PATH", fp::testing::OrtLibrary()},
                    {"PELLWORTH_ONNX_INTRA_THREADS", "1"},
                    {"PELLWORTH_MOTIONGATE", "true"},
                    {"PELLWORTH_PING_TARGETS", "127.0.0.1"},
                    {"PELLWORTH_SPEEDTEST_SERVER_LIST_URL", "http://127.0.0.1:9/servers.json"},
                    {"PELLWORTH_TELEMETRY_ENABLED", "false"}});
  if (!a.WaitForLine("\"tasks registered\"") || !a.WaitSignalsCaught()) {
    return state.SkipWithError("agent did not start");
  }
  bool inference = false;
  for (const auto& l : a.Lines()) {
    if (l.find("\"tasks registered\"") != std::string::npos) inference = l.find("inference") != std::string::npos;
  }
  // Without the inference task the figure would leave the workers out.
  if (!inference) return state.SkipWithError("no inference task: models not loaded");
  const fs::path snap = data / "blobs" / "snapshots" / "cam-1" / "latest.jpg";
  const auto ready_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(snap) && std::chrono::steady_clock::now() < ready_by) a.Drain(std::chrono::milliseconds(200));
  if (!fs::exists(snap)) return state.SkipWithError("no snapshot from the camera");
  a.Drain(kWarmup);

  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (auto _ : state) {
    std::vector<double> slices;
    const ProcStat first = ReadStat(a.Pid());
    ProcStat prev = first;
    auto t_prev = std::chrono::steady_clock::now();
    const auto t_first = t_prev;
    while (t_prev - t_first < kWindow) {
      a.Drain(kSlice);
      const ProcStat now = ReadStat(a.Pid());
      const auto t_now = std::chrono::steady_clock::now();
      const double secs = std::chrono::duration<double>(t_now - t_prev).count();
      slices.push_back(100.0 * static_cast<double>(now.ticks - prev.ticks) / hz / secs);
      prev = now;
      t_prev = t_now;
    }
    const double total = std::chrono::duration<double>(t_prev - t_first).count();
    state.counters["cpu_pct"] = 100.0 * static_cast<double>(prev.ticks - first.ticks) / hz / total;
    state.counters["cpu_pct_min_5s"] = *std::min_element(slices.begin(), slices.end());
    state.counters["cpu_pct_max_5s"] = *std::max_element(slices.begin(), slices.end());
    state.counters["threads"] = static_cast<double>(prev.threads);
  }
  a.Signal(SIGTERM);
  a.Exit();
}
BENCHMARK(BM_IdleAgentCPU)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
