/*
 * Moves queued events to the ingest over HTTP and writes each outcome back to the event store.
 * Service builds the shared queue, client, limiter and optional token bucket and hands them to the
 * workers; Drainer recovers claimed rows before it starts any worker, since afterwards a claimed
 * row may belong to a live one. A worker claims a row, builds its metadata, reads its pictures,
 * waits for a token and then a slot, uploads and settles. A refused credential takes another path:
 * HolderClient stores its version, the worker reports the refusal, and the service's flag holds
 * every worker until the holder has a different version.
 */
#include "eventupload/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/data_paths.h"
#include "core/files.h"
#include "core/strings.h"
#include "core/thread_name.h"
#include "eventupload/aging.h"
#include "httptransport/transport.h"

namespace fp::eventupload {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The default branch serves both ends of the range, so zero and negative counts get 1 s and
// anything from 5 up gets 30 s. The worker caps the result: with a MaxBackoff of 10 s, four
// attempts give 10 s instead of 16 s.
Duration BackoffFor(int64_t attempts) {
  switch (attempts) {
    case 1:
      return 2s;
    case 2:
      return 4s;
    case 3:
      return 8s;
    case 4:
      return 16s;
    default:
      return attempts <= 0 ? Duration(1s) : Duration(30s);
  }
}

namespace {

// For a snapshot, Missing, Refused and TooLarge end in a dead event and only Failed is retried.
// For a crop, anything but Ok leaves that crop out.
enum class ReadOutcome { Ok, Missing, Refused, TooLarge, Failed };

// An event's picture is a few hundred kilobytes, a 4K snapshot a few
// megabytes: a larger file is no picture of ours and is not read whole.
constexpr std::size_t kMaxBlobFileBytes = 64u << 20;

// Reads a blob file without following a symlink at its last component.
ReadOutcome ReadBlobFile(const std::string& path, std::string& out) {
  // O_NOFOLLOW makes open fail with ELOOP when the last component is a symlink, hence the mapping
  // to Refused below. Links in parent directories are still followed, so the caller has to check
  // those with BlobDirSafe first.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return ReadOutcome::Missing;
    if (errno == ELOOP) return ReadOutcome::Refused;
    return ReadOutcome::Failed;
  }
  struct stat st;
  // Checking the open descriptor ties the answer to the file that will be read, even if the path
  // is replaced meanwhile. A directory can be opened read-only, so it is caught here and not by
  // open.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return ReadOutcome::Refused;
  }
  // Tested before the buffer is sized, so a huge file costs no memory. The limit is 67,108,864
  // bytes: a file of exactly that size is read, one byte more is not.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxBlobFileBytes) {
    ::close(fd);
    return ReadOutcome::TooLarge;
  }
  out.clear();
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  // The size the file had, then whatever it grew by since; the end is the
  // read that returns nothing. Growing the buffer only once that size is
  // full keeps the usual read to one buffer (no copy of the whole blob).
  char more[4096];
  for (;;) {
    // A read of length zero returns 0 and would look like the end of the file, so a full buffer
    // switches to the small one. If a 10,000-byte file grows by 100 bytes, the first 10,000 land
    // in out, the next 100 in more, and the following read returns 0. An empty file starts out
    // full and goes straight to more.
    const bool full = got == out.size();
    ssize_t n = full ? ::read(fd, more, sizeof more) : ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      // An interrupted read delivered nothing and got has not moved, so the same read can simply
      // be repeated.
      if (errno == EINTR) continue;
      ::close(fd);
      return ReadOutcome::Failed;
    }
    if (n == 0) break;
    // Appending keeps out.size() equal to got, so once the first size is full every later pass
    // reads through the small buffer.
    if (full) out.append(more, static_cast<std::size_t>(n));
    got += static_cast<std::size_t>(n);
    if (got > kMaxBlobFileBytes) {  // still being written to
      ::close(fd);
      out.clear();
      return ReadOutcome::TooLarge;
    }
  }
  ::close(fd);
  // Needed when the file shrank after fstat: the end came early, and the rest of the buffer would
  // be sent as zero bytes.
  out.resize(got);
  return ReadOutcome::Ok;
}

