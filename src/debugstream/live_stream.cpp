/*
 * Runs one ffmpeg child per stream and fans its output out to subscribers. The parser thread cuts
 * ffmpeg's standard output into JPEGs and offers each to the viewer queues and, when an inferer is
 * set, to the inference workers, whose detections go to the event queues. Error output is kept as
 * a bounded tail and copied to log subscribers. A watchdog stops a stream nobody uses, and a
 * reaper waits for the child to exit. Every ending goes through RequestStop, which signals without
 * joining; Stop and the destructor do the joining. Pushes to subscribers do not wait: a slow one
 * loses items instead.
 */
#include "debugstream/live_stream.h"

#include <signal.h>
#include <sys/random.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "core/strings.h"
#include "core/thread_name.h"
#include "core/timefmt.h"
#include "core/urlmask.h"
#include "streamcapture/process.h"

namespace fp::debugstream {
namespace {

constexpr std::size_t kReadChunk = 32 * 1024;
// How long ffmpeg has to exit after SIGTERM before the watchdog sends SIGKILL.
constexpr Duration kTermGrace = std::chrono::seconds(5);
constexpr Duration kInferenceDrain = std::chrono::seconds(3);

// Guards the process-wide hook below, which all streams share. Callers copy the hook under this
// lock and run it after releasing it.
std::mutex g_drop_hook_mu;
std::function<void(std::string_view, std::string_view)> g_drop_hook;
std::atomic<int64_t> g_detection_drops{0};

// Separates the events that may be evicted from a full queue, and that are counted when lost, from
// the rest; see DispatchEventToSub.
bool IsDetectionKind(std::string_view k) {
  return k == "face" || k == "vehicle" || k == "person" || k == "plate" || k == "frame";
}

// Eight random bytes give an id of 16 hex digits. getrandom may return fewer bytes than asked for,
// or fail when a signal interrupts it, so the loop goes on until all eight are there.
std::string NewStreamID() {
  unsigned char b[8];
  std::size_t got = 0;
  while (got < sizeof b) {
    ssize_t r = ::getrandom(b + got, sizeof b - got, 0);
    if (r > 0) got += static_cast<std::size_t>(r);
  }
  return HexEncode(b, sizeof b);
}

Options WithDefaults(Options o) {
  if (o.FFmpegPath.empty()) o.FFmpegPath = "ffmpeg";
  return o;
}

int64_t NowNS() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Progress and closing lines say nothing about why ffmpeg stopped.
bool SaysNothing(std::string_view line) {
  return line.starts_with("frame=") || line.starts_with("size=") || line == "Conversion failed!" ||
         line.starts_with("Exiting normally");
}

// The caller holds the lock that guards the list. Closing wakes whoever is waiting on a queue;
// clearing keeps later dispatches from reaching it.
template <typename T>
void CloseAll(std::vector<std::shared_ptr<T>>& list) {
  for (auto& q : list) q->Close();
  list.clear();
}

}  // namespace

// Empty and zero fields are left out, so a reader must take a missing "x" as 0; "kind" and "at"
// are written in every case. The ordered object keeps the keys in the order they are set here.
nlohmann::ordered_json ToJSON(const Detection& d) {
  // Single-precision values written as their shortest text.
  auto f32 = [](float f) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
    *end = '\0';
    // A plain cast would show the float's rounding error: 0.1f becomes 0.10000000149011612 as a
    // double, while going through the text "0.1" gives 0.1.
    return ec == std::errc() ? std::strtod(buf, nullptr) : static_cast<double>(f);
  };
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["kind"] = d.Kind;
  if (!d.Class.empty()) j["class"] = d.Class;
  if (d.X != 0) j["x"] = f32(d.X);
  if (d.Y != 0) j["y"] = f32(d.Y);
  if (d.W != 0) j["w"] = f32(d.W);
  if (d.H != 0) j["h"] = f32(d.H);
  if (d.Score != 0) j["score"] = f32(d.Score);
  if (!d.Text.empty()) j["text"] = d.Text;
  j["at"] = d.At;
  if (!d.EventID.empty()) j["event_id"] = d.EventID;
  if (!d.Crops.empty()) j["crops"] = d.Crops;
  if (!d.Detections.empty()) {
    j["detections"] = nlohmann::ordered_json::array();
    for (const auto& c : d.Detections) j["detections"].push_back(ToJSON(c));
  }
  return j;
}

