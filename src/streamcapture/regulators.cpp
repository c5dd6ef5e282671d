/*
 * Turns periodic CPU samples into a frame-rate multiplier and a refuse flag through one shared
 * hysteresis. Run calls Tick on a ticker; Tick samples the CPU, asks StepState for the next state
 * and, on a change, lets the derived class publish its value and name an audit entry. State and
 * thresholds are handled under mu_, while the multiplier and the flag are atomics that readers
 * load without it.
 */
#include "streamcapture/regulators.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "core/files.h"
#include "core/strings.h"

namespace fp::streamcapture {

namespace {

// Fallbacks for fields that are zero or negative. They repeat the initial values in the header, so
// change both together.
constexpr double kThrottleHigh = 80;
constexpr double kThrottleLow = 60;
constexpr std::chrono::nanoseconds kDwell = std::chrono::seconds(30);
constexpr double kThrottledMultiplier = 0.5;
constexpr std::chrono::nanoseconds kSampleInterval = std::chrono::seconds(5);
constexpr double kGateHigh = 85;
constexpr double kGateLow = 70;

double Seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

template <typename R>
std::shared_ptr<R> NewRegulator(CPUFunc cpu, AuditFunc audit) {
  auto r = std::make_shared<R>();
  r->CPU = std::move(cpu);
  r->Audit = std::move(audit);
  return r;
}

}  // namespace

double ClampPct(double v) {
  // NaN compares false with both bounds, so without its own test it would pass through unchanged.
  if (std::isnan(v) || v < 0) return 0;
  if (v > 100) return 100;
  return v;
}

// With high 80, low 60 and dwells of 30 s, a sample of 85 turns Normal into Hot, another 30 s
// later gives Active, 55 then gives Cooling, and 55 again 30 s later gives Normal. A sample of 70
// leaves Active alone but sends Cooling back to Active. Each call moves one state at most.
RegulatorState StepState(RegulatorState s, double cpu, double high, double low, std::chrono::nanoseconds elapsed,
                         std::chrono::nanoseconds hotDwell, std::chrono::nanoseconds coolDwell) {
  switch (s) {
    case RegulatorState::Normal:
      return cpu > high ? RegulatorState::Hot : s;
    case RegulatorState::Hot:
      // One sample at or below high ends the hot spell, so the next one has to serve the full
      // dwell again.
      if (cpu <= high) return RegulatorState::Normal;
      return elapsed >= hotDwell ? RegulatorState::Active : s;
    case RegulatorState::Active:
      return cpu < low ? RegulatorState::Cooling : s;
    case RegulatorState::Cooling:
      if (cpu >= low) return RegulatorState::Active;
      return elapsed >= coolDwell ? RegulatorState::Normal : s;
  }
  return s;
}

// ---------------------------------------------------------------- shared loop

std::chrono::nanoseconds Regulator::SampleIntervalLocked() {
  if (SampleInterval <= std::chrono::nanoseconds::zero()) SampleInterval = kSampleInterval;
  return SampleInterval;
}

Status Regulator::Run(const Context& ctx) {
  if (!Enabled || !CPU) {
    ctx.WaitDone();
    return ctx.Err();
  }
  std::chrono::nanoseconds interval;
  {
    std::lock_guard lock(mu_);
    ThresholdsLocked();
    // Read once: the ticker keeps this interval for the whole run, even if SampleInterval changes
    // later.
    interval = SampleIntervalLocked();
  }
  Ticker ticker(OrSystem(Clock), interval);
  while (ticker.Wait(ctx)) Tick();
  return ctx.Err();
}

void Regulator::Tick() {
  if (!Enabled || !CPU) return;
  // Sampled before locking, so a slow CPU function does not hold up State().
  const double cpu = ClampPct(CPU());
  const SteadyTime now = OrSystem(Clock)->Steady();

  std::optional<Entry> entry;
  {
    std::lock_guard lock(mu_);
    const Thresholds t = ThresholdsLocked();
    SampleIntervalLocked();
    const RegulatorState prev = state_;
    // The initial stateSince_ never counts as a dwell, because Normal ignores the elapsed time.
    const RegulatorState next = StepState(prev, cpu, t.high, t.low, now - stateSince_, t.hotDwell, t.coolDwell);
    // Leaving stateSince_ untouched lets the dwell build up over samples: at 5 s apart, 30 s takes
    // about six after entering Hot.
    if (next == prev) return;
    state_ = next;
    stateSince_ = now;
    transitions_.fetch_add(1, std::memory_order_relaxed);
    entry = EnterLocked(prev, next, cpu);
  }
  // The fp:: prefix is needed because the member Audit hides the function of that name.
  if (entry) fp::Audit(Audit, entry->first, entry->second);
}

// ---------------------------------------------------------------- throttle

std::shared_ptr<Throttle> NewThrottle(CPUFunc cpu, AuditFunc audit) {
  return NewRegulator<Throttle>(std::move(cpu), std::move(audit));
}

// Writes the defaults back into the fields, and EnterLocked relies on that when it reads them for
// the multiplier and the audit payload.
Regulator::Thresholds Throttle::ThresholdsLocked() {
  if (HighWatermark <= 0) HighWatermark = kThrottleHigh;
  if (LowWatermark <= 0) LowWatermark = kThrottleLow;
  if (HotDwell <= std::chrono::nanoseconds::zero()) HotDwell = kDwell;
  if (CoolDwell <= std::chrono::nanoseconds::zero()) CoolDwell = kDwell;
  if (ThrottledMultiplier <= 0) ThrottledMultiplier = kThrottledMultiplier;
  return {HighWatermark, LowWatermark, HotDwell, CoolDwell};
}

// Hot and Cooling publish nothing, so the multiplier stays reduced until Cooling ends in Normal.
// Falling back from Hot to Normal, or from Cooling to Active, gives no audit entry, which keeps
// one throttled entry per recovered entry.
std::optional<Regulator::Entry> Throttle::EnterLocked(RegulatorState prev, RegulatorState next, double cpu) {
  if (next == RegulatorState::Normal) {
    multiplier_.store(1.0);
    if (prev == RegulatorState::Cooling)
      return Entry{"streamcapture.fps_recovered", JsonObject().Fixed("cpu_pct", cpu, 2).Int("multiplier", 1).Text()};
  } else if (next == RegulatorState::Active) {
    // Keeps the multiplier from stopping frames or speeding them up: 0.05 becomes 0.1 and 3
    // becomes 1.
    const double m = std::clamp(ThrottledMultiplier, 0.1, 1.0);
    multiplier_.store(m);
    if (prev != RegulatorState::Cooling)
      return Entry{"streamcapture.fps_throttled", JsonObject()
                                                      .Fixed("cpu_pct", cpu, 2)
                                                      .Fixed("multiplier", m, 2)
                                                      .Fixed("high_watermark", HighWatermark, 0)
                                                      .Fixed("dwell_seconds", Seconds(HotDwell), 0)
                                                      .Text()};
  }
  return std::nullopt;
}

double Throttle::Multiplier() const {
  if (!Enabled) return 1.0;
  return multiplier_.load();
}

std::string Throttle::State() const {
  std::lock_guard lock(mu_);
  switch (state_) {
    case RegulatorState::Normal: return "normal";
    case RegulatorState::Hot: return "hot";
    case RegulatorState::Active: return "throttled";
    case RegulatorState::Cooling: return "cooling";
  }
  return "normal";
}

double MultiplierOf(const Throttle* t) { return t ? t->Multiplier() : 1.0; }
std::string StateOf(const Throttle* t) { return t ? t->State() : "disabled"; }
int64_t TransitionsOf(const Throttle* t) { return t ? t->Transitions() : 0; }

// ---------------------------------------------------------------- gate

std::shared_ptr<Gate> NewGate(CPUFunc cpu, AuditFunc audit) { return NewRegulator<Gate>(std::move(cpu), std::move(audit)); }

// One Dwell serves both directions, unlike the throttle's separate hot and cool times.
Regulator::Thresholds Gate::ThresholdsLocked() {
  if (HighPct <= 0) HighPct = kGateHigh;
  if (LowPct <= 0) LowPct = kGateLow;
  if (Dwell <= std::chrono::nanoseconds::zero()) Dwell = kDwell;
  return {HighPct, LowPct, Dwell, Dwell};
}

// Follows the throttle's pattern: the flag stays set through Cooling, and only the first entry
// into Active and the final return to Normal are audited.
std::optional<Regulator::Entry> Gate::EnterLocked(RegulatorState prev, RegulatorState next, double cpu) {
  if (next == RegulatorState::Normal) {
    refuse_.store(false);
    if (prev == RegulatorState::Cooling)
      return Entry{"streamcapture.camera_capacity_recovered", JsonObject().Fixed("cpu_pct", cpu, 2).Text()};
  } else if (next == RegulatorState::Active) {
    refuse_.store(true);
    if (prev != RegulatorState::Cooling)
      return Entry{"streamcapture.camera_capacity_reached", JsonObject()
                                                                .Fixed("cpu_pct", cpu, 2)
                                                                .Fixed("high_pct", HighPct, 0)
                                                                .Fixed("dwell_seconds", Seconds(Dwell), 0)
                                                                .Text()};
  }
  return std::nullopt;
}

// Enabled is tested here too, since Tick does nothing while disabled and would leave refuse_ at
// its last value.
bool Gate::ShouldRefuse() const { return Enabled && refuse_.load(); }

bool ShouldRefuse(const Gate* g) { return g && g->ShouldRefuse(); }

}  // namespace fp::streamcapture