// The event's blob directory must be a real directory under the base: the
// column comes from a database row, and a symlink anywhere below the base
// (or a ".." in the text) could make the upload send files from elsewhere.
// A directory that does not exist is fine here: its snapshot is missing.
bool BlobDirSafe(const std::string& base, std::string_view blob_dir) {
  if (!ValidateBlobDir(blob_dir)) return false;
  // The walk starts below the base, which is not examined itself and may therefore be a symlink.
  fs::path cur(base);
  for (const auto& part : fs::path(std::string(blob_dir))) {
    if (part.empty() || part == ".") continue;
    cur /= part;
    struct stat st;
    // lstat reports a link as a link, so the directory test on the next line turns it down. A
    // missing component ends the walk with true, because nothing can exist beneath it; any other
    // error, such as a denied search, counts as invalid.
    if (::lstat(cur.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

}  // namespace

// log_ is built from opts_.Logger, as the parameter has been moved from by then, so opts_ must
// stay declared before log_ in the class.
Worker::Worker(WorkerOpts opts)
    : opts_(std::move(opts)), log_((opts_.Logger ? *opts_.Logger : logging::Default()).Component("eventupload")) {
  opts_.Clock = OrSystem(std::move(opts_.Clock));
}

namespace {

// The bytes of an upload's parts, before the form's framing.
int64_t PartsBytes(const MultipartBody& body) {
  // This sum goes to both the size observer and the body_too_large audit. Crops that could not be
  // read are not in the body and do not count.
  int64_t n = static_cast<int64_t>(body.MetadataJSON.size() + body.Snapshot.size());
  for (const auto& c : body.Crops) n += static_cast<int64_t>(c.Body.size());
  return n;
}

}  // namespace

// Run ignores the result and tests the context itself at the top of its loop.
bool Worker::Sleep(const Context& ctx, Duration d) const { return opts_.Clock->Sleep(ctx, d); }

// Settles the row under a context of its own, for the reason given in Retry. A failed write is
// logged and not repeated here, and the audit entry follows whatever the write returned.
void Worker::Dead(const Context& ctx, const repositories::ClaimedEvent& ev, std::string_view reason) {
  (void)ctx;
  auto [settle, cancel] = Context::Background().WithTimeout(opts_.SettleTimeout);
  if (auto st = opts_.Repo->MarkDead(settle, ev.ID, reason); !st) {
    log_.Warn("eventupload mark failed", {{"event_id", ev.ID}, {"error", st.error()}});
  }
  cancel();
  Audit(opts_.Audit, "eventupload.dead",
        JsonObject().Str("event_id", ev.ID).Str("error", reason).Text());
}

void Worker::AuditRepeated(std::string_view kind, JsonObject payload) {
  if (opts_.RepeatedAudits) {
    // An empty result means the entry was folded and nothing goes out. Otherwise the value is the
    // number held back since the last entry: at one skip every 2 s and one entry a minute, that is
    // 29. Zero adds no field, so a first entry keeps its plain payload.
    const auto folded = opts_.RepeatedAudits->Admit(kind);
    if (!folded) return;
    if (*folded > 0) payload.Int("folded", *folded);
  }
  Audit(opts_.Audit, kind, payload.Text());
}

// The backoff is passed on as given, so callers apply the cap. They use 1 s for an attempt cut
// short by shutdown and 60 s for a refused credential.
void Worker::Retry(const Context& ctx, const repositories::ClaimedEvent& ev, Duration backoff,
                   std::string_view reason) {
  (void)ctx;
  // A detached, bounded context: at shutdown the task's context has ended,
  // and a row left "in_flight" would wait for the next start.
  auto [settle, cancel] = Context::Background().WithTimeout(opts_.SettleTimeout);
  if (auto st = opts_.Repo->MarkPendingRetry(settle, ev.ID, backoff, reason); !st) {
    log_.Warn("eventupload mark failed", {{"event_id", ev.ID}, {"error", st.error()}});
  }
  cancel();
}

// Every path settles the row before returning except the ErrAuth one, which leaves that to the
// caller. Metadata and files are checked before any waiting, so an event that ends up dead uses
// neither a token nor a slot.
Status Worker::UploadOne(const Context& ctx, const repositories::ClaimedEvent& ev) {
  const Duration backoff = std::min(BackoffFor(ev.Attempts), opts_.MaxBackoff);
  MultipartBody body;
  body.MetadataJSON = BuildMetadata(opts_.Agent ? opts_.Agent() : AgentInfo{}, ev);
  if (body.MetadataJSON.empty()) {
    // Its payload cannot be described to the ingest, now or later.
    Dead(ctx, ev, "invalid_payload");
    return Ok();
  }
  if (!ev.BlobDir.empty()) {
    if (!BlobDirSafe(opts_.BlobDir, ev.BlobDir)) {
      Dead(ctx, ev, "blob_dir_invalid");
      return Ok();
    }
    // The first entry is taken as the snapshot and the rest as crops, so the list must never be
    // empty and its order matters.
    auto files = FilesForEvent(opts_.BlobDir, ev);
    switch (ReadBlobFile(files.front().Path, body.Snapshot)) {
      case ReadOutcome::Ok:
        break;
      case ReadOutcome::Missing:
        Dead(ctx, ev, "blob_missing");
        return Ok();
      case ReadOutcome::Refused:
        Dead(ctx, ev, "blob_dir_invalid");
        return Ok();
      case ReadOutcome::TooLarge:
        Dead(ctx, ev, "blob_too_large");
        return Ok();
      case ReadOutcome::Failed:
        // Errors such as running out of file descriptors can pass, so the event goes back to the
        // queue instead of being given up.
        Retry(ctx, ev, backoff, "snapshot_read");
        return Ok();
    }
    for (std::size_t i = 1; i < files.size(); ++i) {
      NamedCropPayload crop;
      // Crops are optional: even a Failed read, which would mean a retry for the snapshot, only
      // drops the crop.
      if (ReadBlobFile(files[i].Path, crop.Body) != ReadOutcome::Ok) continue;
      crop.Name = CropNameFromFilename(files[i].Name);
      body.Crops.push_back(std::move(crop));
    }
  }

  // The token is taken before the slot, so a worker held back by the rate does not occupy a slot
  // that another could use.
  if (opts_.RateLimit) {
    if (auto st = opts_.RateLimit->Acquire(ctx); !st) {
      Retry(ctx, ev, 1s, "ctx_cancelled");
      return st;
    }
  }
  // Reported before the upload, so attempts that fail are observed too.
  if (opts_.SizeObserver) opts_.SizeObserver(PartsBytes(body));
  // The pointer stays null until Acquire has succeeded, so a failed wait releases nothing. After
  // that every return gives the slot back, and only once the row has been settled.
  struct SlotGuard {
    Limiter* l = nullptr;
    ~SlotGuard() {
      if (l) l->Release();
    }
  } slot;
  if (opts_.Concurrency) {
    if (auto st = opts_.Concurrency->Acquire(ctx); !st) {
      Retry(ctx, ev, 1s, "ctx_cancelled");
      return st;
    }
    slot.l = opts_.Concurrency.get();
  }
  if (opts_.Chaos) {
    opts_.Chaos("eventupload.upload_slow", [&] { (void)SleepFor(ctx, 2s); });
  }

  auto res = opts_.Client->Upload(ctx, ev.ID, body);
  if (res) {
    auto [settle, cancel] = Context::Background().WithTimeout(opts_.SettleTimeout);
    // If this write fails the event has still been delivered, so the result is Ok and no retry is
    // scheduled. The row stays claimed until the recovery at the next start sends it again.
    if (auto st = opts_.Repo->MarkSent(settle, ev.ID); !st) {
      log_.Warn("eventupload mark failed", {{"event_id", ev.ID}, {"error", st.error()}});
    }
    cancel();
    return Ok();
  }
  const Error& err = res.error().Err;
  // Returned without settling: Run reports the refusal first and then puts the row back with its
  // own delay.
  if (Is(err, ErrAuth())) return Fail(err);
  if (Is(err, ErrSemantic())) {
    Dead(ctx, ev, err.Text());
    return Ok();
  }
  // There is no return here, so the event is audited and then goes on to the retry below.
  if (Is(err, ErrBodyTooLarge())) {
    AuditRepeated("eventupload.body_too_large", JsonObject().Str("event_id", ev.ID).Int("bytes", PartsBytes(body)));
  }
  if (ctx.Done()) {
    // Cut off by shutdown: back to the queue, due again soon after start.
    Retry(ctx, ev, 1s, "ctx_cancelled");
    return Ok();
  }
  Duration d = backoff;
  // The server's delay can lengthen the backoff but not shorten it. With a 16 s backoff a
  // Retry-After of 10 s leaves 16 s; with 1 s and a Retry-After of 120 s the default cap gives 60
  // s.
  if (res.error().RetryAfter && *res.error().RetryAfter > d) d = std::min(*res.error().RetryAfter, opts_.MaxBackoff);
  Retry(ctx, ev, d, err.Text());
  return Ok();
}

// Each gate sits before the claim, so a paused worker leaves rows pending for later instead of
// holding them. After each wait the loop starts over and tests all gates again.
Status Worker::Run(const Context& ctx) {
  while (!ctx.Done()) {
    if (opts_.IsOnline && !opts_.IsOnline()) {
      Sleep(ctx, 1s);
      continue;
    }
    // With the service's callback this call can also end the pause, because KeyRevoked clears the
    // flag when it sees a new version.
    if (opts_.IsKeyRevoked && opts_.IsKeyRevoked()) {
      if (opts_.WaitWhileRevoked) {
        opts_.WaitWhileRevoked(ctx);
      } else {
        Sleep(ctx, 5s);
      }
      continue;
    }
    if (opts_.SkippedByBreaker && opts_.SkippedByBreaker()) {
      // Every second or two for as long as the breaker stays open: folded.
      AuditRepeated("eventupload.skipped_circuit_open", JsonObject());
      Sleep(ctx, 2s);
      continue;
    }
    auto claim = opts_.Repo->ClaimNext(ctx);
    if (!claim) {
      // A claim that failed because the task is ending is no fault of the store, so it is not
      // logged.
      if (ctx.Done()) break;
      log_.Warn("eventupload claim failed", {{"error", claim.error()}});
      Sleep(ctx, 1s);
      continue;
    }
    if (!*claim) {
      // An idle worker polls, so a new event waits about 200 ms at most before one looks again.
      Sleep(ctx, 200ms);
      continue;
    }
    auto st = UploadOne(ctx, **claim);
    if (!st && Is(st.error(), ErrAuth())) {
      // Uploading pauses until the credential changes; the refused event
      // waits a minute like any other retry.
      if (opts_.OnAuth) opts_.OnAuth();
      // Comes after OnAuth so that the other workers stop claiming as early as possible.
      Retry(ctx, **claim, 60s, "auth");
    }
  }
  return ctx.Err();
}

Drainer::Drainer(DrainerOpts opts)
    : opts_(std::move(opts)), log_((opts_.Logger ? *opts_.Logger : logging::Default()).Component("eventupload")) {}

Status Drainer::Run(const Context& ctx) {
  // A failed recovery is only logged: the workers start anyway, and the rows left in flight wait
  // for another start.
  if (opts_.RecoveryRepo) {
    auto n = opts_.RecoveryRepo->RecoverInFlight(ctx);
    if (!n) {
      log_.Warn("eventupload recovery failed", {{"error", n.error()}});
    } else if (*n > 0) {
      Audit(opts_.Audit, "eventupload.recovered_in_flight", JsonObject().Int("count", *n).Text());
      log_.Info("eventupload recovered in_flight events", {{"count", *n}});
    }
  }
  // With no workers to run, the drainer stays until the context ends, so its task does not finish
  // early.
  if (opts_.Workers <= 0 || !opts_.NewWorker) {
    ctx.WaitDone();
    return ctx.Err();
  }
  {
    std::vector<std::jthread> threads;
    threads.reserve(static_cast<std::size_t>(opts_.Workers));
    for (int i = 0; i < opts_.Workers; ++i) {
      // Capturing ctx and this by reference is sound because the vector joins its threads at the
      // end of the block. The index is copied, as the loop changes it.
      threads.push_back(NamedThread("upload-worker", [this, &ctx, i] {
        auto w = opts_.NewWorker();
        auto st = w->Run(ctx);
        if (!st && !Is(st.error(), ErrCanceled()) && !Is(st.error(), ErrDeadlineExceeded())) {
          log_.Warn("eventupload worker exited", {{"id", i}, {"error", st.error()}});
        }
      }));
    }
    Audit(opts_.Audit, "eventupload.startup_workers_started", JsonObject().Int("count", opts_.Workers).Text());
  }  // joins every worker
  return ctx.Err();
}

std::string UploadStatus::JSON() const {
  JsonObject o;
  o.Int("events_pending", EventsPending)
      .Int("events_dead", EventsDead)
      .Int("blob_bytes_pending", BlobBytesPending)
      .Int("workers_active", WorkersActive)
      .Bool("paused", Paused);
  if (!PauseReason.empty()) o.Str("pause_reason", PauseReason);
  return o.Text();
}

UploadStatus Registry::Snapshot() const {
  // Copying under the lock keeps the pair together: no reader sees Paused from one change with
  // PauseReason from another.
  std::shared_lock lk(mu_);
  return s_;
}

void Registry::SetPaused(bool paused, std::string_view reason) {
  std::unique_lock lk(mu_);
  s_.Paused = paused;
  // Clearing the reason on resume also removes "pause_reason" from the JSON.
  s_.PauseReason = paused ? std::string(reason) : std::string();
}

void Registry::UpdateCounters(int64_t pending, int64_t dead, int64_t blob_bytes, int64_t workers) {
  std::unique_lock lk(mu_);
  s_.EventsPending = pending;
  s_.EventsDead = dead;
  s_.BlobBytesPending = blob_bytes;
  s_.WorkersActive = workers;
}

// Each upload goes out with the holder's credential of that moment; the
// version it used is kept so that a refusal pauses on exactly that one.
class Service::HolderClient final : public UploadClient {
 public:
  explicit HolderClient(Service* s) : s_(s) {}
  UploadResult Upload(const Context& ctx, std::string_view event_id, const MultipartBody& body) override {
    // One copy serves the whole call. Reading the holder again after a refusal could name a newer
    // credential: if version 3 is refused while the holder moves to 4, storing 3 lets the workers
    // resume at once, while storing 4 would pause them on a credential never tried.
    const domain::Credential who = s_->opts_.Credentials->Get();
    auto r = s_->client_->UploadAs(ctx, who, event_id, body);
    if (!r && Is(r.error().Err, ErrAuth())) s_->refused_version_.store(who.Version);
    return r;
  }

 private:
  Service* s_;
};

Service::Service(ServiceOptions opts)
    : opts_(std::move(opts)), log_((opts_.Logger ? *opts_.Logger : logging::Default()).Component("eventupload")) {
  opts_.Clock = OrSystem(std::move(opts_.Clock));
  // Later code uses the holder without a null test, so there must always be one.
  if (!opts_.Credentials) opts_.Credentials = std::make_shared<domain::CredentialHolder>();
  queue_ = std::make_shared<EventsQueue>(opts_.Events);
  auto http = opts_.HTTPClient;
  if (!http) {
    http = std::make_shared<httptransport::Client>(httptransport::New(), std::chrono::seconds(opts_.TimeoutSec));
  }
  client_ = New(eventupload::Options{.BaseURL = opts_.BaseURL,
                        .Credentials = opts_.Credentials,
                        .HTTPClient = std::move(http),
                        .Path = opts_.Path.empty() ? "/v1/events" : opts_.Path,
                        .UserAgent = "ferrand-pellworth/" + opts_.AgentVersion,
                        .Clock = opts_.Clock});
  upload_ = std::make_shared<HolderClient>(this);
  blob_base_ = EventBlobDir(opts_.DataDir);
  LimiterOptions lo;
  lo.Max = opts_.MaxConcurrency;
  lo.Audit = opts_.Audit;
  limiter_ = NewLimiter(std::move(lo));
  repeated_audits_ = std::make_shared<auditbus::Limiter>(kRepeatedAuditEvery, opts_.Clock);
  if (opts_.RateLimitEPS > 0) {
    // A pinned rate with no usable burst gets twice the rate: a bucket of
    // capacity 0 or less would never fill and no event would leave.
    const double burst = opts_.RateLimitBurst > 0 ? opts_.RateLimitBurst : 2 * opts_.RateLimitEPS;
    // A pinned rate takes precedence: with one set, no adapter is made even if a budget is given.
    bucket_ = NewBucket(opts_.RateLimitEPS, burst, opts_.Clock);
  } else if (opts_.BandwidthBudget) {
    bucket_ = NewBucket(0, 0, opts_.Clock);
    BandwidthAdapterOptions ao;
    ao.BudgetMbps = opts_.BandwidthBudget;
    ao.Bucket = bucket_;
    ao.MinRate = 1;
    ao.Audit = opts_.Audit;
    ao.Clock = opts_.Clock;
    adapter_ = std::make_shared<BandwidthAdapter>(std::move(ao));
  }
}

Service::~Service() = default;

std::unique_ptr<Service> NewService(ServiceOptions opts) { return std::make_unique<Service>(std::move(opts)); }

int Service::ConcurrencyInFlight() const { return limiter_->InFlight(); }
double Service::ConcurrencyAcquireWaitP99Ms() const { return limiter_->WaitP99Ms(); }
double Service::ResolvedRateEPS() const { return adapter_ ? adapter_->ResolvedEPS() : 0.0; }

AgentInfo Service::CurrentAgent() const {
  auto c = opts_.Credentials->Get();
  return AgentInfo{opts_.AgentVersion, std::move(c.EdgeServerID), std::move(c.WorkspaceID)};
}

void Service::OnAuthRefused() {
  // Several workers can be refused at about the same time; the exchange lets only the first of
  // them log. The pause and the callback below run for each refusal and must bear repetition.
  if (!revoked_.exchange(true)) {
    log_.Warn("eventupload paused: credential refused", {});
  }
  registry_.SetPaused(true, "key_revoked");
  if (opts_.OnAuth) opts_.OnAuth();
}

bool Service::KeyRevoked() {
  if (!revoked_.load()) return false;
  // Only a new credential in the holder ends the pause.
  if (opts_.Credentials->Version() == refused_version_.load()) return true;
  // Many workers can notice the new version together, and the exchange leaves the resume to one of
  // them.
  if (revoked_.exchange(false)) {
    registry_.SetPaused(false, "");
    log_.Info("eventupload resumed with a new credential", {});
  }
  return false;
}

void Service::WaitWhileRevoked(const Context& ctx) {
  // The limit brings the worker back to its loop every 5 s even without a new credential, so the
  // other gates are tested again.
  auto [c, cancel] = ctx.WithTimeout(5s);
  opts_.Credentials->WaitChanged(c, refused_version_.load());
  cancel();
}

// All workers get the same limiter, bucket and audit limiter, so those limits hold for the pool
// and not per worker. The callbacks keep a plain pointer to the service, which must outlive its
// workers; Run joins them before it returns.
std::unique_ptr<Worker> Service::MakeWorker() {
  WorkerOpts w;
  w.Repo = queue_;
  w.Client = upload_;
  w.BlobDir = blob_base_;
  w.IsOnline = opts_.IsOnline;
  w.IsKeyRevoked = [this] { return KeyRevoked(); };
  w.WaitWhileRevoked = [this](const Context& c) { WaitWhileRevoked(c); };
  w.Agent = [this] { return CurrentAgent(); };
  w.Logger = opts_.Logger;
  w.Audit = opts_.Audit;
  w.MaxBackoff = std::chrono::seconds(opts_.MaxBackoffSec);
  w.OnAuth = [this] { OnAuthRefused(); };
  w.RateLimit = bucket_;
  if (adapter_) {
    auto a = adapter_;
    w.SizeObserver = [a](int64_t n) { a->Observe(n); };
  }
  w.SkippedByBreaker = opts_.SkippedByBreaker;
  w.Concurrency = limiter_;
  w.RepeatedAudits = repeated_audits_;
  w.Chaos = opts_.Chaos;
  w.Clock = opts_.Clock;
  return std::make_unique<Worker>(std::move(w));
}

void Service::RefreshCounters(const Context& ctx) {
  Ticker ticker(opts_.Clock, opts_.CounterEvery);
  // The wait comes first, so the counters stay at zero for the first period. The worker figure is
  // the configured number, not a measured one.
  while (ticker.Wait(ctx)) {
    auto s = opts_.Events->Stats(ctx);
    repositories::EventsStats v = s ? *s : repositories::EventsStats{};
    registry_.UpdateCounters(v.Pending, v.Dead, v.PendingBlobBytes, opts_.Workers);
  }
}

Status Service::Run(const Context& ctx) {
  // The constructor accepts a missing repository, so this is where it is turned down, before any
  // thread starts.
  if (!opts_.Events) return Fail("eventupload: no events repository");
  Drainer drainer(DrainerOpts{.RecoveryRepo = queue_,
                              .NewWorker = [this] { return MakeWorker(); },
                              .Workers = opts_.Workers,
                              .Logger = opts_.Logger,
                              .Audit = opts_.Audit});
  BlobGCOpts gc{.Repo = EventsBlobGCRepo(opts_.Events),
                .BlobBaseDir = blob_base_,
                .Retention = std::chrono::hours(24) * opts_.RetainDays,
                .Logger = log_,
                .Audit = opts_.Audit,
                .Clock = opts_.Clock};
  {
    // The threads use drainer and gc by reference, so both are declared outside this block and
    // outlive the join at its end.
    std::vector<std::jthread> threads;
    threads.push_back(NamedThread("upload-drainer", [&] { (void)drainer.Run(ctx); }));
    threads.push_back(NamedThread("blob-gc", [&] { (void)RunBlobGCDaily(ctx, gc); }));
    threads.push_back(NamedThread("upload-counters", [&] { RefreshCounters(ctx); }));
    if (adapter_) threads.push_back(NamedThread("upload-adapter", [&] { (void)adapter_->Run(ctx); }));
  }  // joins all of them
  return ctx.Err();
}

}  // namespace fp::eventupload
