/*
 * Waits out an interval, asks SQLite to move the write-ahead log into the database and truncate
 * it, then audits the outcome with the file sizes before and after. A failed checkpoint is logged
 * and audited, and the loop goes on. The last known size sits in an atomic, so other threads can
 * read it while the loop runs.
 */
#include "storage/walcheckpoint/coordinator.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <utility>

#include "core/options_check.h"
#include "core/strings.h"

namespace fp::walcheckpoint {

Result<std::shared_ptr<Coordinator>> New(Options opts) {
  if (auto st = RequirePositive("walcheckpoint", "Interval", opts.Interval); !st) return Fail(st.error());
  return std::make_shared<Coordinator>(std::move(opts));
}

// log_ and clock_ read opts_, not the moved-from parameter, so opts_ must stay declared first.
Coordinator::Coordinator(Options opts)
    : opts_(std::move(opts)), log_(opts_.Logger ? *opts_.Logger : logging::Default()), clock_(OrSystem(opts_.Clock)) {}

Status Coordinator::Run(const Context& ctx) {
  if (!opts_.DB.Valid()) return Fail("walcheckpoint: nil DB");
  SampleWALSize();
  Ticker ticker(clock_, opts_.Interval);
  while (ticker.Wait(ctx)) Tick(ctx);
  return ctx.Err();
}

int64_t Coordinator::ReadSize() const {
  if (opts_.WALPath.empty()) return -1;
  struct stat st {};
  if (::stat(opts_.WALPath.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

void Coordinator::Store(int64_t size) {
  if (size >= 0) wal_size_.store(size, std::memory_order_relaxed);
}

void Coordinator::SampleWALSize() { Store(ReadSize()); }

void Coordinator::Tick(const Context& ctx) {
  const int64_t before = ReadSize();
  int64_t busy = 0, log_frames = 0, checkpointed = 0;
  auto st = opts_.DB.QueryRow(ctx, "PRAGMA wal_checkpoint(TRUNCATE)", {}, [&](const storage::Row& r) {
    busy = r.Int(0);
    log_frames = r.Int(1);
    checkpointed = r.Int(2);
    return Ok();
  });
  if (!st) {
    log_.Warn("wal_checkpoint failed", {{"error", st.error()}});
    Audit(opts_.Audit, "db.wal_checkpoint_failed", JsonObject().Str("error", st.error().Text()).Text());
    SampleWALSize();
    return;
  }
  const int64_t after = ReadSize();
  // Stays 0 if either size is unknown, since -1 would distort the difference. It can be negative
  // if the log grew meanwhile.
  const int64_t reclaimed = (before >= 0 && after >= 0) ? before - after : 0;
  Store(after);
  Audit(opts_.Audit, "db.wal_checkpointed",
        JsonObject()
            .Int("size_before_bytes", before)
            .Int("size_after_bytes", after)
            .Int("reclaimed_bytes", reclaimed)
            .Int("busy", busy)
            .Int("log_frames", log_frames)
            .Int("checkpointed_frames", checkpointed)
            .Text());
}

}  // namespace fp::walcheckpoint
