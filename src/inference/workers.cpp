/*
 * Runs queued model jobs on a fixed set of named threads and contains the C++ exceptions they
 * throw. Each worker pops a job and hands it to the pool's job function. The function built by
 * GuardedJobFunc first asks the quarantine, then drops old jobs under capacity pressure, and only
 * then calls the runner; a fault is counted, audited and reported to the quarantine. The guard
 * releases the frame until the runner is called, and from then on the runner owns it.
 */
#include "inference/workers.h"

#include <execinfo.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/strings.h"
#include "core/thread_name.h"
#include "crashdump/crashdump.h"
#include "inference/cpuaffinity/cpuaffinity.h"

namespace fp::inference {

namespace {

// Worker threads read this on each job that gets as far as running. Relaxed order is enough
// because the pointer publishes no other data.
std::atomic<JobFaultHook> g_faultHook{nullptr};

std::string StackText(size_t limit) {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string out;
  char** names = backtrace_symbols(frames, n);
  for (int i = 0; i < n && out.size() < limit; ++i) {
    // backtrace_symbols returns null when it cannot allocate; the raw addresses are written
    // instead.
    if (names != nullptr) {
      out += names[i];
    } else {
      out += fmt::format("{}", frames[i]);
    }
    out += '\n';
  }
  // The names share one block with the array, so a single free releases them all.
  std::free(names);  // NOLINT: backtrace_symbols allocates with malloc
  return std::string(TruncateUTF8(out, limit));
}

}  // namespace

std::string AffinityPayload(std::string_view model, int worker, int cpu) {
  return JsonObject().Str("model", model).Int("worker", worker).Int("cpu", cpu).Text();
}

Pool::Pool(PoolOpts opts) : opts_(std::move(opts)) {}

Status Pool::Run(const Context& ctx) {
  {
    // Joined when the block ends, also when starting a later one throws.
    std::vector<std::jthread> workers;
    workers.reserve(static_cast<size_t>(opts_.Workers));
    for (int i = 0; i < opts_.Workers; ++i) {
      // The index is copied because the loop goes on changing it while threads start. The context
      // can be held by reference since the threads are joined before Run returns.
      workers.push_back(NamedThread(opts_.Model, [this, &ctx, i] { Worker(ctx, i); }));
    }
  }
  return ctx.Err();
}

void Pool::Worker(const Context& ctx, int i) {
  if (!opts_.AffinityMask.empty()) {
    // Wraps around when there are more workers than CPUs: with a mask of {2, 3}, three workers get
    // 2, 3 and 2.
    int cpu = opts_.AffinityMask[static_cast<size_t>(i) % opts_.AffinityMask.size()];
    int one[1] = {cpu};
    auto st = cpuaffinity::Pin(one);
    // A failed pin is audited as CPU -1, and the worker carries on unpinned.
    Audit(opts_.AffinityAudit, "inference.cpu_affinity_set", AffinityPayload(opts_.Model, i, st ? cpu : -1));
  }
  // Without a queue the worker still waits for the context, so Run does not return early.
  if (!opts_.Queue) {
    ctx.WaitDone();
    return;
  }
  while (!ctx.Done()) {
    auto job = opts_.Queue->Pop(ctx);
    if (!job) return;  // the context ended
    if (opts_.Run) opts_.Run(std::move(*job));
  }
}

// At least one slot, because Observe writes to the ring without checking its size.
LatencyHist::LatencyHist(int size) : samples_(static_cast<size_t>(std::max(size, 1)), 0.0) {}

void LatencyHist::Observe(Duration d) {
  double ms = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / 1e6;
  if (ms < 0) ms = 0;
  std::lock_guard lock(mu_);
  samples_[next_] = ms;
  // Once full_ is set it stays set, and each new sample replaces the oldest.
  if (++next_ == samples_.size()) {
    next_ = 0;
    full_ = true;
  }
}

int LatencyHist::Count() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(full_ ? samples_.size() : next_);
}

