#pragma once
// A fixed-capacity queue of frame handles between the captor thread and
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
  // Takes the frame; false when full or closed, and the frame is let go.
  bool TryPush(FrameRef f);
  // The next frame, or an empty handle when the context ended or the queue
  // is closed and empty.
  FrameRef Pop(const Context& ctx);
  // Refuses further pushes and lets go of every queued frame.
  void CloseAndDrain();
  bool Closed() const;
  std::size_t Size() const;
  std::size_t Capacity() const { return ring_.size(); }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<FrameRef> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool closed_ = false;
};

}  // namespace fp::streamcapture
