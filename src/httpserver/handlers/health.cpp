/*
 * Turns optional providers into a list of check rows and folds that list into the answer of a
 * health route. RunHealthChecks appends rows in a set order through Row, Aggregate reduces them to
 * one verdict, and NewHealth maps the verdict to the HTTP status. The checks run anew for each
 * request, and no result is kept between requests. The camera route takes a separate path: it
 * joins each connectivity entry with the flags that ActiveQualityFlags derives from that camera's
 * events.
 */
#include "httpserver/handlers/health.h"

#include <set>

namespace fp::handlers {
namespace {

constexpr auto kDBCheckDeadline = std::chrono::milliseconds(500);

// Drops the reason when ok is true, so callers may build the failure text unconditionally, even
// from an empty name.
CheckResult Row(std::string name, bool ok, std::string reason, std::string severity) {
  return CheckResult{std::move(name), ok ? "ok" : "fail", ok ? std::string() : std::move(reason), std::move(severity)};
}

OJSON CheckJSON(const CheckResult& c) {
  OJSON j = OJSON::object();
  j["name"] = c.Name;
  j["status"] = c.Status;
  if (!c.Reason.empty()) j["reason"] = c.Reason;
  j["severity"] = c.Severity;
  return j;
}

}  // namespace

// Fails as critical both on a query error and on a wrong answer. The variable starts at 0, so a
// query that succeeds without delivering a row is caught by the comparison with 1.
CheckResult CheckDB(const Context& ctx, storage::DB& db) {
  auto bounded = ctx.WithTimeout(kDBCheckDeadline);
  int64_t one = 0;
  auto st = db.QueryRow(bounded.ctx, "SELECT 1", {}, [&](const storage::Row& r) -> Status {
    one = r.Int(0);
    return Ok();
  });
  bounded.cancel();
  if (!st) return Row("db.reachable", false, st.error().Text(), "critical");
  if (one != 1) return Row("db.reachable", false, "unexpected answer to SELECT 1", "critical");
  return Row("db.reachable", true, "", "critical");
}

// A zero time means closed and passes. An open circuit passes too until a full hour has gone by:
// 59 minutes is ok, exactly 60 fails. The severity is critical only on the failing row; a passing
// row carries "warning", which Aggregate ignores.
CheckResult CheckCircuit(const std::function<SysTime()>& opened_at, SysTime now) {
  SysTime at = opened_at();
  if (at != SysTime{} && now - at >= std::chrono::hours(1)) {
    return Row("circuit.cindral", false, "open for over 1h", "critical");
  }
  return Row("circuit.cindral", true, "", "warning");
}

std::vector<CheckResult> RunHealthChecks(const Context& ctx, const HealthOptions& opts) {
  std::vector<CheckResult> out;
  if (opts.DB) {
    // CheckDB takes a mutable reference and opts is const, hence the local copy.
    storage::DB db = *opts.DB;
    out.push_back(CheckDB(ctx, db));
  }
  if (opts.StoreDamaged) {
    out.push_back(Row("db.integrity", !opts.StoreDamaged(), "the store failed its integrity check", "critical"));
  }
  if (opts.FreeDiskPct) {
    auto [pct, ok] = opts.FreeDiskPct();
    // An unavailable sample is a warning, not critical, because the percentage then says nothing.
    // With a sample, 10.0 passes and 9.9 fails as critical.
    if (!ok) {
      out.push_back(Row("disk.has_free_space", false, "disk sample unavailable", "warning"));
    } else {
      out.push_back(Row("disk.has_free_space", pct >= 10, "less than 10% free", "critical"));
    }
  }
  if (opts.QuarantinedModels) {
    std::string bad;
    // Stops at the first quarantined model in name order, so the reason names one model even if
    // several are affected.
    for (const auto& [name, q] : opts.QuarantinedModels()) {
      if (q) {
        bad = name;
        break;
      }
    }
    out.push_back(Row("inference.no_quarantined_models", bad.empty(), "model " + bad + " quarantined", "warning"));
  }
  if (opts.CircuitOpenedAt) {
    SysTime now = opts.Now ? opts.Now() : std::chrono::system_clock::now();
    out.push_back(CheckCircuit(opts.CircuitOpenedAt, now));
  }
  if (opts.MemoryThrottled) {
    out.push_back(Row("memory.below_ceiling", !opts.MemoryThrottled(), "memory ceiling engaged", "warning"));
  }
  if (opts.SelfResource) {
    auto [high, reason] = opts.SelfResource();
    out.push_back(Row("self_resource", !high, reason, "warning"));
  }
  if (opts.SupervisorStatus) {
    std::string dead;
    bool found = false;
    // As with the models, one dead task in name order is enough to fail the check. A task that is
    // merely not running does not count here.
    for (const auto& [name, st] : opts.SupervisorStatus()) {
      if (st.Dead) {
        dead = name;
        found = true;
        break;
      }
    }
    out.push_back(Row("supervisor.no_dead_tasks", !found, "task " + dead + " dead", "critical"));
  }
  if (opts.CaptorStatus) {
    std::string down;
    bool found = false;
    for (const auto& [id, running] : opts.CaptorStatus()) {
      if (!running) {
        down = id;
        found = true;
        break;
      }
    }
    out.push_back(Row("captors.all_enabled_running", !found, "device " + down + " not running", "warning"));
  }
  return out;
}

// Order does not matter: a failed warning only lowers the verdict to "degraded" and the scan goes
// on, so a later critical failure still gives "unhealthy". An empty list, as when no provider is
// set, is "healthy".
std::string Aggregate(const std::vector<CheckResult>& checks) {
  std::string verdict = "healthy";
  for (const auto& c : checks) {
    if (c.Status == "ok") continue;
    if (c.Severity == "critical") return "unhealthy";
    verdict = "degraded";
  }
  return verdict;
}

std::vector<std::string> ActiveQualityFlags(const std::vector<repositories::CameraQualityEvent>& events) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& e : events) {
    // Only the first event seen for a metric counts, which relies on the newest-first order. For a
    // "ended", a "started", b "started" the result is just b, since the older start of a is
    // skipped.
    if (!seen.insert(e.Metric).second) continue;
    if (e.State == "started") out.push_back(e.Metric);
  }
  return out;
}

