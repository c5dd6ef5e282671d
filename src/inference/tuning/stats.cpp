/*
 * Buffers detection samples in memory and turns them into periodic statistics rows. Workers push
 * into a ring per camera and detector; a pass takes a snapshot of the keys, drains each list,
 * summarises it outside the collector's lock and hands the row to a writer. The mutex guards just
 * the maps and rings, so pushes can go on while rows are computed and stored. A drained list is
 * gone from memory whether or not its insert succeeds.
 */
#include "inference/tuning/stats.h"

#include <algorithm>

namespace fp::tuning {

namespace {

// Takes the element at floor(q * n + 0.5), limited to the last index, without interpolating; the
// input must be sorted ascending. For n = 4, q = 0.5 gives 2.5 and index 2, while q = 0.95 gives
// 4.3, index 4, lowered to 3. An empty list yields 0.
double percentile(const std::vector<double>& sorted, double q) {
  const size_t n = sorted.size();
  if (n == 0) return 0;
  auto idx = static_cast<int64_t>(q * static_cast<double>(n) + 0.5);
  if (idx >= static_cast<int64_t>(n)) idx = static_cast<int64_t>(n) - 1;
  if (idx < 0) idx = 0;
  return sorted[static_cast<size_t>(idx)];
}

}  // namespace

StatsCollector::StatsCollector(int limit, std::shared_ptr<Clock> clock)
    : max_(limit > 0 ? static_cast<size_t>(limit) : 1), clock_(OrSystem(std::move(clock))) {}

void StatsCollector::Push(std::string_view device_id, std::string_view detector, Sample sample) {
  if (device_id.empty() || detector.empty()) return;
  if (sample.At == SysTime{}) sample.At = clock_->Now();
  std::lock_guard lk(mu_);
  auto cam = buckets_.find(device_id);
  // The key string is built only for a camera not seen yet; later lookups use the string_view
  // directly.
  if (cam == buckets_.end()) cam = buckets_.emplace(std::string(device_id), Map<List>{}).first;
  auto det = cam->second.find(detector);
  if (det == cam->second.end()) det = cam->second.emplace(std::string(detector), List{}).first;
  List& l = det->second;
  if (l.ring.size() < max_) {
    l.ring.push_back(sample);
    return;
  }
  l.ring[l.head] = sample;  // overwrite the oldest
  // Points at the oldest sample again. With max_ = 3 and pushes 1 to 5 the ring holds 4, 5, 3 and
  // head is 2.
  l.head = (l.head + 1) % max_;
}

std::vector<Sample> StatsCollector::Drain(std::string_view device_id, std::string_view detector) {
  List l;
  {
    std::lock_guard lk(mu_);
    auto cam = buckets_.find(device_id);
    if (cam == buckets_.end()) return {};
    auto det = cam->second.find(detector);
    if (det == cam->second.end() || det->second.ring.empty()) return {};
    // Moved out and erased under the lock, so each sample goes to one drain only and a concurrent
    // push starts a new list.
    l = std::move(det->second);
    cam->second.erase(det);
    if (cam->second.empty()) buckets_.erase(cam);
  }
  // Puts the oldest sample first: 4, 5, 3 with head 2 becomes 3, 4, 5. A ring that has not wrapped
  // has head 0 and stays as it is.
  std::rotate(l.ring.begin(), l.ring.begin() + static_cast<std::ptrdiff_t>(l.head), l.ring.end());
  return std::move(l.ring);
}

std::vector<BucketKey> StatsCollector::Snapshot() const {
  std::vector<BucketKey> keys;
  std::lock_guard lk(mu_);
  for (const auto& [cam, dets] : buckets_) {
    for (const auto& [det, list] : dets) {
      if (!list.ring.empty()) keys.push_back(BucketKey{cam, det});
    }
  }
  return keys;
}

std::optional<StatsBucket> Summarise(const std::vector<Sample>& samples) {
  // Also keeps the rates below from dividing by zero.
  if (samples.empty()) return std::nullopt;
  std::vector<double> scores, ious, speeds;
  scores.reserve(samples.size());
  int64_t invalid = 0, dedup = 0;
  for (const Sample& s : samples) {
    scores.push_back(static_cast<double>(s.Score));
    // Unknown overlaps and speeds are left out instead of counted as zero, so the motion
    // percentiles can rest on fewer samples than SampleCount. An overlap of 0 is a real
    // measurement and stays.
    if (s.MotionIoU >= 0) ious.push_back(static_cast<double>(s.MotionIoU));
    if (s.Speed > 0) speeds.push_back(static_cast<double>(s.Speed));
    if (s.Invalid) ++invalid;
    if (s.Dedup) ++dedup;
  }
  std::sort(scores.begin(), scores.end());
  std::sort(ious.begin(), ious.end());
  std::sort(speeds.begin(), speeds.end());
  const auto n = static_cast<double>(samples.size());
  StatsBucket p;
  p.SampleCount = static_cast<int64_t>(samples.size());
  p.ScoreP10 = percentile(scores, 0.1);
  p.ScoreP50 = percentile(scores, 0.5);
  p.ScoreP95 = percentile(scores, 0.95);
  p.InvalidRate = static_cast<double>(invalid) / n;
  p.DedupRate = static_cast<double>(dedup) / n;
  p.MotionP50IoU = percentile(ious, 0.5);
  p.MotionSpeedP50 = percentile(speeds, 0.5);
  p.MotionSpeedP95 = percentile(speeds, 0.95);
  return p;
}

Aggregator::Aggregator(AggregatorOptions opts)
    : collector_(opts.Collector),
      writer_(opts.Writer),
      final_writer_(opts.FinalWriter ? opts.FinalWriter : opts.Writer),
      period_(opts.Period),
      fps_(std::move(opts.FPS)),
      log_(opts.Logger ? *opts.Logger : logging::Default()),
      clock_(OrSystem(std::move(opts.Clock))) {}

std::unique_ptr<Aggregator> Aggregator::New(AggregatorOptions opts) {
  if (opts.Collector == nullptr || opts.Writer == nullptr) return nullptr;
  return std::unique_ptr<Aggregator>(new Aggregator(std::move(opts)));
}

void Aggregator::Pass(const Context& ctx, const StatsWriter& writer) {
  // Read once, so all rows of a pass carry the same time.
  const SysTime now = clock_->Now();
  for (const BucketKey& key : collector_->Snapshot()) {
    std::vector<Sample> samples = collector_->Drain(key.DeviceID, key.Detector);
    if (samples.empty()) continue;  // drained meanwhile
    auto sum = Summarise(samples);
    if (!sum) continue;
    StatsBucket& b = *sum;
    b.DeviceID = key.DeviceID;
    b.Detector = key.Detector;
    b.ObservedAt = now;
    b.FPSObserved = fps_ ? fps_(key.DeviceID) : 0;
    // A failed insert is logged and its samples are lost, but the remaining lists are still
    // written.
    if (auto r = writer.Insert(ctx, b); !r) {
      log_.Warn("camera_stats insert failed",
                {{"device", key.DeviceID}, {"detector", key.Detector}, {"error", r.error()}});
    }
  }
}

// Blocks until the context ends. The last pass needs a background context because ctx has ended by
// then and could make the writes fail.
Status Aggregator::Run(const Context& ctx) {
  {
    Ticker ticker(clock_, period_);
    while (ticker.Wait(ctx)) Tick(ctx);
  }
  // The samples gathered since the last pass are still written, at once.
  Pass(Context::Background(), *final_writer_);
  return ctx.Err();
}

}  // namespace fp::tuning
