/*
 * Passes frame handles through a ring under one mutex: TryPush adds behind the last one and wakes
 * the consumer, Pop sleeps until a frame or the close arrives, and CloseAndDrain shuts the ring
 * for good.
 */
#include "streamcapture/frame_queue.h"

namespace fp::streamcapture {

FrameQueue::FrameQueue(std::size_t capacity) : ring_(capacity == 0 ? 1 : capacity) {}

bool FrameQueue::TryPush(FrameRef f) {
  {
    std::lock_guard lk(mu_);
    if (closed_ || count_ == ring_.size()) return false;  // f lets go after the unlock
    // With 4 places, head_ at 3 and 2 frames queued, the new one goes to (3 + 2) % 4 = 1.
    ring_[(head_ + count_) % ring_.size()] = std::move(f);
    ++count_;
  }
  cv_.notify_one();
  return true;
}

FrameRef FrameQueue::Pop(const Context& ctx) {
  std::unique_lock lk(mu_);
  ctx.Wait(cv_, lk, [&] { return count_ > 0 || closed_; });
  // A queued frame is still handed out when the context has ended.
  if (count_ == 0) return FrameRef();
  FrameRef f = std::move(ring_[head_]);
  head_ = (head_ + 1) % ring_.size();
  --count_;
  return f;
}

void FrameQueue::CloseAndDrain() {
  std::vector<FrameRef> left;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    left.reserve(count_);
    while (count_ > 0) {
      left.push_back(std::move(ring_[head_]));
      head_ = (head_ + 1) % ring_.size();
      --count_;
    }
  }
  cv_.notify_all();
  // The frames go back to the pool as `left` ends, outside the lock.
}

bool FrameQueue::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

std::size_t FrameQueue::Size() const {
  std::lock_guard lk(mu_);
  return count_;
}

}  // namespace fp::streamcapture
