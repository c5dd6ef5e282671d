#pragma once
// The console's health routes: "/healthz" (the process answers at all),
// "/api/health" (a fixed list of checks over the agent's own services,
// aggregated into one verdict and a status a supervisor can act on) and
// "/api/cameras/health" (per camera: reachability and open quality
// problems). Every provider is optional; an absent one removes its check.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "httpserver/handlers/common.h"
#include "storage/db.h"
#include "storage/repositories/camera_health.h"

namespace fp::handlers {

struct TaskStatus {
  bool Running = false;
  int64_t Restarts = 0;
  bool Dead = false;
};

struct HealthOptions {
  std::optional<storage::DB> DB;
  std::function<std::pair<double, bool>()> FreeDiskPct;  // (percent free, available)
  std::function<std::map<std::string, bool>()> QuarantinedModels;
  std::function<SysTime()> CircuitOpenedAt;  // zero while closed
  std::function<bool()> MemoryThrottled;
  std::function<std::pair<bool, std::string>()> SelfResource;  // (high, reason)
  std::function<std::map<std::string, TaskStatus>()> SupervisorStatus;
  std::function<std::map<std::string, bool>()> CaptorStatus;  // device id -> running
  std::function<SysTime()> Now;  // the system clock when absent
  // True once the store's last integrity or quick check failed: "SELECT 1"
  // answers from a damaged file, so reachability alone would say healthy.
  std::function<bool()> StoreDamaged;
};

struct CheckResult {
  std::string Name;
  std::string Status;  // "ok" or "fail"
  std::string Reason;  // empty on "ok"
  std::string Severity;  // "critical" or "warning"
};

std::vector<CheckResult> RunHealthChecks(const Context& ctx, const HealthOptions& opts);
// "healthy", "degraded" or "unhealthy".
std::string Aggregate(const std::vector<CheckResult>& checks);
CheckResult CheckDB(const Context& ctx, storage::DB& db);
CheckResult CheckCircuit(const std::function<SysTime()>& opened_at, SysTime now);

// The camera-health repository, as these routes read it.
class CameraHealthReader {
 public:
  virtual ~CameraHealthReader() = default;
  virtual Result<std::vector<repositories::CameraHealth>> ListConnectivity(const Context& ctx) const = 0;
  virtual Result<std::vector<repositories::CameraQualityEvent>> RecentQualityEvents(const Context& ctx,
                                                                                   std::string_view device_id,
                                                                                   int n) const = 0;
};

// The open quality problems of one camera from its events, newest first.
std::vector<std::string> ActiveQualityFlags(const std::vector<repositories::CameraQualityEvent>& events);

void Healthz(const httplib::Request& req, httplib::Response& res);
Handler NewHealth(HealthOptions opts);
Handler NewCameraHealth(std::shared_ptr<const CameraHealthReader> reader);

}  // namespace fp::handlers
