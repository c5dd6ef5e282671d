#include "eventupload/aging.h"

#include <filesystem>
#include <system_error>

#include "core/files.h"
#include "core/strings.h"

namespace fp::eventupload {

namespace fs = std::filesystem;

Aging::Aging(AgingOptions opts)
    : opts_(std::move(opts)), log_((opts_.Logger ? *opts_.Logger : logging::Default()).Component("aging")) {
  // Only positive values can drive the pass timer or give a cut-off in the
  // past: a negative TTL would expire every pending event at once.
  if (opts_.Every <= Duration::zero()) opts_.Every = kDefaultAgingEvery;
  if (opts_.PendingTTL <= Duration::zero()) opts_.PendingTTL = kDefaultPendingTTL;
  opts_.Clock = OrSystem(std::move(opts_.Clock));
}

std::unique_ptr<Aging> NewAging(AgingOptions opts) { return std::make_unique<Aging>(std::move(opts)); }

std::function<Duration()> DegradedTTLOverride(std::function<bool()> degraded) {
  return [degraded = std::move(degraded)]() -> Duration {
    return degraded && degraded() ? kDegradedPendingTTL : Duration::zero();
  };
}

Status Aging::Run(const Context& ctx) {
  Ticker ticker(opts_.Clock, opts_.Every);
  Tick(ctx);
  while (ticker.Wait(ctx)) Tick(ctx);
  return ctx.Err();
}

void Aging::Tick(const Context& ctx) {
  if (!opts_.Events) return;
  Duration ttl = opts_.PendingTTL;
  if (opts_.PendingTTLOverride) {
    Duration o = opts_.PendingTTLOverride();
    if (o >= Duration(1)) ttl = o;
  }
  const SysTime cutoff = opts_.Clock->Now() - std::chrono::duration_cast<SysTime::duration>(ttl);
  auto expired = opts_.Events->ExpireOldPending(ctx, cutoff);
  if (!expired) {
    log_.Error("aging: expire failed", {{"error", expired.error()}});
    return;
  }
  const auto n = static_cast<int64_t>(expired->size());
  if (n == 0) return;
  expired_.fetch_add(n, std::memory_order_relaxed);
  if (opts_.BlobGC) {
    for (const auto& e : *expired) {
      if (!e.BlobDir.empty()) opts_.BlobGC(e.BlobDir);
    }
  }
  Audit(opts_.Audit, "event.expired", JsonObject().Int("count", n).Text());
  log_.Info("aging: expired pending events", {{"count", n}});
}

namespace {

class EventsGC final : public BlobGCRepo {
 public:
  explicit EventsGC(std::shared_ptr<repositories::EventsRepo> r) : r_(std::move(r)) {}
  Result<std::vector<repositories::BlobCandidate>> BlobGCCandidates(const Context& ctx, Duration age,
                                                                    int limit) override {
    return r_->BlobGCCandidates(ctx, age, limit);
  }
  Status ClearBlobDir(const Context& ctx, std::string_view id) override { return r_->ClearBlobDir(ctx, id); }

 private:
  std::shared_ptr<repositories::EventsRepo> r_;
};

}  // namespace

std::shared_ptr<BlobGCRepo> EventsBlobGCRepo(std::shared_ptr<repositories::EventsRepo> events) {
  return std::make_shared<EventsGC>(std::move(events));
}

Status ValidateBlobDir(std::string_view blob_dir) {
  const fs::path rel{std::string(blob_dir)};
  if (rel.empty()) return Fail("blob dir: empty");
  if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory()) {
    return Fail("blob dir " + Quote(blob_dir) + ": absolute path");
  }
  for (const auto& part : rel) {
    if (part == "..") return Fail("blob dir " + Quote(blob_dir) + ": holds \"..\"");
  }
  return Ok();
}

Status RemoveBlobDir(const std::string& base, std::string_view blob_dir) {
  if (auto st = ValidateBlobDir(blob_dir); !st) return st;
  const fs::path rel{std::string(blob_dir)};
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(fs::path(base), ec);
  if (ec) return Fail("blob dir base " + Quote(base) + ": " + ec.message());
  const fs::path target = fs::path(base) / rel;
  if (!fs::exists(fs::symlink_status(target, ec))) return Ok();  // already gone
  const fs::path resolved = fs::weakly_canonical(target, ec);
  if (ec) return Fail("blob dir " + Quote(blob_dir) + ": " + ec.message());
  if (resolved == root || !PathWithin(root.string(), resolved.string())) {
    return Fail("blob dir " + Quote(blob_dir) + ": outside the events directory");
  }
  fs::remove_all(target, ec);
  if (ec) return Fail("remove " + Quote(target.string()) + ": " + ec.message());
  return Ok();
}

BlobRemoveFunc BlobDirRemover(std::string base) {
  return [base = std::move(base)](std::string_view blob_dir) { (void)RemoveBlobDir(base, blob_dir); };
}

Result<int64_t> RunBlobGC(const Context& ctx, const BlobGCOpts& opts) {
  if (!opts.Repo) return Fail("blob gc: no repository");
  const int limit = opts.BatchLimit > 0 ? opts.BatchLimit : kDefaultBlobGCBatch;
  auto list = opts.Repo->BlobGCCandidates(ctx, opts.Retention, limit);
  if (!list) return FailWrap("blob gc list", list.error());
  int64_t removed = 0;
  for (const auto& c : *list) {
    if (ctx.Done()) break;
    if (auto st = RemoveBlobDir(opts.BlobBaseDir, c.BlobDir); !st) {
      if (opts.Logger) opts.Logger->Warn("blob gc remove failed", {{"event_id", c.ID}, {"error", st.error()}});
      continue;
    }
    if (auto st = opts.Repo->ClearBlobDir(ctx, c.ID); !st) {
      if (opts.Logger) opts.Logger->Warn("blob gc clear failed", {{"event_id", c.ID}, {"error", st.error()}});
      continue;
    }
    ++removed;
  }
  if (removed > 0) {
    Audit(opts.Audit, "eventupload.blob_gc", JsonObject().Int("removed_count", removed).Text());
  }
  return removed;
}

Status RunBlobGCDaily(const Context& ctx, const BlobGCOpts& opts) {
  Ticker ticker(opts.Clock, kBlobGCPeriod);
  (void)RunBlobGC(ctx, opts);
  while (ticker.Wait(ctx)) (void)RunBlobGC(ctx, opts);
  return ctx.Err();
}

}  // namespace fp::eventupload
