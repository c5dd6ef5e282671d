/*
 * Runs the sampler and the whole service on a manual clock, so that periods of seconds or hours
 * pass at once. The sampler tests share one sequence: wait until the metric's thread sleeps on the
 * clock, advance it, wait for the collector's call count, then stop the run and inspect the rings
 * or the audits. Advancing before the thread sleeps could move time ahead of the start of its
 * period, and the tick would then not fall due. The service tests check registration and status
 * without running, then run the service against a telemetry server double.
 */
#include "telemetry/service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "testing/audit_recorder.h"
#include "testing/background_run.h"
#include "testing/cameras.h"
#include "testing/grpcdouble/telemetry_double.h"

namespace fp::telemetry {
namespace {

using fp::testing::Eventually;

// Sets neither name nor time, so whatever a test finds in those fields was filled in by the
// sampler.
Sample Gauge(double v) {
  Sample s;
  s.Val.Gauge = v;
  return s;
}

TEST(Sampler, FirstCollectionIsOnePeriodAfterStartAndStampsTimeAndName) {
  auto clock = std::make_shared<ManualClock>();
  Registry reg;
  RingSet rings(10);
  // Atomic because the sampler's thread increments it while the test thread polls it.
  std::atomic<int> calls{0};
  ASSERT_TRUE(reg.Register({"agent.hourly", std::chrono::hours(1), [&](const Context&) {
                              ++calls;
                              return std::vector<Sample>{Gauge(4)};
                            }}));
  Sampler sampler(reg, rings, nullptr, std::chrono::milliseconds(100), clock);
  fp::testing::BackgroundRun r([&](const Context& c) { return sampler.Run(c); });
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(std::chrono::minutes(59));
  // With 59 of the 60 minutes gone the thread must still be asleep, so the zero count below is a
  // real result and not just a thread that has yet to run.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(calls.load(), 0);
  clock->Advance(std::chrono::minutes(1));
  ASSERT_TRUE(Eventually([&] { return calls.load() == 1; }));
  // The collector raises the count before its sample is stamped and pushed. Once the thread sleeps
  // again the push is done, so the drain below cannot come too early.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  const Status result = r.Stop();
  auto got = rings.DrainAll(10);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Metric, "agent.hourly");
  // The clock has not moved since the last advance, so the stamp must equal its present time
  // exactly.
  EXPECT_EQ(got[0].At, clock->Now());
  EXPECT_TRUE(Is(result.error(), ErrCanceled()));
}

TEST(Sampler, SlowCollectionsAreAuditedAboveOneHundredMilliseconds) {
  struct Case {
    const char* name;
    Duration takes;
    std::string want;  // empty: no audit
  } cases[] = {
      {"150 ms", std::chrono::milliseconds(150), R"({"metric":"agent.slow","took_ms":150})"},
      {"exactly 100 ms", std::chrono::milliseconds(100), ""},
      {"fraction truncated", std::chrono::microseconds(101900), R"({"metric":"agent.slow","took_ms":101})"},
  };
  // The cases sit around the strict limit: exactly 100 ms stays silent, while 101.9 ms is reported
  // with its fraction cut off, as 101.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<ManualClock>();
    Registry reg;
    RingSet rings(10);
    std::atomic<int> calls{0};
    ASSERT_TRUE(reg.Register({"agent.slow", std::chrono::seconds(1), [&](const Context&) {
                                // Moving the clock from inside the collector makes RunMetric
                                // measure exactly this duration, with no real waiting.
                                clock->Advance(c.takes);  // the collection takes this long
                                ++calls;
                                return std::vector<Sample>{Gauge(1)};
                              }}));
    fp::testing::AuditRecorder audit;
    Sampler sampler(reg, rings, audit.Func(), std::chrono::milliseconds(100), clock);
    fp::testing::BackgroundRun r([&](const Context& ctx) { return sampler.Run(ctx); });
    ASSERT_TRUE(clock->WaitForSleepers(1));
    clock->Advance(std::chrono::seconds(1));
    ASSERT_TRUE(Eventually([&] { return calls.load() == 1; }));
    // The audit is written after the collector has returned, so the raised count alone does not
    // show that it is there; a thread asleep again does.
    ASSERT_TRUE(clock->WaitForSleepers(1));
    (void)r.Stop();  // stopped so the audits are final; how it ended is not what this checks
    auto e = audit.Entries();
    if (c.want.empty()) {
      EXPECT_TRUE(e.empty());
    } else {
      ASSERT_EQ(e.size(), 1u);
      EXPECT_EQ(e[0].Kind, "telemetry.slow_collector");
      EXPECT_EQ(e[0].Payload, c.want);
    }
  }
}

