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

// Drops the made object and keeps only success or the error, so factories of different types fit
// the one build signature of Case.
template <typename T>
Status Built(const Result<T>& made) {
  if (made) return Ok();
  return Fail(made.error());
}

// The consumers that run with the record: refused before anything starts,
// so the context's deadline is never what ends them.
Status RunFor(const std::function<Status(const Context&)>& run) {
  // The 10 s limit is a backstop: a Run that took the bad value and follows its context would end
  // then, and the row would fail instead of hanging. The object WithTimeout returns lives until
  // the call has returned.
  return run(Context::Background().WithTimeout(10s).ctx);
}

// build is a function so that no record is made while the table is initialised; each is built when
// the test reaches its row.
struct Case {
  const char* name;
  std::function<Status()> build;
  const char* want;  // "": accepted
};

// Builds the record through its factory after set changed its defaults.
template <typename O, typename Make>
std::function<Status()> Building(Make make, std::function<void(O&)> set) {
  // Both are captured by value because the returned function runs after this call has ended. The
  // caller has to name O, as it cannot be deduced from the generic lambda passed for set.
  return [make, set] {
    O o;
    set(o);
    return Built(make(std::move(o)));
  };
}

// The inference service built with set's change, asked to run.
std::function<Status()> RunningService(std::function<void(inference::Options&)> set) {
  return [set] {
    inference::Options o;
    set(o);
    // The constructor returns no status, so a bad field shows only when Run is called. The
    // references captured below stay valid, as Run returns before svc is destroyed.
    inference::Service svc(o);
    return RunFor([&](const Context& ctx) { return svc.Run(ctx); });
  };
}

