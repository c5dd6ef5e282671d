/*
 * Builds the speed test, the telemetry stream and auto-update, then offers them as task bodies and
 * as console closures. BuildCloudTelemetry passes the given speed test through unchanged, so its
 * result is the one bundle the task and console functions take. Addresses and settings are copied
 * once, while credentials and synced configuration are read again whenever a closure runs. A
 * service that is null gets neither a task nor a console entry.
 */
#include "app/wire_telemetry.h"

#include "app/wire_console.h"

#include "app/adapters.h"
#include "core/strings.h"
#include "logging/logger.h"
#include "speedtest/client.h"
#include "storage/repositories/health.h"
#include "version/version.h"

namespace fp::app {

std::shared_ptr<speedtest::Service> BuildSpeedtest(const config::StartupSettings& settings, AuditFunc audit,
                                                   storage::DB db) {
  // At boot, then a day after each run.
  speedtest::ClientOptions co;
  co.ServerListURL = settings.SpeedtestServerListURL;
  speedtest::Options so;
  so.Run = std::make_shared<speedtest::HTTPRunner>(std::move(co));
  so.Logger = logging::Default();
  so.Audit = std::move(audit);
  so.Store = std::make_shared<SpeedtestPersister>(repositories::NewSpeedtest(db));
  return speedtest::New(std::move(so));
}

CloudTelemetry BuildCloudTelemetry(CloudTelemetryInputs in) {
  CloudTelemetry out;
  const auto& settings = *in.Settings;
  out.Speedtest = in.Speedtest;

  // Telemetry: the ingest address is fixed at start-up; the credential is
  // read from the holder for every connection, so an enrolment or a rotated
  // token after start reaches the stream without a restart.
  auto creds = in.Credentials ? in.Credentials : std::make_shared<domain::CredentialHolder>();
  // This snapshot serves only to pick the ingest address: FerrandBaseURL when the holder has one,
  // else CindralBaseURL. A base URL that enters the holder later is not looked at here again.
  domain::Credential now = creds->Get();
  std::string ingest = !now.FerrandBaseURL.empty() ? now.FerrandBaseURL : in.Cfg->CindralBaseURL;
  telemetry::ServiceOptions to;
  to.Enabled = settings.TelemetryEnabled;
  to.BaseURL = config::FerrandHostPort(ingest);
  // The closure shares ownership of the holder, and both fields come from one Get, so token and
  // server id belong to the same reading.
  to.Credential = [creds] {
    auto c = creds->Get();
    return telemetry::StreamCredential{c.RefreshToken, c.EdgeServerID};
  };
  to.IsOnline = in.IsOnline;
  to.Logger = logging::Default();
  to.Audit = in.Audit;
  to.RootCertsPEM = in.TelemetryRootsPEM;
  to.CustomRegister = MetricCatalogue(std::move(in.MetricOwners));
  out.Telemetry = telemetry::NewService(std::move(to));

  // Auto-update, over the synced configuration table.
  autoupdate::Mechanism mech = autoupdate::Detect();
  Audit(in.DirectAudit, "autoupdate.detected", JsonObject().Str("mechanism", mech).Text());
  autoupdate::ServiceOptions ao;
  ao.Tick = settings.AutoupdateTick;
  if (auto cfg = in.ConfigStore) {
    // Each lookup reads the table anew, so a synced change counts from the next call. A failed
    // read looks the same as a missing key, {"", false}, while a key stored with an empty value
    // gives {"", true}.
    ao.GetConfig = [cfg](std::string_view key) -> std::pair<std::string, bool> {
      auto all = cfg->All(Context::Background());
      if (!all) return {"", false};
      auto it = all->find(std::string(key));
      if (it == all->end()) return {"", false};
      return {it->second, true};
    };
  }
  ao.Logger = logging::Default().Component("autoupdate");
  ao.Audit = in.Audit;
  ao.IsOnline = in.IsOnline;
  ao.AgentVersion = version::Version();
  ao.Mech = mech;
  ao.DockerScript = settings.UpdaterDockerScript;
  ao.MenderCmd = settings.UpdaterMenderCmd;
  ao.AptScript = settings.UpdaterAptCmd;
  ao.Window = settings.UpdateWindow;
  ao.Timezone = settings.UpdateTimezone;
  out.Autoupdate = autoupdate::New(std::move(ao));
  return out;
}

// Each body holds its own shared_ptr, so a service outlives the CloudTelemetry it came from for as
// long as its task exists.
void AddCloudTelemetryTasks(const CloudTelemetry& c, TaskBodies& bodies) {
  if (auto t = c.Telemetry) bodies.emplace("telemetry", [t](const Context& ctx) { return t->Run(ctx); });
  if (auto u = c.Autoupdate) bodies.emplace("autoupdate", [u](const Context& ctx) { return u->Run(ctx); });
  if (auto s = c.Speedtest) bodies.emplace("speedtest", [s](const Context& ctx) { return s->Run(ctx); });
}

TelemetryConsole TelemetryConsoleOf(const CloudTelemetry& c) {
  TelemetryConsole deps;
  if (auto t = c.Telemetry) {
    deps.TelemetryStatus = [t] { return t->StatusSnapshot().ToJSON(); };
    deps.Metrics = [t](const Context& ctx) {
      // Starting from an explicit array makes an empty registry serialise as [] and not as null.
      nlohmann::json out = nlohmann::json::array();
      for (const auto& m : t->GetRegistry().Snapshot(ctx)) out.push_back(m.ToJSON());
      return out;
    };
  }
  if (auto u = c.Autoupdate) deps.UpdateStatus = [u] { return u->StatusSnapshot().ToJSON(); };
  if (c.Speedtest) {
    deps.Speedtest = std::make_shared<SpeedtestConsole>(c.Speedtest);
  }
  return deps;
}

std::function<double()> UploadBudgetMbps(const std::shared_ptr<speedtest::Service>& st) {
  // The rate is asked for at every call, so a new test result takes effect without rewiring;
  // without a service the budget is 0.
  return [st] { return st ? st->UploadBudgetMbps() : 0.0; };
}

}  // namespace fp::app
