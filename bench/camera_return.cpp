// A camera that dies and returns: one stream of the loopback RTSP camera
// captured by a captor as the agent builds it (the real ffprobe and ffmpeg,
// the default stall watchdog and back-off), the camera stopped for a while
// and started again on the same port. Prints, for each outage, the time
// from the camera's return to the next captured frame, against the goal of
// 5 s plus the back-off step the captor was waiting out when the camera
// came back.
//
//   camera_return [--outages 3,10,30]   (seconds each outage lasts)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "streamcapture/captor.h"
#include "streamcapture/reconciler.h"
#include "testing/cameras.h"

namespace sc = fp::streamcapture;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Polls (every millisecond, bounded) until cond holds; the time it held.
std::optional<Clock::time_point> When(const std::function<bool()>& cond, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (cond()) return Clock::now();
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> outages{3, 10, 30};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--outages") {
      outages.clear();
      std::stringstream in(argv[i + 1]);
      for (std::string s; std::getline(in, s, ',');) outages.push_back(std::stoi(s));
    }
  }
  auto cam = fp::testing::Camera::Start(fp::testing::CameraKind::RTSP);
  if (!cam) {
    std::fprintf(stderr, "camera: %s\n", cam.error().Text().c_str());
    return 2;
  }
  fp::domain::Device d;
  d.ID = "cam-1";
  d.Enabled = true;
  d.StreamURL = (*cam)->URL();
  d.ConfigJSON = R"({"streams":{"main":{"url":")" + (*cam)->URL() + R"("}},"tasks":{"vehicle":{"fps":5}}})";
  auto cfg = sc::CompleteConfig(d, 0);
  if (!cfg) {
    std::fprintf(stderr, "config: %s\n", cfg.error().Text().c_str());
    return 2;
  }
  sc::FramePool pool(16);
  sc::CaptorOptions o;
  o.DeviceID = d.ID;
  o.Stream = "main";
  o.Cfg = *cfg;
  o.Pool = &pool;
  o.Logger = fp::logging::Logger(fp::logging::Level::Error, fp::logging::Format::JSON,
                                 std::make_shared<fp::logging::CaptureWriter>());
  sc::Captor captor(std::move(o));
  captor.SetConsumers({}, nullptr);
  auto ctx = fp::Context::Background().WithCancel();
  std::jthread run([&] { (void)captor.Run(ctx.ctx); });

  bool ok = true;
  auto first = When([&] { return captor.FramesCaptured() > 0; }, 30s);
  std::printf("camera return: loopback RTSP camera, captor with the default watchdog and back-off\n");
  if (!first) {
    std::printf("  no first frame within 30 s\n");
    ok = false;
  }
  for (int secs : outages) {
    if (!ok) break;
    (*cam)->Stop();
    const auto down = Clock::now();
    // The captor notices (the connection ends), probes the dead camera
    // and backs off; it keeps doing so for the whole outage.
    std::this_thread::sleep_for(std::chrono::seconds(secs));
    const int64_t errors = captor.ConsecutiveErrors();
    const std::string state(sc::StateText(captor.CurrentState()));
    const int64_t frames = captor.FramesCaptured();
    if (auto st = (*cam)->Restart(); !st) {
      std::printf("  restart failed: %s\n", st.error().Text().c_str());
      ok = false;
      break;
    }
    const auto back = Clock::now();
    auto next = When([&] { return captor.FramesCaptured() > frames; }, 120s);
    // The wait in progress when the camera returned: 1 s after the first
    // failure, doubling to 60 s.
    const int64_t step = errors <= 0 ? 0 : std::min<int64_t>(int64_t{1} << std::min<int64_t>(errors - 1, 6), 60);
    const double goal = 5.0 + static_cast<double>(step);
    if (!next) {
      std::printf("  outage %3d s: no frame within 120 s of the return (%s, %lld failures)\n", secs, state.c_str(),
                  static_cast<long long>(errors));
      ok = false;
      continue;
    }
    const double took = Secs(*next - back);
    std::printf("  outage %3d s (%.1f s down): %lld failed attempts, state %s, back-off step %lld s; "
                "next frame %.2f s after the return (goal <= %.0f s) %s\n",
                secs, Secs(back - down), static_cast<long long>(errors), state.c_str(), static_cast<long long>(step),
                took, goal, took <= goal ? "ok" : "MISSED");
    ok = ok && took <= goal;
  }
  ctx.cancel();
  run.join();
  std::printf("result: %s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