// Order matters to ffmpeg: options ahead of -i apply to the input, those after it to the output.
// The redirect and whitelist options must therefore stay before the URL.
std::vector<std::string> FFmpegArgs(const Options& o) {
  // No banner: the build configuration it prints is no news to a viewer
  // and would crowd out the line that says why ffmpeg stopped.
  std::vector<std::string> a{o.FFmpegPath, "-hide_banner"};
  std::string transport = o.Transport;
  // RTSP defaults to TCP when no transport is chosen. A transport other than "tcp" or "udp" adds
  // no option.
  if (transport.empty() && ToLower(o.URL.substr(0, 7)) == "rtsp://") transport = "tcp";
  if (transport == "tcp" || transport == "udp") {
    a.push_back("-rtsp_transport");
    a.push_back(transport);
  }
  // The URL was checked, not where a redirect points: a camera's address
  // could otherwise send ffmpeg on to this machine's own services.
  const std::string scheme = ToLower(o.URL.substr(0, o.URL.find(':')));
  if (scheme == "http" || scheme == "https") {
    a.push_back("-max_redirects");
    a.push_back("0");
  }
  if (!o.ProtocolWhitelist.empty()) {
    a.push_back("-protocol_whitelist");
    a.push_back(o.ProtocolWhitelist);
  }
  if (!o.FormatWhitelist.empty()) {
    a.push_back("-format_whitelist");
    a.push_back(o.FormatWhitelist);
  }
  a.insert(a.end(), {"-i", o.URL, "-an", "-f", "mjpeg", "-q:v", std::to_string(o.JPEGQuality), "-r",
                     std::to_string(o.Fps), "pipe:1"});
  return a;
}

// Carriage returns split lines too, because ffmpeg rewrites its progress line with them.
// "Connection refused\nframe=1\rConversion failed!" yields "Connection refused". The result is
// empty when no line says anything.
std::string LastMeaningfulLine(std::string_view text) {
  std::string last;
  for (const auto& raw : Split(text, '\n')) {
    for (const auto& part : Split(raw, '\r')) {
      std::string line = TrimSpace(part);
      if (!line.empty() && !SaysNothing(line)) last = std::move(line);
    }
  }
  return std::string(TruncateUTF8(last, kErrorLineBytes));
}

// Input may be split anywhere; what is incomplete stays in buf_ for the next call. Feeding "xx FF
// D8 A" and then "B FF D9 FF" delivers FF D8 A B FF D9 and keeps the last FF. on_frame runs inside
// this call, once per picture, in stream order.
void FrameCutter::Feed(std::string_view bytes, const std::function<void(JPEG)>& on_frame) {
  buf_.append(bytes);
  for (;;) {
    auto soi = buf_.find("\xFF\xD8");
    if (soi == std::string::npos) {
      // The last byte may be the first half of a marker.
      if (buf_.size() > 1) buf_.erase(0, buf_.size() - 1);
      return;
    }
    if (soi > 0) buf_.erase(0, soi);
    // The search starts after the two bytes of the start marker. Compressed JPEG data follows a
    // literal FF with 00, so it cannot look like an end marker.
    auto eoi = buf_.find("\xFF\xD9", 2);
    if (eoi == std::string::npos) {
      if (buf_.size() > max_) {
        // No end in sight: drop this picture and resync at the next start.
        auto next = buf_.find("\xFF\xD8", 2);
        // With no other start marker, the last byte is kept, since it may be the FF of one split
        // across two reads.
        buf_.erase(0, next == std::string::npos ? buf_.size() - 1 : next);
        continue;
      }
      return;
    }
    std::size_t n = eoi + 2;
    // A complete picture over the limit is dropped whole; one of exactly max_ bytes still passes.
    if (n > max_) {
      buf_.erase(0, n);
      continue;
    }
    // The bytes are copied out once and then shared read-only by all queues.
    auto frame = std::make_shared<const std::string>(buf_.substr(0, n));
    buf_.erase(0, n);
    on_frame(std::move(frame));
  }
}

