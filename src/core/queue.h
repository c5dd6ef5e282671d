#pragma once
// Bounded hand-off queue between threads. Producers never block: a full
// queue refuses (TryPush) or drops its oldest item (PushDropOldest, counted
// in Dropped). Consumers block in Pop until an item comes or their context
// ends.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "core/context.h"

namespace fp {

// Moves the oldest item out of q; nullopt when q is empty. The caller holds
// the lock that guards q.
template <typename T>
std::optional<T> TakeFront(std::deque<T>& q) {
  if (q.empty()) return std::nullopt;
  std::optional<T> v(std::move(q.front()));
  q.pop_front();
  return v;
}

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}

  // False (and the item untouched in the caller's hands) when full or closed.
  bool TryPush(T&& item) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || q_.size() >= cap_) return false;
      q_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }
  bool TryPush(const T& item) {
    T copy = item;
    return TryPush(std::move(copy));
  }

  // Always accepts while open; returns the item pushed out to make room
  // (it is destroyed by the caller, outside the lock). A closed queue
  // returns the item itself, which is no drop.
  std::optional<T> PushDropOldest(T item) {
    std::optional<T> dropped;
    {
      std::lock_guard lk(mu_);
      if (closed_) return std::optional<T>(std::move(item));
      if (q_.size() >= cap_) {
        dropped.emplace(std::move(q_.front()));
        q_.pop_front();
        dropped_.fetch_add(1, std::memory_order_relaxed);
      }
      q_.push_back(std::move(item));
    }
    cv_.notify_one();
    return dropped;
  }

  // Waits for an item; nullopt when the context ended or the queue was
  // closed and drained.
  std::optional<T> Pop(const Context& ctx) {
    std::unique_lock lk(mu_);
    ctx.Wait(cv_, lk, [&] { return !q_.empty() || closed_; });
    return TakeFront(q_);
  }
  // Like Pop, but gives up at the steady-clock time `until`.
  std::optional<T> PopUntil(const Context& ctx, Context::SteadyTime until) {
    std::unique_lock lk(mu_);
    ctx.WaitUntil(cv_, lk, until, [&] { return !q_.empty() || closed_; });
    return TakeFront(q_);
  }
  std::optional<T> TryPop() {
    std::lock_guard lk(mu_);
    return TakeFront(q_);
  }
  // Moves up to max items out without waiting.
  std::size_t DrainTo(std::vector<T>& out, std::size_t max) {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    while (n < max && !q_.empty()) {
      out.push_back(std::move(q_.front()));
      q_.pop_front();
      ++n;
    }
    return n;
  }

  // Refuses further pushes and wakes waiting consumers; queued items stay
  // poppable.
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  std::size_t Capacity() const { return cap_; }
  // Items PushDropOldest pushed out so far.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  const std::size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> q_;
  bool closed_ = false;
  // Counted under mu_, read without it (status pages poll it).
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace fp
