#pragma once
// A plate detection's statistics sample, owed from the moment the detection
// is queued for reading until the job ends. The reading marks it (invalid,
// duplicate) and the job pays it when it goes, whichever way it goes: read,
// failed, dropped from the full "plate-ocr" queue, refused by quarantine,
// dropped as stale under capacity pressure, or left queued at shutdown. So
// every plate detection leaves exactly one sample, and a busy camera is
// counted in full rather than only in its quiet moments.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"
#include "inference/tuning/stats.h"

namespace fp::inference {

class OwedSample {
 public:
  using PushFunc = std::function<void(const tuning::Sample&)>;

  OwedSample() = default;  // owes nothing
  OwedSample(PushFunc push, tuning::Sample sample) : push_(std::move(push)), sample_(sample) {}
  OwedSample(OwedSample&& o) noexcept : push_(std::exchange(o.push_, nullptr)), sample_(o.sample_) {}
  OwedSample& operator=(OwedSample&& o) noexcept {
    if (this != &o) {
      Pay();
      push_ = std::exchange(o.push_, nullptr);
      sample_ = o.sample_;
    }
    return *this;
  }
  OwedSample(const OwedSample&) = delete;
  OwedSample& operator=(const OwedSample&) = delete;
  ~OwedSample() { Pay(); }

  void MarkInvalid() { sample_.Invalid = true; }
  void MarkDuplicate() { sample_.Dedup = true; }
  // Pushes the sample now; afterwards nothing is owed.
  void Pay() {
    if (auto push = std::exchange(push_, nullptr)) push(sample_);
  }

 private:
  PushFunc push_;
  tuning::Sample sample_;
};

// The "plate" sample of one plate detection at the frame's capture time,
// owed to the collector; owes nothing without a collector.
OwedSample PlateSampleOwed(std::shared_ptr<tuning::StatsCollector> collector, std::string deviceID, SysTime at,
                           float score);

}  // namespace fp::inference
