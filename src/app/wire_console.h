#pragma once
// Start-up wiring of the local web console: the server-sent-events hooks,
// the live-probe registry, the console server with its providers, and the
// body of the task "httpserver".
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/wire_telemetry.h"
#include "capabilities/service.h"
#include "circuitbreaker/breaker.h"
#include "config/config.h"
#include "core/audit.h"
#include "debugstream/live_stream.h"
#include "httpserver/server.h"
#include "httpserver/status.h"
#include "inference/tuning/provider.h"
#include "memceiling/service.h"
#include "runnersupervisor/supervisor.h"
#include "selfmonitor/watcher.h"
#include "storage/repositories/audit.h"
#include "storage/repositories/bandit.h"
#include "storage/repositories/camera_health.h"
#include "storage/repositories/entities.h"
#include "storage/repositories/events.h"
#include "storage/repositories/masks.h"
#include "storage/repositories/platform_state.h"
#include "storage/repositories/tuning.h"
#include "storage/slow_query_log.h"
#include "storage/storage.h"
#include "storagewatch/watch.h"
#include "streamcapture/service.h"

namespace fp::app {

// The write deadline of the console's event streams, set before the server
// is built.
void SetConsoleWriteDeadline(Duration d);
// Once the audit bus exists: the slow-client eviction audit and the
// live-probe event-drop audit, both through the audit function.
void InstallConsoleAudits(const AuditFunc& audit);

// What the console reads, by reference to the services start-up built.
// Providers of services that are not part of this build stay empty; the
// console then shows their part as absent.
struct ConsoleDeps {
  config::Config Cfg;
  SysTime StartedAt{};
  std::string FFmpegPath;
  std::vector<std::string> AllowedHosts;
  storage::DB DB;
  std::shared_ptr<storage::SlowQueryLog> SlowLog;
  repositories::IdentityRepo Identity;
  repositories::DevicesRepo Devices;
  repositories::SyncStateRepo SyncState;
  repositories::AuditRepo AuditLog;
  repositories::CameraMask Masks;
  repositories::CameraMaskSuggestions Suggestions;
  repositories::CameraTuningRepo Tuning;
  repositories::CameraTuningServerRepo TuningServer;
  repositories::CameraBanditPosteriorsRepo Posteriors;
  repositories::CameraBanditRewardsRepo Rewards;
  repositories::EntitiesRepo Entities;
  repositories::CameraHealthRepo CameraHealth;
  repositories::EventsRepo Events;
  AuditFunc Audit;
  std::shared_ptr<capabilities::Service> Caps;
  std::shared_ptr<storagewatch::Service> DiskWatch;
  std::shared_ptr<circuitbreaker::Breaker> Breaker;
  std::shared_ptr<memceiling::Service> MemCeiling;
  std::shared_ptr<selfmonitor::Watcher> SelfMon;
  streamcapture::Service* Capture = nullptr;
  tuning::CachedProvider* TuningProvider = nullptr;
  runnersupervisor::Supervisor* Supervisor = nullptr;

  // Bound by the services that own them, when they are part of the build.
  std::function<bool()> Online{};
  std::function<bool()> Revoked{};
  std::function<bool()> Paused{};
  std::function<bool()> StoreDamaged{};
  std::function<nlohmann::ordered_json()> UploadStatus{};
  std::function<nlohmann::ordered_json()> InferenceStatus{};
  std::function<nlohmann::ordered_json()> TelemetryStatus{};
  std::function<nlohmann::ordered_json()> UpdateStatus{};
  std::function<std::map<std::string, bool>()> QuarantinedModels{};
  handlers::MetricsProvider Metrics{};
  handlers::BootstrapDeps Register{};
  handlers::MaskPusher PushMasks{};
  std::shared_ptr<handlers::SpeedtestProvider> Speedtest{};
  handlers::SpeedtestHistoryProvider SpeedtestHistory{};
  std::shared_ptr<debugstream::Inferer> ProbeInferer{};
};

struct Console {
  std::shared_ptr<handlers::ProbeRegistry> Probes;
  std::shared_ptr<httpserver::Server> Server;
  std::string Listen;
  // The body of the task "httpserver".
  Status Run(const Context& ctx) const { return Server->Run(ctx, Listen); }
  // The shutdown's probe stop.
  void StopProbes() const { Probes->StopAll(); }
};

// The probe registry and the console server.
Console BuildConsole(ConsoleDeps deps);

// The sources of the console's status document over the services.
httpserver::StatusSources StatusSourcesOf(const ConsoleDeps& d);

}  // namespace fp::app
