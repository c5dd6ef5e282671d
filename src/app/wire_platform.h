#pragma once
// Start-up wiring of the platform link: connectivity probing, the platform
// client factories, enrolment (at start and for the console), the sync
// task and both heartbeats, all over the process's one credential holder.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "autoupdate/autoupdate.h"
#include "bootstrap/service.h"
#include "capabilities/service.h"
#include "chaos/chaos.h"
#include "circuitbreaker/breaker.h"
#include "cindralclient/client.h"
#include "config/config.h"
#include "config/startup_settings.h"
#include "connectivity/service.h"
#include "core/audit.h"
#include "domain/credential_holder.h"
#include "events/types.h"
#include "runnersupervisor/supervisor.h"
#include "selfmonitor/watcher.h"
#include "storage/db.h"
#include "storagewatch/watch.h"
#include "streamcapture/regulators.h"
#include "streamcapture/service.h"

namespace fp::app {

// What the platform link needs from the start-up built before it.
struct PlatformInputs {
  const config::Config* Cfg = nullptr;
  const config::StartupSettings* Settings = nullptr;
  storage::DB DB;
  AuditFunc Audit;        // the audit bus
  AuditFunc DirectAudit;  // inserts into audit_log at once
  events::Buses Buses;
  std::shared_ptr<circuitbreaker::Breaker> Breaker;
  std::shared_ptr<httptransport::RoundTripper> Transport;  // the shared transport behind the breaker
  ChaosHook Chaos;
  std::shared_ptr<capabilities::Service> Caps;
  SysTime StartedAt{};
};

// The services of the platform link and the process flags they keep.
struct PlatformLink {
  PlatformInputs In;
  std::shared_ptr<domain::CredentialHolder> Credentials = std::make_shared<domain::CredentialHolder>();
  std::shared_ptr<connectivity::Service> Connectivity;
  std::shared_ptr<bootstrap::Service> Enrolment;
  // Negotiated HTTP/2 (the first platform answer's protocol), credential
  // revoked (sync task) and collection paused (config loop).
  std::shared_ptr<std::atomic<int32_t>> NegotiatedH2 = std::make_shared<std::atomic<int32_t>>(0);
  std::shared_ptr<std::atomic<bool>> AuthRevoked = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> CollectionPaused = std::make_shared<std::atomic<bool>>(false);
  // Serialises the clients' write-backs of a rotated refresh token, so the
  // identity row always ends with the holder's newest one.
  std::shared_ptr<std::mutex> TokenWriteBack = std::make_shared<std::mutex>();

  // A platform client for the credential in the holder and the given edge
  // server id (empty id: the holder's).
  std::unique_ptr<cindralclient::Client> ClientFor(const std::string& edge_server_id) const;
  // An enrolment client: no identity, no tokens, no rotation hook.
  std::unique_ptr<cindralclient::Client> RegisterClient() const;

  // Enrolment through the console: RegisterWithToken with the request's
  // display name and token, the host's name and the build version.
  Status Enrol(const Context& ctx, std::string_view display_name, std::string_view token) const;
  // The console's mask push: "agent not enrolled" without an identity.
  Status PushMasks(const Context& ctx, std::string_view device_id, std::string_view masks_json) const;
};

// Connectivity probing, the process flags, the client
// factories, the enrolment service and the enrolment at start (fatal on
// failure: "bootstrap: ..."); the credential holder is filled from the
// identity row.
Result<std::shared_ptr<PlatformLink>> BuildPlatformLink(PlatformInputs in);

// What the sync heartbeat and the liveness snapshot read, built after the
// platform link.
struct PlatformReaders {
  std::shared_ptr<storagewatch::Service> DiskWatch{};
  streamcapture::Service* Capture = nullptr;
  std::shared_ptr<streamcapture::Gate> AdmissionGate{};
  std::shared_ptr<selfmonitor::Watcher> SelfMon{};
  // The update fields of the platform heartbeat.
  std::shared_ptr<autoupdate::Service> Autoupdate{};
};

// The bodies of the tasks "connectivity", "heartbeat" and "sync".
struct PlatformTasks {
  runnersupervisor::Runnable Connectivity;
  runnersupervisor::Runnable Heartbeat;
  runnersupervisor::Runnable Sync;
};
PlatformTasks BuildPlatformTasks(const std::shared_ptr<PlatformLink>& link, PlatformReaders readers);

}  // namespace fp::app
