#include "app/metric_catalogue.h"

#include <algorithm>
#include <cmath>

#include "auditbus/bus.h"
#include "chaos/chaos.h"
#include "debugstream/live_stream.h"
#include "eventupload/aging.h"
#include "httpserver/handlers/sse.h"
#include "inference/metrics.h"
#include "memceiling/service.h"
#include "motiongate/metrics.h"
#include "processmetrics/sampler.h"
#include "runtimeinfo/runtimeinfo.h"
#include "selfmonitor/watcher.h"
#include "speedtest/service.h"
#include "storage/integrity/checker.h"
#include "storage/walcheckpoint/coordinator.h"
#include "storagewatch/watch.h"
#include "streamcapture/regulators.h"
#include "streamcapture/service.h"
#include "taskleak/taskleak.h"
#include "timeskew/detector.h"

namespace fp::app {

using telemetry::Collector;
using telemetry::LabelMap;
using telemetry::Registry;
using telemetry::Sample;
using Samples = std::vector<Sample>;

namespace {

Sample G(double v, LabelMap labels = {}) { return telemetry::GaugeSample(v, std::move(labels)); }
Sample C(int64_t v, LabelMap labels = {}) { return telemetry::CounterSample(v, std::move(labels)); }

// One unlabelled gauge from a function.
Collector Gauge(std::function<double()> f) {
  return [f = std::move(f)](const Context&) { return Samples{G(f())}; };
}
Collector Counter(std::function<int64_t()> f) {
  return [f = std::move(f)](const Context&) { return Samples{C(f())}; };
}
template <typename T>
double Or0(const std::function<T()>& f) {
  return f ? static_cast<double>(f()) : 0.0;
}

Duration S(int n) { return std::chrono::seconds(n); }

}  // namespace

double PauseP99(std::vector<uint64_t> window) {
  std::erase(window, 0);
  if (window.empty()) return 0;
  std::sort(window.begin(), window.end());
  auto n = window.size();
  auto index = static_cast<std::size_t>(std::floor(0.5 + 0.99 * static_cast<double>(n)));
  if (index >= n) index = n - 1;
  return static_cast<double>(window[index]);
}

namespace {

using RowSink = std::function<void(MetricRow, Collector)>;

// Hands every row whose owner is present to sink, with its collector.
void CatalogueRows(const CatalogueDeps& d, const RowSink& sink) {
  auto add = [&](std::string name, int secs, Collector c) {
    sink(MetricRow{.Name = std::move(name), .PeriodSeconds = secs}, std::move(c));
  };
  auto each = [&](std::string name, int secs, Collector c) {
    sink(MetricRow{.Name = std::move(name), .PeriodSeconds = secs, .PerSubject = true}, std::move(c));
  };
  streamcapture::Service* capture = d.Capture;

  // Frames captured by each main-stream captor over its running time.
  each("agent.camera.fps_observed", 1, [capture](const Context&) {
    Samples out;
    auto* cap = capture;
    if (cap == nullptr) return out;
    SysTime now = std::chrono::system_clock::now();
    for (const auto& [id, cam] : cap->StatusSnapshot().ByDevice) {
      if (!cam.Main) continue;
      Sample s = G(streamcapture::ObservedFPS(cam, now), {{"device_id", id}});
      s.At = now;
      out.push_back(std::move(s));
    }
    return out;
  });

  // Each calls the disk watch's own measurement afresh.
  auto disk = d.DiskWatch;
  auto disk_figure = [disk](std::function<double(const storagewatch::Sample&)> f) -> Collector {
    return [disk, f](const Context&) {
      Samples out;
      if (!disk) return out;
      if (auto s = disk->Sample()) out.push_back(G(f(*s)));
      return out;
    };
  };
  add("agent.storage.disk_pct", 10, disk_figure([](const auto& s) { return s.UsedPct; }));
  add("agent.storage.disk_degraded", 10, Gauge([disk] { return disk && disk->Degraded() ? 1.0 : 0.0; }));
  add("agent.storage.disk_total_mb", 60, disk_figure([](const auto& s) { return static_cast<double>(s.TotalMB); }));
  add("agent.storage.disk_used_mb", 10,
      disk_figure([](const auto& s) { return static_cast<double>(s.TotalMB - s.FreeMB); }));

  auto events = d.Events;
  auto stats_figure = [events](std::function<double(const repositories::EventsStats&)> f) -> Collector {
    return [events, f](const Context& ctx) {
      Samples out;
      if (!events) return out;
      if (auto st = events->Stats(ctx)) out.push_back(G(f(*st)));
      return out;
    };
  };
  add("agent.storage.blobs_used_mb", 30,
      stats_figure([](const auto& s) { return static_cast<double>(s.BlobBytes / 1024 / 1024); }));
  auto wal = d.WAL;
  add("agent.storage.wal_size_bytes", 30, Gauge([wal] {
        if (!wal) return 0.0;
        wal->SampleWALSize();
        return static_cast<double>(wal->WALSizeBytes());
      }));
  auto integ = d.Integrity;
  add("agent.storage.db_integrity_status", 60,
      Gauge([integ] { return integ ? static_cast<double>(static_cast<int>(integ->Status())) : 0.0; }));
  add("agent.storage.events_pending", 5, stats_figure([](const auto& s) { return static_cast<double>(s.Pending); }));

  // The upload service's figures; 0 while it is absent.
  auto up = d.Upload;
  add("agent.upload.workers_active", 5, Gauge([up] { return Or0(up.WorkersActive); }));
  add("agent.eventupload.rate_limit_eps_effective", 10, Gauge([up] { return Or0(up.ResolvedRateEPS); }));
  add("agent.eventupload.in_flight", 5, Gauge([up] { return Or0(up.InFlight); }));
  add("agent.eventupload.acquire_wait_ms_p99", 10, Gauge([up] { return Or0(up.AcquireWaitP99Ms); }));

  // Online 1, offline 0, unknown 2 (also while connectivity is absent).
  auto conn = d.Connectivity;
  add("agent.connectivity.state", 5, Gauge([conn] {
        int st = conn.State ? conn.State() : 0;
        return st == 1 ? 1.0 : st == 0 ? 2.0 : 0.0;
      }));
  add("agent.network.ping_latency_ms", 5, Gauge([conn] { return Or0(conn.LastPingRTTMs); }));

  add("agent.upload.backlog_oldest_age_seconds", 10, [events](const Context& ctx) {
    Samples out;
    if (!events) return out;
    if (auto age = events->OldestPendingAge(ctx)) out.push_back(G(std::chrono::duration<double>(*age).count()));
    return out;
  });
  each("agent.upload.events_by_kind_pending", 30, [events](const Context& ctx) {
    Samples out;
    if (!events) return out;
    if (auto by = events->PendingByKind(ctx)) {
      for (const auto& [kind, n] : *by) out.push_back(G(static_cast<double>(n), {{"kind", kind}}));
    }
    return out;
  });
  auto aging = d.Aging;
  add("agent.upload.events_expired_total", 60, Counter([aging] { return aging ? aging->ExpiredTotal() : 0; }));
  auto dedup = d.DedupSkipped;
  add("agent.upload.events_dedup_skipped_total", 60, Counter([dedup] { return dedup ? dedup->load() : 0; }));
  add("agent.upload.drain_rate_eps", 10, [events](const Context& ctx) {
    Samples out;
    if (!events) return out;
    if (auto n = events->SentInLastWindow(ctx, S(10))) out.push_back(G(static_cast<double>(*n) / 10.0));
    return out;
  });

  // The process metrics sampler.
  auto pm = d.ProcMetrics;
  auto pmf = [pm](std::function<double(const processmetrics::Sampler&)> f) {
    return Gauge([pm, f] { return pm ? f(*pm) : 0.0; });
  };
  add("agent.process.rss_mb", 2, pmf([](const auto& p) { return static_cast<double>(p.ProcessRSSMB()); }));
  add("agent.process.cpu_pct", 2, pmf([](const auto& p) { return p.ProcessCPUPercent(); }));
  add("agent.process.heap_mb", 5, pmf([](const auto& p) { return static_cast<double>(p.ProcessHeapMB()); }));
  add("agent.system.ram_used_mb", 5, pmf([](const auto& p) { return static_cast<double>(p.SystemRAMUsedMB()); }));
  add("agent.system.ram_total_mb", 60, pmf([](const auto& p) { return static_cast<double>(p.SystemRAMTotalMB()); }));
  add("agent.system.cpu_pct", 5, pmf([](const auto& p) { return p.SystemCPUPercent(); }));
  add("agent.system.net_bytes_per_sec", 5, pmf([](const auto& p) { return p.SystemNetBytesPerSec(); }));
  add("agent.process.net_bytes_per_sec", 5, pmf([](const auto& p) { return p.ProcessNetBytesPerSec(); }));
  add("agent.process.rtsp_ingress_bps", 5, Gauge([capture] {
        auto* cap = capture;
        return cap ? static_cast<double>(cap->TotalIngressBitsPerSec()) * 0.125 : 0.0;
      }));

  // The self-monitor.
  auto sm = d.SelfMon;
  add("agent.process.cpu_host_pct", 2, Gauge([sm] { return sm ? sm->Snapshot().CPUHostPct : 0.0; }));
  add("agent.process.rss_host_pct", 2, Gauge([sm] { return sm ? sm->Snapshot().RSSHostPct : 0.0; }));
  add("agent.process.self_resource_high", 2, Gauge([sm] { return sm && sm->Snapshot().AnyHigh ? 1.0 : 0.0; }));

  // The allocator's figures. A C++ process has no collector, so
  // the cycle count and the pause percentile are 0.
  add("agent.runtime.heap_alloc_bytes", 5,
      Gauge([] { return static_cast<double>(runtimeinfo::MemStats().HeapInuse); }));
  add("agent.runtime.heap_inuse_bytes", 5, Gauge([] {
        auto ms = runtimeinfo::MemStats();
        return static_cast<double>(ms.HeapSys > ms.HeapFree ? ms.HeapSys - ms.HeapFree : 0);
      }));
  add("agent.runtime.tasks", 5, Gauge([] { return static_cast<double>(runtimeinfo::NumThreads()); }));
  add("agent.runtime.gc_num", 10, Gauge([] { return static_cast<double>(runtimeinfo::MemStats().NumGC); }));
  add("agent.runtime.gc_pause_ns_p99", 30, Gauge([] { return PauseP99({}); }));
  add("agent.runtime.machine_memory_bytes", 3600,
      Gauge([] { return static_cast<double>(runtimeinfo::MachineMemoryBytes()); }));

  auto mem = d.MemCeiling;
  add("agent.runtime.memory_ceiling_bytes", 3600, Gauge([mem] { return mem ? static_cast<double>(mem->CapBytes()) : 0.0; }));
  add("agent.runtime.memory_throttled", 10, Gauge([mem] { return memceiling::ShouldThrottle(mem.get()) ? 1.0 : 0.0; }));
  auto gate = d.AdmissionGate;
  add("agent.cameras.capacity_limited", 5, Gauge([gate] { return streamcapture::ShouldRefuse(gate.get()) ? 1.0 : 0.0; }));
  auto bus = d.AuditBus;
  add("agent.audit.dropped_total", 30, Counter([bus] { return bus ? static_cast<int64_t>(bus->Dropped()) : 0; }));
  // The console's event streams count for the whole process.
  add("agent.sse.detection_drops_total", 30, Counter([] { return debugstream::DetectionDropsTotal(); }));
  add("agent.sse.slow_clients_evicted_total", 30, Counter([] { return handlers::SlowClientsEvictedTotal(); }));

  // Capture.
  add("agent.streamcapture.frame_pool_inflight", 5, Gauge([capture] {
        auto* cap = capture;
        return cap ? static_cast<double>(cap->FramePoolInFlight()) : 0.0;
      }));
  add("agent.streamcapture.frame_pool_high_water", 30, Gauge([capture] {
        auto* cap = capture;
        return cap ? static_cast<double>(cap->FramePoolHighWater()) : 0.0;
      }));
  add("agent.streamcapture.frame_pool_blocked_total", 30, Counter([capture] {
        auto* cap = capture;
        return cap ? cap->FramePoolBlockedTotal() : int64_t{0};
      }));
  auto thr = d.FPSThrottle;
  add("agent.streamcapture.fps_multiplier", 5, Gauge([thr] { return streamcapture::MultiplierOf(thr.get()); }));
  each("agent.streamcapture.subscriber_drops_total", 30, [capture](const Context&) {
    Samples out;
    if (auto* cap = capture) {
      for (const auto& sd : cap->SubscriberDrops()) {
        out.push_back(C(sd.Dropped, {{"device_id", sd.DeviceID}, {"stream", sd.Stream}, {"task", sd.Task}}));
      }
    }
    return out;
  });
  each("agent.streamcapture.stalled_kills_total", 30, [capture](const Context&) {
    Samples out;
    if (auto* cap = capture) {
      for (const auto& k : cap->StalledKills()) {
        out.push_back(C(k.Kills, {{"device_id", k.DeviceID}, {"stream", k.Stream}}));
      }
    }
    return out;
  });

  add("agent.runtime.machine_cpus", 3600, Gauge([] { return static_cast<double>(runtimeinfo::NumCPU()); }));
  auto skew = d.Skew;
  add("agent.runtime.clock_jumps_total", 60, Counter([skew] { return skew ? skew->JumpsTotal() : 0; }));
  const int64_t crashes = d.CrashFilesAtStart;
  add("agent.runtime.crashes_recovered_total", 3600, Counter([crashes] { return crashes; }));
  auto chaos = d.Chaos;
  each("agent.chaos.injections_total", 30, [chaos](const Context&) {
    Samples out;
    if (!chaos) return out;
    for (const auto& [scenario, n] : chaos->Snapshot()) out.push_back(C(n, {{"scenario", scenario}}));
    return out;
  });
  auto h2 = d.NegotiatedH2;
  add("agent.http.negotiated_h2", 30, Gauge([h2] { return h2 && h2->load() == 1 ? 1.0 : 0.0; }));
  auto leaks = d.TaskLeaks;
  each("agent.runtime.tasks_by_origin", 300, [leaks](const Context&) {
    Samples out;
    if (!leaks) return out;
    for (const auto& l : leaks->TopOrigins()) out.push_back(G(static_cast<double>(l.Count), {{"origin", l.Origin}}));
    return out;
  });

  // The latest speed test.
  auto st = d.Speedtest;
  add("agent.network.download_mbps", 5, Gauge([st] { return st ? st->Latest().DownloadMbps : 0.0; }));
  add("agent.network.upload_mbps", 5, Gauge([st] { return st ? st->Latest().UploadMbps : 0.0; }));
  add("agent.network.latency_ms", 5, Gauge([st] { return st ? st->Latest().LatencyMs : 0.0; }));
  add("agent.network.jitter_ms", 5, Gauge([st] { return st ? st->Latest().Jitter : 0.0; }));
}

}  // namespace

std::function<void(Registry&)> MetricCatalogue(CatalogueDeps deps, std::vector<MetricRegistrar> owners) {
  return [d = std::move(deps), owners = std::move(owners)](Registry& reg) {
    CatalogueRows(d, [&reg](MetricRow row, Collector c) {
      (void)reg.Register({std::move(row.Name), S(row.PeriodSeconds), std::move(c)});
    });
    for (const auto& owner : owners) owner(reg);
  };
}

std::vector<MetricRow> MetricCatalogueTable() {
  std::vector<MetricRow> rows;
  CatalogueRows(CatalogueDeps{}, [&rows](MetricRow row, Collector) { rows.push_back(std::move(row)); });
  auto listed = [&rows](MetricOwner owner, const auto& specs) {
    for (const telemetry::MetricSpec& spec : specs) {
      rows.push_back(MetricRow{.Name = std::string(spec.Name),
                               .PeriodSeconds = spec.PeriodSeconds,
                               .Owner = owner,
                               .PerSubject = spec.PerSubject});
    }
  };
  listed(MetricOwner::kInference, inference::kMetrics);
  listed(MetricOwner::kMotionGate, motiongate::kGateMetrics);
  listed(MetricOwner::kMotionBudget, motiongate::kBudgetMetrics);
  listed(MetricOwner::kStationaryTracker, motiongate::kTrackerMetrics);
  return rows;
}

}  // namespace fp::app
