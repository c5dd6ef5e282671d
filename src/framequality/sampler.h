#pragma once
// The frame-quality sampler: first link of the frame sink chain. It passes
// every frame on and, at most once per interval per camera, checks a copy of
// one frame on its own thread for being dark, blown out, blurry or frozen.
// A verdict bad for BadStreak samples in a row opens a quality problem
// ("started"); RecoveredStreak good ones close it ("recovered").
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/audit.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "framequality/metrics.h"
#include "streamcapture/frame_sink.h"

namespace fp::framequality {

// Where quality events are stored for the console (the camera-health
// repository, through a start-up adapter).
class QualityEventSink {
 public:
  virtual ~QualityEventSink() = default;
  virtual Status Insert(const Context& ctx, std::string_view deviceID, std::string_view metric,
                        std::string_view state, std::string_view detailJSON, SysTime at) = 0;
};

struct SamplerOptions {
  std::shared_ptr<streamcapture::FrameSink> Inner;  // none: frames are let go
  std::shared_ptr<QualityEventSink> Health;         // optional
  AuditFunc Audit;                                  // optional
  std::chrono::nanoseconds SampleInterval = std::chrono::seconds(10);  // positive
  framequality::Thresholds Thresholds;              // all zero: 15, 245, 80
  // Samples in a row that raise and that clear a problem; each positive.
  int BadStreak = 3;
  int RecoveredStreak = 3;
  std::shared_ptr<Clock> Now;                       // none: system clock
};

class Sampler final : public streamcapture::FrameSink {
 public:
  explicit Sampler(SamplerOptions o);
  // Waits for the metrics jobs still running.
  ~Sampler() override;
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  void OnFrame(std::string_view deviceID, std::string_view task, streamcapture::FrameRef frame) override;
  // Returns once no metrics job is in flight.
  void Drain();

  const SamplerOptions& Options() const { return o_; }
  // Metrics jobs started so far.
  uint64_t Sampled() const { return sampled_.load(std::memory_order_relaxed); }

 private:
  struct streakState {
    int consecBad = 0;
    int consecGood = 0;
    bool active = false;
  };
  struct firing {
    std::string metric, state, detail;
  };

  void job(std::string deviceID, std::vector<std::uint8_t> px, int width, int height, int stride, SysTime at);
  // Moves the (device, metric) streak; returns the state to fire, if any.
  void streak(const std::string& deviceID, const char* metric, bool bad, std::string detail,
              std::vector<firing>& out);  // callers hold mu_
  void clearInflight(const std::string& deviceID);

  const SamplerOptions o_;
  std::atomic<uint64_t> sampled_{0};
  std::mutex mu_;  // guards the maps below; never held while calling out
  std::condition_variable idle_;
  std::map<std::pair<std::string, std::string>, streakState> states_;
  std::unordered_map<std::string, SteadyTime> last_;  // monotonic: the sample cadence
  std::unordered_map<std::string, Hash> prevH_;
  std::unordered_map<std::string, bool> inflight_;
  std::unordered_map<std::string, std::jthread> workers_;  // the camera's last job thread
};

// The sampler, or the options' error: SampleInterval, BadStreak and
// RecoveredStreak must be positive.
Result<std::shared_ptr<Sampler>> NewSampler(SamplerOptions o);

}  // namespace fp::framequality
