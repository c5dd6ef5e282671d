/*
 * Samples camera frames for quality while the frame itself goes on to the inner sink. OnFrame
 * decides under mu_ whether the camera is due, copies the pixels, forwards the frame and starts a
 * thread running job, which computes the metrics, moves the streaks and reports what changed. The
 * in-flight flag, set in OnFrame and cleared by clearInflight, limits a camera to one job at a
 * time, and Drain waits on these flags.
 */
#include "framequality/sampler.h"

#include <fmt/format.h>

#include <cstring>
#include <system_error>
#include <utility>

#include "core/strings.h"
#include "core/options_check.h"
#include "core/thread_name.h"

namespace fp::framequality {

namespace {

SamplerOptions withDefaults(SamplerOptions o) {
  o.Now = OrSystem(std::move(o.Now));
  // The defaults replace the thresholds only as a set. With {20, 0, 0} the two zeros stay and are
  // used as given.
  if (o.Thresholds.DarkMaxLuma == 0 && o.Thresholds.BlownMinLuma == 0 && o.Thresholds.BlurryMaxLapVar == 0) {
    o.Thresholds = Thresholds{15, 245, 80};
  }
  return o;
}

}  // namespace

Sampler::Sampler(SamplerOptions o) : o_(withDefaults(std::move(o))) {}

Result<std::shared_ptr<Sampler>> NewSampler(SamplerOptions o) {
  // The checks read o before it is moved into the sampler. The constructor itself makes none of
  // them.
  auto st = FirstFailure({RequirePositive("framequality", "SampleInterval", o.SampleInterval),
                          RequirePositive("framequality", "BadStreak", o.BadStreak),
                          RequirePositive("framequality", "RecoveredStreak", o.RecoveredStreak)});
  if (!st) return Fail(st.error());
  return std::make_shared<Sampler>(std::move(o));
}

Sampler::~Sampler() {
  // A running job still needs mu_ and the maps. The threads are therefore joined here, before any
  // member is destroyed, and outside the lock, since a join under mu_ would block the very job it
  // waits for.
  std::unordered_map<std::string, std::jthread> workers;
  {
    std::lock_guard lk(mu_);
    workers.swap(workers_);
  }
  // jthread joins on destruction.
}

void Sampler::OnFrame(std::string_view deviceIDIn, std::string_view task, streamcapture::FrameRef frame) {
  if (!frame) return;
  const std::string deviceID(deviceIDIn);
  const SysTime now = o_.Now->Now();  // stored with the sample
  const SteadyTime mono = o_.Now->Steady();
  bool due = false;
  {
    std::lock_guard lk(mu_);
    auto it = last_.find(deviceID);
    // With a 10 s interval a frame after 9.9 s is still recent and one after exactly 10 s is not.
    const bool recent = it != last_.end() && mono - it->second < o_.SampleInterval;
    bool& busy = inflight_[deviceID];
    if (!recent && !busy) {
      // Time and flag are claimed in the same locked section as the test, so two calls for one
      // camera cannot both become due. A frame turned away because a job is busy leaves last_
      // alone, so the first frame after that job can be sampled at once.
      last_[deviceID] = mono;
      busy = true;
      due = true;
    }
  }

  // A packed copy of the pixels, so the frame can go on at once.
  std::vector<std::uint8_t> px;
  // Read now, because the frame is moved away before the job starts.
  const int w = frame->Width, h = frame->Height;
  if (due && w > 0 && h > 0 && !frame->BGR.empty()) {
    const int stride = frame->RowStride();
    const std::size_t rowBytes = static_cast<std::size_t>(w) * 3;
    const std::size_t need = static_cast<std::size_t>(stride) * (h - 1) + rowBytes;
    if (stride >= 3 * w && frame->BGR.size() >= need) {
      px.resize(rowBytes * h);
      for (int y = 0; y < h; ++y) {
        std::memcpy(px.data() + rowBytes * y, frame->BGR.data() + static_cast<std::size_t>(stride) * y, rowBytes);
      }
    }
  }

  if (o_.Inner) {
    o_.Inner->OnFrame(deviceIDIn, task, std::move(frame));
  } else {
    frame.Reset();
  }

  if (!due) return;
  // No usable pixels, so no job will clear the flag. Left set, it would stop all further samples
  // of this camera and keep Drain waiting. last_ stays stamped, so the next try waits a full
  // interval.
  if (px.empty()) {
    clearInflight(deviceID);
    return;
  }
  sampled_.fetch_add(1, std::memory_order_relaxed);
  std::jthread t;
  try {
    t = NamedThread("framequality", [this, deviceID, px = std::move(px), w, h, now]() mutable {
      // The copy has no row padding, hence stride 3 * w whatever the frame had.
      job(deviceID, std::move(px), w, h, 3 * w, now);
    });
  } catch (const std::system_error&) {
    // No thread to be had: skip this sample rather than fail the chain.
    clearInflight(deviceID);
    return;
  }
  // The camera's previous job thread has finished its work (the in-flight
  // flag was clear) but may still be on its way out, and it takes mu_ on
  // that way: it is swapped out under the lock and joined only after the
  // lock is released, never by assigning over it while the lock is held.
  std::jthread previous;
  {
    std::lock_guard lk(mu_);
    previous = std::exchange(workers_[deviceID], std::move(t));
  }
}

void Sampler::clearInflight(const std::string& deviceID) {
  {
    std::lock_guard lk(mu_);
    // Changed under mu_, so a Drain between its check and its wait cannot miss the notification
    // that follows.
    inflight_[deviceID] = false;
  }
  idle_.notify_all();
}

void Sampler::streak(const std::string& deviceID, const char* metric, bool bad, std::string detail,
                     std::vector<firing>& out) {
  // Events fire on a change only. With BadStreak 3, bad, bad, good, bad leaves the count at 1 and
  // fires nothing; three bad in a row fire "started" once, and further bad samples add no event.
  streakState& s = states_[{deviceID, metric}];
  if (bad) {
    s.consecBad++;
    s.consecGood = 0;
    if (!s.active && s.consecBad >= o_.BadStreak) {
      s.active = true;
      out.push_back({metric, "started", std::move(detail)});
    }
  } else {
    s.consecGood++;
    s.consecBad = 0;
    if (s.active && s.consecGood >= o_.RecoveredStreak) {
      s.active = false;
      out.push_back({metric, "recovered", std::move(detail)});
    }
  }
}

void Sampler::job(std::string deviceID, std::vector<std::uint8_t> px, int width, int height, int stride, SysTime at) {
  const MetricResult m = ComputeMetrics(px, width, height, stride, o_.Thresholds);
  std::vector<firing> fire;
  {
    std::lock_guard lk(mu_);
    bool frozen = false;
    auto prev = prevH_.find(deviceID);
    if (prev != prevH_.end()) {
      // Compared with the sample just before, so a camera's first sample is never frozen. With
      // BadStreak 3 it takes four equal hashes in a row to start a "frozen" problem.
      frozen = m.HashAvailable && prev->second == m.Hash;
      prev->second = m.Hash;
    } else {
      prevH_.emplace(deviceID, m.Hash);
    }
    const std::string luma = JsonObject().Fixed("mean_luma", m.MeanLuma, 2).Text();
    streak(deviceID, "dark", m.Dark, luma, fire);
    streak(deviceID, "blown", m.Blown, luma, fire);
    streak(deviceID, "blurry", m.Blurry, JsonObject().Fixed("lap_variance", m.LapVariance, 2).Text(), fire);
    streak(deviceID, "frozen", frozen, JsonObject().Str("hash", HexEncode(m.Hash.data(), 8)).Text(), fire);
  }
  // Reporting happens after mu_ is released, so a slow store does not hold up OnFrame for other
  // cameras. A failed Insert is ignored and the audit entry is still written.
  for (const auto& f : fire) {
    if (o_.Health) (void)o_.Health->Insert(Context::Background(), deviceID, f.metric, f.state, f.detail, at);
    Audit(o_.Audit, fmt::format("camera.quality.{}_{}", f.metric, f.state),
          JsonObject().Str("device_id", deviceID).Raw("detail", f.detail).Text());
  }
  // Cleared last, so when Drain sees the flag down the job's events have been reported too.
  clearInflight(deviceID);
}

void Sampler::Drain() {
  std::unique_lock lk(mu_);
  // Looks at all cameras at once and does not stop new samples; frames that keep arriving can
  // prolong the wait.
  auto idle = [&] {
    for (const auto& [_, busy] : inflight_)
      if (busy) return false;
    return true;
  };
  idle_.wait(lk, idle);
}

}  // namespace fp::framequality
