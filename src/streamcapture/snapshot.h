#pragma once
// Keeps "latest.jpg" of one camera fresh for the console: blobs/snapshots/
// <device id>/latest.jpg, replaced atomically.
#include <chrono>
#include <span>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/audit.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "streamcapture/frame.h"
#include "streamcapture/frame_queue.h"

namespace fp::streamcapture {

struct SnapshotOpts {
  std::string DeviceID;
  std::string BaseDir;  // the capture base directory joined with "snapshots"
  std::chrono::nanoseconds Every{std::chrono::seconds(30)};
  int Quality = 85;
  AuditFunc Audit;
  std::shared_ptr<fp::Clock> Clock;  // absent: system clock
};

// JPEG encoding of BGR pixels read at the given row stride (libjpeg-turbo).
class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;
  enum class Pixels { BGR, RGBA };
  // The encoded bytes stay valid until the next call.
  Result<std::span<const unsigned char>> Encode(const Frame& f, int quality);
  // Any packed picture: rows of stride bytes, 3 (BGR) or 4 (RGBA) bytes a
  // pixel. fast_dct trades a little quality for speed.
  Result<std::span<const unsigned char>> Encode(const unsigned char* px, std::size_t len, int width, int height,
                                                int stride, Pixels format, int quality, bool fast_dct = false);

 private:
  void* handle_ = nullptr;
  unsigned char* buf_ = nullptr;
  unsigned long cap_ = 0;
};

class SnapshotWriter {
 public:
  explicit SnapshotWriter(SnapshotOpts opts);
  ~SnapshotWriter();

  // Queues the frame without waiting (one slot). On a full (or stopped)
  // queue returns false and the frame is let go.
  bool TryDeliver(FrameRef f);
  // Writes snapshots until ctx ends, then lets go of a frame still queued.
  Status Run(const Context& ctx);
  // One write of the frame to latest.jpg (the caller keeps the frame).
  Status Write(const Frame& f);

  // True once Run has ended.
  bool Stopped() const { return queue_.Closed(); }
  const std::string& DeviceID() const { return opts_.DeviceID; }
  int64_t Written() const { return written_.load(std::memory_order_relaxed); }
  int64_t Failures() const { return failures_.load(std::memory_order_relaxed); }
  // Path of latest.jpg for a base directory and device id.
  static std::string PathFor(const std::string& baseDir, const std::string& deviceID);

 private:
  SnapshotOpts opts_;
  std::shared_ptr<Clock> clock_;
  FrameQueue queue_;
  JpegEncoder enc_;
  SysTime last_{};
  bool haveLast_ = false;
  SysTime lastFailAudit_{};
  bool haveFailAudit_ = false;
  std::atomic<int64_t> written_{0};
  std::atomic<int64_t> failures_{0};
};

}  // namespace fp::streamcapture