TEST(Sampler, ThrowingCollectorReportsNothingAndKeepsItsPeriod) {
  auto clock = std::make_shared<ManualClock>();
  Registry reg;
  RingSet rings(10);
  std::atomic<int> calls{0};
  ASSERT_TRUE(reg.Register({"agent.bad", std::chrono::seconds(1), [&](const Context&) -> std::vector<Sample> {
                              // Counted before the throw, as this is the only trace a failed
                              // collection leaves for the test.
                              ++calls;
                              throw std::runtime_error("source gone");
                            }}));
  Sampler sampler(reg, rings, nullptr, std::chrono::milliseconds(100), clock);
  fp::testing::BackgroundRun r([&](const Context& c) { return sampler.Run(c); });
  // The second round is the point of the test: it can only succeed if the thread survived the
  // first exception and went back to its ticker.
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(clock->WaitForSleepers(1));
    clock->Advance(std::chrono::seconds(1));
    ASSERT_TRUE(Eventually([&] { return calls.load() == i; }));
  }
  (void)r.Stop();  // stopped so the rings are final; how it ended is not what this checks
  EXPECT_TRUE(rings.DrainAll(10).empty());
}

TEST(Service, BuiltInMetricsThenTheCatalogueFirstDefinitionWins) {
  ServiceOptions o;
  o.CustomRegister = [](Registry& reg) {
    (void)reg.Register({"agent.process.tasks", std::chrono::seconds(1), [](const Context&) {
                          return std::vector<Sample>{Gauge(-1)};
                        }});
    (void)reg.Register({"agent.custom", std::chrono::seconds(1), [](const Context&) {
                          return std::vector<Sample>{Gauge(2)};
                        }});
  };
  Service svc(o);
  EXPECT_EQ(svc.GetRegistry().Names(),
            (std::vector<std::string>{"agent.custom", "agent.process.gc_pause_us", "agent.process.ram_mb",
                                      "agent.process.tasks"}));
  auto snap = svc.GetRegistry().Snapshot(Context::Background());
  ASSERT_EQ(snap.size(), 3u);  // the histogram is not shown
  // Entries come in name order, agent.custom, agent.process.ram_mb, agent.process.tasks, which
  // puts the contested metric at index 2.
  EXPECT_EQ(snap[2].Name, "agent.process.tasks");
  EXPECT_GE(*snap[2].Gauge, 1);  // the built-in definition stayed
  EXPECT_EQ(snap[2].Interval, std::chrono::seconds(5));
}

TEST(Service, GcPauseHistogramAgreesWithItsCount) {
  Registry reg;
  RegisterProcessMetrics(reg);
  std::vector<Sample> got;
  // Calls the collector directly, because Snapshot leaves histograms out.
  reg.Each([&](const MetricDef& d) {
    if (d.Name == "agent.process.gc_pause_us") got = d.Collect(Context::Background());
  });
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].Val.Hist);
  const auto& h = *got[0].Val.Hist;
  ASSERT_EQ(h.Buckets.size(), 4u);
  EXPECT_EQ(h.Buckets[0].UpperBound, 100);
  EXPECT_EQ(h.Buckets[3].UpperBound, 1000000);
  EXPECT_EQ(h.Buckets[3].CumulativeCount, h.Count);
}

