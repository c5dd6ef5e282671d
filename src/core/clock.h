#pragma once
// Injected time. Components take a Clock so tests advance time instead of
// sleeping; every sleep also ends when its context ends.
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <list>
#include <mutex>

#include "core/context.h"

namespace fp {

using SysTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

// Nanoseconds since the Unix epoch, and back: the form of a time point kept
// in an atomic or used as a key.
inline int64_t UnixNanos(SysTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
inline SysTime FromUnixNanos(int64_t n) { return SysTime{} + std::chrono::nanoseconds(n); }

// Two readings: the wall clock, which an NTP correction or an operator can
// step either way, and a monotonic clock that only moves at the rate of real
// time. Intervals, timers, back-offs and deadlines are measured on the
// monotonic one, so a stepped wall clock never freezes or hurries periodic
// work; wall time is only for what is stored or shown, and for calendar
// schedules ("daily at 03:00").
class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time.
  virtual SysTime Now() const = 0;
  // Monotonic time.
  virtual SteadyTime Steady() const = 0;
  // Sleeps until the monotonic clock reaches t. False when the context
  // ended first.
  virtual bool SleepUntilSteady(const Context& ctx, SteadyTime t) const = 0;
  // Sleeps until the wall clock reads t (calendar schedules only). False
  // when the context ended first.
  virtual bool SleepUntil(const Context& ctx, SysTime t) const = 0;
  // Sleeps for d of monotonic time.
  bool Sleep(const Context& ctx, Duration d) const {
    return SleepUntilSteady(ctx, Context::SaturatingAdd(Steady(), d));
  }
};

class RealClock final : public Clock {
 public:
  SysTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime Steady() const override { return std::chrono::steady_clock::now(); }
  bool SleepUntilSteady(const Context& ctx, SteadyTime t) const override;
  bool SleepUntil(const Context& ctx, SysTime t) const override;
};

// The process's system clock.
std::shared_ptr<Clock> SystemClock();
// The clock to use for an optional collaborator: the given one, else the
// system clock.
inline std::shared_ptr<Clock> OrSystem(std::shared_ptr<Clock> c) { return c ? c : SystemClock(); }

// Test clock: time moves only through Advance/Set/StepWall; sleepers wake
// when their time is reached.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(SysTime start = SysTime{} + std::chrono::hours(24 * 365 * 56));
  SysTime Now() const override;
  SteadyTime Steady() const override;
  bool SleepUntilSteady(const Context& ctx, SteadyTime t) const override;
  bool SleepUntil(const Context& ctx, SysTime t) const override;
  // Time passes: both clocks move forward by d. A negative d steps only
  // the wall clock back, as StepWall does.
  void Advance(Duration d);
  // The wall clock reads t afterwards. Forward, time passes (both clocks
  // move); backward, the wall clock is stepped and the monotonic one stays.
  void Set(SysTime t);
  // A step of the wall clock alone (an NTP correction, a changed date):
  // the monotonic clock does not move.
  void StepWall(Duration d);
  // Number of threads sleeping on this clock whose time has not come: one
  // that an Advance has woken no longer counts, even before it runs again,
  // so a test that waits for the count after an Advance waits for the
  // woken loops to finish their turn and sleep again.
  int Sleepers() const;
  // Waits (real time, bounded) until at least n threads sleep on the clock.
  bool WaitForSleepers(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  SysTime now_;
  SteadyTime mono_ = SteadyTime{} + std::chrono::hours(1000);
  // One entry per sleeping thread: the time it waits for, on one clock.
  struct Sleeper {
    bool Steady;
    SteadyTime Mono;
    SysTime Wall;
  };
  bool Reached(const Sleeper& s) const { return s.Steady ? mono_ >= s.Mono : now_ >= s.Wall; }
  int WaitingLocked() const;
  bool SleepOn(const Context& ctx, Sleeper s) const;
  mutable std::list<Sleeper> sleepers_;
};

// Fixed-cadence ticker on the monotonic clock: ticks at start + k*period;
// ticks missed while the consumer was busy are skipped, not queued.
class Ticker {
 public:
  Ticker(std::shared_ptr<Clock> clock, Duration period);
  // Waits for the next tick; false when the context ended.
  bool Wait(const Context& ctx);
  void Reset(Duration period);

 private:
  std::shared_ptr<Clock> clock_;
  Duration period_;
  SteadyTime next_;
};

// Interruptible real-time sleep.
bool SleepFor(const Context& ctx, Duration d);

}  // namespace fp