FP_DEFINE_SENTINEL(ErrAlreadyStarted, "livestream: already started")

void SetEventDropAudit(std::function<void(std::string_view, std::string_view)> hook) {
  std::lock_guard lk(g_drop_hook_mu);
  g_drop_hook = std::move(hook);
}

int64_t DetectionDropsTotal() { return g_detection_drops.load(); }

std::shared_ptr<LiveStream> LiveStream::New(Options opts) {
  return std::shared_ptr<LiveStream>(new LiveStream(std::move(opts)));
}

// log_ is built from opts_, so opts_ has to be initialised first. The idle time counts from
// construction, which gives the first consumer a full IdleTimeout to arrive.
LiveStream::LiveStream(Options opts)
    : id_(NewStreamID()),
      opts_(WithDefaults(std::move(opts))),
      log_((opts_.Logger ? *opts_.Logger : logging::Default()).Component("debugstream")),
      last_consumer_at_(std::chrono::steady_clock::now()) {}

LiveStream::~LiveStream() {
  Stop();
  // Inferences that outlived Stop's drain are waited for here, so none
  // uses the stream after it is gone.
  for (auto& t : inferers_) {
    if (t.joinable()) t.join();
  }
}

// Holds mu_ to the end, so a concurrent RequestStop or the new reaper sees cmd_ and the threads
// fully set up. started_ is set before the launch, so a failed start cannot be tried again on the
// same object.
Status LiveStream::Start() {
  std::lock_guard lk(mu_);
  if (started_) return Fail(ErrAlreadyStarted());
  started_ = true;
  streamcapture::ChildOptions co;
  // OnStderr does not take mu_, so a line may arrive while Start still holds it.
  co.OnStderrLine = [this](std::string_view line) { OnStderr(line); };
  auto child = streamcapture::ChildProcess::Start(FFmpegArgs(opts_), std::move(co));
  if (!child) {
    // With the stop requested, later subscribers get a closed queue instead of waiting for frames
    // that will not come.
    stop_.request_stop();
    stopped_ = true;
    return FailWrap("ffmpeg start", child.error());
  }
  cmd_ = std::move(*child);
  {
    std::lock_guard slk(started_at_mu_);
    started_at_ = std::chrono::system_clock::now();
  }
  log_.Info("ffmpeg started",
            {{"id", id_}, {"url", MaskURL(opts_.URL)}, {"path", opts_.FFmpegPath}, {"fps", opts_.Fps}});
  int fd = cmd_->StdoutFd();
  parser_ = NamedThread("probe-parser", [this, fd] { ParseLoop(fd); });
  watchdog_ = NamedThread("probe-watchdog", [this] { Watchdog(); });
  reaper_ = NamedThread("probe-reaper", [this] { Reaper(); });
  if (opts_.Inferer) {
    for (int i = 0; i < kMaxConcurrentInference; ++i) {
      inferers_.push_back(NamedThread("probe-infer", [this] { InferLoop(); }));
    }
  }
  return Ok();
}

