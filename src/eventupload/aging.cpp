/*
 * Retires old events and their files on disk. An Aging object expires pending events past a time
 * limit, once at the start and then on a ticker, and hands their blob directories to a callback.
 * The blob pass works separately: it reads candidate rows page by page, deletes each directory and
 * only then clears the row. Directory removal walks down from a base directory by descriptor and
 * refuses links below it.
 */
#include "eventupload/aging.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "core/fd.h"
#include "core/strings.h"

namespace fp::eventupload {

namespace fs = std::filesystem;

// The logger is read from opts_ because the parameter has been moved from by then; this needs
// opts_ to be declared before log_.
Aging::Aging(AgingOptions opts)
    : opts_(std::move(opts)), log_((opts_.Logger ? *opts_.Logger : logging::Default()).Component("aging")) {
  opts_.Clock = OrSystem(std::move(opts_.Clock));
}

std::unique_ptr<Aging> NewAging(AgingOptions opts) { return std::make_unique<Aging>(std::move(opts)); }

// The returned function asks degraded on every call, so a change takes effect at the next tick. An
// empty degraded, or one answering false, leaves PendingTTL in force.
std::function<std::optional<Duration>()> DegradedTTLOverride(std::function<bool()> degraded) {
  return [degraded = std::move(degraded)]() -> std::optional<Duration> {
    if (degraded && degraded()) return kDegradedPendingTTL;
    return std::nullopt;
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
    if (auto o = opts_.PendingTTLOverride()) ttl = *o;
  }
  // With a limit of one hour, a tick at 12:00 gives a cutoff of 11:00; a shorter limit moves the
  // cutoff later.
  const SysTime cutoff = opts_.Clock->Now() - std::chrono::duration_cast<SysTime::duration>(ttl);
  auto expired = opts_.Events->ExpireOldPending(ctx, cutoff);
  if (!expired) {
    log_.Error("aging: expire failed", {{"error", expired.error()}});
    return;
  }
  const auto n = static_cast<int64_t>(expired->size());
  if (n == 0) return;
  expired_.fetch_add(n, std::memory_order_relaxed);
  // Runs only after the expiry has succeeded, so a failed expiry leaves the files alone.
  if (opts_.BlobGC) {
    for (const auto& e : *expired) {
      if (!e.BlobDir.empty()) opts_.BlobGC(e.BlobDir);
    }
  }
  Audit(opts_.Audit, "event.expired", JsonObject().Int("count", n).Text());
  log_.Info("aging: expired pending events", {{"count", n}});
}

namespace {

// Forwards to the events repository and shares its ownership, so the repository lives at least as
// long as this adapter.
class EventsGC final : public BlobGCRepo {
 public:
  explicit EventsGC(std::shared_ptr<repositories::EventsRepo> r) : r_(std::move(r)) {}
  Result<std::vector<repositories::BlobCandidate>> BlobGCCandidates(
      const Context& ctx, Duration age, int limit, const repositories::BlobCandidate* after) override {
    return r_->BlobGCCandidates(ctx, age, limit, after);
  }
  Status ClearBlobDir(const Context& ctx, std::string_view id) override { return r_->ClearBlobDir(ctx, id); }

