/*
 * Collects metrics on a schedule and runs the stream that sends them. A collector's samples go to
 * RunMetric, which fills in a missing time and name and pushes them into the rings; the streamer
 * drains the same rings. Sampler::Run copies the definitions when it starts, so a metric
 * registered later gets no thread in that run. Both halves stop through the shared context, and
 * the status is read from the streamer, the rings and the registry.
 */
#include "telemetry/service.h"

#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/strings.h"
#include "core/thread_name.h"
#include "core/timefmt.h"
#include "runtimeinfo/runtimeinfo.h"

namespace fp::telemetry {

namespace {

ServiceOptions WithDefaults(ServiceOptions o) {
  if (!o.Logger) o.Logger = logging::Default();
  return o;
}

// Copies only the StreamerOpts part of the options and replaces any Rings the caller had set. The
// pointer is borrowed, so the rings must outlive the streamer.
StreamerOpts StreamerOptsOf(const ServiceOptions& o, RingSet& rings) {
  StreamerOpts so = o;
  so.Rings = &rings;
  return so;
}

Sample Gauge(double v) {
  Sample s;
  s.Val.Gauge = v;
  return s;
}

}  // namespace

nlohmann::ordered_json TelemetryStatus::ToJSON() const {
  // ordered_json keeps insertion order, so the order of the assignments below is the order of the
  // keys in the output.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["state"] = State;
  j["connected"] = Connected;
  j["samples_sent_total"] = SamplesSentTotal;
  j["samples_dropped_ring_overflow"] = SamplesDroppedRingOverflow;
  j["ring_high_water"] = RingHighWater;
  j["last_connected_at"] = FormatRFC3339OrZero(LastConnectedAt);
  j["last_error_at"] = FormatRFC3339OrZero(LastErrorAt);
  if (!LastError.empty()) j["last_error"] = LastError;
  j["metrics_registered"] = MetricsRegistered;
  return j;
}

// Results are discarded: if a name is already taken, the earlier definition stays and nothing is
// reported.
void RegisterProcessMetrics(Registry& reg) {
  constexpr Duration kEvery = std::chrono::seconds(5);
  (void)reg.Register({"agent.process.tasks", kEvery, [](const Context&) {
                        return std::vector<Sample>{Gauge(static_cast<double>(runtimeinfo::NumThreads()))};
                      }});
  (void)reg.Register({"agent.process.ram_mb", kEvery, [](const Context&) {
                        auto ms = runtimeinfo::MemStats();
                        // Divides by 1024 * 1024, so a HeapSys of 52428800 reads as 50.0.
                        return std::vector<Sample>{Gauge(static_cast<double>(ms.HeapSys) / 1048576.0)};
                      }});
  (void)reg.Register({"agent.process.gc_pause_us", kEvery, [](const Context&) {
                        // The allocator has no collector: no cycles and no
                        // pauses. Every bucket, the last one included, counts
                        // the pauses actually recorded, so the histogram
                        // agrees with its count.
                        auto ms = runtimeinfo::MemStats();
                        Sample s;
                        Histogram h;
                        h.Count = static_cast<int64_t>(ms.NumGC);
                        // Nanoseconds to microseconds, the unit in the metric's name: 2500 becomes
                        // 2.5.
                        h.Sum = static_cast<double>(ms.PauseTotalNs) / 1000.0;
                        for (double bound : {100.0, 1000.0, 10000.0, 1000000.0}) {
                          h.Buckets.push_back({bound, 0});
                        }
                        s.Val.Hist = std::move(h);
                        return std::vector<Sample>{std::move(s)};
                      }});
}

// Keeps references to the registry and the rings, so both must outlive the sampler. Without an
// audit function slow collections go unreported.
Sampler::Sampler(const Registry& reg, RingSet& rings, AuditFunc audit, Duration slow, std::shared_ptr<fp::Clock> clock)
    : reg_(reg), rings_(rings), audit_(std::move(audit)), slow_(slow), clock_(std::move(clock)) {}

Status Sampler::Run(const Context& ctx) {
  // The threads hold references into this vector, so it is filled completely before the first one
  // starts and is declared outside the block that joins them.
  std::vector<MetricDef> defs;
  reg_.Each([&](const MetricDef& d) { defs.push_back(d); });
  {
    std::vector<std::jthread> threads;
    threads.reserve(defs.size());
    for (const auto& d : defs) {
      threads.push_back(NamedThread("metric-collect", [this, &ctx, &d] { RunMetric(ctx, d); }));
    }
  }  // joins every metric thread
  return ctx.Err();
}

void Sampler::RunMetric(const Context& ctx, const MetricDef& def) {
  auto clock = OrSystem(clock_);
  Ticker ticker(clock, def.Interval);
  while (ticker.Wait(ctx)) {
    // Collection time on the clock's monotonic reading (the injected clock
    // in tests, where time moves only when the test moves it).
    auto start = clock->Steady();
    std::vector<Sample> samples;
    // An exception leaving a thread's function would end the whole process through std::terminate.
    try {
      samples = def.Collect(ctx);
    } catch (...) {
      samples.clear();  // a failing source reports nothing for this period
    }
    Duration took = clock->Steady() - start;
    // Strictly more than the limit: exactly 100 ms is not reported. A collection that threw is
    // timed as well.
    if (took > slow_ && audit_) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
      audit_("telemetry.slow_collector", JsonObject().Str("metric", def.Name).Int("took_ms", ms).Text());
    }
    // Read once after the collection, so all samples of a batch that lack a time share the same
    // one.
    SysTime now = clock->Now();
    for (auto& s : samples) {
      // A time or name set by the collector is kept; a time equal to the epoch counts as unset.
      if (s.At == SysTime{}) s.At = now;
      if (s.Metric.empty()) s.Metric = def.Name;
      rings_.Push(std::move(s));
    }
  }
}

