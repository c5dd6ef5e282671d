#pragma once
// CPU regulators. The adaptive frame-rate Throttle publishes a multiplier
// that stretches every subscriber's frame gap and scales the motion gate's
// region budget; the camera admission Gate publishes a refuse flag that holds
// back new captors. Both sample the host CPU on a fixed cadence and move
// through the same four-state hysteresis with a dwell time:
//
//   normal -> hot -> throttled/refusing -> cooling -> normal
//   (hot -> normal and cooling -> throttled/refusing are the ways back)
//
// The exported fields are set once before Run starts; the multiplier, the
// transition count and the refuse flag are atomics read from other threads.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/audit.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"

namespace fp::streamcapture {

// The host's CPU use in percent.
using CPUFunc = std::function<double()>;

// The states both regulators share; Active is "throttled" for the throttle
// and "refusing" for the gate.
enum class RegulatorState { Normal, Hot, Active, Cooling };

// What both regulators share: the CPU sampling loop, the hysteresis state
// and its lock, and the fields that drive them. Each regulator supplies its
// thresholds (with their defaults applied) and what entering a state
// publishes.
class Regulator {
 public:
  Regulator(const Regulator&) = delete;
  Regulator& operator=(const Regulator&) = delete;

  CPUFunc CPU;
  std::chrono::nanoseconds SampleInterval = std::chrono::seconds(5);
  AuditFunc Audit;                   // may be absent
  std::shared_ptr<fp::Clock> Clock;  // absent: system clock
  bool Enabled = true;

  // The sampling loop: one Tick every SampleInterval, the first one
  // interval after the start. Disabled or without a CPU function it only
  // waits. Returns the context's error.
  Status Run(const Context& ctx);
  // One sample and step.
  void Tick();
  int64_t Transitions() const { return transitions_.load(std::memory_order_relaxed); }

 protected:
  Regulator() = default;
  virtual ~Regulator() = default;

  struct Thresholds {
    double high = 0;
    double low = 0;
    std::chrono::nanoseconds hotDwell{};
    std::chrono::nanoseconds coolDwell{};
  };
  // An audit kind and its payload.
  using Entry = std::pair<std::string, std::string>;

  // Applies the defaults to the regulator's own fields and returns its
  // thresholds; called with mu_ held.
  virtual Thresholds ThresholdsLocked() = 0;
  // Publishes the move from prev to next (always a change) and returns the
  // audit entry it calls for; called with mu_ held, the entry is written
  // after the lock is let go.
  virtual std::optional<Entry> EnterLocked(RegulatorState prev, RegulatorState next, double cpu) = 0;

  mutable std::mutex mu_;  // guards state_, stateSince_ and the defaults fix-up
  RegulatorState state_ = RegulatorState::Normal;

 private:
  std::chrono::nanoseconds SampleIntervalLocked();

  SteadyTime stateSince_{};
  std::atomic<int64_t> transitions_{0};
};

class Throttle final : public Regulator {
 public:
  double HighWatermark = 80;  // percent
  double LowWatermark = 60;   // percent
  std::chrono::nanoseconds HotDwell = std::chrono::seconds(30);   // above high before throttling
  std::chrono::nanoseconds CoolDwell = std::chrono::seconds(30);  // below low before recovering
  double ThrottledMultiplier = 0.5;

  // 1 while disabled, else the current multiplier.
  double Multiplier() const;
  // "normal", "hot", "throttled" or "cooling".
  std::string State() const;

 private:
  Thresholds ThresholdsLocked() override;
  std::optional<Entry> EnterLocked(RegulatorState prev, RegulatorState next, double cpu) override;

  std::atomic<double> multiplier_{1.0};
};

class Gate final : public Regulator {
 public:
  double HighPct = 85;  // percent
  double LowPct = 70;   // percent
  // Time above HighPct before refusing, and below LowPct before recovering.
  std::chrono::nanoseconds Dwell = std::chrono::seconds(30);

  // True only while the gate is enabled and refusing (cooling included).
  bool ShouldRefuse() const;

 private:
  Thresholds ThresholdsLocked() override;
  std::optional<Entry> EnterLocked(RegulatorState prev, RegulatorState next, double cpu) override;

  std::atomic<bool> refuse_{false};
};

// An enabled throttle with the defaults and multiplier 1.
std::shared_ptr<Throttle> NewThrottle(CPUFunc cpu, AuditFunc audit);
// An enabled gate with the defaults.
std::shared_ptr<Gate> NewGate(CPUFunc cpu, AuditFunc audit);

// Readers that also answer for an absent regulator: multiplier 1, state
// "disabled", no transitions, no refusal.
double MultiplierOf(const Throttle* t);
std::string StateOf(const Throttle* t);
int64_t TransitionsOf(const Throttle* t);
bool ShouldRefuse(const Gate* g);

// Limits a CPU sample to [0, 100].
double ClampPct(double v);

// The next state of the shared hysteresis for one sample; elapsed is the
// time since the last transition.
RegulatorState StepState(RegulatorState s, double cpu, double high, double low, std::chrono::nanoseconds elapsed,
                         std::chrono::nanoseconds hotDwell, std::chrono::nanoseconds coolDwell);

}  // namespace fp::streamcapture
