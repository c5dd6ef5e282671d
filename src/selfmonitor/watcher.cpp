/*
 * Turns raw samples of memory and CPU use into shares of the host and keeps a separate
 * sustain-timed state for each. Observe computes both shares, passes each to Step, then updates
 * the one State under the exclusive lock; Snapshot copies it under a shared lock. Audit entries go
 * out only when Step reports a change of state, so a lasting high period adds no more.
 */
#include "selfmonitor/watcher.h"

#include "core/strings.h"

#include <fmt/format.h>

#include <mutex>

namespace fp::selfmonitor {

Watcher::Watcher(Config cfg, Hooks hooks) : cfg_(std::move(cfg)), hooks_(std::move(hooks)) {
  cfg_.Now = OrSystem(std::move(cfg_.Now));
  state_.CPUThreshold = cfg_.CPUThresholdPct;
  state_.RSSThreshold = cfg_.RSSThresholdPct;
}

std::unique_ptr<Watcher> New(Config cfg, Hooks hooks) {
  return std::make_unique<Watcher>(std::move(cfg), std::move(hooks));
}

Watcher::Transition Watcher::Step(Hysteresis& h, double value, double threshold, SteadyTime now) const {
  // With a threshold of 85, a normal share crosses at 85 or more and a high one only below 76.5;
  // at 80 either state stays as it is.
  const bool past = h.high ? value < 0.9 * threshold : value >= threshold;
  if (!past) {
    h.crossed_at.reset();
    return Transition::None;
  }
  if (!h.crossed_at) h.crossed_at = now;
  // A sustain time of zero flips the state at the first observation past the line.
  if (now - *h.crossed_at < cfg_.Sustain) return Transition::None;
  h.high = !h.high;
  // The opposite change must gather a sustain time of its own.
  h.crossed_at.reset();
  return h.high ? Transition::ToHigh : Transition::ToOK;
}

void Watcher::Observe(int64_t rss_mb, int num_cpu, uint64_t host_mem_bytes, double cpu_pct_of_one_core) {
  SysTime now = cfg_.Now->Now();  // shown as the start of a high period
  SteadyTime mono = cfg_.Now->Steady();  // the sustain time
  double cpu_share = num_cpu > 0 ? cpu_pct_of_one_core / num_cpu : 0;
  double mem_share = host_mem_bytes > 0
                         ? static_cast<double>(rss_mb) * 1048576.0 / static_cast<double>(host_mem_bytes) * 100
                         : 0;
  std::unique_lock lk(mu_);
  Transition cpu = Step(cpu_, cpu_share, cfg_.CPUThresholdPct, mono);
  Transition mem = Step(mem_, mem_share, cfg_.RSSThresholdPct, mono);
  // Read before the overwrite: if CPU recovers in the same observation that turns memory high,
  // Since keeps its value.
  bool was_any = state_.AnyHigh;
  state_.CPUHostPct = cpu_share;
  state_.RSSHostPct = mem_share;
  state_.RSSMB = rss_mb;
  state_.CPUHigh = cpu_.high;
  state_.MemHigh = mem_.high;
  state_.AnyHigh = cpu_.high || mem_.high;
  if (state_.AnyHigh && !was_any) state_.Since = now;
  if (!state_.AnyHigh) state_.Since = SysTime{};
  if (!hooks_.Audit) return;
  // The audit function never blocks, so it may run under the lock.
  auto audit = [&](Transition t, const char* high, const char* recovered, double share, double threshold) {
    if (t == Transition::None) return;
    hooks_.Audit(t == Transition::ToHigh ? high : recovered,
                 JsonObject().Fixed("host_pct", share, 1).Fixed("threshold", threshold, 1).Int("rss_mb", rss_mb).Text());
  };
  audit(cpu, "agent.self_cpu_high", "agent.self_cpu_recovered", cpu_share, cfg_.CPUThresholdPct);
  audit(mem, "agent.self_mem_high", "agent.self_mem_recovered", mem_share, cfg_.RSSThresholdPct);
}

State Watcher::Snapshot() const {
  std::shared_lock lk(mu_);
  return state_;
}

}  // namespace fp::selfmonitor
