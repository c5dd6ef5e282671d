#pragma once
// A fixed-capacity queue of frame references between the captor thread and
// one consumer. Never allocates after construction; never blocks the
// producer.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "core/context.h"
#include "streamcapture/frame.h"

namespace fp::streamcapture {

class FrameQueue {
 public:
  explicit FrameQueue(std::size_t capacity);
  // Takes over the caller's reference; false (reference still the
  // caller's) when full or closed.
  bool TryPush(Frame* f);
  // The next frame, or nullptr when the context ended or the queue is
  // closed and empty.
  Frame* Pop(const Context& ctx);
  // Refuses further pushes and releases every queued frame.
  void CloseAndDrain();
  bool Closed() const;
  std::size_t Size() const;
  std::size_t Capacity() const { return ring_.size(); }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Frame*> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool closed_ = false;
};

}  // namespace fp::streamcapture