// Joins nothing, so the stream's own watchdog and reaper can call it. The first call does the work
// and later ones return at once.
void LiveStream::RequestStop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    // The stop must be requested before the queues are closed. Subscribers check it under the lock
    // of their list, so each one is either in the list and closed below, or sees the stop and
    // closes its own queue.
    stop_.request_stop();
    if (cmd_) cmd_->Signal(SIGTERM);
  }
  infer_queue_.Close();
  {
    std::lock_guard lk(viewers_mu_);
    CloseAll(viewers_);
  }
  {
    std::lock_guard lk(events_mu_);
    for (auto& s : event_subs_) s->Queue->Close();
    event_subs_.clear();
  }
}

// Must not be called from the parser, watchdog or reaper, which it joins. A second caller waits in
// call_once until the first has finished. Inference workers get a limited time here because a
// Detect call in progress may not react to the stop; the destructor joins them.
void LiveStream::Stop() {
  RequestStop();
  std::call_once(joined_, [this] {
    for (auto* t : {&parser_, &watchdog_, &reaper_}) {
      if (t->joinable()) t->join();
    }
    std::unique_lock lk(infer_mu_);
    if (!infer_cv_.wait_for(lk, kInferenceDrain, [&] { return infer_busy_ == 0; })) {
      log_.Warn("livestream: inference drain timed out, abandoning in-flight native calls", {{"id", id_}});
    }
  });
}

bool LiveStream::Stopped() const {
  std::lock_guard lk(mu_);
  return stopped_;
}

std::optional<Error> LiveStream::LastError() const {
  std::lock_guard lk(mu_);
  return last_err_;
}

LiveStream::StatsSnapshot LiveStream::Stats() const {
  std::lock_guard lk(started_at_mu_);
  return StatsSnapshot{frame_count_.load(), started_at_};
}

// Keeps the first error, so a read failure noted by the parser is not replaced by the exit status
// that follows it.
void LiveStream::RecordError(Error e) {
  std::lock_guard lk(mu_);
  if (!last_err_) last_err_ = std::move(e);
}

void LiveStream::TouchConsumer() {
  std::unique_lock lk(consumer_mu_);
  last_consumer_at_ = std::chrono::steady_clock::now();
}

void LiveStream::ParseLoop(int fd) {
  Context ctx = Context::FromStopToken(stop_.get_token());
  FrameCutter cutter;
  std::string chunk(kReadChunk, '\0');
  {
    // The reader lives in this inner block so that it is gone before CloseStdout closes the
    // descriptor it reads.
    streamcapture::PipeReader in(ctx, fd);
    for (;;) {
      if (ctx.Done()) break;
      auto n = in.ReadSome(reinterpret_cast<std::uint8_t*>(chunk.data()), chunk.size());
      if (!n) {
        // A cancelled read is the normal result of a stop, not an error to show.
        if (!Is(n.error(), ErrCanceled())) RecordError(Wrap("parse loop", n.error()));
        break;
      }
      if (*n == 0) break;
      cutter.Feed(std::string_view(chunk.data(), *n), [this](JPEG f) { DispatchFrame(std::move(f)); });
    }
  }
  std::lock_guard lk(mu_);
  if (cmd_) cmd_->CloseStdout();
}

