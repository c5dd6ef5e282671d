#pragma once
// One on-demand probe of a stream URL for the console's live view: ffmpeg
// transcodes the URL into Motion JPEG on its standard output, the output is
// cut into single JPEG frames and fanned out to the stream's MJPEG viewers;
// with an inferer, up to four frames at a time are analysed and the
// detections fanned out to event subscribers; ffmpeg's error lines (with
// stream credentials masked) go to log subscribers and into a 4 KiB tail.
// The stream ends itself when nobody watched it for the idle time-out or
// when ffmpeg exits. Nothing here touches the capture pipeline.
//
// Every queue is bounded and every delivery is non-blocking: a slow
// consumer loses data, it never slows the cutter.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/queue.h"
#include "logging/logger.h"

namespace fp::streamcapture {
class ChildProcess;
}

namespace fp::debugstream {

inline constexpr int kDefaultFps = 10;
inline constexpr int kDefaultJPEGQuality = 5;
inline constexpr Duration kDefaultIdleTimeout = std::chrono::seconds(60);
inline constexpr std::size_t kViewerBuffer = 4;
inline constexpr std::size_t kEventBuffer = 32;
inline constexpr std::size_t kLogBuffer = 256;
inline constexpr std::size_t kStderrRingBytes = 4096;
// The most of ffmpeg's last line a stopped stream's error quotes.
inline constexpr std::size_t kErrorLineBytes = 300;
inline constexpr int kMaxConcurrentInference = 4;
// A frame larger than this is dropped and the cutter resyncs at the next
// start marker, so garbage output cannot grow the buffer without end.
inline constexpr std::size_t kMaxFrameBytes = 16u << 20;
inline constexpr Duration kEventDropAuditInterval = std::chrono::seconds(10);

// One detection, or one per-frame summary (Kind "frame").
struct Detection {
  std::string Kind;
  std::string Class;
  float X = 0, Y = 0, W = 0, H = 0;
  float Score = 0;
  std::string Text;
  std::string At;
  std::string EventID;
  std::vector<std::string> Crops;
  std::vector<Detection> Detections;
};
// "kind" and "at" always; the others when not empty or zero.
nlohmann::ordered_json ToJSON(const Detection& d);

class Inferer {
 public:
  virtual ~Inferer() = default;
  virtual Result<std::vector<Detection>> Detect(const Context& ctx, std::string_view jpeg) = 0;
};

struct LogLine {
  SysTime At{};
  std::string Line;
};

struct Options {
  std::string URL;
  std::string Transport{};  // empty: "tcp" for rtsp:// URLs
  std::string FFmpegPath = "ffmpeg";
  int Fps = kDefaultFps;                  // positive
  int JPEGQuality = kDefaultJPEGQuality;  // ffmpeg's -q:v, positive
  std::shared_ptr<debugstream::Inferer> Inferer{};
  std::optional<logging::Logger> Logger{};
  Duration IdleTimeout = kDefaultIdleTimeout;  // positive
  // Protocols ffmpeg may open; empty: no restriction.
  std::string ProtocolWhitelist{};
  // Demuxers ffmpeg may use; empty: no restriction.
  std::string FormatWhitelist{};
};

// The ffmpeg argument vector (program first) for options with defaults
// applied.
std::vector<std::string> FFmpegArgs(const Options& opts);

// The last line of ffmpeg's stderr that says something (not a progress or
// closing line), trimmed and cut to kErrorLineBytes: what a stopped
// stream's error quotes.
std::string LastMeaningfulLine(std::string_view stderr_text);

using JPEG = std::shared_ptr<const std::string>;

// Cuts a byte stream into JPEG pictures, from a start marker FF D8 through
// the next end marker FF D9.
class FrameCutter {
 public:
  explicit FrameCutter(std::size_t max_frame = kMaxFrameBytes) : max_(max_frame) {}
  void Feed(std::string_view bytes, const std::function<void(JPEG)>& on_frame);
  std::size_t Buffered() const { return buf_.size(); }

