/*
 * Measures a file system and turns the result into a status, change events and a degraded flag
 * with separate enter and exit marks. Sample does all of this in one pass: it queries outside the
 * lock, then compares with the last status and the flag under it. Run calls Sample on a ticker,
 * and New checks the options before building a service.
 */
#include "storagewatch/watch.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <utility>

#include "core/files.h"
#include "core/options_check.h"
#include "core/strings.h"

namespace fp::storagewatch {

namespace {
constexpr uint64_t kMiB = 1024 * 1024;
}  // namespace

Result<FsStats> Statvfs(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return Fail("statvfs " + path + ": " + ErrnoText(errno));
  FsStats out;
  // Block counts are in units of f_frsize; f_bsize stands in only when that reads 0.
  out.BlockSize = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  out.Blocks = st.f_blocks;
  out.Available = st.f_bavail;
  return out;
}

// Each mark is inclusive and the highest is tried first, so with the defaults 95 is frozen and
// 94.99 is emergency.
StorageStatus Classify(double used_pct, const Thresholds& t) {
  if (used_pct >= t.FrozenPct) return StorageStatus(kStatusFrozen);
  if (used_pct >= t.EmergencyPct) return StorageStatus(kStatusEmergency);
  if (used_pct >= t.CriticalPct) return StorageStatus(kStatusCritical);
  if (used_pct >= t.WarningPct) return StorageStatus(kStatusWarning);
  return StorageStatus(kStatusOK);
}

Service::Service(Options opts) : opts_(std::move(opts)), clock_(OrSystem(opts_.Clock)) {
  if (!opts_.Stat) opts_.Stat = Statvfs;
}

namespace {

Status ValidateOptions(const Options& o) {
  const Thresholds& t = o.Thresholds;
  auto st = FirstFailure({RequirePositive("storagewatch", "PollEvery", o.PollEvery),
                          RequirePositive("storagewatch", "Thresholds.WarningPct", t.WarningPct),
                          RequirePositive("storagewatch", "DegradedExitPct", o.DegradedExitPct)});
  if (!st) return st;
  // With WarningPct already positive, the rising chain makes the other three positive too.
  if (!(t.WarningPct < t.CriticalPct && t.CriticalPct < t.EmergencyPct && t.EmergencyPct < t.FrozenPct &&
        t.FrozenPct <= 100)) {
    return Fail("storagewatch: Thresholds must rise from WarningPct to FrozenPct within 100");
  }
  // The gap must not be empty: with equal marks, a disk hovering there would flip the flag on
  // nearly every measurement.
  if (!(o.DegradedExitPct < o.DegradedEnterPct && o.DegradedEnterPct <= 100)) {
    return Fail("storagewatch: DegradedExitPct must lie below DegradedEnterPct, within 100");
  }
  return Ok();
}

}  // namespace

Result<std::shared_ptr<Service>> New(Options opts) {
  if (auto st = ValidateOptions(opts); !st) return Fail(st.error());
  return std::make_shared<Service>(std::move(opts));
}

Result<storagewatch::Sample> Service::Sample() {
  auto fs = opts_.Stat(opts_.Path);
  if (!fs) return std::unexpected(fs.error());
  // Caps available at the total, since the unsigned subtraction below would otherwise wrap to a
  // huge used figure.
  const uint64_t avail_blocks = fs->Available < fs->Blocks ? fs->Available : fs->Blocks;
  const uint64_t total = fs->Blocks * fs->BlockSize;
  // Blocks reserved for the superuser count as used.
  const uint64_t used = (fs->Blocks - avail_blocks) * fs->BlockSize;
  // A file system reporting no blocks counts as 0 % used, which avoids dividing by zero.
  const double used_pct = total == 0 ? 0.0 : static_cast<double>(used) * 100.0 / static_cast<double>(total);

  storagewatch::Sample out;
  out.TotalMB = static_cast<int64_t>(total / kMiB);
  out.FreeMB = static_cast<int64_t>(fs->Available * fs->BlockSize / kMiB);
  out.UsedPct = used_pct;
  out.Status = Classify(used_pct, opts_.Thresholds);

  // The bus and the audit function never block, so they are called under
  // the lock: each change is then published and audited exactly once.
  std::lock_guard lk(mu_);
  // last_ starts as "ok", so a first measurement at "ok" publishes nothing.
  if (out.Status != last_) {
    if (opts_.Bus) opts_.Bus->Publish(events::StorageChanged{out.Status});
    last_ = out.Status;
  }
  // Between the marks neither branch runs and the flag keeps its value: at 85 % with the defaults,
  // a degraded disk stays degraded and a healthy one stays healthy.
  const bool degraded = degraded_.load(std::memory_order_acquire);
  if (degraded && used_pct < opts_.DegradedExitPct) {
    degraded_.store(false, std::memory_order_release);
    Audit(opts_.Audit, "storage.disk_full_recovered", "{}");
    if (opts_.OnDegraded) opts_.OnDegraded(false);
  } else if (!degraded && used_pct >= opts_.DegradedEnterPct) {
    // Stored before the callback, so lock-free readers can already see the new value while it
    // runs.
    degraded_.store(true, std::memory_order_release);
    Audit(opts_.Audit, "storage.disk_full_degraded", "{}");
    if (opts_.OnDegraded) opts_.OnDegraded(true);
  }
  return out;
}

Status Service::Run(const Context& ctx) {
  Ticker ticker(clock_, opts_.PollEvery);
  while (ticker.Wait(ctx)) {
    (void)Sample();
    // Comes after the measurement, so a forced flag is not judged by this same round's figures.
    if (opts_.Chaos) opts_.Chaos(kChaosScenarioDegraded, [this] { ForceDegradedForTest(true); });
  }
  return ctx.Err();
}

void Service::ForceDegradedForTest(bool on) {
  std::lock_guard lk(mu_);
  // Without a change there is neither callback nor audit entry.
  if (degraded_.load(std::memory_order_acquire) == on) return;
  degraded_.store(on, std::memory_order_release);
  if (opts_.OnDegraded) opts_.OnDegraded(on);
  Audit(opts_.Audit, on ? "storage.disk_full_degraded" : "storage.disk_full_recovered", JsonObject().Bool("forced", true).Text());
}

}  // namespace fp::storagewatch
