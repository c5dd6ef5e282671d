#pragma once
// The telemetry task: owns the metric registry and the sample rings, fills
// the registry once when built (the built-in process metrics, then the
// caller's catalogue), and while it runs drives the sampler (one thread per
// metric, each at its own period) and the streamer side by side. The
// registry's Snapshot and StatusSnapshot answer the console at any time,
// also while the stream is switched off.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/audit.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "logging/logger.h"
#include "telemetry/registry.h"
#include "telemetry/streamer.h"

namespace fp::telemetry {

// The streamer's options (its Rings are the service's own, set by the
// service) plus the service's. Clock also drives the sampler's ticks;
// RootCertsPEM is how tests trust their own CA.
struct ServiceOptions : StreamerOpts {
  bool Enabled = true;
  int RingCapacity = 1000;  // positive
  std::function<void(Registry&)> CustomRegister;
};

// Calls every metric's collect function at the metric's own period and
// pushes the samples into the rings. The first collection of a metric is
// one period after the start; ticks that fall due during a collection are
// dropped.
class Sampler {
 public:
  Sampler(const Registry& reg, RingSet& rings, AuditFunc audit, Duration slow = std::chrono::milliseconds(100),
          std::shared_ptr<fp::Clock> clock = nullptr);
  // One thread per registered metric; returns the context's error once all
  // have stopped.
  Status Run(const Context& ctx);

 private:
  void RunMetric(const Context& ctx, const MetricDef& def);
  const Registry& reg_;
  RingSet& rings_;
  AuditFunc audit_;
  Duration slow_;
  std::shared_ptr<fp::Clock> clock_;  // null: system clock, durations on the steady clock
};

struct TelemetryStatus {
  std::string State;
  bool Connected = false;
  int64_t SamplesSentTotal = 0;
  int64_t SamplesDroppedRingOverflow = 0;
  int64_t RingHighWater = 0;
  SysTime LastConnectedAt{};  // the epoch: never
  SysTime LastErrorAt{};
  std::string LastError;
  int64_t MetricsRegistered = 0;
  // "state", "connected", "samples_sent_total",
  // "samples_dropped_ring_overflow", "ring_high_water", "last_connected_at",
  // "last_error_at" (zero time of year 1 when never), "last_error" (left
  // out when empty), "metrics_registered".
  nlohmann::ordered_json ToJSON() const;
};

// The built-in metrics: agent.process.tasks, agent.process.ram_mb and the
// agent.process.gc_pause_us histogram, each every 5 s.
void RegisterProcessMetrics(Registry& reg);

class Service {
 public:
  explicit Service(ServiceOptions opts);

  // The task "telemetry". Disabled: audits "telemetry.disabled" and waits
  // for the end of the context.
  Status Run(const Context& ctx);
  Registry& GetRegistry() { return reg_; }
  const Registry& GetRegistry() const { return reg_; }
  RingSet& Rings() { return rings_; }
  TelemetryStatus StatusSnapshot() const;
  const ServiceOptions& Options() const { return o_; }

 private:
  ServiceOptions o_;
  Registry reg_;
  RingSet rings_;
  Sampler sampler_;
  Streamer streamer_;
};

std::unique_ptr<Service> NewService(ServiceOptions opts);

}  // namespace fp::telemetry
