#pragma once
// Notices steps of the wall clock (an NTP correction, a resumed virtual
// machine, a manual change of the date) by comparing how far it advanced
// with how far the monotonic clock advanced since a baseline.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/audit.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "logging/logger.h"

namespace fp::timeskew {

// The two clocks the detector compares, and the wait between checks (which
// runs on the monotonic clock).
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime Now() const = 0;
  // A reading of a clock that only advances at the rate of real time.
  virtual Duration Mono() const = 0;
  // Waits d of monotonic time; false when the context ended first.
  virtual bool Sleep(const Context& ctx, Duration d) const = 0;
};

// system_clock, steady_clock and a real wait.
std::shared_ptr<Clock> SystemClock();

struct Detector {
  Duration Threshold{};  // 5 s when <= 0
  Duration Tick{};       // 60 s when <= 0
  AuditFunc Audit{};     // may be empty
  std::optional<logging::Logger> Logger{};  // the default logger when absent
  std::shared_ptr<timeskew::Clock> Clock{};  // the system clock when absent

  // Checks every Tick (the first one tick after the start) until the
  // context ends; returns the context's error.
  Status Run(const Context& ctx);

  // Jumps recorded so far.
  int64_t JumpsTotal() const { return jumps_.load(std::memory_order_relaxed); }

 private:
  void RecordJump(const logging::Logger& log, Duration drift);
  std::atomic<int64_t> jumps_{0};
};

}  // namespace fp::timeskew