void LiveStream::Watchdog() {
  Context ctx = Context::FromStopToken(stop_.get_token());
  // Four checks per timeout: with 60 s, one every 15 s. Consumers refresh the time at each check,
  // so a stream stops about 45 to 60 s after its last viewer leaves. A timeout too small to divide
  // by four is used whole.
  Duration tick = opts_.IdleTimeout / 4;
  if (tick <= Duration::zero()) tick = opts_.IdleTimeout;
  std::mutex m;
  std::condition_variable_any cv;
  for (;;) {
    {
      std::unique_lock lk(m);
      // A sleep that a stop can cut short; there is no condition to wait for, hence the constant
      // predicate.
      if (ctx.WaitFor(cv, lk, tick, [] { return false; }) || ctx.Done()) break;
    }
    std::size_t viewers, subs;
    {
      std::lock_guard lk(viewers_mu_);
      viewers = viewers_.size();
    }
    {
      std::lock_guard lk(events_mu_);
      subs = event_subs_.size();
    }
    // Viewers and event subscribers hold the stream open. Log subscribers refresh the time when
    // they join but are not counted here.
    if (viewers + subs > 0) {
      TouchConsumer();
      continue;
    }
    Duration idle;
    {
      std::shared_lock lk(consumer_mu_);
      idle = std::chrono::steady_clock::now() - last_consumer_at_;
    }
    if (idle >= opts_.IdleTimeout) {
      log_.Info("idle watchdog stopping stream", {{"id", id_}, {"idle", idle}});
      RequestStop();
      break;
    }
  }
  // ffmpeg has had SIGTERM; it is killed when it has not exited in time.
  std::unique_lock lk(exit_mu_);
  // Reached after any stop, not just an idle one. If ffmpeg ended by itself, exited_ is already
  // set and this returns at once.
  if (!exit_cv_.wait_for(lk, kTermGrace, [&] { return exited_; })) {
    lk.unlock();
    std::lock_guard clk(mu_);
    if (cmd_) cmd_->Signal(SIGKILL);
  }
}

// Copies the pointer under mu_ but waits without it: holding the lock would keep RequestStop and
// the watchdog from sending the signal that ends the wait.
void LiveStream::Reaper() {
  streamcapture::ChildProcess* child;
  {
    std::lock_guard lk(mu_);
    child = cmd_.get();
  }
  streamcapture::ExitStatus st = child->Wait();
  // A successful exit records no error but still stops the stream below.
  if (!st.Success()) {
    std::string tail = LastMeaningfulLine(StderrTail());
    if (tail.empty()) {
      RecordError(Error("ffmpeg exited: " + st.Text()));
    } else {
      RecordError(Error("ffmpeg exited: " + st.Text() + " (stderr: " + tail + ")"));
    }
  }
  {
    std::lock_guard lk(exit_mu_);
    // Set before RequestStop, so the watchdog woken by the stop does not wait out the grace period
    // for a child that has gone.
    exited_ = true;
  }
  exit_cv_.notify_all();
  RequestStop();
}

// Each frame taken from the queue lowers infer_busy_ exactly once, whether it was analysed, failed
// or was skipped because of a stop. Stop waits for that count to reach zero.
void LiveStream::InferLoop() {
  Context ctx = Context::FromStopToken(stop_.get_token());
  while (auto frame = infer_queue_.Pop(ctx)) {
    if (!ctx.Done()) {
      auto dets = opts_.Inferer->Detect(ctx, **frame);
      if (!dets) {
        log_.Debug("inference error", {{"id", id_}, {"error", dets.error()}});
      } else {
        DispatchDetections(*dets, FormatRFC3339(std::chrono::system_clock::now()));
      }
    }
    {
      std::lock_guard lk(infer_mu_);
      --infer_busy_;
    }
    infer_cv_.notify_all();
  }
  // Frames still queued when the stream stopped are released unanalysed.
  while (auto frame = infer_queue_.TryPop()) {
    std::lock_guard lk(infer_mu_);
    --infer_busy_;
  }
  infer_cv_.notify_all();
}

void LiveStream::DispatchFrame(JPEG jpeg) {
  frame_count_.fetch_add(1);
  {
    std::lock_guard lk(viewers_mu_);
    // A viewer whose queue is full misses this frame; the parser does not wait for it.
    for (auto& v : viewers_) v->TryPush(jpeg);
  }
  if (!opts_.Inferer || stop_.stop_requested()) return;
  // The lock covers both the push and the increment, so a worker that finishes at once cannot
  // lower the count before it was raised. infer_busy_ counts queued and running frames together;
  // when the limit is reached the frame goes unanalysed, which keeps detections close to live.
  std::lock_guard lk(infer_mu_);
  if (infer_busy_ >= kMaxConcurrentInference) return;
  if (infer_queue_.TryPush(std::move(jpeg))) ++infer_busy_;
}

