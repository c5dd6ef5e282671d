#pragma once
// A clock whose sleeps return at once: each moves its time forward by the
// requested amount and is recorded, so tests of back-off and retry waits
// check the waits without spending them. A context that has ended makes
// the sleep fail, as with a real clock.
#include <mutex>
#include <vector>

#include "core/clock.h"

namespace fp::testing {

class InstantClock final : public Clock {
 public:
  explicit InstantClock(SysTime start = SysTime{} + std::chrono::hours(24 * 365 * 56)) : now_(start) {}
  SysTime Now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }
  bool SleepUntil(const Context& ctx, SysTime t) const override {
    if (ctx.Done()) return false;
    std::lock_guard lk(mu_);
    sleeps_.push_back(t > now_ ? t - now_ : Duration::zero());
    if (t > now_) now_ = t;
    return true;
  }
  std::vector<Duration> Sleeps() const {
    std::lock_guard lk(mu_);
    return sleeps_;
  }
  Duration Slept() const {
    std::lock_guard lk(mu_);
    Duration s{};
    for (auto d : sleeps_) s += d;
    return s;
  }

 private:
  mutable std::mutex mu_;
  mutable SysTime now_;
  mutable std::vector<Duration> sleeps_;
};

}  // namespace fp::testing
