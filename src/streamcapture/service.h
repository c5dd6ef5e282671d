#pragma once
// The capture service: keeps the running captors equal to what the enabled
// devices ask for (through its reconciler), builds each captor together with
// its subscribers and snapshot writer (a bundle), pauses and resumes the
// captors of a device for camera probing, stops everything at shutdown and
// reports its state. Runs as the supervised task "streamcapture".
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/audit.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "logging/logger.h"
#include "streamcapture/captor.h"
#include "streamcapture/frame.h"
#include "streamcapture/frame_sink.h"
#include "streamcapture/reconciler.h"
#include "streamcapture/registry.h"
#include "streamcapture/subscriber.h"

namespace fp::streamcapture {

struct Options {
  // Snapshots go under its "snapshots" directory.
  std::string BaseDir;
  std::shared_ptr<DevicesLister> DevicesRepo;
  std::optional<logging::Logger> Logger;  // given to captors; absent: the process default
  AuditFunc Audit;
  // The registry of the captors the reconciler starts; absent: one of the
  // service's own. Given by a caller that reads it before capture exists.
  std::shared_ptr<streamcapture::Registry> CaptorRegistry;
  // Fed by every subscriber; absent: frames are released after the tests.
  std::shared_ptr<FrameSink> Sink;
  std::chrono::nanoseconds Every = std::chrono::seconds(30);  // reconcile period
  int64_t FramePoolMaxInFlight = 0;   // <= 0: unbounded
  int DefaultStreamMaxWidth = 0;      // > 0: MaxWidth of every stream without one
  std::function<bool()> CapacityThrottled;  // true holds back captor starts; absent: never
  FPSMultiplierFunc FPSThrottle;            // the adaptive frame-rate multiplier; may be absent
  // The captors' stall time-out; absent: no watchdog.
  std::optional<std::chrono::nanoseconds> FFmpegStallTimeout = std::chrono::seconds(30);
  // Drives the reconcile ticker; absent: system clock. Captors keep the
  // system clock (their rate tests and back-off run in real time).
  std::shared_ptr<fp::Clock> Clock;
};

// The capture part of the console's status document.
struct CamerasStatus {
  int Total = 0;    // devices with at least one registered captor
  int Running = 0;  // captors in state "running"
  int Failed = 0;   // captors in state "failed"
  std::map<std::string, int64_t> TasksActive;  // always empty
  int64_t FramesPoolInFlight = 0;
  int64_t FramesPoolHigh = 0;
  int64_t FramesPoolBlocked = 0;
  int64_t FramesPoolLimit = 0;  // the pool's in-flight limit in force; 0: unbounded
  std::map<std::string, CameraSnapshot> ByDevice;
  // "total", "captors_running", "captors_failed", "tasks_active",
  // "frames_pool_inflight", "frames_pool_high_water",
  // "frames_pool_blocked_total", "frames_pool_limit", "by_device".
  nlohmann::json ToJSON() const;
};

struct SubscriberDrop {
  std::string DeviceID;
  std::string Stream;
  std::string Task;
  int64_t Dropped = 0;
};

struct StalledKill {
  std::string DeviceID;
  std::string Stream;
  int64_t Kills = 0;
};

class Service final : public CaptorFactory {
 public:
  explicit Service(Options opts);
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Runs the reconciler until ctx ends, then stops every bundle; returns
  // the context's error.
  Status Run(const Context& ctx);

  // CaptorFactory.
  std::shared_ptr<Captor> NewCaptor(const std::string& deviceID, const std::string& stream,
                                    const Config& cfg) override;
  void StartCaptor(const Context& ctx, std::shared_ptr<Captor> captor) override;
  void StopCaptor(const std::shared_ptr<Captor>& captor) override;

  // Camera probing: stop (and keep stopped) every captor of a device.
  void Pause(const std::string& deviceID);
  void Resume(const std::string& deviceID);
  bool IsPaused(const std::string& deviceID) const;

  int64_t TotalIngressBitsPerSec() const;
  int64_t FramePoolInFlight() const { return pool_->InFlight(); }
  int64_t FramePoolHighWater() const { return pool_->HighWater(); }
  int64_t FramePoolBlockedTotal() const { return pool_->BlockedTotal(); }
  std::vector<SubscriberDrop> SubscriberDrops() const;
  std::vector<StalledKill> StalledKills() const;
  CamerasStatus StatusSnapshot() const;

  streamcapture::Registry& Registry() { return *registry_; }
  streamcapture::Reconciler& Reconciler() { return *reconciler_; }
  FramePool& Pool() { return *pool_; }
  const Options& options() const { return opts_; }

 private:
  struct Bundle;
  static void StopBundle(Bundle& b);
  void StopAll();

  // Declared first so that it goes last: frames still held downstream (by
  // the sink in the options) go back to a live pool.
  std::unique_ptr<FramePool> pool_;
  Options opts_;
  std::shared_ptr<streamcapture::Registry> registry_;
  std::unique_ptr<streamcapture::Reconciler> reconciler_;

  mutable std::mutex mu_;  // guards running_ and paused_
  std::map<Key, std::shared_ptr<Bundle>> running_;
  std::set<std::string> paused_;
};

std::unique_ptr<Service> New(Options opts);

}  // namespace fp::streamcapture
