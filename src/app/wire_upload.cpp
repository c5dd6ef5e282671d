/*
 * Builds the upload service from the start-up inputs and hands it out in two forms: a task body
 * that runs it and a function that returns its status as JSON. Both closures hold a shared
 * pointer, so the service lives as long as either is kept. A null service adds no task and yields
 * an empty function.
 */
#include "app/wire_upload.h"

#include "logging/logger.h"
#include "version/version.h"

namespace fp::app {

std::shared_ptr<eventupload::Service> BuildUpload(UploadInputs in) {
  eventupload::ServiceOptions o;
  o.DataDir = in.Cfg->DataDir;
  // The identity's ingest URL comes with the credential; this one is used
  // while the credential names none.
  o.BaseURL = in.Cfg->CindralBaseURL;
  o.Credentials = std::move(in.Credentials);
  o.AgentVersion = version::Version();
  o.Events = std::move(in.Events);
  o.IsOnline = std::move(in.IsOnline);
  // A pinned rate wins: the budget function is then left unset, while the burst below is set in
  // both cases.
  if (in.Settings->UploadRateLimitEPS) {
    o.RateLimitEPS = static_cast<double>(*in.Settings->UploadRateLimitEPS);
  } else {
    o.BandwidthBudget = std::move(in.BandwidthBudgetMbps);
  }
  o.RateLimitBurst = static_cast<double>(in.Settings->UploadRateLimitBurst);
  o.Logger = logging::Default();
  o.Audit = std::move(in.Audit);
  // Reads the timeout from the options themselves, so this must come before they are moved out.
  o.HTTPClient = std::make_shared<httptransport::Client>(std::move(in.Transport), std::chrono::seconds(o.TimeoutSec));
  o.SkippedByBreaker = std::move(in.SkippedByBreaker);
  o.MaxConcurrency = static_cast<int>(in.Settings->UploadConcurrency());
  o.Chaos = std::move(in.Chaos);
  return eventupload::NewService(std::move(o));
}

void AddUploadTask(const std::shared_ptr<eventupload::Service>& s, TaskBodies& bodies) {
  if (!s) return;
  bodies.emplace("eventupload", [s](const Context& c) { return s->Run(c); });
}

std::function<nlohmann::ordered_json()> UploadStatusProvider(const std::shared_ptr<eventupload::Service>& s) {
  if (!s) return {};
  return [s] { return nlohmann::ordered_json::parse(s->StatusSnapshot().JSON()); };
}

}  // namespace fp::app
