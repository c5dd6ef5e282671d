#pragma once
// The entry of frames into inference: the job record, the bounded model
// queues and the sink at the end of the capture chain that routes each
// frame to the queue of the model serving its task.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/queue.h"
#include "inference/detection.h"
#include "inference/owed_sample.h"
#include "streamcapture/frame.h"
#include "streamcapture/frame_sink.h"

namespace fp::inference {

inline constexpr const char* kQueueCoco = "coco-detection";
inline constexpr const char* kQueuePlate = "plate-detection";
inline constexpr const char* kQueuePlateOCR = "plate-ocr";
inline constexpr const char* kQueueFace = "face-detection";
// The four model queues, in the order their pools are built.
inline const std::vector<std::string>& QueueNames() {
  static const std::vector<std::string> names{kQueueCoco, kQueuePlate, kQueuePlateOCR, kQueueFace};
  return names;
}

// One unit of work, owned by one holder at a time (a queue, then a worker):
// move-only, and a job that ends or is dropped lets go of its frame.
struct Job {
  std::string DeviceID;
  std::string Task;  // "vehicle", "person", "plate", "face" or "plate-ocr"
  streamcapture::FrameRef Frame;
  SteadyTime EnqueuedAt{};  // monotonic; zero: unknown (never stale)
  uint64_t Seq = 0;      // the sink's running count; 0 for jobs queued by runners
  std::vector<Rect> Regions;  // empty: the whole frame
  std::optional<Rect> PlateBBox;
  float PlateScore = 0;
  // A "plate-ocr" job's detection sample: paid when the job ends or is
  // dropped, like the frame is let go.
  OwedSample Sample;
};

// A model queue: the core bounded queue of jobs, pushed with drop-oldest so
// the capture side never waits on a model. The dropped job lets its frame
// go at once; jobs still queued when the queue is destroyed let go of
// theirs.
class Queue {
 public:
  explicit Queue(int cap);  // a bound below 1 becomes 1
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Never blocks nor refuses: a full queue drops its oldest job.
  void Push(Job job, uint64_t seq);
  // Waits for a job; nullopt once the context has ended.
  std::optional<Job> Pop(const Context& ctx) { return q_.Pop(ctx); }
  // A job if one is queued, without waiting.
  std::optional<Job> TryPop() { return q_.TryPop(); }
  int Depth() const { return static_cast<int>(q_.Size()); }
  uint64_t Dropped() const { return q_.Dropped(); }
  int Cap() const { return static_cast<int>(q_.Capacity()); }

 private:
  BoundedQueue<Job> q_;
};

// Routing of frames to model queues. Absent clock: the system clock.
struct SinkOpts {
  std::map<std::string, std::shared_ptr<Queue>, std::less<>> Queues;  // model (queue) name -> queue
  std::map<std::string, std::string, std::less<>> TaskToModel;
  std::shared_ptr<fp::Clock> Clock;
};

// "vehicle" and "person" -> "coco-detection", "plate" -> "plate-detection",
// "face" -> "face-detection".
std::map<std::string, std::string, std::less<>> DefaultTaskToModel();

// The entry of inference as the motion gate sees it: a frame with the
// regions worth looking at. Both operations own the frame they are given:
// the receiver hands it on or lets it go. OnFrame is OnFrameRegions with no
// regions (the whole frame).
class RegionSink : public streamcapture::FrameSink {
 public:
  virtual void OnFrameRegions(std::string_view deviceID, std::string_view task, streamcapture::FrameRef frame,
                              std::vector<Rect> regions) = 0;
};

class Sink final : public RegionSink {
 public:
  explicit Sink(SinkOpts opts);

  // Both own the frame they are given: it ends up in a queue, or is let go
  // at once when the task has no route.
  void OnFrame(std::string_view deviceID, std::string_view task, streamcapture::FrameRef frame) override;
  void OnFrameRegions(std::string_view deviceID, std::string_view task, streamcapture::FrameRef frame,
                      std::vector<Rect> regions) override;

  // Frames accepted so far.
  uint64_t Accepted() const { return seq_.load(std::memory_order_relaxed); }

 private:
  SinkOpts opts_;
  std::shared_ptr<Clock> clock_;
  std::atomic<uint64_t> seq_{0};
};

}  // namespace fp::inference
