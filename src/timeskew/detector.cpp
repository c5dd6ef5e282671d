/*
 * Run takes a wall and a monotonic reading as a baseline, then after each tick compares how far
 * both have moved since. A difference of Threshold or more goes to RecordJump, which counts it,
 * logs it and calls Audit if set. The loop ends when the clock's Sleep returns false.
 */
#include "timeskew/detector.h"

#include <string>

#include "core/options_check.h"
#include "core/strings.h"

namespace fp::timeskew {

Status Validate(const Detector& d) {
  return FirstFailure({RequirePositive("timeskew", "Threshold", d.Threshold), RequirePositive("timeskew", "Tick", d.Tick)});
}

Status Detector::Run(const Context& ctx) {
  if (auto st = Validate(*this); !st) return st;
  Clock = OrSystem(std::move(Clock));
  logging::Logger log = Logger ? *Logger : logging::Default();

  SysTime w0 = Clock->Now();
  SteadyTime m0 = Clock->Steady();
  while (Clock->Sleep(ctx, Tick)) {
    SysTime w1 = Clock->Now();
    SteadyTime m1 = Clock->Steady();
    // With a 60 s tick and the wall clock set back 90 s, this is -30 s - 60 s = -90 s.
    Duration drift = std::chrono::duration_cast<Duration>(w1 - w0) - (m1 - m0);
    Duration abs = drift < Duration::zero() ? -drift : drift;
    // Below the threshold the baseline stays, so a slow drift adds up
    // until it is reported.
    if (abs < Threshold) continue;
    RecordJump(log, drift);
    // Without a new baseline the same jump would be reported again on later ticks.
    w0 = w1;
    m0 = m1;
  }
  return ctx.Err();
}

void Detector::RecordJump(const logging::Logger& log, Duration drift) {
  jumps_.fetch_add(1, std::memory_order_relaxed);
  const char* direction = drift >= Duration::zero() ? "forward" : "backward";
  log.Warn("wall clock jumped relative to monotonic", {{"delta", drift}, {"direction", direction}});
  if (!Audit) return;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(drift < Duration::zero() ? -drift : drift).count();
  Audit("runtime.clock_jumped",
        JsonObject().Int("delta_seconds", secs).Str("direction", direction).Text());
}

}  // namespace fp::timeskew
