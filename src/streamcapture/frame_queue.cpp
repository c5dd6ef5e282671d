#include "streamcapture/frame_queue.h"

namespace fp::streamcapture {

FrameQueue::FrameQueue(std::size_t capacity) : ring_(capacity == 0 ? 1 : capacity, nullptr) {}

bool FrameQueue::TryPush(Frame* f) {
  {
    std::lock_guard lk(mu_);
    if (closed_ || count_ == ring_.size()) return false;
    ring_[(head_ + count_) % ring_.size()] = f;
    ++count_;
  }
  cv_.notify_one();
  return true;
}

Frame* FrameQueue::Pop(const Context& ctx) {
  std::unique_lock lk(mu_);
  ctx.Wait(cv_, lk, [&] { return count_ > 0 || closed_; });
  if (count_ == 0) return nullptr;
  Frame* f = ring_[head_];
  ring_[head_] = nullptr;
  head_ = (head_ + 1) % ring_.size();
  --count_;
  return f;
}

void FrameQueue::CloseAndDrain() {
  std::vector<Frame*> left;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    while (count_ > 0) {
      left.push_back(ring_[head_]);
      ring_[head_] = nullptr;
      head_ = (head_ + 1) % ring_.size();
      --count_;
    }
  }
  cv_.notify_all();
  for (Frame* f : left) f->Release();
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
