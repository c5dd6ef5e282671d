#pragma once
// Camera reachability probing. Every 5 s a pass walks the enabled devices
// and probes those whose next probe is due; the wait depends on the
// camera's last status (rarely while "online", often while "degraded" or
// "offline"). Each probe's result goes to the device's connectivity
// columns; a change of status is audited; "offline" pauses the camera's
// capture and the next "online" resumes it. Runs as the supervised task
// "cameraconn"; everything happens on that task's thread. A failed probe
// of a camera whose captors delivered frames since the last probe counts
// as a success: the prober can be wrong about a camera, capture cannot.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cameraconn/probers.h"
#include "core/audit.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "domain/devices_lister.h"
#include "domain/records.h"
#include "logging/logger.h"

namespace fp::cameraconn {

using DevicesLister = domain::DevicesLister;
using FuncLister = domain::FuncDevicesLister;

class HealthStore {
 public:
  virtual ~HealthStore() = default;
  virtual Status SetConnectivity(const Context& ctx, const std::string& deviceID, const std::string& status,
                                 int64_t consecFailures, SysTime probeAt) = 0;
};

class FuncHealthStore final : public HealthStore {
 public:
  using Func = std::function<Status(const Context&, const std::string&, const std::string&, int64_t, SysTime)>;
  explicit FuncHealthStore(Func f) : f_(std::move(f)) {}
  Status SetConnectivity(const Context& ctx, const std::string& deviceID, const std::string& status,
                         int64_t consecFailures, SysTime probeAt) override {
    return f_(ctx, deviceID, status, consecFailures, probeAt);
  }

 private:
  Func f_;
};

using DeviceFunc = std::function<void(const std::string& deviceID)>;
using ProberFactoryFunc = std::function<std::shared_ptr<Prober>(const domain::Device&)>;

struct Options {
  std::shared_ptr<DevicesLister> Devices;
  std::shared_ptr<HealthStore> Health;
  AuditFunc Audit;                        // may be absent
  std::optional<logging::Logger> Logger;  // absent: the process default
  DeviceFunc PauseDevice;                 // may be absent
  DeviceFunc ResumeDevice;                // may be absent
  std::shared_ptr<fp::Clock> Clock;       // absent: system clock
  // absent: SelectProber(Kind, StreamURL) with the device's tls_skip_verify
  ProberFactoryFunc ProberFactory;
  // Frames the device's captors have delivered so far (a running count);
  // may be absent. A camera whose count moved since its last probe is
  // reachable whatever the probe says: capture is reading it.
  std::function<int64_t(const std::string& deviceID)> FramesDelivered;
  // Probe periods by status; each positive.
  std::chrono::nanoseconds OnlineInterval = std::chrono::seconds(300);
  std::chrono::nanoseconds DegradedInterval = std::chrono::seconds(60);
  std::chrono::nanoseconds OfflineInterval = std::chrono::seconds(30);
  std::chrono::nanoseconds UnknownInterval = std::chrono::seconds(30);
  int FailuresToOffline = 3;  // failures that turn "degraded" into "offline"; positive
};

inline constexpr std::chrono::seconds kPassInterval{5};

class Service {
 public:
  explicit Service(Options o);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // A pass at once, then one every 5 s until the context ends; returns the
  // context's error.
  Status Run(const Context& ctx);
  // One pass over the enabled devices.
  void Reconcile(const Context& ctx);

 private:
  struct DeviceState {
    std::string status = "unknown";
    int64_t consecFailures = 0;
    SysTime lastProbeAt{};                 // stored with the probe result
    std::optional<SteadyTime> nextProbeAt;  // monotonic: the probe cadence
    int64_t framesAtLastProbe = 0;          // FramesDelivered when last probed
  };

  void ProbeOnce(const Context& ctx, const domain::Device& d, SysTime now, SteadyTime mono);
  std::chrono::nanoseconds IntervalFor(const std::string& status) const;

  Options o_;
  std::shared_ptr<fp::Clock> clock_;
  logging::Logger log_;
  std::mutex mu_;  // guards states_ and paused_
  std::map<std::string, DeviceState> states_;
  std::set<std::string> paused_;  // devices whose capture this service paused
};

std::unique_ptr<Service> New(Options o);

}  // namespace fp::cameraconn