// At most one audit per subscriber and interval; the first drop, with LastAuditNS still 0, is due
// at once. When two callers race, the exchange lets one through. The hook runs while
// DispatchDetections holds events_mu_, so it must be quick and must not subscribe to or
// unsubscribe from this stream's events.
void LiveStream::EmitDropAuditIfDue(EventSub& sub, std::string_view kind) {
  int64_t now = NowNS();
  int64_t last = sub.LastAuditNS.load();
  if (last != 0 && now - last < std::chrono::duration_cast<std::chrono::nanoseconds>(kEventDropAuditInterval).count()) {
    return;
  }
  if (!sub.LastAuditNS.compare_exchange_strong(last, now)) return;
  std::function<void(std::string_view, std::string_view)> hook;
  {
    std::lock_guard lk(g_drop_hook_mu);
    hook = g_drop_hook;
  }
  if (hook) hook(sub.Path, kind);
}

// Makes room for a detection by evicting an older one: with "plate" oldest in a full queue and
// "face" arriving, the plate is counted and audited as lost and the face goes in. If the oldest is
// of another kind, it is put back and the new detection is given up. The caller holds events_mu_,
// so no other dispatch can take the freed place.
void LiveStream::DispatchEventToSub(EventSub& sub, const Detection& ev) {
  auto count = [&] {
    sub.Drops.fetch_add(1);
    g_detection_drops.fetch_add(1);
  };
  if (sub.Queue->TryPush(ev)) return;
  if (!IsDetectionKind(ev.Kind)) return;
  auto oldest = sub.Queue->TryPop();
  // The subscriber emptied the queue between the failed push and this pop, so the push is tried
  // again.
  if (!oldest) {
    if (!sub.Queue->TryPush(ev)) count();
    return;
  }
  if (IsDetectionKind(oldest->Kind)) {
    count();
    EmitDropAuditIfDue(sub, oldest->Kind);
    if (!sub.Queue->TryPush(ev)) count();
    return;
  }
  sub.Queue->TryPush(std::move(*oldest));
  count();
  EmitDropAuditIfDue(sub, ev.Kind);
}

// The lock is held for the whole batch, so batches from different workers do not mix: a subscriber
// gets the single detections, then their "frame" summary. The summary is sent even when nothing
// was detected.
void LiveStream::DispatchDetections(const std::vector<Detection>& dets, const std::string& at) {
  std::lock_guard lk(events_mu_);
  for (const auto& d : dets) {
    Detection copy = d;
    if (copy.At.empty()) copy.At = at;
    for (auto& s : event_subs_) DispatchEventToSub(*s, copy);
  }
  Detection summary;
  summary.Kind = "frame";
  summary.At = at;
  summary.Detections = dets;
  for (auto& s : event_subs_) DispatchEventToSub(*s, summary);
}

void LiveStream::OnStderr(std::string_view line) {
  {
    std::lock_guard lk(ring_mu_);
    stderr_ring_.append(line);
    stderr_ring_.push_back('\n');
    // Cuts by bytes from the front, so the oldest kept line may be incomplete.
    if (stderr_ring_.size() > kStderrRingBytes) stderr_ring_.erase(0, stderr_ring_.size() - kStderrRingBytes);
  }
  log_.Debug("ffmpeg stderr", {{"probe", id_}, {"line", line}});
  EmitLog(line);
}

