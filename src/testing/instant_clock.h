#pragma once
// A clock whose sleeps return at once: each moves its time forward by the
// requested amount and is recorded, so tests of back-off and retry waits
// check the waits without spending them. A context that has ended makes
// the sleep fail, as with a real clock. Its monotonic reading starts at the
// real one, so a context deadline (a real monotonic time) compares with it;
// from then on it moves only by what is slept or advanced: a deadline an
// hour off in real time can be all but spent on this clock, and code that
// weighs a wait against the deadline does so without a real-time race.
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
  // Time passes without a sleep (not recorded in Sleeps).
  void Advance(Duration d) {
    std::lock_guard lk(mu_);
    now_ += std::chrono::duration_cast<SysTime::duration>(d);
    mono_ += d;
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
  mutable SteadyTime mono_ = std::chrono::steady_clock::now();
  mutable std::vector<Duration> sleeps_;
};

}  // namespace fp::testing
