#pragma once
// One stream ("main" or "sub") of one camera: ffprobe, then ffmpeg writing
// raw BGR frames to its standard output, read into pool frames and fanned
// out to the stream's subscribers and snapshot writer. Restarts ffmpeg when
// its output ends, backs off on failures, and kills an ffmpeg that stops
// making progress.
//
// Failures (probe, command line, launch, an ffmpeg that ends before its
// first frame) wait 1, 2, 4, ... 60 s; ten in a row make the state
// "failed" (the captor keeps trying). The count and the back-off start again
// with the first frame of a run: a launch alone proves nothing, since
// ffmpeg may exit at once. An output that ends after frames reconnects at
// once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "auditbus/limiter.h"
#include "core/audit.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "logging/logger.h"
#include "streamcapture/command_line.h"
#include "streamcapture/device_config.h"
#include "streamcapture/frame.h"
#include "streamcapture/process.h"
#include "streamcapture/snapshot.h"
#include "streamcapture/subscriber.h"

namespace fp::streamcapture {

enum class State : int32_t { Stopped = 0, Starting = 1, Running = 2, Reconnecting = 3, BackingOff = 4, Failed = 5 };
// "stopped", "starting", "running", "reconnecting", "backing_off", "failed".
std::string_view StateText(State s);

// Copy of a captor's counters for status readers.
struct CaptorSnapshot {
  std::string DeviceID;
  std::string Stream;
  std::string State;
  int64_t FramesCaptured = 0;  // since the captor was created
  // Since the launch StartedAt tells: what a rate over the time since
  // that launch counts. Not written to JSON.
  int64_t FramesSinceStart = 0;
  int64_t FramesDropped = 0;
  int64_t ConsecutiveErrors = 0;
  int64_t StalledKills = 0;
  SysTime StartedAt{};  // the Unix epoch before the first launch
  SysTime LastFrameAt{};
  // Keys are the field names; times RFC 3339 in local time with offset.
  nlohmann::json ToJSON() const;
};

// The ffmpeg child of one launch.
class FFmpegRunner {
 public:
  virtual ~FFmpegRunner() = default;
  // Starts ffmpeg; returns the non-blocking read end of its standard output
  // (owned by the runner, valid until Stop).
  virtual Result<int> Start(const Context& ctx, const std::vector<std::string>& args) = 0;
  // Closes the output pipe and sends SIGTERM.
  virtual void Stop() = 0;
  // Sends SIGKILL.
  virtual void Kill() = 0;
  // Waits for the process to end (SIGKILL when it has not ended 5 s after
  // Stop) and tells how it ended.
  virtual ExitStatus Wait() = 0;
  // Count of progress reports seen so far.
  virtual uint64_t ProgressReports() const { return 0; }
  // The "frame=" count of the newest progress report, -1 before the first.
  virtual int64_t ProgressFrame() const { return -1; }
  // The "out_time_us=" of the newest progress report, -1 before the first:
  // how far into the stream ffmpeg has got. Behind the scene filter it is
  // the input's own time (a copy of the video to a null output), so it
  // moves while a still scene holds every frame back and stands while the
  // camera sends nothing.
  virtual int64_t ProgressStreamTime() const { return -1; }
  // Last line ffmpeg wrote to standard error, credentials masked.
  virtual std::string LastStderrLine() const { return {}; }
};

using FFmpegFactory = std::function<std::unique_ptr<FFmpegRunner>()>;
using ProbeFunc = std::function<Result<ProbeResult>(const Context&, const std::string& stream, const Config&)>;

// The real ffmpeg on the search path.
std::unique_ptr<FFmpegRunner> NewRealFFmpeg();

// Error of a pipe that ended inside a frame.
const Error& ErrFrameShort();

// Reads frames of one fixed size from a pipe into pool frames; each frame
// shows region of the camera's picture (the crop ffmpeg applied).
class FrameReader {
 public:
  FrameReader(FramePool* pool, int width, int height, std::string deviceID, std::string stream,
              std::shared_ptr<Clock> clock = nullptr, Rect region = Rect{0, 0, 1, 1});
  // Set while Read waits for a free pool slot (the pipeline downstream is
  // full, which is no stall of ffmpeg's).
  void SetWaitingFlag(std::atomic<bool>* flag) { waiting_ = flag; }
  // A whole frame; an empty handle at a clean end of the stream before a
  // frame's first byte; ErrFrameShort in the middle of a frame; ErrCanceled
  // when the context ended (while waiting for a pool slot or for bytes).
  Result<FrameRef> Read(const Context& ctx, PipeReader& in);