TEST(Service, StatusBeforeAnyConnection) {
  ServiceOptions o;
  Service svc(o);
  // The service is never run, so these values come from construction alone.
  auto j = svc.StatusSnapshot().ToJSON();
  EXPECT_EQ(j["state"], "disconnected");
  EXPECT_EQ(j["connected"], false);
  EXPECT_EQ(j["last_connected_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["last_error_at"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(j.contains("last_error"));
  // Only the three built-in metrics, as no CustomRegister was given.
  EXPECT_EQ(j["metrics_registered"], 3);
  EXPECT_EQ(j["samples_sent_total"], 0);
}

// Gives each test its own certificate authority, TLS server double, audit recorder and manual
// clock. Tests take their options from Opts and may change them before building the service.
class ServiceStream : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = fp::testing::TestCA::Make();
    // A fatal failure in SetUp keeps GoogleTest from running the test body, which would otherwise
    // use null pointers.
    ASSERT_TRUE(ca);
    ca_ = std::move(*ca);
    auto d = fp::testing::TelemetryDouble::Start(*ca_);
    ASSERT_TRUE(d);
    double_ = std::move(*d);
  }
  ServiceOptions Opts() {
    ServiceOptions o;
    o.BaseURL = double_->Target();
    // The edge id stays the same on every call; a changed one would make the live loop drop the
    // stream and reconnect.
    o.Credential = [] { return StreamCredential{"k", "e"}; };
    o.Audit = audit_.Func();
    // The client has to trust the authority the double was started with, or the TLS handshake
    // fails and no stream opens.
    o.RootCertsPEM = ca_->CACertPEM();
    o.Clock = clock_;
    o.CustomRegister = [](Registry& reg) {
      (void)reg.Register({"agent.zero", std::chrono::seconds(1), [](const Context&) {
                            // A gauge of 0 is a set value and not a missing one, so it must still
                            // go out on the wire.
                            return std::vector<Sample>{Gauge(0)};
                          }});
    };
    return o;
  }
  std::unique_ptr<fp::testing::TestCA> ca_;
  std::unique_ptr<fp::testing::TelemetryDouble> double_;
  fp::testing::AuditRecorder audit_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(ServiceStream, DisabledServiceAuditsAndNeverConnects) {
  auto o = Opts();
  o.Enabled = false;
  Service svc(o);
  fp::testing::BackgroundRun r([&](const Context& c) { return svc.Run(c); });
  // This audit is written just before the disabled service starts to wait, so seeing it shows that
  // Run took that branch.
  ASSERT_TRUE(Eventually([&] { return !audit_.Entries().empty(); }));
  EXPECT_EQ(audit_.Entries()[0].Kind, "telemetry.disabled");
  EXPECT_EQ(audit_.Entries()[0].Payload, "{}");
  // Snapshot calls the collectors itself, so values are available although no sampler is running.
  EXPECT_FALSE(svc.GetRegistry().Snapshot(Context::Background()).empty());
  const Status result = r.Stop();
  EXPECT_TRUE(Is(result.error(), ErrCanceled()));
  EXPECT_TRUE(double_->Streams().empty());
}

TEST_F(ServiceStream, SampledValuesReachTheServer) {
  Service svc(Opts());
  fp::testing::BackgroundRun r([&](const Context& c) { return svc.Run(c); });
  ASSERT_TRUE(double_->WaitForOpen(1));
  // An open stream on the server's side may come before the client's change of state, so this is
  // polled separately.
  ASSERT_TRUE(Eventually([&] { return svc.StatusSnapshot().Connected; }));
  // Written before the sampler and the streamer start, hence the first entry. Its count of 4 is
  // the three built-in metrics plus agent.zero.
  EXPECT_EQ(audit_.Entries()[0].Kind, "telemetry.startup_registered");
  EXPECT_EQ(audit_.Entries()[0].Payload, R"({"count":4})");
  // The sampler threads of the four metrics wait on the clock, and so may
  // nothing else: the streamer is live.
  ASSERT_TRUE(clock_->WaitForSleepers(4));
  // Five seconds cover the longest period, so all four metrics fall due with one step.
  clock_->Advance(std::chrono::seconds(5));
  // The streamer's live loop drains the rings every 100 ms of real time, not on the manual clock,
  // so the sample arrives without a further advance.
  ASSERT_TRUE(Eventually([&] {
    for (auto& s : double_->Samples())
      if (s.metric() == "agent.zero") return true;
    return false;
  }));
  for (auto& s : double_->Samples()) {
    if (s.metric() == "agent.zero") {
      EXPECT_TRUE(s.has_gauge());
    }
  }
  // The server may see a sample before the sender counts it.
  ASSERT_TRUE(Eventually([&] { return svc.StatusSnapshot().SamplesSentTotal >= 1; }));
  auto st = svc.StatusSnapshot();
  EXPECT_EQ(st.State, "live");
  // The sample passed through a ring on its way, so at least one slot was in use at some time,
  // even if the rings are empty by now.
  EXPECT_GE(st.RingHighWater, 1);
}

}  // namespace
}  // namespace fp::telemetry
