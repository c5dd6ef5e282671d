// Every option record of the agent's long-running parts refuses, where it
// is built, a value it cannot run with: a zero interval (a ticker that
// spins), a zero capacity (a queue of one), a zero divisor, thresholds that
// read every disk as frozen. The error names the field; the record's own
// defaults are accepted.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "auditbus/bus.h"
#include "circuitbreaker/breaker.h"
#include "framequality/sampler.h"
#include "inference/service.h"
#include "memceiling/service.h"
#include "storage/integrity/checker.h"
#include "storage/walcheckpoint/coordinator.h"
#include "storagewatch/watch.h"
#include "timeskew/detector.h"

namespace fp::app {
namespace {

using namespace std::chrono_literals;

template <typename T>
Status Built(const Result<T>& made) {
  if (made) return Ok();
  return Fail(made.error());
}

// The consumers that run with the record: refused before anything starts,
// so the context's deadline is never what ends them.
Status RunFor(const std::function<Status(const Context&)>& run) {
  return run(Context::Background().WithTimeout(10s).ctx);
}

struct Case {
  const char* name;
  std::function<Status()> build;
  const char* want;  // "": accepted
};

auditbus::Options Bus(std::function<void(auditbus::Options&)> set) {
  auditbus::Options o;
  set(o);
  return o;
}

const Case kCases[] = {
    {"auditbus defaults", [] { return Built(auditbus::New({})); }, ""},
    {"auditbus MaxBuffer", [] { return Built(auditbus::New(Bus([](auto& o) { o.MaxBuffer = 0; }))); },
     "auditbus: MaxBuffer must be positive"},
    {"auditbus BatchSize", [] { return Built(auditbus::New(Bus([](auto& o) { o.BatchSize = -1; }))); },
     "auditbus: BatchSize must be positive"},
    {"auditbus FlushInterval", [] { return Built(auditbus::New(Bus([](auto& o) { o.FlushInterval = 0s; }))); },
     "auditbus: FlushInterval must be positive"},

    {"circuitbreaker defaults", [] { return Built(circuitbreaker::New({})); }, ""},
    {"circuitbreaker MaxFailures",
     [] {
       circuitbreaker::Options o;
       o.MaxFailures = 0;
       return Built(circuitbreaker::New(o));
     },
     "circuitbreaker: MaxFailures must be positive"},
    {"circuitbreaker FailureWindow",
     [] {
       circuitbreaker::Options o;
       o.FailureWindow = 0s;
       return Built(circuitbreaker::New(o));
     },
     "circuitbreaker: FailureWindow must be positive"},
    {"circuitbreaker OpenDuration",
     [] {
       circuitbreaker::Options o;
       o.OpenDuration = -1s;
       return Built(circuitbreaker::New(o));
     },
     "circuitbreaker: OpenDuration must be positive"},
    {"circuitbreaker HalfOpenAllowance",
     [] {
       circuitbreaker::Options o;
       o.HalfOpenAllowance = 0;
       return Built(circuitbreaker::New(o));
     },
     "circuitbreaker: HalfOpenAllowance must be positive"},

    {"memceiling defaults", [] { return Built(memceiling::New({.MachineMemoryBytes = 1 << 30})); }, ""},
    {"memceiling MaxHeapPercent",
     [] { return Built(memceiling::New({.MaxHeapPercent = 0, .MachineMemoryBytes = 1 << 30})); },
     "memceiling: MaxHeapPercent must be positive"},
    {"memceiling SampleEvery",
     [] {
       memceiling::Options o;
       o.SampleEvery = 0s;
       return Built(memceiling::New(o));
     },
     "memceiling: SampleEvery must be positive"},
    {"memceiling RecoveryWindow",
     [] {
       memceiling::Options o;
       o.RecoveryWindow = 0s;
       return Built(memceiling::New(o));
     },
     "memceiling: RecoveryWindow must be positive"},

    {"timeskew defaults", [] { return timeskew::Validate(timeskew::Detector{}); }, ""},
    {"timeskew Threshold",
     [] {
       timeskew::Detector d;
       d.Threshold = 0s;
       return timeskew::Validate(d);
     },
     "timeskew: Threshold must be positive"},
    {"timeskew Tick refused by Run",
     [] {
       timeskew::Detector d;
       d.Tick = 0s;
       return RunFor([&](const Context& ctx) { return d.Run(ctx); });
     },
     "timeskew: Tick must be positive"},

    {"integrity defaults", [] { return Built(integrity::New({})); }, ""},
    {"integrity Interval",
     [] {
       integrity::Options o;
       o.Interval = 0s;
       return Built(integrity::New(o));
     },
     "integrity: Interval must be positive"},
    {"integrity MaxErrors",
     [] {
       integrity::Options o;
       o.MaxErrors = 0;
       return Built(integrity::New(o));
     },
     "integrity: MaxErrors must be positive"},
    {"integrity MaxPayloadBytes",
     [] {
       integrity::Options o;
       o.MaxPayloadBytes = 0;
       return Built(integrity::New(o));
     },
     "integrity: MaxPayloadBytes must be positive"},

    {"walcheckpoint defaults", [] { return Built(walcheckpoint::New({})); }, ""},
    {"walcheckpoint Interval",
     [] {
       walcheckpoint::Options o;
       o.Interval = 0s;
       return Built(walcheckpoint::New(o));
     },
     "walcheckpoint: Interval must be positive"},

    {"storagewatch defaults", [] { return Built(storagewatch::New({})); }, ""},
    {"storagewatch PollEvery",
     [] {
       storagewatch::Options o;
       o.PollEvery = 0s;
       return Built(storagewatch::New(o));
     },
     "storagewatch: PollEvery must be positive"},
    {"storagewatch all-zero thresholds",
     [] {
       storagewatch::Options o;
       o.Thresholds = {0, 0, 0, 0};
       return Built(storagewatch::New(o));
     },
     "storagewatch: Thresholds.WarningPct must be positive"},
    {"storagewatch thresholds out of order",
     [] {
       storagewatch::Options o;
       o.Thresholds = {70, 90, 80, 95};
       return Built(storagewatch::New(o));
     },
     "storagewatch: Thresholds must rise from WarningPct to FrozenPct within 100"},
    {"storagewatch degraded marks crossed",
     [] {
       storagewatch::Options o;
       o.DegradedExitPct = 95;
       o.DegradedEnterPct = 80;
       return Built(storagewatch::New(o));
     },
     "storagewatch: DegradedExitPct must lie below DegradedEnterPct, within 100"},

    {"framequality defaults", [] { return Built(framequality::NewSampler({})); }, ""},
    {"framequality SampleInterval",
     [] {
       framequality::SamplerOptions o;
       o.SampleInterval = 0s;
       return Built(framequality::NewSampler(o));
     },
     "framequality: SampleInterval must be positive"},
    {"framequality BadStreak",
     [] {
       framequality::SamplerOptions o;
       o.BadStreak = 0;
       return Built(framequality::NewSampler(o));
     },
     "framequality: BadStreak must be positive"},
    {"framequality RecoveredStreak",
     [] {
       framequality::SamplerOptions o;
       o.RecoveredStreak = 0;
       return Built(framequality::NewSampler(o));
     },
     "framequality: RecoveredStreak must be positive"},

    {"inference defaults", [] { return inference::Validate({}); }, ""},
    {"inference QueueSize refused by Run",
     [] {
       inference::Options o;
       o.QueueSize = 0;
       inference::Service svc(o);
       return RunFor([&](const Context& ctx) { return svc.Run(ctx); });
     },
     "inference: QueueSize must be positive"},
    {"inference EntitySweepInterval refused by Run",
     [] {
       inference::Options o;
       o.EntitySweepInterval = 0s;
       inference::Service svc(o);
       return RunFor([&](const Context& ctx) { return svc.Run(ctx); });
     },
     "inference: EntitySweepInterval must be positive"},
    {"inference CascadeGateWindow",
     [] {
       inference::Options o;
       o.CascadeGateWindow = 0s;
       return inference::Validate(o);
     },
     "inference: CascadeGateWindow must be positive"},
};

TEST(OptionRecords, RefuseWhatTheyCannotRunWithNamingTheField) {
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    Status st = k.build();
    if (*k.want == '\0') {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), k.want);
    }
  }
}

}  // namespace
}  // namespace fp::app
