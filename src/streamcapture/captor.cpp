#include "streamcapture/captor.h"

#include <signal.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/strings.h"
#include "core/thread_name.h"
#include "core/timefmt.h"
#include "core/urlmask.h"

namespace fp::streamcapture {

namespace {

// A thread with the cancel function of its context: cancelled, then
// joined, when the scope that started it ends.
struct StoppedOnExit {
  CancelFunc cancel;
  std::jthread thread;
  void Stop() {
    if (cancel) cancel();
    if (thread.joinable()) thread.join();
  }
  ~StoppedOnExit() { Stop(); }
};

class RealFFmpeg final : public FFmpegRunner {
 public:
  Result<int> Start(const Context&, const std::vector<std::string>& args) override {
    std::vector<std::string> argv{"ffmpeg"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildOptions o;
    o.ProgressPipe = true;
    auto c = ChildProcess::Start(argv, std::move(o));
    if (!c) return Fail(c.error());
    std::lock_guard lk(mu_);
    child_ = std::move(*c);
    return child_->StdoutFd();
  }
  void Stop() override {
    std::lock_guard lk(mu_);
    if (!child_) return;
    child_->CloseStdout();
    child_->Signal(SIGTERM);
    stopped_ = true;
    stopAt_ = std::chrono::steady_clock::now();
  }
  void Kill() override {
    std::lock_guard lk(mu_);
    if (child_) child_->Signal(SIGKILL);
  }
  ExitStatus Wait() override {
    ChildProcess* c;
    bool stopped;
    std::chrono::steady_clock::time_point at;
    {
      std::lock_guard lk(mu_);
      c = child_.get();
      stopped = stopped_;
      at = stopAt_;
    }
    if (c == nullptr) return ExitStatus{};
    if (stopped) {
      ExitStatus s;
      auto left = at + std::chrono::seconds(5) - std::chrono::steady_clock::now();
      if (c->WaitFor(std::max(left, decltype(left)::zero()), &s)) return s;
      c->Signal(SIGKILL);
    }
    return c->Wait();
  }
  uint64_t ProgressReports() const override {
    std::lock_guard lk(mu_);
    return child_ ? child_->ProgressReports() : 0;
  }
  int64_t ProgressFrame() const override {
    std::lock_guard lk(mu_);
    return child_ ? child_->ProgressFrame() : -1;
  }
  int64_t ProgressStreamTime() const override {
    std::lock_guard lk(mu_);
    return child_ ? child_->ProgressStreamTime() : -1;
  }
  std::string LastStderrLine() const override {
    std::lock_guard lk(mu_);
    return child_ ? child_->LastStderrLine() : std::string();
  }

 private:
  mutable std::mutex mu_;
  std::unique_ptr<ChildProcess> child_;
  bool stopped_ = false;
  std::chrono::steady_clock::time_point stopAt_{};
};

}  // namespace

std::unique_ptr<FFmpegRunner> NewRealFFmpeg() { return std::make_unique<RealFFmpeg>(); }

FP_DEFINE_SENTINEL(ErrFrameShort, "streamcapture: short frame from pipe")

std::string_view StateText(State s) {
  switch (s) {
    case State::Stopped: return "stopped";
    case State::Starting: return "starting";
    case State::Running: return "running";
    case State::Reconnecting: return "reconnecting";
    case State::BackingOff: return "backing_off";
    case State::Failed: return "failed";
  }
  return "unknown";
}

nlohmann::json CaptorSnapshot::ToJSON() const {
  return nlohmann::json{{"DeviceID", DeviceID},
                        {"Stream", Stream},
                        {"State", State},
                        {"FramesCaptured", FramesCaptured},
                        {"FramesDropped", FramesDropped},
                        {"ConsecutiveErrors", ConsecutiveErrors},
                        {"StalledKills", StalledKills},
                        {"StartedAt", FormatRFC3339Local(StartedAt)},
                        {"LastFrameAt", FormatRFC3339Local(LastFrameAt)}};
}

FrameReader::FrameReader(FramePool* pool, int width, int height, std::string deviceID, std::string stream,
                         std::shared_ptr<Clock> clock, Rect region)
    : pool_(pool),
      width_(width),
      height_(height),
      deviceID_(std::move(deviceID)),
      stream_(std::move(stream)),
      clock_(OrSystem(std::move(clock))),
      region_(region) {}

Result<FrameRef> FrameReader::Read(const Context& ctx, PipeReader& in) {
  if (waiting_) waiting_->store(true, std::memory_order_relaxed);
  FrameRef f = pool_->Get(ctx, width_, height_);
  if (waiting_) waiting_->store(false, std::memory_order_relaxed);
  if (!f) return Fail(ctx.Err().error());
  auto r = in.ReadFull(f->BGR.data(), f->BGR.size());
  if (!r) return Fail(r.error());
  if (*r == 0) return FrameRef();
  if (*r < f->BGR.size()) return Fail(ErrFrameShort());
  f->DeviceID.assign(deviceID_);
  f->Stream.assign(stream_);
  f->CapturedAt = clock_->Now();
  f->Region = region_;
  return f;
}

Captor::Captor(CaptorOptions opts)
    : opts_(std::move(opts)),
      log_(opts_.Logger ? *opts_.Logger : logging::Default()),
      clock_(OrSystem(opts_.Clock)),
      dropAudits_(kDropAuditEvery, clock_) {
  if (!opts_.FFmpeg) opts_.FFmpeg = NewRealFFmpeg;
  if (!opts_.Probe) opts_.Probe = ProbeStream;
}

Captor::~Captor() = default;

void Captor::SetConsumers(std::vector<std::shared_ptr<Subscriber>> subs, std::shared_ptr<SnapshotWriter> snap) {
  subs_ = std::move(subs);
  snap_ = std::move(snap);
}

int64_t Captor::NowNanos() const { return UnixNanos(clock_->Now()); }

CaptorSnapshot Captor::StatusSnapshot() const {
  CaptorSnapshot s;
  s.DeviceID = opts_.DeviceID;
  s.Stream = opts_.Stream;
  s.State = std::string(StateText(CurrentState()));
  // The launch time first: a relaunch between the two reads then shows
  // the new launch with the count its reset left, never the old count
  // over the new time.
  s.StartedAt = FromUnixNanos(startedAt_.load(std::memory_order_acquire));
  s.FramesSinceStart = framesSinceStart_.load(std::memory_order_relaxed);
  s.FramesCaptured = framesCaptured_.load(std::memory_order_relaxed);
  s.FramesDropped = framesDropped_.load(std::memory_order_relaxed);
  s.ConsecutiveErrors = consecutiveErrors_.load(std::memory_order_relaxed);
  s.StalledKills = stalledKills_.load(std::memory_order_relaxed);
  s.LastFrameAt = FromUnixNanos(lastFrameAt_.load(std::memory_order_relaxed));
  return s;
}

void Captor::RecordError(const Error& err) {
  const int64_t n = consecutiveErrors_.fetch_add(1, std::memory_order_relaxed) + 1;
  SetState(n < kFailedAfter ? State::BackingOff : State::Failed);
  // Stream URLs and ffmpeg's own words may carry credentials.
  const std::string text = MaskURLsInText(err.Text());
  log_.Warn("captor error", {{"device", opts_.DeviceID}, {"stream", opts_.Stream}, {"error", text}});
  Audit(opts_.Audit, "streamcapture.captor_failed",
        JsonObject().Str("device_id", opts_.DeviceID).Str("stream", opts_.Stream).Str("error", text).Text());
}

bool Captor::WaitBackoff(const Context& ctx, std::chrono::seconds& backoff) {
  if (!clock_->Sleep(ctx, backoff)) return false;
  if (ctx.Done()) return false;
  backoff = std::min<std::chrono::seconds>(backoff * 2, kMaxBackoff);
  return true;
}

Status Captor::Run(const Context& ctx) {
  std::chrono::seconds backoff{1};
  while (!ctx.Done()) {
    SetState(State::Starting);
    auto probe = opts_.Probe(ctx, opts_.Stream, opts_.Cfg);
    if (ctx.Done()) break;
    if (!probe) {
      RecordError(Wrap("probe", probe.error()));
      if (!WaitBackoff(ctx, backoff)) break;
      continue;
    }
    ingressBPS_.store(probe->BitRate, std::memory_order_relaxed);
    auto cmd = BuildFFmpegArgs(opts_.Stream, opts_.Cfg, *probe);
    if (!cmd) {
      RecordError(Wrap("args", cmd.error()));
      if (!WaitBackoff(ctx, backoff)) break;
      continue;
    }
    const bool backOff = RunOnce(ctx, *cmd, backoff);
    if (ctx.Done()) break;
    if (backOff) {
      if (!WaitBackoff(ctx, backoff)) break;
      continue;
    }
    SetState(State::Reconnecting);
  }
  SetState(State::Stopped);
  return ctx.Err();
}

bool Captor::RunOnce(const Context& ctx, const FFmpegCommand& cmd, std::chrono::seconds& backoff) {
  std::unique_ptr<FFmpegRunner> runner = opts_.FFmpeg();
  auto fd = runner->Start(ctx, cmd.Args);
  if (!fd) {
    RecordError(Wrap("ffmpeg start", fd.error()));
    return true;
  }
  SetState(State::Running);
  const int64_t launched = NowNanos();
  framesSinceStart_.store(0, std::memory_order_relaxed);
  startedAt_.store(launched, std::memory_order_release);
  lastFrameAt_.store(launched, std::memory_order_relaxed);
  lastActivityAt_.store(launched, std::memory_order_relaxed);

  // The watchdog is told to stop and joined on every way out of this run.
  auto wd = ctx.WithCancel();
  StoppedOnExit watchdog{wd.cancel,
                         NamedThread("captor-watchdog", [this, wctx = wd.ctx, r = runner.get()] { Watchdog(wctx, r); })};

  int64_t frames = 0;
  std::optional<Error> readErr;
  {
    FrameReader reader(opts_.Pool, cmd.Size.Width, cmd.Size.Height, opts_.DeviceID, opts_.Stream, clock_, cmd.Region);
    reader.SetWaitingFlag(&waitingPool_);
    PipeReader in(ctx, *fd);
    while (!ctx.Done()) {
      auto f = reader.Read(ctx, in);
      if (!f) {
        if (!ctx.Done()) readErr = f.error();
        break;
      }
      if (!*f) break;  // the output ended cleanly
      if (frames == 0) {
        // Only a run that delivers frames proves the stream works.
        consecutiveErrors_.store(0, std::memory_order_relaxed);
        backoff = std::chrono::seconds(1);
      }
      ++frames;
      framesCaptured_.fetch_add(1, std::memory_order_relaxed);
      framesSinceStart_.fetch_add(1, std::memory_order_relaxed);
      lastFrameAt_.store(NowNanos(), std::memory_order_relaxed);
      FanOut(std::move(*f));
    }
  }
  watchdog.Stop();
  runner->Stop();
  const ExitStatus status = runner->Wait();
  if (ctx.Done()) return false;
  if (readErr) {
    RecordError(*readErr);
    return false;
  }
  if (frames == 0) {
    // ffmpeg gave up before its first frame (refused, unreadable stream,
    // bad option): a failed attempt, not a reason to relaunch at once.
    std::string text = "ffmpeg exited before the first frame: " + status.Text();
    std::string last = runner->LastStderrLine();
    if (!last.empty()) text += ": " + last;
    RecordError(Error(text));
    return true;
  }
  return false;
}

void Captor::Watchdog(const Context& ctx, FFmpegRunner* runner) {
  if (!opts_.StallTimeout) {
    ctx.WaitDone();
    return;
  }
  const std::chrono::nanoseconds timeout = *opts_.StallTimeout;
  std::chrono::nanoseconds check = kStallCheck;
  if (timeout < check) check = timeout / 2;
  if (check <= std::chrono::nanoseconds::zero()) check = std::chrono::seconds(1);
  uint64_t seen = runner->ProgressReports();
  int64_t seenFrame = runner->ProgressFrame();
  int64_t seenTime = runner->ProgressStreamTime();
  const int64_t launched = startedAt_.load(std::memory_order_relaxed);
  while (clock_->Sleep(ctx, check)) {
    const int64_t now = NowNanos();
    // ffmpeg keeps reporting progress while a hung camera connection still
    // carries something (a sound track, control packets), so a report is
    // life only when the stream moved on: its frame count, or its stream
    // time. Behind the scene filter a still scene delivers no frame for
    // long, but its stream time moves; a camera that sends nothing moves
    // neither. A full frame pool downstream is no stall of ffmpeg's either.
    const uint64_t p = runner->ProgressReports();
    const int64_t frame = runner->ProgressFrame();
    const int64_t streamTime = runner->ProgressStreamTime();
    const bool progressed = p != seen && (frame != seenFrame || streamTime != seenTime);
    seen = p;
    seenFrame = frame;
    seenTime = streamTime;
    if (progressed || waitingPool_.load(std::memory_order_relaxed)) {
      lastActivityAt_.store(now, std::memory_order_relaxed);
    }
    if (now - launched < std::chrono::nanoseconds(kStallWarmup).count()) continue;
    const int64_t last =
        std::max(lastFrameAt_.load(std::memory_order_relaxed), lastActivityAt_.load(std::memory_order_relaxed));
    if (now - last < timeout.count()) continue;
    stalledKills_.fetch_add(1, std::memory_order_relaxed);
    const int64_t stale = (now - last) / 1'000'000'000;
    const int64_t limit = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    Audit(opts_.Audit, "streamcapture.stalled_killed",
          JsonObject()
              .Str("device_id", opts_.DeviceID)
              .Str("stream", opts_.Stream)
              .Int("stale_seconds", stale)
              .Int("timeout_seconds", limit)
              .Text());
    log_.Warn("ffmpeg stall detected; killing subprocess",
              {{"device", opts_.DeviceID}, {"stream", opts_.Stream}, {"stale_seconds", stale}});
    runner->Kill();
    return;
  }
}

void Captor::FanOut(FrameRef f) {
  // Each consumer gets its own handle; a refused one lets go at once. A
  // drop is counted after its audit is decided, so whoever reads the count
  // sees the audit of that drop sent or folded.
  for (const auto& s : subs_) {
    if (!s->TryDeliver(f.Share())) {
      if (!s->Stopped()) {  // the bundle is stopping: no drop
        DropAudit(s->Task());
        framesDropped_.fetch_add(1, std::memory_order_release);
      }
    }
  }
  if (snap_ && !snap_->TryDeliver(std::move(f))) {
    if (!snap_->Stopped()) {
      static const std::string kSnapshot = "snapshot";
      DropAudit(kSnapshot);
      framesDropped_.fetch_add(1, std::memory_order_release);
    }
  }
}

void Captor::DropAudit(const std::string& task) {
  if (!opts_.Audit) return;
  const auto folded = dropAudits_.Admit(task);
  if (!folded) return;
  JsonObject payload;
  payload.Str("device_id", opts_.DeviceID).Str("stream", opts_.Stream).Str("task", task);
  if (*folded > 0) payload.Int("folded", static_cast<int64_t>(*folded));
  Audit(opts_.Audit, "streamcapture.frame_dropped", payload.Text());
}

}  // namespace fp::streamcapture
