#include "cameraconn/service.h"

#include <fmt/format.h>

#include "core/strings.h"
#include "streamcapture/device_config.h"
#include "core/urlmask.h"

namespace fp::cameraconn {

Service::Service(Options o) : o_(std::move(o)), clock_(OrSystem(o_.Clock)), log_(logging::OrDefault(o_.Logger ? &*o_.Logger : nullptr)) {
  if (!o_.ProberFactory) {
    o_.ProberFactory = [](const domain::Device& d) {
      // Settings that do not parse leave the probe strict; capture refuses
      // such a device anyway.
      auto cfg = streamcapture::ParseDeviceConfig(d.ConfigJSON);
      return SelectProber(d.Kind, d.StreamURL, ProbeOptions{.TLSSkipVerify = cfg && cfg->RTSP.TLSSkipVerify});
    };
  }
}

std::unique_ptr<Service> New(Options o) { return std::make_unique<Service>(std::move(o)); }

Status Service::Run(const Context& ctx) {
  Reconcile(ctx);
  Ticker ticker(clock_, kPassInterval);
  while (ticker.Wait(ctx)) Reconcile(ctx);
  return ctx.Err();
}

std::chrono::nanoseconds Service::IntervalFor(const std::string& status) const {
  if (status == "online") return o_.OnlineInterval;
  if (status == "degraded") return o_.DegradedInterval;
  if (status == "offline") return o_.OfflineInterval;
  return o_.UnknownInterval;
}

void Service::Reconcile(const Context& ctx) {
  if (!o_.Devices) return;
  auto devices = o_.Devices->ListEnabled(ctx);
  if (!devices) {
    log_.Warn("cameraconn list devices failed", {{"error", MaskURLsInText(devices.error().Text())}});
    return;
  }
  const SysTime now = clock_->Now();
  const SteadyTime mono = clock_->Steady();
  std::set<std::string> listed;
  for (const domain::Device& d : *devices) {
    if (ctx.Done()) return;
    listed.insert(d.ID);
    bool due = false;
    {
      std::lock_guard lock(mu_);
      auto& st = states_[d.ID];  // a new device starts "unknown"
      due = !st.nextProbeAt || *st.nextProbeAt <= mono;
    }
    if (due) ProbeOnce(ctx, d, now, mono);
  }

  // Forget the devices that left the list. Capture this service paused is
  // handed back, so that a camera enabled again later is not left paused
  // with nobody to resume it; a disabled device gets no captor anyway.
  std::vector<std::string> release;
  {
    std::lock_guard lock(mu_);
    for (auto it = states_.begin(); it != states_.end();) {
      if (listed.contains(it->first)) {
        ++it;
        continue;
      }
      if (paused_.erase(it->first) > 0) release.push_back(it->first);
      it = states_.erase(it);
    }
  }
  for (const auto& id : release)
    if (o_.ResumeDevice) o_.ResumeDevice(id);
}

void Service::ProbeOnce(const Context& ctx, const domain::Device& d, SysTime now, SteadyTime mono) {
  auto prober = o_.ProberFactory(d);
  Status result = prober ? prober->Probe(ctx, d.StreamURL) : Status(Fail("no prober"));
  const int64_t frames = o_.FramesDelivered ? o_.FramesDelivered(d.ID) : 0;

  std::string prev, status;
  int64_t failures = 0;
  bool pausedByUs = false;
  {
    std::lock_guard lock(mu_);
    auto& st = states_[d.ID];
    prev = st.status;
    // A count that moved (it restarts at 0 with a new captor) means frames
    // arrived since the last probe.
    const bool delivered = frames > 0 && frames != st.framesAtLastProbe;
    st.framesAtLastProbe = frames;
    if (result || delivered) {
      st.status = "online";
      st.consecFailures = 0;
    } else {
      st.consecFailures += 1;
      if (prev == "online" || prev == "unknown") st.status = "degraded";
      else if (prev == "degraded" && st.consecFailures >= o_.FailuresToOffline) st.status = "offline";
    }
    st.lastProbeAt = now;
    st.nextProbeAt = mono + IntervalFor(st.status);
    status = st.status;
    failures = st.consecFailures;
    pausedByUs = paused_.contains(d.ID);
  }

  if (o_.Health) {
    if (auto st = o_.Health->SetConnectivity(ctx, d.ID, status, failures, now); !st)
      log_.Warn("cameraconn persist failed", {{"device", d.ID}, {"error", MaskURLsInText(st.error().Text())}});
  }
  if (status == prev) return;

  fp::Audit(o_.Audit, "camera.connectivity." + status,
            JsonObject().Str("device_id", d.ID).Str("prev", prev).Text());

  if (status == "offline" && !pausedByUs) {
    if (o_.PauseDevice) o_.PauseDevice(d.ID);
    std::lock_guard lock(mu_);
    paused_.insert(d.ID);
  } else if (status == "online" && pausedByUs) {
    if (o_.ResumeDevice) o_.ResumeDevice(d.ID);
    std::lock_guard lock(mu_);
    paused_.erase(d.ID);
  }
}

}  // namespace fp::cameraconn
