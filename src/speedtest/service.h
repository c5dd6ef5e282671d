#pragma once
// Measures the host's internet download and upload rates, latency and
// jitter: once at start, then a day after each run ends, and whenever an
// operator asks. Every result, failed or not, becomes the latest result, is
// stored and audited. Half the latest measured upload rate is the bandwidth
// budget that steers the upload's rate (0 before the first run and after a
// failed one).
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/audit.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "logging/logger.h"

namespace fp::speedtest {

struct Result {
  SysTime At{};  // end of the measurement, or when the failure was recorded
  double DownloadMbps = 0;
  double UploadMbps = 0;
  double LatencyMs = 0;
  double Jitter = 0;  // milliseconds
  std::string ServerName;
  std::string ServerLoc;
  std::string Trigger;  // "boot", "schedule" or "manual"
  std::string Err;      // empty on success
  // "at", "download_mbps", "upload_mbps", "latency_ms", "jitter_ms",
  // "server_name", "server_location", "trigger", "error" (left out when
  // empty); "at" is the zero time of year 1 before the first run.
  nlohmann::ordered_json ToJSON() const;
};

// "speedtest: no servers available".
const Error& ErrNoServers();

class Runner {
 public:
  virtual ~Runner() = default;
  // One measurement.
  virtual fp::Result<Result> Run(const Context& ctx) = 0;
};

class Persister {
 public:
  virtual ~Persister() = default;
  virtual Status InsertSpeedtest(const Context& ctx, SysTime at, double download_mbps, double upload_mbps,
                                 double latency_ms, double jitter_ms, const std::string& server_name,
                                 const std::string& server_loc, const std::string& trigger,
                                 const std::string& err) = 0;
};

struct Options {
  Duration Interval = std::chrono::hours(24);  // positive
  bool RunAtBoot = true;
  std::shared_ptr<Runner> Run;  // required (the start-up gives the HTTP runner)
  std::optional<logging::Logger> Logger;
  AuditFunc Audit;
  std::shared_ptr<Persister> Store;  // may be absent
  std::shared_ptr<fp::Clock> Clock;  // absent: the system clock
};

class Service {
 public:
  explicit Service(Options opts);

  // The task "speedtest"; returns the context's error.
  Status Run(const Context& ctx);
  // Asks for a manual run without waiting; at most one request waits.
  void Force();
  Result Latest() const;
  bool Running() const;
  // Half the latest measured upload rate in Mbps; 0 when unknown.
  double UploadBudgetMbps() const;
  // The same in bytes per second, for the upload's flow control.
  double UploadBudgetBytesPerSec() const { return UploadBudgetMbps() * 125000.0; }

 private:
  void RunOnce(const Context& ctx, const std::string& trigger);

  Options o_;
  logging::Logger log_;
  std::shared_ptr<fp::Clock> clock_;
  mutable std::shared_mutex mu_;  // guards latest_, busy_
  Result latest_;
  bool busy_ = false;
  std::mutex force_mu_;  // guards force_pending_, wake_
  bool force_pending_ = false;
  CancelFunc wake_;  // ends the current wait for the timer
};

std::unique_ptr<Service> New(Options opts);

}  // namespace fp::speedtest
