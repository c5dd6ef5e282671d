#pragma once
// Cancellation context: a stop token plus an optional deadline. Children are
// cancelled with their parent. Waits go through Wait/WaitUntil so that both
// cancellation and the deadline end them.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "core/error.h"

namespace fp {

class Context {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // Never cancelled, no deadline.
  static Context Background();
  // A context cancelled when the token is stopped (for example a jthread's).
  static Context FromStopToken(std::stop_token token);

  // A child plus the function that cancels it (idempotent).
  struct WithCancelResult;
  WithCancelResult WithCancel() const;
  // A child with a deadline: the earlier of the parent's and this one.
  WithCancelResult WithTimeout(std::chrono::nanoseconds d) const;
  WithCancelResult WithDeadline(SteadyTime deadline) const;

  // Cancelled or past its deadline.
  bool Done() const;
  // Ok while live; ErrCanceled or ErrDeadlineExceeded once done.
  Status Err() const;
  std::stop_token StopToken() const;
  std::optional<SteadyTime> Deadline() const;

  // Waits on cv until pred holds, the context is done, or (for WaitUntil)
  // the time is reached. Returns pred() at the end.
  template <typename Lock, typename Pred>
  bool Wait(std::condition_variable_any& cv, Lock& lock, Pred pred) const {
    return WaitUntil(cv, lock, SteadyTime::max(), std::move(pred));
  }
  template <typename Lock, typename Pred>
  bool WaitUntil(std::condition_variable_any& cv, Lock& lock, SteadyTime until, Pred pred) const {
    auto dl = Deadline();
    SteadyTime end = until;
    if (dl && *dl < end) end = *dl;
    if (end == SteadyTime::max()) return cv.wait(lock, StopToken(), pred);
    return cv.wait_until(lock, StopToken(), end, pred);
  }
  template <typename Lock, typename Pred>
  bool WaitFor(std::condition_variable_any& cv, Lock& lock, std::chrono::nanoseconds d, Pred pred) const {
    return WaitUntil(cv, lock, SaturatingAdd(std::chrono::steady_clock::now(), d), std::move(pred));
  }

  // Blocks until the context is done (real time).
  void WaitDone() const;

  static SteadyTime SaturatingAdd(SteadyTime t, std::chrono::nanoseconds d);

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

using CancelFunc = std::function<void()>;

struct Context::WithCancelResult {
  Context ctx;
  CancelFunc cancel;
};

}  // namespace fp
