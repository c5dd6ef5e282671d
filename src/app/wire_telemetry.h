#pragma once
// Start-up wiring of the speed test, the telemetry stream with the metric
// catalogue of the running services, and auto-update, and their three tasks "telemetry",
// "autoupdate" and "speedtest".
#include <functional>
#include <memory>

#include "app/metric_catalogue.h"
#include "app/tasks.h"
#include "autoupdate/autoupdate.h"
#include "config/config.h"
#include "config/startup_settings.h"
#include "core/audit.h"
#include "domain/credential_holder.h"
#include "speedtest/service.h"
#include "storage/db.h"
#include "storage/repositories/platform_state.h"
#include "telemetry/service.h"

namespace fp::app {

// The speed test over the stored history, at boot and then daily.
std::shared_ptr<speedtest::Service> BuildSpeedtest(const config::StartupSettings& settings, AuditFunc audit,
                                                   storage::DB db);

struct CloudTelemetryInputs {
  const config::Config* Cfg = nullptr;
  const config::StartupSettings* Settings = nullptr;
  std::optional<repositories::ConfigRepo> ConfigStore;
  AuditFunc Audit;        // the audit bus
  AuditFunc DirectAudit;  // inserts at once ("autoupdate.detected")
  std::function<bool()> IsOnline;  // absent: always online
  std::shared_ptr<domain::CredentialHolder> Credentials;
  std::shared_ptr<speedtest::Service> Speedtest;
  // The registrars of the running services' metrics, the agent's own
  // rows among them.
  std::vector<MetricRegistrar> MetricOwners;
  // Tests and tools: roots the telemetry server's certificate must chain
  // to (empty: the system's).
  std::string TelemetryRootsPEM;
};

struct CloudTelemetry {
  std::shared_ptr<speedtest::Service> Speedtest;
  std::shared_ptr<telemetry::Service> Telemetry;
  std::shared_ptr<autoupdate::Service> Autoupdate;
};

// Builds the metric catalogue and the telemetry service,
// then detects the update mechanism (inserted at once as
// "autoupdate.detected") and builds auto-update.
CloudTelemetry BuildCloudTelemetry(CloudTelemetryInputs in);

// The bodies of "telemetry", "autoupdate" and "speedtest".
void AddCloudTelemetryTasks(const CloudTelemetry& c, TaskBodies& bodies);

struct TelemetryConsole;

// The console's view of telemetry: its status and metric snapshots, the
// update status and the speed test.
TelemetryConsole TelemetryConsoleOf(const CloudTelemetry& c);

// The upload's bandwidth budget (its BandwidthBudget option): half the
// latest measured upload rate in Mbps, 0 before the first successful speed
// test and after a failed one.
std::function<double()> UploadBudgetMbps(const std::shared_ptr<speedtest::Service>& st);

}  // namespace fp::app