 private:
  std::size_t max_;
  std::string buf_;
};

template <typename T>
struct Subscription {
  std::shared_ptr<BoundedQueue<T>> Queue;
  std::function<void()> Unsubscribe;
};

// "livestream: already started".
const Error& ErrAlreadyStarted();

// Installs the hook called (path, kind) when an event subscriber loses
// events, at most once per subscriber every 10 s; empty does nothing.
void SetEventDropAudit(std::function<void(std::string_view path, std::string_view kind)> hook);
// Events lost by every subscriber of every stream.
int64_t DetectionDropsTotal();

class LiveStream {
 public:
  static std::shared_ptr<LiveStream> New(Options opts);
  ~LiveStream();
  LiveStream(const LiveStream&) = delete;
  LiveStream& operator=(const LiveStream&) = delete;

  const std::string& ID() const { return id_; }
  const Options& options() const { return opts_; }

  // Starts ffmpeg and the workers; ErrAlreadyStarted on a second call.
  // The stream runs until Stop, the idle time-out or ffmpeg's exit; the
  // context is not kept.
  Status Start();
  // Ends the stream and waits for its workers (up to 3 s more for
  // inferences in flight). Idempotent. Never call it from a subscriber
  // callback.
  void Stop();
  bool Stopped() const;
  std::optional<Error> LastError() const;
  struct StatsSnapshot {
    int64_t Frames = 0;
    SysTime StartedAt{};  // zero before the process started
  };
  StatsSnapshot Stats() const;

  // Writes the frames as multipart parts until the stream stops, the
  // context ends or a write fails (that error is returned).
  Status ServeMJPEG(const Context& ctx, const std::function<bool(std::string_view)>& write);

  // New queues; on a stopped stream they are already closed.
  Subscription<Detection> SubscribeEventsWithPath(std::string path);
  Subscription<LogLine> SubscribeLogs();
  Subscription<JPEG> SubscribeViewer();

  // Fan-out steps, public for the tests.
  void DispatchFrame(JPEG jpeg);
  void DispatchDetections(const std::vector<Detection>& dets, const std::string& at);
  void EmitLog(std::string_view line);
  std::string StderrTail() const;

 private:
  explicit LiveStream(Options opts);
  struct EventSub {
    std::shared_ptr<BoundedQueue<Detection>> Queue;
    std::string Path;
    std::atomic<int64_t> LastAuditNS{0};
    std::atomic<int64_t> Drops{0};
  };
  void RequestStop();
  void RecordError(Error e);
  void ParseLoop(int fd);
  void Watchdog();
  void Reaper();
  void InferLoop();
  void OnStderr(std::string_view line);
  void DispatchEventToSub(EventSub& sub, const Detection& ev);
  void EmitDropAuditIfDue(EventSub& sub, std::string_view kind);
  void TouchConsumer();

  const std::string id_;
  Options opts_;
  logging::Logger log_;
  std::stop_source stop_;  // cancels the stream's context

  mutable std::mutex mu_;  // guards the fields below up to cmd_
  bool started_ = false;
  bool stopped_ = false;
  std::optional<Error> last_err_;
  std::unique_ptr<streamcapture::ChildProcess> cmd_;

  std::mutex viewers_mu_;
  std::vector<std::shared_ptr<BoundedQueue<JPEG>>> viewers_;
  std::mutex events_mu_;
  std::vector<std::shared_ptr<EventSub>> event_subs_;
  std::mutex logs_mu_;
  std::vector<std::shared_ptr<BoundedQueue<LogLine>>> log_subs_;

  mutable std::shared_mutex consumer_mu_;
  std::chrono::steady_clock::time_point last_consumer_at_;
  std::atomic<int64_t> frame_count_{0};
  mutable std::mutex started_at_mu_;
  SysTime started_at_{};
  mutable std::mutex ring_mu_;
  std::string stderr_ring_;

  // Frames waiting for an inference slot: at most the number of slots, so
  // a frame that finds every slot busy is shown but not analysed.
  BoundedQueue<JPEG> infer_queue_{kMaxConcurrentInference};
  std::mutex infer_mu_;
  std::condition_variable infer_cv_;
  int infer_busy_ = 0;  // frames queued or in Detect; guarded by infer_mu_

  std::mutex exit_mu_;
  std::condition_variable_any exit_cv_;
  bool exited_ = false;  // ffmpeg has been reaped

  // Declared last: joined first, before the members they use go away.
  std::jthread parser_;
  std::jthread watchdog_;
  std::jthread reaper_;
  std::vector<std::jthread> inferers_;
  std::once_flag joined_;
};

}  // namespace fp::debugstream