 private:
  FramePool* pool_;
  int width_, height_;
  std::string deviceID_, stream_;
  std::shared_ptr<Clock> clock_;
  Rect region_;
  std::atomic<bool>* waiting_ = nullptr;
};

struct CaptorOptions {
  std::string DeviceID;
  std::string Stream;
  Config Cfg;  // completed by the reconciler
  FramePool* Pool = nullptr;  // shared; must outlive the captor
  std::optional<fp::logging::Logger> Logger;  // absent: the process default
  AuditFunc Audit;
  // Absent: no watchdog.
  std::optional<std::chrono::nanoseconds> StallTimeout = std::chrono::seconds(30);
  std::shared_ptr<fp::Clock> Clock;  // absent: system clock
  FFmpegFactory FFmpeg;          // absent: NewRealFFmpeg
  ProbeFunc Probe;               // absent: ProbeStream
};

class Captor {
 public:
  explicit Captor(CaptorOptions opts);
  ~Captor();

  // The stream's consumers; set before Run.
  void SetConsumers(std::vector<std::shared_ptr<Subscriber>> subs, std::shared_ptr<SnapshotWriter> snap);
  // The capture loop; returns the context's error once the context ended
  // and everything it started has stopped.
  Status Run(const Context& ctx);

  State CurrentState() const { return static_cast<State>(state_.load(std::memory_order_acquire)); }
  const std::string& DeviceID() const { return opts_.DeviceID; }
  const std::string& Stream() const { return opts_.Stream; }
  const Config& Cfg() const { return opts_.Cfg; }
  const std::vector<std::shared_ptr<Subscriber>>& Subscribers() const { return subs_; }
  const std::shared_ptr<SnapshotWriter>& Snapshot() const { return snap_; }
  int64_t StalledKills() const { return stalledKills_.load(std::memory_order_relaxed); }
  int64_t IngressBitsPerSec() const { return ingressBPS_.load(std::memory_order_relaxed); }
  int64_t FramesCaptured() const { return framesCaptured_.load(std::memory_order_relaxed); }
  int64_t FramesDropped() const { return framesDropped_.load(std::memory_order_acquire); }
  int64_t ConsecutiveErrors() const { return consecutiveErrors_.load(std::memory_order_relaxed); }
  CaptorSnapshot StatusSnapshot() const;

  // Fixed timings of the watchdog and back-off.
  static constexpr std::chrono::seconds kStallWarmup{60};
  static constexpr std::chrono::seconds kStallCheck{5};
  static constexpr std::chrono::seconds kMaxBackoff{60};
  static constexpr std::chrono::seconds kDropAuditEvery{30};
  static constexpr int kFailedAfter = 10;

 private:
  void SetState(State s) { state_.store(static_cast<int32_t>(s), std::memory_order_release); }
  void RecordError(const Error& err);
  bool WaitBackoff(const Context& ctx, std::chrono::seconds& backoff);
  // One ffmpeg run; returns whether to back off before the next launch.
  bool RunOnce(const Context& ctx, const FFmpegCommand& cmd, std::chrono::seconds& backoff);
  void Watchdog(const Context& ctx, FFmpegRunner* runner);
  void FanOut(FrameRef f);
  void DropAudit(const std::string& task);
  int64_t NowNanos() const;

  CaptorOptions opts_;
  logging::Logger log_;
  std::shared_ptr<Clock> clock_;
  std::vector<std::shared_ptr<Subscriber>> subs_;
  std::shared_ptr<SnapshotWriter> snap_;

  std::atomic<int32_t> state_{0};
  std::atomic<int64_t> consecutiveErrors_{0};
  std::atomic<int64_t> framesCaptured_{0};
  std::atomic<int64_t> framesSinceStart_{0};  // reset at every launch
  std::atomic<int64_t> framesDropped_{0};
  std::atomic<int64_t> startedAt_{0};
  std::atomic<int64_t> lastFrameAt_{0};
  std::atomic<int64_t> lastActivityAt_{0};
  std::atomic<int64_t> stalledKills_{0};
  std::atomic<int64_t> ingressBPS_{0};
  std::atomic<bool> waitingPool_{false};

  // One "streamcapture.frame_dropped" per task per kDropAuditEvery; built
  // after clock_, whose time it reads.
  auditbus::Limiter dropAudits_;
};

}  // namespace fp::streamcapture
