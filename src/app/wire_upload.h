#pragma once
// Start-up wiring of the event upload (its service and the task
// "eventupload") and what the console reads of it.
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "app/tasks.h"
#include "chaos/chaos.h"
#include "config/config.h"
#include "config/startup_settings.h"
#include "core/audit.h"
#include "domain/credential_holder.h"
#include "eventupload/service.h"
#include "httptransport/http.h"
#include "storage/repositories/events.h"

namespace fp::app {

struct UploadInputs {
  const config::Config* Cfg = nullptr;
  const config::StartupSettings* Settings = nullptr;
  std::shared_ptr<repositories::EventsRepo> Events;
  // The process's one credential: each upload reads it afresh.
  std::shared_ptr<domain::CredentialHolder> Credentials;
  AuditFunc Audit;
  // The shared transport behind the circuit breaker.
  std::shared_ptr<httptransport::RoundTripper> Transport;
  std::function<bool()> SkippedByBreaker;
  std::function<bool()> IsOnline;  // absent: always online
  // The speed test's upload budget in Mbps (half the latest measured
  // upload rate); absent or 0: no budget limit. Used only while
  // PELLWORTH_UPLOAD_RATE_LIMIT_EPS does not pin the rate.
  std::function<double()> BandwidthBudgetMbps;
  ChaosHook Chaos;
};

// The upload service as start-up builds it: 4 workers, a 60 s client on the
// shared transport, the rate pinned by PELLWORTH_UPLOAD_RATE_LIMIT_EPS (with
// PELLWORTH_UPLOAD_RATE_LIMIT_BURST) or steered by the budget, and
// PELLWORTH_UPLOAD_MAX_CONCURRENCY uploads at most in flight.
std::shared_ptr<eventupload::Service> BuildUpload(UploadInputs in);

// The body of "eventupload".
void AddUploadTask(const std::shared_ptr<eventupload::Service>& s, TaskBodies& bodies);

// The console status document's "upload" part.
std::function<nlohmann::ordered_json()> UploadStatusProvider(const std::shared_ptr<eventupload::Service>& s);

}  // namespace fp::app