void Healthz(const httplib::Request&, httplib::Response& res) { WriteStatus(res, 200); }

Handler NewHealth(HealthOptions opts) {
  if (!opts.Now) opts.Now = [] { return std::chrono::system_clock::now(); };
  return [opts = std::move(opts)](const httplib::Request&, httplib::Response& res) {
    auto checks = RunHealthChecks(Context::Background(), opts);
    std::string verdict = Aggregate(checks);
    OJSON j = OJSON::object();
    j["status"] = verdict;
    j["checks"] = OJSON::array();
    for (const auto& c : checks) j["checks"].push_back(CheckJSON(c));
    // A degraded agent still answers 200, so a supervisor watching the status code reacts to
    // critical failures alone.
    WriteJSON(res, verdict == "unhealthy" ? 503 : 200, j);
  };
}

Handler NewCameraHealth(std::shared_ptr<const CameraHealthReader> reader) {
  return [reader = std::move(reader)](const httplib::Request&, httplib::Response& res) {
    const Context& ctx = Context::Background();
    auto list = reader->ListConnectivity(ctx);
    if (!list) return WriteError(res, 500, list.error().Text());
    OJSON rows = OJSON::array();
    for (const auto& d : *list) {
      OJSON row = OJSON::object();
      row["device_id"] = d.DeviceID;
      row["name"] = d.Name;
      row["status"] = d.Status.empty() ? "unknown" : d.Status;
      row["last_probe_at"] = TimeText(d.LastProbeAt);
      row["consec_failures"] = d.ConsecFailures;
      row["quality_flags"] = OJSON::array();
      // A failed event read leaves the flags empty instead of failing the route, so one camera's
      // error does not hide the others.
      if (auto events = reader->RecentQualityEvents(ctx, d.DeviceID, 20)) {
        for (const auto& f : ActiveQualityFlags(*events)) row["quality_flags"].push_back(f);
      }
      rows.push_back(std::move(row));
    }
    OJSON j = OJSON::object();
    j["devices"] = std::move(rows);
    WriteJSON(res, 200, j);
  };
}

}  // namespace fp::handlers
