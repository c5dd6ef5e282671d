#include "streamcapture/consumers.h"

#include "streamcapture/command_line.h"

namespace fp::streamcapture {

Consumers BuildConsumers(const std::string& deviceID, const std::string& stream, const Config& cfg,
                         const ConsumerOptions& opts) {
  Consumers out;
  const auto tasks = SelectedTasks(stream, cfg);
  for (const auto& name : tasks) {
    const TaskConfig& t = cfg.Tasks.at(name);
    SubscriberOpts so;
    so.DeviceID = deviceID;
    so.Stream = stream;
    so.Task = name;
    so.FPS = t.FPS;
    if (tasks.size() > 1) {
      so.ROI = t.ROI;
      so.MotionThreshold = t.MotionThreshold;
    }
    so.Sink = opts.Sink;
    so.FPSMultiplier = opts.FPSMultiplier;
    so.Clock = opts.Clock;
    out.Subscribers.push_back(std::make_shared<Subscriber>(std::move(so)));
  }
  auto it = cfg.Streams.find(stream);
  if (cfg.Snapshot.Source == stream && it != cfg.Streams.end() && !it->second.URL.empty()) {
    out.Snapshot = std::make_shared<SnapshotWriter>(SnapshotOpts{deviceID, opts.SnapshotDir, cfg.Snapshot.Interval(),
                                                                 cfg.Snapshot.JPEGQuality, opts.Audit, opts.Clock});
  }
  return out;
}

}  // namespace fp::streamcapture
