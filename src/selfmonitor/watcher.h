#pragma once
// Watches the agent's own share of the host: CPU time against all CPUs and
// resident memory against the host's memory. A share counts as high after
// staying at or above its threshold for the sustain time, and as normal
// again after staying below 90 % of it for the sustain time. Fed by the
// process-metrics sampler's task; it has no thread of its own.
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "core/audit.h"
#include "core/clock.h"

namespace fp::selfmonitor {

struct Config {
  double CPUThresholdPct = 0;  // percent of the whole host
  double RSSThresholdPct = 0;  // percent of the host's memory
  Duration Sustain{};
  std::shared_ptr<Clock> Now{};  // the system clock when absent
};

struct Hooks {
  AuditFunc Audit{};  // may be empty
};

struct State {
  double CPUHostPct = 0;
  double RSSHostPct = 0;
  int64_t RSSMB = 0;
  bool CPUHigh = false;
  bool MemHigh = false;
  bool AnyHigh = false;
  double CPUThreshold = 0;
  double RSSThreshold = 0;
  SysTime Since{};  // start of the current high period; zero while nothing is high
};

class Watcher {
 public:
  Watcher(Config cfg, Hooks hooks);

  // One observation: resident MiB, the host's CPU count, the host's memory
  // in bytes and the agent's CPU use in percent of one core.
  void Observe(int64_t rss_mb, int num_cpu, uint64_t host_mem_bytes, double cpu_pct_of_one_core);

  State Snapshot() const;

 private:
  enum class Transition { None, ToHigh, ToOK };
  struct Hysteresis {
    bool high = false;
    // Since when the share has stood past the line that ends the current
    // state (the threshold while normal, 90 % of it while high); absent
    // while it has not.
    std::optional<SteadyTime> crossed_at;
  };
  Transition Step(Hysteresis& h, double value, double threshold, SteadyTime now) const;

  Config cfg_;
  Hooks hooks_;
  mutable std::shared_mutex mu_;
  Hysteresis cpu_, mem_;
  State state_;
};

std::unique_ptr<Watcher> New(Config cfg, Hooks hooks);

}  // namespace fp::selfmonitor
