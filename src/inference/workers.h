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
#include "core/chaos_hook.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "inference/intake.h"
#include "inference/quarantine.h"

namespace fp::inference {

inline constexpr Duration kStaleJobAge = std::chrono::seconds(1);

using JobFunc = std::function<void(Job)>;

struct PoolOpts {
  std::shared_ptr<inference::Queue> Queue;
  int Workers = 1;  // positive
  JobFunc Run;
  std::string Model;              // the queue name
  std::vector<int> AffinityMask;  // empty: no pinning
  AuditFunc AffinityAudit;
};

class Pool {
 public:
  explicit Pool(PoolOpts opts);
  // Runs the workers until ctx ends, each on its own thread blocked on the
  // queue while it is empty, and returns the context's error once all have
  // ended. Queued jobs are left unrun.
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

struct JobGuardOpts {
  std::string Model;  // the queue name: quarantine, fault counter and audits
  inference::Quarantine* Quarantine = nullptr;
  std::function<bool()> CapacityThrottled;
  ChaosHook Chaos;
  AuditFunc Audit;
  LatencyHist* Latency = nullptr;
  std::atomic<uint64_t>* Panics = nullptr;
  std::shared_ptr<fp::Clock> Clock;
  // The model's runner; owns the job (and its frame) from the moment it is
  // called, so the frame goes back on every path, also when it throws.
  JobFunc Runner;
};

// The job function of one queue. Its guard traps C++ exceptions only: a
// native crash inside ONNX Runtime (a segmentation fault, an abort) cannot
// be caught in C++ and ends the whole process. While a job runs, its thread
// carries the queue name as the crash report's model marker (see
// crashdump::ModelMarker), so the next start can quarantine the model that
// took the process down instead of running into the same crash again.
JobFunc GuardedJobFunc(JobGuardOpts opts);

// Called with the queue name inside every guarded job, under the model
// marker, before the runner. Only a test build of the agent sets it, to
// raise a native fault where a model would; nothing a setting, the
// platform or the console reaches can.
using JobFaultHook = void (*)(const char* model);
void SetJobFaultHookForTests(JobFaultHook hook);

// The "inference.cpu_affinity_set" payload.
std::string AffinityPayload(std::string_view model, int worker, int cpu);

}  // namespace fp::inference