// Members are built in the order the class declares them, so o_, reg_ and rings_ must stay
// declared ahead of the sampler and the streamer, which are built from them.
Service::Service(ServiceOptions opts)
    : o_(WithDefaults(std::move(opts))),
      rings_(o_.RingCapacity),
      sampler_(reg_, rings_, o_.Audit, std::chrono::milliseconds(100), o_.Clock),
      streamer_(StreamerOptsOf(o_, rings_)) {
  // Goes before the caller's catalogue, because the first definition of a name wins.
  RegisterProcessMetrics(reg_);
  if (o_.CustomRegister) o_.CustomRegister(reg_);
}

Status Service::Run(const Context& ctx) {
  if (!o_.Enabled) {
    Audit(o_.Audit, "telemetry.disabled", "{}");
    ctx.WaitDone();
    return ctx.Err();
  }
  Audit(o_.Audit, "telemetry.startup_registered", JsonObject().Int("count", reg_.Size()).Text());
  {
    // The streamer occupies the calling thread and returns only once the context has ended, which
    // also stops the sampler. The join still waits for a collection in progress, so a collector
    // that hangs holds up the shutdown.
    std::jthread sampler = NamedThread("metric-sampler", [this, &ctx] { (void)sampler_.Run(ctx); });
    (void)streamer_.Run(ctx);
  }  // joins the sampler
  return ctx.Err();
}

// The values are read one after another without a common lock, so while the stream runs they may
// stem from slightly different moments.
TelemetryStatus Service::StatusSnapshot() const {
  TelemetryStatus st;
  auto state = streamer_.State();
  st.State = std::string(StateText(state));
  // The streamer enters its Connected state as soon as the channel object exists, before the
  // connection is up, so that state does not count here.
  st.Connected = state == StreamerState::Live || state == StreamerState::Flushing;
  st.SamplesSentTotal = streamer_.SamplesSentTotal();
  st.SamplesDroppedRingOverflow = rings_.Overflow();
  st.RingHighWater = rings_.HighWater();
  auto never = [](SysTime t) { return t <= SysTime{} ? SysTime{} : t; };
  st.LastConnectedAt = never(streamer_.LastConnectedAt());
  st.LastErrorAt = never(streamer_.LastErrorAt());
  st.LastError = streamer_.LastError();
  st.MetricsRegistered = static_cast<int64_t>(reg_.Names().size());
  return st;
}

std::unique_ptr<Service> NewService(ServiceOptions opts) { return std::make_unique<Service>(std::move(opts)); }

}  // namespace fp::telemetry
