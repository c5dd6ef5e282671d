#pragma once
// Model quarantine: a small per-model circuit breaker over trapped faults.
// Three faults of one model within the window quarantine it (its jobs are
// dropped); after the half-open delay one probe job decides whether it
// recovers or stays out for another delay. Models are the job queue names.
// A fault is what the job guard traps: a C++ exception out of a runner. A
// native crash inside ONNX Runtime ends the process; the next start puts
// the model its crash report names straight into quarantine (Trip).
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/audit.h"
#include "core/clock.h"

namespace fp::inference {

enum class QuarantineState : int { Healthy = 0, Quarantined = 1, HalfOpen = 2 };

// "healthy", "quarantined", "half_open"; any other value reads "healthy".
std::string_view String(QuarantineState s);

inline constexpr int kQuarantineThreshold = 3;
inline constexpr Duration kQuarantineWindow = std::chrono::seconds(60);
inline constexpr Duration kQuarantineHalfOpenAfter = std::chrono::seconds(60);

class Quarantine {
 public:
  // A window or delay of 0 or less becomes 60 s; an absent clock is the
  // system clock. The audit function is called under the lock and must not
  // block (the audit bus only enqueues).
  Quarantine(Duration window, Duration halfOpenAfter, AuditFunc audit, std::shared_ptr<Clock> clock = nullptr);

  QuarantineState State(const std::string& model);
  // True when the model is quarantined or half-open.
  bool Quarantined(const std::string& model);
  // Hands out the one probe of a half-open period: true once, then false.
  bool AllowOne(const std::string& model);
  // The probe ran without a fault: a half-open model becomes healthy.
  void Success(const std::string& model);
  // Records one fault now.
  void RecordPanic(const std::string& model);
  // Quarantines the model now, as enough faults would (a healthy model is
  // audited "inference.model_quarantined"; a half-open one is extended).
  void Trip(const std::string& model);
  // Every model with a record -> quarantined or half-open.
  std::map<std::string, bool> Snapshot();
  // Every model with a record -> its state.
  std::map<std::string, QuarantineState> StateSnapshot();

 private:
  struct ModelHealth {
    std::deque<SteadyTime> panics;  // faults inside the window, oldest first
    QuarantineState state = QuarantineState::Healthy;
    SteadyTime stateSince{};
    bool probeAllowed = false;
  };

  void HalfOpenCheckLocked(SteadyTime now);
  void ChangeLocked(const std::string& model, ModelHealth& h, QuarantineState to, SteadyTime now);

  std::mutex mu_;
  std::map<std::string, ModelHealth> models_;
  std::shared_ptr<Clock> clock_;
  Duration window_;
  Duration halfOpenAfter_;
  AuditFunc audit_;
};

// The service's quarantine: NewQuarantine(60 s, 60 s, audit).
std::unique_ptr<Quarantine> NewQuarantine(Duration window, Duration halfOpenAfter, AuditFunc audit,
                                          std::shared_ptr<Clock> clock = nullptr);

}  // namespace fp::inference