 private:
  std::shared_ptr<repositories::EventsRepo> r_;
};

}  // namespace

std::shared_ptr<BlobGCRepo> EventsBlobGCRepo(std::shared_ptr<repositories::EventsRepo> events) {
  return std::make_shared<EventsGC>(std::move(events));
}

// Checks the text alone and does not touch the disk. Whole components are compared, so "a/../b" is
// refused while "a..b" passes.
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

namespace {

// O_NOFOLLOW guards only the last component of a path, which is why names are opened one at a time
// with these flags.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Blob directories hold files and at most a level or two below them.
constexpr int kMaxTreeDepth = 16;

std::string Errno(int e) { return std::error_code(e, std::generic_category()).message(); }

// Empties the directory open at dir. Every entry is opened as a directory
// without following a link; what will not open so (a file, a link) is
// unlinked itself. So nothing outside the tree is ever touched, however the
// tree changes meanwhile.
Status EmptyTree(int dir, const std::string& where, int depth) {
  // The top directory has depth 0, so 16 levels below it are accepted and the 17th fails. Entries
  // removed before the failure stay removed.
  if (depth > kMaxTreeDepth) return Fail("remove " + Quote(where) + ": nested too deep");
  // closedir also closes the descriptor given to fdopendir; the duplicate keeps dir usable for the
  // calls below.
  const int listed = ::dup(dir);
  if (listed < 0) return Fail("remove " + Quote(where) + ": " + Errno(errno));
  DIR* d = ::fdopendir(listed);
  if (d == nullptr) {
    const int e = errno;
    ::close(listed);
    return Fail("remove " + Quote(where) + ": " + Errno(e));
  }
  // Names are collected first, so nothing is deleted while the directory is being read.
  std::vector<std::string> names;
  while (const dirent* ent = ::readdir(d)) {
    const std::string_view n(ent->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  for (const auto& n : names) {
    const std::string path = where + "/" + n;
    UniqueFd child(::openat(dir, n.c_str(), kDirFlags));
    if (child.ok()) {
      if (auto st = EmptyTree(child.get(), path, depth + 1); !st) return st;
      if (::unlinkat(dir, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return Fail("remove " + Quote(path) + ": " + Errno(errno));
      }
      continue;
    }
    if (errno == ENOENT) continue;
    // Only these two codes mean that the name is not a directory to enter; any other, such as
    // EACCES, ends the removal.
    if (errno != ENOTDIR && errno != ELOOP) return Fail("remove " + Quote(path) + ": " + Errno(errno));
    if (::unlinkat(dir, n.c_str(), 0) != 0 && errno != ENOENT) {
      return Fail("remove " + Quote(path) + ": " + Errno(errno));
    }
  }
  return Ok();
}

}  // namespace

Status RemoveBlobDir(const std::string& base, std::string_view blob_dir) {
  if (auto st = ValidateBlobDir(blob_dir); !st) return st;
  std::vector<std::string> parts;
  for (const auto& part : fs::path(std::string(blob_dir))) {
    if (part.empty()) continue;  // a trailing separator
    // The last part is later passed to unlinkat as the name to remove, and a directory cannot be
    // removed under the name ".".
    if (part == ".") return Fail("blob dir " + Quote(blob_dir) + ": holds \".\"");
    parts.push_back(part.string());
  }
  if (parts.empty()) return Fail("blob dir " + Quote(blob_dir) + ": names the events directory");
  // The base is the agent's own setting and may be a link; below it every
  // step is opened relative to the last without following links, so the
  // directory removed is the one checked.
  UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) {
    if (errno == ENOENT) return Ok();  // already gone
    return Fail("blob dir base " + Quote(base) + ": " + Errno(errno));
  }
  // Owns the descriptors opened on the way down; parent is only a borrowed number and stays valid
  // while they are held here.
  std::vector<std::unique_ptr<UniqueFd>> path;
  int parent = dir.get();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto next = std::make_unique<UniqueFd>(::openat(parent, parts[i].c_str(), kDirFlags));
    if (!next->ok()) {
      if (errno == ENOENT) return Ok();  // already gone
      if (errno == ENOTDIR || errno == ELOOP) {
        return Fail("blob dir " + Quote(blob_dir) + ": not a directory inside the events directory");
      }
      return Fail("blob dir " + Quote(blob_dir) + ": " + Errno(errno));
    }
    // Not advanced for the last part: for "a/b", parent ends as a and the last descriptor is b.
    // With a single part, parent stays the base.
    if (i + 1 < parts.size()) parent = next->get();
    path.push_back(std::move(next));
  }
  const std::string where = (fs::path(base) / std::string(blob_dir)).string();
  if (auto st = EmptyTree(path.back()->get(), where, 0); !st) return st;
  // Removes only the last directory; for "a/b", a stays in place.
  if (::unlinkat(parent, parts.back().c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return Fail("remove " + Quote(where) + ": " + Errno(errno));
  }
  return Ok();
}

// Discards the outcome; a caller that must know whether the removal worked uses RemoveBlobDir
// directly.
BlobRemoveFunc BlobDirRemover(std::string base) {
  return [base = std::move(base)](std::string_view blob_dir) { (void)RemoveBlobDir(base, blob_dir); };
}

// The limit is both the page size and the cap on rows cleared in the whole pass. With a limit of
// 100 and 30 failures in a full first page, 70 count, and a second page may supply the other 30.
Result<int64_t> RunBlobGC(const Context& ctx, const BlobGCOpts& opts) {
  if (!opts.Repo) return Fail("blob gc: no repository");
  const int limit = opts.BatchLimit;
  int64_t removed = 0;
  // A candidate that cannot be cleared stays one; the pass reads on past it,
  // so a batch of refused rows cannot hold back every candidate behind them.
  std::optional<repositories::BlobCandidate> after;
  while (removed < limit && !ctx.Done()) {
    auto list = opts.Repo->BlobGCCandidates(ctx, opts.Retention, limit, after ? &*after : nullptr);
    if (!list) {
      // A failure on the first page fails the pass; on a later page it only ends it, so the work
      // already done is still audited and counted.
      if (!after) return FailWrap("blob gc list", list.error());
      if (opts.Logger) opts.Logger->Warn("blob gc list failed", {{"error", list.error()}});
      break;
    }
    for (const auto& c : *list) {
      if (removed >= limit || ctx.Done()) break;
      // Copied, because the list holding c is gone by the time the next page is requested.
      after = c;
      if (auto st = RemoveBlobDir(opts.BlobBaseDir, c.BlobDir); !st) {
        if (opts.Logger) opts.Logger->Warn("blob gc remove failed", {{"event_id", c.ID}, {"error", st.error()}});
        continue;
      }
      // The directory goes before the row is cleared. If clearing fails, a later try finds the
      // directory missing, which counts as success, and can clear the row then.
      if (auto st = opts.Repo->ClearBlobDir(ctx, c.ID); !st) {
        if (opts.Logger) opts.Logger->Warn("blob gc clear failed", {{"event_id", c.ID}, {"error", st.error()}});
        continue;
      }
      ++removed;
    }
    if (static_cast<int>(list->size()) < limit) break;  // no more candidates
  }
  if (removed > 0) {
    Audit(opts.Audit, "eventupload.blob_gc", JsonObject().Int("removed_count", removed).Text());
  }
  return removed;
}

// Runs one pass at once, then one per period until the context ends. A failed pass does not stop
// the loop, and opts must outlive the call.
Status RunBlobGCDaily(const Context& ctx, const BlobGCOpts& opts) {
  Ticker ticker(opts.Clock, kBlobGCPeriod);
  (void)RunBlobGC(ctx, opts);
  while (ticker.Wait(ctx)) (void)RunBlobGC(ctx, opts);
  return ctx.Err();
}

}  // namespace fp::eventupload
