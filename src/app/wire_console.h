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
#include "storage/integrity/checker.h"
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

// The platform's part of the console: the connectivity and process flags,
// the enrolment route and the mask push.
struct PlatformConsole {
  std::function<bool()> Online;  // empty without connectivity probing
  std::function<bool()> Revoked;
  std::function<bool()> Paused;
  handlers::BootstrapDeps Register;
  handlers::MaskPusher PushMasks;
};

// The telemetry service's, auto-update's and the speed test's part. Each
// stays empty when its service is not part of this build; the console then
// shows that part as absent.
struct TelemetryConsole {
  std::function<nlohmann::ordered_json()> TelemetryStatus;
  handlers::MetricsProvider Metrics;
  std::function<nlohmann::ordered_json()> UpdateStatus;
  std::shared_ptr<handlers::SpeedtestProvider> Speedtest;
};

// Inference's part: its status, quarantined models and the live probes'
// detections. Absent as a whole with inference off.
struct InferenceConsole {
  std::function<nlohmann::ordered_json()> Status;
  std::function<std::map<std::string, bool>()> QuarantinedModels;
  std::shared_ptr<debugstream::Inferer> ProbeInferer;
};

// The services the console's status document reads.
struct StatusServices {
  storagewatch::Service& DiskWatch;
  streamcapture::Service& Capture;
};

// The sources of the console's status document; frame_width_meters is
// the start-up setting the status shows.
httpserver::StatusSources StatusSourcesOf(const repositories::IdentityRepo& identity,
                                          const repositories::SyncStateRepo& sync_state,
                                          const repositories::DevicesRepo& devices, StatusServices services,
                                          const PlatformConsole& platform,
                                          std::function<nlohmann::ordered_json()> upload,
                                          const TelemetryConsole& telemetry,
                                          const std::optional<InferenceConsole>& inference,
                                          float frame_width_meters);

// The services the health route reads.
struct HealthServices {
  storagewatch::Service& DiskWatch;
  integrity::Checker& Integrity;
  circuitbreaker::Breaker& Breaker;
  memceiling::Service& MemCeiling;
  selfmonitor::Watcher& SelfMon;
  runnersupervisor::Supervisor& Supervisor;
  streamcapture::Service& Capture;
};

// The health route's view of the services.
handlers::HealthOptions HealthOptionsOf(const storage::DB& db, HealthServices services,
                                        const std::optional<InferenceConsole>& inference);

// The tuning and bandit routes: one write lock, and every write drops the
// provider's cached tuning of that camera.
struct TuningRoutes {
  handlers::CameraTuningDeps Tuning;
  handlers::CameraBanditDeps Bandit;
};
TuningRoutes TuningRoutesOf(const repositories::CameraTuningRepo& tuning,
                            const repositories::CameraTuningServerRepo& server,
                            const repositories::CameraBanditPosteriorsRepo& posteriors,
                            const repositories::CameraBanditRewardsRepo& rewards, tuning::CachedProvider& provider);

// The mask and mask-suggestion routes.
struct MaskRoutes {
  handlers::CameraMasksDeps Masks;
  handlers::CameraMaskSuggestionsDeps Suggestions;
};
MaskRoutes MaskRoutesOf(const repositories::CameraMask& masks, const repositories::CameraMaskSuggestions& suggestions,
                        const AuditFunc& audit, handlers::MaskPusher push);

// The configuration route: the env file under the data directory, its
// audit entries straight into the audit log.
handlers::ConfigDeps ConfigRouteOf(const std::string& data_dir, const repositories::AuditRepo& audit_log);

// The event routes' blob resolution and lookup over the events repository.
handlers::BlobResolver BlobResolverOf(const repositories::EventsRepo& events);
handlers::EventLocator EventLocatorOf(const repositories::EventsRepo& events);

// The camera-health routes' reader, the slow-query document, the stored
// speed-test history and the capability snapshot.
std::shared_ptr<const handlers::CameraHealthReader> CameraHealthReaderOf(const repositories::CameraHealthRepo& repo);
handlers::SlowQueriesProvider SlowQueriesOf(const storage::SlowQueryLog& log);
handlers::SpeedtestHistoryProvider SpeedtestHistoryOf(const storage::DB& db);
httpserver::CapsProvider CapsProviderOf(capabilities::Service& caps);

struct Console {
  std::shared_ptr<handlers::ProbeRegistry> Probes;
  std::shared_ptr<httpserver::Server> Server;
  std::string Listen;
  // The body of the task "httpserver".
  Status Run(const Context& ctx) const { return Server->Run(ctx, Listen); }
  // The shutdown's probe stop.
  void StopProbes() const { Probes->StopAll(); }
};

// The probe registry (detections through the inferer, none without one)
// and the console server over the options, listening on listen.
Console BuildConsole(httpserver::Options options, std::shared_ptr<debugstream::Inferer> probe_inferer,
                     std::string listen);

}  // namespace fp::app