// Each of the nine records has a row for its defaults, which must pass, followed by rows that
// spoil it and give the full error text. The storagewatch rows also cover relations between
// values: {70, 90, 80, 95} fails because 90 is followed by 80, while {0, 0, 0, 0} must be reported
// as a WarningPct that is not positive, not as a wrong order.
const Case kCases[] = {
    {"auditbus defaults", [] { return Built(auditbus::New({})); }, ""},
    {"auditbus MaxBuffer", Building<auditbus::Options>(auditbus::New, [](auto& o) { o.MaxBuffer = 0; }),
     "auditbus: MaxBuffer must be positive"},
    {"auditbus BatchSize", Building<auditbus::Options>(auditbus::New, [](auto& o) { o.BatchSize = -1; }),
     "auditbus: BatchSize must be positive"},
    {"auditbus FlushInterval", Building<auditbus::Options>(auditbus::New, [](auto& o) { o.FlushInterval = 0s; }),
     "auditbus: FlushInterval must be positive"},

    {"circuitbreaker defaults", [] { return Built(circuitbreaker::New({})); }, ""},
    {"circuitbreaker MaxFailures",
     Building<circuitbreaker::Options>(circuitbreaker::New, [](auto& o) { o.MaxFailures = 0; }),
     "circuitbreaker: MaxFailures must be positive"},
    {"circuitbreaker FailureWindow",
     Building<circuitbreaker::Options>(circuitbreaker::New, [](auto& o) { o.FailureWindow = 0s; }),
     "circuitbreaker: FailureWindow must be positive"},
    {"circuitbreaker OpenDuration",
     Building<circuitbreaker::Options>(circuitbreaker::New, [](auto& o) { o.OpenDuration = -1s; }),
     "circuitbreaker: OpenDuration must be positive"},
    {"circuitbreaker HalfOpenAllowance",
     Building<circuitbreaker::Options>(circuitbreaker::New, [](auto& o) { o.HalfOpenAllowance = 0; }),
     "circuitbreaker: HalfOpenAllowance must be positive"},

    {"memceiling defaults", [] { return Built(memceiling::New({.MachineMemoryBytes = 1 << 30})); }, ""},
    {"memceiling MaxHeapPercent",
     [] { return Built(memceiling::New({.MaxHeapPercent = 0, .MachineMemoryBytes = 1 << 30})); },
     "memceiling: MaxHeapPercent must be positive"},
    {"memceiling SampleEvery", Building<memceiling::Options>(memceiling::New, [](auto& o) { o.SampleEvery = 0s; }),
     "memceiling: SampleEvery must be positive"},
    {"memceiling RecoveryWindow",
     Building<memceiling::Options>(memceiling::New, [](auto& o) { o.RecoveryWindow = 0s; }),
     "memceiling: RecoveryWindow must be positive"},

    {"timeskew defaults", [] { return timeskew::Validate(timeskew::Detector{}); }, ""},
    {"timeskew Threshold",
     [] {
       // The detector is a plain object with public fields, so the row changes it in place and
       // hands it to Validate instead of going through a factory.
       timeskew::Detector d;
       d.Threshold = 0s;
       return timeskew::Validate(d);
     },
     "timeskew: Threshold must be positive"},
    {"timeskew Tick refused by Run",
     [] {
       timeskew::Detector d;
       d.Tick = 0s;
       // Goes through Run itself, to show that the detector refuses the zero Tick without a prior
       // call of Validate.
       return RunFor([&](const Context& ctx) { return d.Run(ctx); });
     },
     "timeskew: Tick must be positive"},

    {"integrity defaults", [] { return Built(integrity::New({})); }, ""},
    {"integrity Interval", Building<integrity::Options>(integrity::New, [](auto& o) { o.Interval = 0s; }),
     "integrity: Interval must be positive"},
    {"integrity MaxErrors", Building<integrity::Options>(integrity::New, [](auto& o) { o.MaxErrors = 0; }),
     "integrity: MaxErrors must be positive"},
    {"integrity MaxPayloadBytes", Building<integrity::Options>(integrity::New, [](auto& o) { o.MaxPayloadBytes = 0; }),
     "integrity: MaxPayloadBytes must be positive"},

    {"walcheckpoint defaults", [] { return Built(walcheckpoint::New({})); }, ""},
    {"walcheckpoint Interval", Building<walcheckpoint::Options>(walcheckpoint::New, [](auto& o) { o.Interval = 0s; }),
     "walcheckpoint: Interval must be positive"},

    {"storagewatch defaults", [] { return Built(storagewatch::New({})); }, ""},
    {"storagewatch PollEvery", Building<storagewatch::Options>(storagewatch::New, [](auto& o) { o.PollEvery = 0s; }),
     "storagewatch: PollEvery must be positive"},
    {"storagewatch all-zero thresholds",
     Building<storagewatch::Options>(storagewatch::New, [](auto& o) { o.Thresholds = {0, 0, 0, 0}; }),
     "storagewatch: Thresholds.WarningPct must be positive"},
    {"storagewatch thresholds out of order",
     Building<storagewatch::Options>(storagewatch::New, [](auto& o) { o.Thresholds = {70, 90, 80, 95}; }),
     "storagewatch: Thresholds must rise from WarningPct to FrozenPct within 100"},
    {"storagewatch degraded marks crossed",
     Building<storagewatch::Options>(storagewatch::New,
                                     [](auto& o) {
                                       // Both marks are set, so the row does not depend on the
                                       // defaults. With exit at 95 and enter at 80, a disk at 85
                                       // would be past the mark to enter and already under the
                                       // mark to leave.
                                       o.DegradedExitPct = 95;
                                       o.DegradedEnterPct = 80;
                                     }),
     "storagewatch: DegradedExitPct must lie below DegradedEnterPct, within 100"},

    {"framequality defaults", [] { return Built(framequality::NewSampler({})); }, ""},
    {"framequality SampleInterval",
     Building<framequality::SamplerOptions>(framequality::NewSampler, [](auto& o) { o.SampleInterval = 0s; }),
     "framequality: SampleInterval must be positive"},
    {"framequality BadStreak",
     Building<framequality::SamplerOptions>(framequality::NewSampler, [](auto& o) { o.BadStreak = 0; }),
     "framequality: BadStreak must be positive"},
    {"framequality RecoveredStreak",
     Building<framequality::SamplerOptions>(framequality::NewSampler, [](auto& o) { o.RecoveredStreak = 0; }),
     "framequality: RecoveredStreak must be positive"},

    {"inference defaults", [] { return inference::Validate({}); }, ""},
    {"inference QueueSize refused by Run", RunningService([](auto& o) { o.QueueSize = 0; }),
     "inference: QueueSize must be positive"},
    {"inference EntitySweepInterval refused by Run", RunningService([](auto& o) { o.EntitySweepInterval = 0s; }),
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
      // The error is read only when the expectation fails, as gtest evaluates the streamed message
      // just then; an accepted record has no error to read.
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      // ASSERT, not EXPECT, because the next line needs an error to read. A bad record that is
      // accepted therefore ends the test, and the rows after it are not run.
      ASSERT_FALSE(st);
      // The whole text is compared, so a changed wording or another field being named fails the
      // row.
      EXPECT_EQ(st.error().Text(), k.want);
    }
  }
}

}  // namespace
}  // namespace fp::app
