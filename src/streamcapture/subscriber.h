#pragma once
// One detection task's consumer behind a captor: keeps the task's frame
// rate, cuts its region of interest, drops unchanged pictures and hands the
// rest to the frame sink.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "streamcapture/frame.h"
#include "streamcapture/frame_queue.h"
#include "streamcapture/frame_sink.h"

namespace fp::streamcapture {

// The adaptive frame-rate multiplier (1 normally, below 1 while the CPU is
// throttled). Absent means 1.
using FPSMultiplierFunc = std::function<double()>;

struct SubscriberOpts {
  std::string DeviceID;
  std::string Stream;
  std::string Task;
  double FPS = 0;
  std::optional<Rect> ROI;
  double MotionThreshold = 0;  // 0: no motion test
  std::shared_ptr<FrameSink> Sink;  // absent: frames are let go after the tests
  int BufLen = 16;  // below 1: 16
  FPSMultiplierFunc FPSMultiplier;
  std::shared_ptr<fp::Clock> Clock;  // absent: system clock
};

class Subscriber {
 public:
  explicit Subscriber(SubscriberOpts opts);
  ~Subscriber();

  // Queues the frame without waiting. On a full (or stopped) queue returns
  // false and the frame is let go.
  bool TryDeliver(FrameRef f);
  // Handles queued frames until ctx ends, then refuses further frames,
  // lets go of every frame still queued and returns the context's error.
  Status Run(const Context& ctx);

  // True once Run has ended: frames offered now are refused, and that is
  // no drop.
  bool Stopped() const { return queue_.Closed(); }
  int64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  const std::string& DeviceID() const { return opts_.DeviceID; }
  const std::string& Stream() const { return opts_.Stream; }
  const std::string& Task() const { return opts_.Task; }
  const SubscriberOpts& Options() const { return opts_; }
  // The frame gap in force (nanoseconds).
  std::chrono::nanoseconds Gap() const { return std::chrono::nanoseconds(gap_.load(std::memory_order_relaxed)); }

  // One frame through the rate, region and motion tests (Run calls it; tests
  // call it directly).
  void Handle(FrameRef f);

 private:
  SubscriberOpts opts_;
  std::shared_ptr<Clock> clock_;
  FrameQueue queue_;
  std::chrono::nanoseconds baseGap_;
  std::atomic<int64_t> gap_;
  std::atomic<int64_t> lastEmit_{0};  // monotonic nanoseconds, 0 before the first
  std::atomic<int64_t> dropped_{0};
  std::vector<double> lastGrid_;
  std::vector<double> scratch_;
  bool haveBaseline_ = false;
};

}  // namespace fp::streamcapture
