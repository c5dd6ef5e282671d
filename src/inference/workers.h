#pragma once
// Worker pools over the model queues, the per-queue latency histogram and
// the job function that guards every model run (quarantine, stale jobs
// under capacity pressure, trapped faults).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/audit.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "inference/intake.h"
#include "inference/quarantine.h"

namespace fp::inference {

inline constexpr std::chrono::milliseconds kIdlePoll{5};
inline constexpr Duration kStaleJobAge = std::chrono::seconds(1);

using JobFunc = std::function<void(Job)>;

struct PoolOpts {
  std::shared_ptr<inference::Queue> Queue;
  int Workers = 1;  // 0 or less: 1
  JobFunc Run;
  std::string Model;              // the queue name
  std::vector<int> AffinityMask;  // empty: no pinning
  AuditFunc AffinityAudit;
};

class Pool {
 public:
  explicit Pool(PoolOpts opts);
  // Runs the workers until ctx ends, each on its own thread, and returns the
  // context's error once all have ended. Queued jobs are left unrun.
  Status Run(const Context& ctx);

 private:
  void Worker(const Context& ctx, int i);
  PoolOpts opts_;
};

// A ring of the newest job durations in milliseconds.
class LatencyHist {
 public:
  explicit LatencyHist(int size = 256);
  void Observe(Duration d);
  double Percentile(double p) const;
  int Count() const;

 private:
  mutable std::mutex mu_;
  std::vector<double> samples_;
  size_t next_ = 0;
  bool full_ = false;
};

// A fault raised on purpose by the chaos hook.
using ChaosFunc = std::function<void(std::string_view scenario, const std::function<void()>& fault)>;

struct JobGuardOpts {
  std::string Model;  // the queue name: quarantine, fault counter and audits
  inference::Quarantine* Quarantine = nullptr;
  std::function<bool()> CapacityThrottled;
  ChaosFunc Chaos;
  AuditFunc Audit;
  LatencyHist* Latency = nullptr;
  std::atomic<uint64_t>* Panics = nullptr;
  std::shared_ptr<fp::Clock> Clock;
  // The model's runner; owns the job (and its frame) from the moment it is
  // called, so the frame goes back on every path, also when it throws.
  JobFunc Runner;
};

// The job function of one queue.
JobFunc GuardedJobFunc(JobGuardOpts opts);

// The "inference.cpu_affinity_set" payload.
std::string AffinityPayload(std::string_view model, int worker, int cpu);

}  // namespace fp::inference
