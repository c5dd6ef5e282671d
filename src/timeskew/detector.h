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

struct Detector {
  Duration Threshold = std::chrono::seconds(5);  // positive
  Duration Tick = std::chrono::seconds(60);      // positive
  AuditFunc Audit{};     // may be empty
  std::optional<logging::Logger> Logger{};  // the default logger when absent
  // Its wall and monotonic readings are compared; the wait between checks
  // runs on the monotonic one. The system clock when absent.
  std::shared_ptr<fp::Clock> Clock{};

  // Checks every Tick (the first one tick after the start) until the
  // context ends; returns the context's error. A Threshold or Tick of 0 or
  // less is refused at once with Validate's error.
  Status Run(const Context& ctx);

  // Jumps recorded so far.
  int64_t JumpsTotal() const { return jumps_.load(std::memory_order_relaxed); }

 private:
  void RecordJump(const logging::Logger& log, Duration drift);
  std::atomic<int64_t> jumps_{0};
};

// Refuses a Threshold or Tick of 0 or less ("timeskew: Tick must be
// positive"); the builder checks the detector it filled in.
Status Validate(const Detector& d);

}  // namespace fp::timeskew
