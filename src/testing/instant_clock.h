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
  SteadyTime Steady() const override {
    std::lock_guard lk(mu_);
    return mono_;
  }
  // Either sleep moves both readings by the time slept.
  bool SleepUntil(const Context& ctx, SysTime t) const override {
    if (ctx.Done()) return false;
    std::lock_guard lk(mu_);
    Pass(t > now_ ? t - now_ : Duration::zero());
    return true;
  }
  bool SleepUntilSteady(const Context& ctx, SteadyTime t) const override {
    if (ctx.Done()) return false;
    std::lock_guard lk(mu_);
    Pass(t > mono_ ? t - mono_ : Duration::zero());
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
  void Pass(Duration d) const {
    sleeps_.push_back(d);
    now_ += std::chrono::duration_cast<SysTime::duration>(d);
    mono_ += d;
  }
  mutable SysTime now_;
  mutable SteadyTime mono_ = SteadyTime{} + std::chrono::hours(1000);
  mutable std::vector<Duration> sleeps_;
};

}  // namespace fp::testing
