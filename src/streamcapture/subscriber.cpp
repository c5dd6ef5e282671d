/*
 * Filters one task's frames between a bounded queue and its sink. TryDeliver queues without
 * waiting, and Run pops each frame and passes it to Handle, which applies the rate, region and
 * motion tests in that order, cheapest first. The motion grids are plain members, so Handle must
 * not run on two threads at once.
 */
#include "streamcapture/subscriber.h"

#include <cmath>

namespace fp::streamcapture {

namespace {
int64_t UnixNanos(SysTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
}  // namespace

Subscriber::Subscriber(SubscriberOpts opts)
    : opts_(std::move(opts)),
      clock_(OrSystem(opts_.Clock)),
      queue_(opts_.BufLen > 0 ? static_cast<std::size_t>(opts_.BufLen) : 16),
      baseGap_(opts_.FPS > 0 ? std::chrono::nanoseconds(static_cast<int64_t>(1e9 / opts_.FPS)) : std::chrono::nanoseconds(0)),
      gap_(baseGap_.count()) {}

Subscriber::~Subscriber() { queue_.CloseAndDrain(); }

bool Subscriber::TryDeliver(FrameRef f) {
  if (queue_.TryPush(std::move(f))) return true;
  // A refusal after the stop is not counted as a drop.
  if (!queue_.Closed()) dropped_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

Status Subscriber::Run(const Context& ctx) {
  while (FrameRef f = queue_.Pop(ctx)) {
    if (ctx.Done()) break;
    Handle(std::move(f));
  }
  queue_.CloseAndDrain();
  return ctx.Err();
}

void Subscriber::Handle(FrameRef f) {
  // Rate: the task's gap, stretched while the CPU is throttled.
  int64_t gap = baseGap_.count();
  if (opts_.FPSMultiplier) {
    double m = opts_.FPSMultiplier();
    // Other values leave the gap alone. At 2 FPS, 0.5 stretches 500 ms to 1000 ms.
    if (m > 0 && m < 1) gap = static_cast<int64_t>(static_cast<double>(baseGap_.count()) / m);
  }
  gap_.store(gap, std::memory_order_relaxed);
  const int64_t now = UnixNanos(clock_->Now());
  const int64_t last = lastEmit_.load(std::memory_order_relaxed);
  if (last != 0 && now - last < gap) return;

  if (opts_.ROI) {
    f = f->CropView(*opts_.ROI);  // the view keeps the frame; our handle goes
    if (!f) return;
  }

  if (opts_.MotionThreshold > 0) {
    if (!haveBaseline_) {
      MotionGrid(*f, 8, lastGrid_);
      haveBaseline_ = !lastGrid_.empty();
      return;
    }
    MotionGrid(*f, 8, scratch_);
    // Grids of different sizes cannot be compared, so this one becomes the new baseline and the
    // frame is dropped.
    if (scratch_.size() != lastGrid_.size()) {
      lastGrid_.assign(scratch_.begin(), scratch_.end());
      haveBaseline_ = !lastGrid_.empty();
      return;
    }
    double diff = 1;
    if (!scratch_.empty()) {
      double sum = 0;
      for (std::size_t i = 0; i < scratch_.size(); ++i) sum += std::fabs(scratch_[i] - lastGrid_[i]);
      diff = sum / static_cast<double>(scratch_.size()) / 255.0;
    }
    // Swapped before the threshold test, so each frame is compared with the last one tested, not
    // the last one sent; a slow drift does not add up.
    lastGrid_.swap(scratch_);
    if (diff < opts_.MotionThreshold) return;
  }

  // Set only for frames that pass, so one dropped for lack of motion does not start a new gap.
  lastEmit_.store(now, std::memory_order_relaxed);
  if (opts_.Sink) opts_.Sink->OnFrame(opts_.DeviceID, opts_.Task, std::move(f));
}

}  // namespace fp::streamcapture