double LatencyHist::Percentile(double p) const {
  std::vector<double> copy;
  {
    std::lock_guard lock(mu_);
    // Before the ring first wraps, the slots from next_ on hold only their initial zeros, which
    // would pull the percentiles down.
    size_t n = full_ ? samples_.size() : next_;
    copy.assign(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  if (copy.empty()) return 0;
  std::sort(copy.begin(), copy.end());
  if (p <= 0) return copy.front();
  if (p >= 100) return copy.back();
  auto n = static_cast<double>(copy.size());
  // Rounds p/100 * n to the nearest index. With 4 samples, p = 50 gives index 2, and p = 99 gives
  // 4, which the clamp brings back to 3.
  auto idx = static_cast<std::ptrdiff_t>(std::floor(p / 100 * n + 0.5));
  idx = std::clamp<std::ptrdiff_t>(idx, 0, static_cast<std::ptrdiff_t>(copy.size()) - 1);
  return copy[static_cast<size_t>(idx)];
}

void SetJobFaultHookForTests(JobFaultHook hook) { g_faultHook.store(hook, std::memory_order_relaxed); }

JobFunc GuardedJobFunc(JobGuardOpts o) {
  // Shared because a std::function may be copied; all copies then use the same options.
  auto opts = std::make_shared<JobGuardOpts>(std::move(o));
  opts->Clock = OrSystem(opts->Clock);
  return [opts](Job job) {
    const auto start = std::chrono::steady_clock::now();
    auto release = [&job] { job.Frame.Reset(); };
    // The inner lambda lets every early return still reach the latency line at the end, so dropped
    // jobs are timed too.
    [&] {
      bool probe = false;
      if (opts->Quarantine != nullptr) {
        switch (opts->Quarantine->State(opts->Model)) {
          case QuarantineState::Quarantined:
            release();
            return;
          case QuarantineState::HalfOpen:
            // Half-open lets through only the job that is granted the probe; the others are
            // dropped.
            if (!opts->Quarantine->AllowOne(opts->Model)) {
              release();
              return;
            }
            probe = true;
            break;
          case QuarantineState::Healthy:
            break;
        }
      }
      // A granted probe always runs: dropping it would leave the model
      // half-open with no probe outstanding, so no later job would decide.
      if (!probe && opts->CapacityThrottled && job.EnqueuedAt != SteadyTime{} &&
          opts->Clock->Steady() - job.EnqueuedAt > kStaleJobAge && opts->CapacityThrottled()) {
        // A job exactly one second old still runs, and one without an enqueue time is not dropped
        // for age.
        release();
        return;
      }
      bool runnerStarted = false;
      std::string fault;
      // Only exceptions land here. A signal raised inside ONNX Runtime's
      // native code (SIGSEGV, SIGABRT) ends the process; the marker lets
      // the crash report name this model, which the next start quarantines.
      const crashdump::ModelMarker running(opts->Model.c_str());
      try {
        if (auto hook = g_faultHook.load(std::memory_order_relaxed)) hook(opts->Model.c_str());
        if (opts->Chaos) {
          opts->Chaos("inference.session_panic",
                      [] { throw std::runtime_error("chaos: simulated native panic"); });
        }
        if (opts->Runner) {
          // Set before the call, because the runner owns the frame even when it throws.
          runnerStarted = true;
          opts->Runner(std::move(job));
        } else {
          release();
        }
      } catch (const std::exception& e) {
        fault = e.what();
        // An empty text means success below, so an exception without a message needs one.
        if (fault.empty()) fault = "unknown fault";
      } catch (...) {
        fault = "unknown fault";
      }
      if (fault.empty()) {
        // Only a probe reports success; ordinary jobs leave the quarantine state alone.
        if (probe) opts->Quarantine->Success(opts->Model);
        return;
      }
      // The test hook or chaos threw before the runner took the job, so the frame is still here to
      // release.
      if (!runnerStarted) release();
      if (opts->Panics != nullptr) opts->Panics->fetch_add(1, std::memory_order_relaxed);
      Audit(opts->Audit, "inference.session_panicked",
            JsonObject().Str("error", fault).Str("model", opts->Model).Str("stack", StackText(2048)).Text());
      if (opts->Quarantine != nullptr) opts->Quarantine->RecordPanic(opts->Model);
    }();
    if (opts->Latency != nullptr) opts->Latency->Observe(std::chrono::steady_clock::now() - start);
  };
}

}  // namespace fp::inference
