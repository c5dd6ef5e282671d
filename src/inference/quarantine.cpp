/*
 * Tracks faults per model in one map under one mutex and moves each model between healthy,
 * quarantined and half-open. No timer runs: an elapsed delay takes effect when a call that sweeps
 * the map arrives. A caller asks Quarantined, then AllowOne for a probe, and ends the probe with
 * Success or RecordPanic. State changes go through ChangeLocked, which also writes the audit.
 */
#include "inference/quarantine.h"

#include "core/strings.h"

namespace fp::inference {

std::string_view String(QuarantineState s) {
  switch (s) {
    case QuarantineState::Quarantined:
      return "quarantined";
    case QuarantineState::HalfOpen:
      return "half_open";
    default:
      return "healthy";
  }
}

Quarantine::Quarantine(Duration window, Duration halfOpenAfter, AuditFunc audit, std::shared_ptr<Clock> clock)
    : clock_(OrSystem(std::move(clock))),
      window_(window > Duration::zero() ? window : kQuarantineWindow),
      halfOpenAfter_(halfOpenAfter > Duration::zero() ? halfOpenAfter : kQuarantineHalfOpenAfter),
      audit_(std::move(audit)) {}

std::unique_ptr<Quarantine> NewQuarantine(Duration window, Duration halfOpenAfter, AuditFunc audit,
                                          std::shared_ptr<Clock> clock) {
  return std::make_unique<Quarantine>(window, halfOpenAfter, std::move(audit), std::move(clock));
}

// The caller holds mu_. The sweep covers all models, so asking about one can audit another. The
// half-open period starts at now, not when the delay ran out: quarantined at 20 s and first looked
// at 200 s gives a stateSince of 200 s.
void Quarantine::HalfOpenCheckLocked(SteadyTime now) {
  for (auto& [model, h] : models_) {
    if (h.state == QuarantineState::Quarantined && now - h.stateSince >= halfOpenAfter_) {
      ChangeLocked(model, h, QuarantineState::HalfOpen, now);
    }
  }
}

void Quarantine::ChangeLocked(const std::string& model, ModelHealth& h, QuarantineState to, SteadyTime now) {
  QuarantineState from = h.state;
  // A repeat of the current state keeps stateSince, so it neither restarts the delay nor audits
  // again.
  if (from == to) return;
  h.state = to;
  h.stateSince = now;
  // The names are the fixed queue names; quoting keeps the payload valid
  // JSON whatever a caller passes.
  std::string payload = JsonObject().Str("model", model).Text();
  switch (to) {
    case QuarantineState::Healthy:
      h.panics.clear();
      h.probeAllowed = false;
      Audit(audit_, "inference.model_recovered", payload);
      break;
    case QuarantineState::Quarantined:
      h.probeAllowed = false;
      // Equal states have returned above, so the only other origin is half-open.
      if (from == QuarantineState::Healthy) {
        Audit(audit_, "inference.model_quarantined", payload);
      } else {
        Audit(audit_, "inference.model_quarantine_extended", payload);
      }
      break;
    case QuarantineState::HalfOpen:
      h.probeAllowed = true;
      Audit(audit_, "inference.model_half_open", payload);
      break;
  }
}

QuarantineState Quarantine::State(const std::string& model) {
  std::lock_guard lk(mu_);
  HalfOpenCheckLocked(clock_->Steady());
  auto it = models_.find(model);
  return it == models_.end() ? QuarantineState::Healthy : it->second.state;
}

// mu_ is not recursive and State locks it, so this method must not lock it as well.
bool Quarantine::Quarantined(const std::string& model) {
  QuarantineState s = State(model);
  return s == QuarantineState::Quarantined || s == QuarantineState::HalfOpen;
}

// Testing and clearing under one lock gives concurrent callers a single true. Half-open has no
// timeout, so whoever gets true must report Success or RecordPanic.
bool Quarantine::AllowOne(const std::string& model) {
  std::lock_guard lk(mu_);
  HalfOpenCheckLocked(clock_->Steady());
  auto it = models_.find(model);
  if (it == models_.end() || it->second.state != QuarantineState::HalfOpen || !it->second.probeAllowed) return false;
  it->second.probeAllowed = false;
  return true;
}

void Quarantine::Success(const std::string& model) {
  std::lock_guard lk(mu_);
  SteadyTime now = clock_->Steady();
  HalfOpenCheckLocked(now);
  auto it = models_.find(model);
  if (it == models_.end() || it->second.state != QuarantineState::HalfOpen) return;
  ChangeLocked(model, it->second, QuarantineState::Healthy, now);
}

// Faults aged a full window are dropped before counting: with faults at 0, 30 and 60 s and a 60 s
// window, the one at 0 goes and two remain. A half-open model needs just one fault; for a
// quarantined one the fault is only stored.
void Quarantine::RecordPanic(const std::string& model) {
  std::lock_guard lk(mu_);
  SteadyTime t = clock_->Steady();
  auto [it, made] = models_.try_emplace(model);
  ModelHealth& h = it->second;
  if (made) h.stateSince = t;
  while (!h.panics.empty() && h.panics.front() <= t - window_) h.panics.pop_front();
  h.panics.push_back(t);
  if (h.state == QuarantineState::Healthy && static_cast<int>(h.panics.size()) >= kQuarantineThreshold) {
    ChangeLocked(model, h, QuarantineState::Quarantined, t);
  } else if (h.state == QuarantineState::HalfOpen) {
    ChangeLocked(model, h, QuarantineState::Quarantined, t);
  }
}

void Quarantine::Trip(const std::string& model) {
  std::lock_guard lk(mu_);
  SteadyTime t = clock_->Steady();
  auto [it, made] = models_.try_emplace(model);
  if (made) it->second.stateSince = t;
  ChangeLocked(model, it->second, QuarantineState::Quarantined, t);
}

std::map<std::string, bool> Quarantine::Snapshot() {
  std::lock_guard lk(mu_);
  HalfOpenCheckLocked(clock_->Steady());
  std::map<std::string, bool> out;
  for (const auto& [model, h] : models_) out[model] = h.state != QuarantineState::Healthy;
  return out;
}

std::map<std::string, QuarantineState> Quarantine::StateSnapshot() {
  std::lock_guard lk(mu_);
  HalfOpenCheckLocked(clock_->Steady());
  std::map<std::string, QuarantineState> out;
  for (const auto& [model, h] : models_) out[model] = h.state;
  return out;
}

}  // namespace fp::inference