std::string LiveStream::StderrTail() const {
  std::lock_guard lk(ring_mu_);
  std::string s = stderr_ring_;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// A slow log reader loses its oldest lines and keeps the latest, which are the ones that tell why
// ffmpeg stopped.
void LiveStream::EmitLog(std::string_view line) {
  if (line.empty()) return;
  LogLine l{std::chrono::system_clock::now(), std::string(line)};
  std::lock_guard lk(logs_mu_);
  for (auto& q : log_subs_) q->PushDropOldest(l);
}

Subscription<Detection> LiveStream::SubscribeEventsWithPath(std::string path) {
  auto sub = std::make_shared<EventSub>();
  sub->Queue = std::make_shared<BoundedQueue<Detection>>(kEventBuffer);
  sub->Path = std::move(path);
  {
    std::lock_guard lk(events_mu_);
    if (stop_.stop_requested()) {
      sub->Queue->Close();
      return {sub->Queue, [] {}};
    }
    event_subs_.push_back(sub);
  }
  TouchConsumer();
  // Unsubscribing twice, or after RequestStop cleared the list, finds nothing and does nothing.
  // The closure holds a bare this, so the stream must outlive its use; the same goes for log and
  // viewer subscriptions.
  return {sub->Queue, [this, sub] {
            std::lock_guard lk(events_mu_);
            auto it = std::find(event_subs_.begin(), event_subs_.end(), sub);
            if (it == event_subs_.end()) return;
            event_subs_.erase(it);
            sub->Queue->Close();
          }};
}

// The queue is registered before the tail is read, so no line falls between the two; one arriving
// just then can show up twice. A stream already stopped still hands over its tail, and the queue
// is closed after those lines are in.
Subscription<LogLine> LiveStream::SubscribeLogs() {
  auto q = std::make_shared<BoundedQueue<LogLine>>(kLogBuffer);
  bool closed = false;
  {
    std::lock_guard lk(logs_mu_);
    if (stop_.stop_requested()) {
      closed = true;
    } else {
      log_subs_.push_back(q);
    }
  }
  TouchConsumer();
  // A new subscriber first sees the kept tail of the error output.
  SysTime now = std::chrono::system_clock::now();
  // The kept text has no times of its own, so these lines all carry the moment of subscribing.
  for (auto& piece : Split(StderrTail(), '\n')) {
    while (!piece.empty() && piece.back() == '\r') piece.pop_back();
    if (!piece.empty()) q->TryPush(LogLine{now, piece});
  }
  if (closed) {
    q->Close();
    return {q, [] {}};
  }
  return {q, [this, q] {
            std::lock_guard lk(logs_mu_);
            auto it = std::find(log_subs_.begin(), log_subs_.end(), q);
            if (it == log_subs_.end()) return;
            log_subs_.erase(it);
            q->Close();
          }};
}

Subscription<JPEG> LiveStream::SubscribeViewer() {
  auto q = std::make_shared<BoundedQueue<JPEG>>(kViewerBuffer);
  {
    std::lock_guard lk(viewers_mu_);
    if (stop_.stop_requested()) {
      q->Close();
      return {q, [] {}};
    }
    viewers_.push_back(q);
  }
  TouchConsumer();
  return {q, [this, q] {
            std::lock_guard lk(viewers_mu_);
            auto it = std::find(viewers_.begin(), viewers_.end(), q);
            if (it == viewers_.end()) return;
            viewers_.erase(it);
            q->Close();
          }};
}

// Blocks until ctx ends or the stream closes the queue, both of which return Ok; a false from
// write is the failure case. The caller's multipart header must name "frame" as its boundary to
// match the part headers. Writing happens without a lock, so a slow client costs nobody else
// frames.
Status LiveStream::ServeMJPEG(const Context& ctx, const std::function<bool(std::string_view)>& write) {
  auto sub = SubscribeViewer();
  while (auto frame = sub.Queue->Pop(ctx)) {
    const std::string& jpeg = **frame;
    std::string head =
        fmt::format("--frame\r\nContent-Type: image/jpeg\r\nContent-Length: {}\r\n\r\n", jpeg.size());
    if (!write(head) || !write(jpeg) || !write("\r\n")) {
      sub.Unsubscribe();
      return Fail("mjpeg: write failed");
    }
  }
  sub.Unsubscribe();
  return Ok();
}

}  // namespace fp::debugstream
