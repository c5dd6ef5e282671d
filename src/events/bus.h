#pragma once
// Small in-process publish/subscribe bus for one event type. Every
// subscriber has its own bounded queue; publishing never blocks, and a
// subscriber whose queue is full misses the event.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "core/context.h"
#include "core/queue.h"

namespace fp::events {

namespace detail {

// One subscriber's queue, shared by the bus (offering) and the subscriber
// (taking). A capacity of 0 accepts an offer only while the subscriber is
// waiting for an event at that very moment.
template <typename T>
class SubscriberQueue {
 public:
  explicit SubscriberQueue(std::size_t cap) : cap_(cap) {}

  bool Offer(const T& ev) {
    {
      std::lock_guard lk(mu_);
      const std::size_t room = cap_ > 0 ? cap_ : waiting_;
      if (q_.size() >= room) return false;
      q_.push_back(ev);
    }
    cv_.notify_one();
    return true;
  }

  std::optional<T> Receive(const Context& ctx, Context::SteadyTime until) {
    std::unique_lock lk(mu_);
    ++waiting_;
    ctx.WaitUntil(cv_, lk, until, [&] { return !q_.empty(); });
    --waiting_;
    return TakeFront(q_);
  }

  std::optional<T> TryReceive() {
    std::lock_guard lk(mu_);
    return TakeFront(q_);
  }

  std::size_t Size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  const std::size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> q_;
  std::size_t waiting_ = 0;
};

}  // namespace detail

// The taking end of one subscription. Copies share the same queue.
template <typename T>
class Subscription {
 public:
  // Waits for the next event; nullopt when the context ended first.
  std::optional<T> Receive(const Context& ctx) const { return q_->Receive(ctx, Context::SteadyTime::max()); }
  // Like Receive, but gives up after d.
  std::optional<T> ReceiveFor(const Context& ctx, std::chrono::nanoseconds d) const {
    return q_->Receive(ctx, Context::SaturatingAdd(std::chrono::steady_clock::now(), d));
  }
  std::optional<T> TryReceive() const { return q_->TryReceive(); }
  std::size_t Pending() const { return q_->Size(); }

 private:
  template <typename>
  friend class Bus;
  explicit Subscription(std::shared_ptr<detail::SubscriberQueue<T>> q) : q_(std::move(q)) {}
  std::shared_ptr<detail::SubscriberQueue<T>> q_;
};

template <typename T>
class Bus {
 public:
  explicit Bus(std::size_t bufLen) : buf_len_(bufLen) {}
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // A new subscriber queue of bufLen places. It stays on the bus for the
  // bus's lifetime; events published before this call are not delivered.
  Subscription<T> Subscribe() {
    auto q = std::make_shared<detail::SubscriberQueue<T>>(buf_len_);
    std::unique_lock lk(mu_);
    subs_.push_back(q);
    return Subscription<T>(std::move(q));
  }

  // Offers ev to every subscriber in subscription order without waiting; a
  // full queue misses it. Safe to call while holding a lock of one's own.
  void Publish(const T& ev) const {
    std::shared_lock lk(mu_);
    for (const auto& q : subs_) (void)q->Offer(ev);
  }

  std::size_t BufLen() const { return buf_len_; }

 private:
  const std::size_t buf_len_;
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<detail::SubscriberQueue<T>>> subs_;
};

}  // namespace fp::events
