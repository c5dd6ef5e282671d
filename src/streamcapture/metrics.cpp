/*
 * Turns the live state of the capture service, the gate and the throttle into metric samples. Each
 * table row pairs a metric's description with a function that reads the object when asked. The
 * listing functions and RegisterMetrics work from the same tables, so a new row shows up in both.
 */
#include "streamcapture/metrics.h"

#include <chrono>

#include "streamcapture/registry.h"
#include "streamcapture/regulators.h"
#include "streamcapture/service.h"
#include "telemetry/metric_table.h"

namespace fp::streamcapture {

namespace capturemetrics {

using telemetry::CounterSample;
using telemetry::GaugeSample;
using telemetry::OneCounter;
using telemetry::OneGauge;
using Samples = std::vector<telemetry::Sample>;

const telemetry::MetricRow<const Service> kCaptureRows[] = {
    // Frames of each main-stream captor since its last launch, per second.
    {{"agent.camera.fps_observed", 1, true},
     [](const Service& s, const Context&) {
       Samples out;
       // One clock reading serves the whole round, so all cameras are measured against, and
       // stamped with, the same time.
       SysTime now = std::chrono::system_clock::now();
       for (const auto& [id, cam] : s.StatusSnapshot().ByDevice) {
         // A device without a main stream gets no sample at all, rather than a rate of zero.
         if (!cam.Main) continue;
         auto sample = GaugeSample(ObservedFPS(cam, now), {{"device_id", id}});
         sample.At = now;
         out.push_back(std::move(sample));
       }
       return out;
     }},
    {{"agent.process.rtsp_ingress_bps", 5},
     [](const Service& s, const Context&) {
       // Converts bits to bytes: 8,000,000 bits per second are reported as 1,000,000.
       return OneGauge(static_cast<double>(s.TotalIngressBitsPerSec()) * 0.125);
     }},
    {{"agent.streamcapture.frame_pool_inflight", 5},
     [](const Service& s, const Context&) { return OneGauge(static_cast<double>(s.FramePoolInFlight())); }},
    {{"agent.streamcapture.frame_pool_high_water", 30},
     [](const Service& s, const Context&) { return OneGauge(static_cast<double>(s.FramePoolHighWater())); }},
    {{"agent.streamcapture.frame_pool_blocked_total", 30},
     [](const Service& s, const Context&) { return OneCounter(s.FramePoolBlockedTotal()); }},
    {{"agent.streamcapture.subscriber_drops_total", 30, true},
     [](const Service& s, const Context&) {
       Samples out;
       // One counter per entry, told apart by its labels; with no entries the result is empty, not
       // a zero.
       for (const auto& d : s.SubscriberDrops()) {
         out.push_back(CounterSample(d.Dropped, {{"device_id", d.DeviceID}, {"stream", d.Stream}, {"task", d.Task}}));
       }
       return out;
     }},
    {{"agent.streamcapture.stalled_kills_total", 30, true},
     [](const Service& s, const Context&) {
       Samples out;
       for (const auto& k : s.StalledKills()) {
         out.push_back(CounterSample(k.Kills, {{"device_id", k.DeviceID}, {"stream", k.Stream}}));
       }
       return out;
     }},
};

// The gate is asked anew at each reading, and its yes or no becomes 1 or 0.
const telemetry::MetricRow<const Gate> kGateRows[] = {
    {{"agent.cameras.capacity_limited", 5},
     [](const Gate& g, const Context&) { return OneGauge(g.ShouldRefuse() ? 1.0 : 0.0); }},
};

const telemetry::MetricRow<const Throttle> kThrottleRows[] = {
    {{"agent.streamcapture.fps_multiplier", 5},
     [](const Throttle& t, const Context&) { return OneGauge(t.Multiplier()); }},
};

}  // namespace capturemetrics

std::vector<telemetry::MetricSpec> CaptureMetrics() { return telemetry::SpecsOf(capturemetrics::kCaptureRows); }
std::vector<telemetry::MetricSpec> GateMetrics() { return telemetry::SpecsOf(capturemetrics::kGateRows); }
std::vector<telemetry::MetricSpec> ThrottleMetrics() { return telemetry::SpecsOf(capturemetrics::kThrottleRows); }

// The service is wrapped without ownership, while the overloads below move their shared pointer
// into the registration.
void RegisterMetrics(telemetry::Registry& reg, const Service& svc) {
  telemetry::RegisterRows(reg, capturemetrics::kCaptureRows, telemetry::Unowned(svc));
}
void RegisterMetrics(telemetry::Registry& reg, std::shared_ptr<const Gate> gate) {
  telemetry::RegisterRows(reg, capturemetrics::kGateRows, std::move(gate));
}
void RegisterMetrics(telemetry::Registry& reg, std::shared_ptr<const Throttle> throttle) {
  telemetry::RegisterRows(reg, capturemetrics::kThrottleRows, std::move(throttle));
}

}  // namespace fp::streamcapture
