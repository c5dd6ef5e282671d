/*
 * Routes each captured frame by task name to a model name and on to that model's queue, where it
 * waits as a Job. A frame without a task route or a queue is let go without an error.
 */
#include "inference/intake.h"

#include <algorithm>
#include <utility>

namespace fp::inference {

Queue::Queue(int cap) : q_(static_cast<std::size_t>(std::max(cap, 1))) {}

void Queue::Push(Job job, uint64_t seq) {
  job.Seq = seq;
  // The dropped job, if any, lets its frame go here, outside the lock.
  (void)q_.PushDropOldest(std::move(job));
}

std::map<std::string, std::string, std::less<>> DefaultTaskToModel() {
  return {{"vehicle", kQueueCoco}, {"person", kQueueCoco}, {"plate", kQueuePlate}, {"face", kQueueFace}};
}

Sink::Sink(SinkOpts opts) : opts_(std::move(opts)), clock_(OrSystem(opts_.Clock)) {}

void Sink::OnFrame(std::string_view deviceID, std::string_view task, streamcapture::FrameRef frame) {
  OnFrameRegions(deviceID, task, std::move(frame), {});
}

void Sink::OnFrameRegions(std::string_view deviceID, std::string_view task, streamcapture::FrameRef frame,
                          std::vector<Rect> regions) {
  if (!frame) return;
  auto route = opts_.TaskToModel.find(task);
  if (route == opts_.TaskToModel.end()) return;
  auto q = opts_.Queues.find(route->second);
  if (q == opts_.Queues.end() || !q->second) return;
  // Numbered only once a queue is found, so Accepted() leaves out unrouted frames. The first
  // number is 1, because 0 marks jobs queued by runners. Concurrent callers may push in a
  // different order from their numbers.
  uint64_t seq = seq_.fetch_add(1, std::memory_order_relaxed) + 1;
  Job j;
  j.DeviceID = std::string(deviceID);
  j.Task = std::string(task);
  j.Frame = std::move(frame);
  j.EnqueuedAt = clock_->Steady();
  j.Regions = std::move(regions);
  q->second->Push(std::move(j), seq);
}

}  // namespace fp::inference
