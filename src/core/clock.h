#pragma once
// Injected time. Components take a Clock so tests advance time instead of
// sleeping; every sleep also ends when its context ends.
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/context.h"

namespace fp {

using SysTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// Nanoseconds since the Unix epoch, and back: the form of a time point kept
// in an atomic or used as a key.
inline int64_t UnixNanos(SysTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
inline SysTime FromUnixNanos(int64_t n) { return SysTime{} + std::chrono::nanoseconds(n); }

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime Now() const = 0;
  // Sleeps until the clock reaches t. False when the context ended first.
  virtual bool SleepUntil(const Context& ctx, SysTime t) const = 0;
  bool Sleep(const Context& ctx, Duration d) const { return SleepUntil(ctx, Now() + d); }
};

class RealClock final : public Clock {
 public:
  SysTime Now() const override { return std::chrono::system_clock::now(); }
  bool SleepUntil(const Context& ctx, SysTime t) const override;
};

// The process's system clock.
std::shared_ptr<Clock> SystemClock();
// The clock to use for an optional collaborator: the given one, else the
// system clock.
inline std::shared_ptr<Clock> OrSystem(std::shared_ptr<Clock> c) { return c ? c : SystemClock(); }

// Test clock: time moves only through Advance/Set; sleepers wake when their
// time is reached.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(SysTime start = SysTime{} + std::chrono::hours(24 * 365 * 56));
  SysTime Now() const override;
  bool SleepUntil(const Context& ctx, SysTime t) const override;
  void Advance(Duration d);
  void Set(SysTime t);
  // Number of threads currently sleeping on this clock.
  int Sleepers() const;
  // Waits (real time, bounded) until at least n threads sleep on the clock.
  bool WaitForSleepers(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  SysTime now_;
  mutable int sleepers_ = 0;
};

// Fixed-cadence ticker: ticks at start + k*period; ticks missed while the
// consumer was busy are skipped, not queued.
class Ticker {
 public:
  Ticker(std::shared_ptr<Clock> clock, Duration period);
  // Waits for the next tick; false when the context ended.
  bool Wait(const Context& ctx);
  void Reset(Duration period);

 private:
  std::shared_ptr<Clock> clock_;
  Duration period_;
  SysTime next_;
};

// Interruptible real-time sleep.
bool SleepFor(const Context& ctx, Duration d);

}  // namespace fp
