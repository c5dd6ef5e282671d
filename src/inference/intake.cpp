#include "inference/intake.h"

#include <algorithm>
#include <utility>

namespace fp::inference {

Queue::Queue(int cap) : cap_(std::max(cap, 1)) {}

Queue::~Queue() = default;

void Queue::Push(Job job, uint64_t seq) {
  job.Seq = seq;
  std::lock_guard lock(mu_);
  if (static_cast<int>(items_.size()) >= cap_) {
    // Letting a frame go never blocks, so dropping under the lock is fine.
    items_.pop_front();
    ++dropped_;
  }
  items_.push_back(std::move(job));
}

std::optional<Job> Queue::Pop() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  Job j = std::move(items_.front());
  items_.pop_front();
  return j;
}

int Queue::Depth() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(items_.size());
}

uint64_t Queue::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

std::map<std::string, std::string, std::less<>> DefaultTaskToModel() {
  return {{"vehicle", kQueueCoco}, {"person", kQueueCoco}, {"plate", kQueuePlate}, {"face", kQueueFace}};
}

Sink::Sink(SinkOpts opts) : opts_(std::move(opts)), clock_(opts_.Clock ? opts_.Clock : SystemClock()) {}

void Sink::OnFrame(std::string_view deviceID, std::string_view task, streamcapture::FrameRef frame) {
  OnFrameRegions(deviceID, task, std::move(frame), {});
}

void Sink::OnFrameRegions(std::string_view deviceID, std::string_view task, streamcapture::FrameRef frame,
                          std::vector<motiongate::Rect> regions) {
  if (!frame) return;
  auto route = opts_.TaskToModel.find(task);
  if (route == opts_.TaskToModel.end()) return;
  auto q = opts_.Queues.find(route->second);
  if (q == opts_.Queues.end() || !q->second) return;
  uint64_t seq = seq_.fetch_add(1, std::memory_order_relaxed) + 1;
  Job j;
  j.DeviceID = std::string(deviceID);
  j.Task = std::string(task);
  j.Frame = std::move(frame);
  j.EnqueuedAt = clock_->Now();
  j.Regions.reserve(regions.size());
  for (const auto& r : regions) j.Regions.push_back(Rect{r.X, r.Y, r.W, r.H});
  q->second->Push(std::move(j), seq);
}

}  // namespace fp::inference
