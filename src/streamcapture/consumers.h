#pragma once
// The consumers behind one captor of (device, stream): a subscriber per
// enabled task on the stream and, on the snapshot's stream, the snapshot
// writer. The capture service builds them when it starts a captor.
#include <memory>
#include <string>
#include <vector>

#include "core/audit.h"
#include "core/clock.h"
#include "streamcapture/device_config.h"
#include "streamcapture/frame_sink.h"
#include "streamcapture/snapshot.h"
#include "streamcapture/subscriber.h"

namespace fp::streamcapture {

struct ConsumerOptions {
  std::shared_ptr<FrameSink> Sink;  // absent: frames are let go after the tests
  FPSMultiplierFunc FPSMultiplier;  // the adaptive frame-rate throttle's Multiplier
  std::string SnapshotDir;          // blobs/snapshots
  AuditFunc Audit;
  std::shared_ptr<fp::Clock> Clock;  // absent: system clock
};

struct Consumers {
  std::vector<std::shared_ptr<Subscriber>> Subscribers;  // in task-name order
  std::shared_ptr<SnapshotWriter> Snapshot;               // none when another stream has it
};

// With a single enabled task on the stream, ffmpeg crops the picture and
// drops unchanged scenes itself (BuildFFmpegArgs), so that subscriber gets
// neither a region nor a motion threshold.
Consumers BuildConsumers(const std::string& deviceID, const std::string& stream, const Config& cfg,
                         const ConsumerOptions& opts);

}  // namespace fp::streamcapture
