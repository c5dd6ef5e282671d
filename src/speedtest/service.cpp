/*
 * Runs speed tests one after another on the task that calls Run, and shares the newest result with
 * other threads. Run waits for the interval or a Force, then calls RunOnce, which measures,
 * audits, publishes the result under mu_ and stores it. Force talks to the waiting loop through a
 * flag and a cancel function under force_mu_, a lock separate from the one for results.
 */
#include "speedtest/service.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/strings.h"
#include "core/timefmt.h"

namespace fp::speedtest {

FP_DEFINE_SENTINEL(ErrNoServers, "speedtest: no servers available")

nlohmann::ordered_json Result::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["at"] = FormatRFC3339OrZero(At);
  j["download_mbps"] = DownloadMbps;
  j["upload_mbps"] = UploadMbps;
  j["latency_ms"] = LatencyMs;
  j["jitter_ms"] = Jitter;
  j["server_name"] = ServerName;
  j["server_location"] = ServerLoc;
  j["trigger"] = Trigger;
  if (!Err.empty()) j["error"] = Err;
  return j;
}

Service::Service(Options opts)
    : o_(std::move(opts)),
      log_((o_.Logger ? *o_.Logger : logging::Default()).Component("speedtest")),
      clock_(OrSystem(o_.Clock)) {}

void Service::Force() {
  CancelFunc wake;
  {
    std::lock_guard lk(force_mu_);
    force_pending_ = true;
    // Copied under the lock and called after it, so the cancel does not run while force_mu_ is
    // held.
    wake = wake_;
  }
  if (wake) wake();
}

Result Service::Latest() const {
  std::shared_lock lk(mu_);
  return latest_;
}

bool Service::Running() const {
  std::shared_lock lk(mu_);
  return busy_;
}

double Service::UploadBudgetMbps() const {
  std::shared_lock lk(mu_);
  // 80 Mbit/s measured gives a budget of 40.
  return latest_.UploadMbps > 0 ? latest_.UploadMbps * 0.5 : 0;
}

Status Service::Run(const Context& ctx) {
  if (o_.RunAtBoot) RunOnce(ctx, "boot");
  while (!ctx.Done()) {
    SysTime next = clock_->Now() + o_.Interval;
    Duration wait = std::max(Duration::zero(), Duration(next - clock_->Now()));
    log_.Info("next speedtest scheduled", {{"at", FormatRFC3339(next)}, {"in", wait}});
    // A manual request cancels this wait; one made during the run that
    // just ended is served at once.
    auto [wctx, cancel] = ctx.WithCancel();
    bool forced;
    {
      // Setting wake_ and reading the flag under one lock loses no request: an earlier Force is
      // seen in the flag, a later one finds the cancel function.
      std::lock_guard lk(force_mu_);
      wake_ = cancel;
      forced = force_pending_;
    }
    // The wait runs on the monotonic clock: a stepped wall clock neither
    // delays nor hurries the next test.
    bool fired = !forced && clock_->Sleep(wctx, o_.Interval);
    {
      // The flag is read again because a Force may have come during the wait. Clearing it here
      // merges all requests made so far into one run; a later one stays pending for the next
      // round.
      std::lock_guard lk(force_mu_);
      wake_ = nullptr;
      forced = force_pending_;
      force_pending_ = false;
    }
    cancel();
    // Stopping the task also ends the wait, and must not start another run.
    if (ctx.Done()) break;
    // A request wins over a timer that fired at the same moment, giving one run marked "manual".
    if (forced) {
      RunOnce(ctx, "manual");
    } else if (fired) {
      RunOnce(ctx, "schedule");
    }
  }
  return ctx.Err();
}

void Service::RunOnce(const Context& ctx, const std::string& trigger) {
  {
    std::unique_lock lk(mu_);
    busy_ = true;
  }
  // Clears the flag on every way out, and only after the result is stored, so Running covers the
  // storing too.
  struct ClearBusy {
    Service* s;
    ~ClearBusy() {
      std::unique_lock lk(s->mu_);
      s->busy_ = false;
    }
  } clear{this};

  log_.Info("speedtest starting", {{"trigger", trigger}});
  Audit(o_.Audit, "speedtest.started", JsonObject().Str("trigger", trigger).Text());
  fp::Result<Result> r = o_.Run ? o_.Run->Run(ctx) : fp::Result<Result>(std::unexpected(Error("speedtest: no runner")));
  Result res = r ? *r : Result{};
  res.Trigger = trigger;
  // For a runner that sets no time of its own.
  if (res.At == SysTime{}) res.At = clock_->Now();
  if (!r) {
    // Starts from an empty result, so the rates are 0 and the upload budget drops to 0.
    res = Result{};
    res.At = clock_->Now();
    res.Trigger = trigger;
    res.Err = r.error().Text();
    log_.Error("speedtest failed", {{"trigger", trigger}, {"error", res.Err}});
    Audit(o_.Audit, "speedtest.failed",
          JsonObject().Str("trigger", trigger).Str("error", res.Err).Text());
  } else {
    log_.Info("speedtest finished", {{"trigger", trigger},
                                     {"download_mbps", res.DownloadMbps},
                                     {"upload_mbps", res.UploadMbps},
                                     {"latency_ms", res.LatencyMs},
                                     {"server", res.ServerName}});
    Audit(o_.Audit, "speedtest.finished",
          JsonObject()
              .Str("trigger", trigger)
              .Fixed("download_mbps", res.DownloadMbps, 2)
              .Fixed("upload_mbps", res.UploadMbps, 2)
              .Fixed("latency_ms", res.LatencyMs, 2)
              .Text());
  }
  {
    // Published before storing: a slow or failing store neither delays nor undoes the latest
    // result.
    std::unique_lock lk(mu_);
    latest_ = res;
  }
  if (o_.Store) {
    auto st = o_.Store->InsertSpeedtest(ctx, res.At, res.DownloadMbps, res.UploadMbps, res.LatencyMs, res.Jitter,
                                        res.ServerName, res.ServerLoc, res.Trigger, res.Err);
    if (!st) log_.Warn("speedtest persist failed", {{"error", st.error()}});
  }
}

std::unique_ptr<Service> New(Options opts) { return std::make_unique<Service>(std::move(opts)); }

}  // namespace fp::speedtest
