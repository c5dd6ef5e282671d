#pragma once
// The liveness heartbeat: at a steady pace the agent posts a small
// document (its id, version, uptime and how its cameras are doing) to the
// platform's liveness endpoint, without credentials. Failures double the
// wait, up to MaxBackoff; the first success after failures returns to the
// normal period. While the breaker is open a due post is skipped without
// counting as a failure.
//
// The agent id comes from the process's credential holder when one is
// given, so an agent enrolled after start-up starts sending at once;
// without an id nothing is ever sent.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/audit.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "domain/credential_holder.h"
#include "httptransport/http.h"
#include "logging/logger.h"

namespace fp::heartbeat {

// The request body; members in this order.
struct Snapshot {
  std::string AgentID;        // "agent_id"
  std::string Version;        // "version"
  int64_t UptimeSeconds = 0;  // "uptime_seconds"
  int DevicesTotal = 0;       // "devices_total"
  int DevicesOnline = 0;      // "devices_online"
  int DevicesDegraded = 0;    // "devices_degraded"
  int DevicesOffline = 0;     // "devices_offline"
  SysTime LastAuditAt{};      // "last_audit_at": never filled, always written (as the zero time)
};
std::string SnapshotJSON(const Snapshot& s);

// The document at now: the agent id, this build's version, the whole
// seconds since started, and the cameras counted by their connectivity
// status ("online", "degraded", "offline"; any other status counts in the
// total only).
Snapshot LivenessSnapshot(std::string agent_id, SysTime started, SysTime now,
                          const std::vector<std::string>& camera_statuses);

struct Options {
  std::string BaseURL{};
  std::function<Snapshot(const Context&)> SnapshotFn{};
  std::shared_ptr<httptransport::Client> HTTPClient{};  // 10 s over a transport of its own when absent
  Duration Period = std::chrono::seconds(60);           // positive
  AuditFunc Audit{};
  std::optional<logging::Logger> Logger{};
  std::optional<Duration> MaxBackoff{};  // absent: 8 x Period
  std::function<bool()> SkippedByBreaker{};
  // Its edge server id names the agent reported for; while it has none,
  // nothing is sent. Absent: an empty one.
  std::shared_ptr<domain::CredentialHolder> Credentials{};
  std::shared_ptr<fp::Clock> Clock{};  // the system clock when absent
};

class Heartbeat {
 public:
  explicit Heartbeat(Options opts);

  // The task body: returns only when ctx ends, with its error.
  Status Run(const Context& ctx);
  // One due post (or skip).
  void Tick(const Context& ctx);
  // The wait before the next post.
  Duration ScheduleNext() const;
  int ConsecutiveFailures() const { return failures_; }
  const Options& Config() const { return opts_; }

 private:
  std::string AgentID() const;
  void RecordFailure(const Error& err);
  void RecordSuccess();

  Options opts_;
  logging::Logger log_;
  int failures_ = 0;  // touched only by the task's thread
};

std::shared_ptr<Heartbeat> New(Options opts);

}  // namespace fp::heartbeat
