// A plate that stays in view: what the plate stacker holds over a long
// visit, and the window it groups a visit with. Both run the real
// plate-reading runner, duplicate filter and plate stacker on a manual
// clock; the OCR step is a fixed reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "inference/dedup.h"
#include "inference/plate_reading.h"
#include "inference/stacker.h"
#include "inference/tuning/provider.h"
#include "inference/tuning/store_adapters.h"
#include "inference/tuning/tuning.h"
#include "storage/repositories/test_util.h"
#include "storage/repositories/tuning.h"

namespace fp::inference {
namespace {

using namespace std::chrono_literals;

const std::string kGateCam = "cam-gate";
const std::string kParkedPlate = "ABC1D23";
constexpr int kPlateRate = 15;  // the plate task's rate
const Duration kPlateFrame = std::chrono::duration_cast<Duration>(1s) / kPlateRate;
const Rect kPlateBox{0.45f, 0.6f, 0.08f, 0.04f};  // where the parked car's plate stands

// One camera's plate path: frames in, plate events out.
struct PlatePath {
  explicit PlatePath(std::shared_ptr<ManualClock> c, PlateWindowFunc windows = {})
      : clock(std::move(c)),
        plates(PlateStackerOptions{0s, 1, [this](const PlateReading& r) { released.push_back(Released{r.Text, r.Confidence, r.At}); },
                                   clock, tuning::PlateWinMax, std::move(windows)}) {
    deps.HasRecogniser = deps.HasDetector = deps.HasCharset = true;
    deps.Normalise = true;
    deps.OCR = [this](const RawFrame&) -> Result<std::vector<OCRReading>> {
      return std::vector<OCRReading>{{kParkedPlate, confidence}};
    };
    deps.Duplicates = &dedup;
    deps.Plates = &plates;
    deps.Reward = [this](std::string_view, SysTime at, PlateRewardSignal s, double) {
      if (s == PlateRewardSignal::Emitted) pushed[at] = confidence;
    };
    nextTick = clock->Now();
  }

  // The stacker's task ticks on the clock up to t.
  void RunUntil(SysTime t) {
    for (; nextTick <= t; nextTick += plates.TickEvery()) plates.CloseDue(nextTick);
    clock->Set(t);
  }

  // One frame of the plate task at t; the sample's duplicate mark is kept.
  void Read(SysTime at, const RawFrame& frame) {
    RunUntil(at);
    PlateOCRJob job;
    job.DeviceID = kGateCam;
    job.CapturedAt = at;
    job.PlateBBox = kPlateBox;
    job.PlateScore = 0.8f;
    // Pictures of the frame's and the box's sizes (their pixels do not
    // matter here).
    job.Crop = [&frame](const Rect& r) {
      const int w = std::max(1, static_cast<int>(r.W * static_cast<float>(frame.Width)));
      const int h = std::max(1, static_cast<int>(r.H * static_cast<float>(frame.Height)));
      return RawFrame{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3, 9)};
    };
    job.Snapshot = [&frame] { return RawFrame{frame.Width, frame.Height, std::vector<uint8_t>(frame.BGR.size(), 7)}; };
    job.Release = [] {};
    job.Sample = OwedSample([this](const tuning::Sample& s) { duplicates += s.Dedup ? 1 : 0; },
                            tuning::Sample{at, job.PlateScore, false, false, -1, 0});
    RunPlateOCR(std::move(job), deps);
  }

  struct Released {
    std::string Text;
    float Confidence;
    SysTime At;
  };
  std::shared_ptr<ManualClock> clock;
  Dedup dedup;
  PlateStacker plates;
  PlateOCRDeps deps;
  float confidence = 0.8f;            // of the next reading
  std::map<SysTime, float> pushed;    // readings the filter let through
  std::vector<Released> released;     // plate events
  int duplicates = 0;                 // samples marked duplicate
  SysTime nextTick{};
};

// A car parked in front of the camera for ten minutes, its plate read on
// every frame of 1080p: the filter lets a reading through every 5 s, and
// each carries the whole frame and its crops. The plate's group holds one
// reading's pictures all along (the best so far, the one it releases), and
// the visit ends in one plate event with the best reading of the ten
// minutes.
TEST(PlateVisitTest, AParkedPlateHoldsOneReadingsPicturesForTenMinutes) {
  const RawFrame frame{1920, 1080, std::vector<uint8_t>(size_t{1920} * 1080 * 3, 7)};
  const size_t frameBytes = frame.BGR.size();
  // One reading: the snapshot, and crops that are parts of the same frame.
  const size_t bound = 2 * frameBytes;

  auto clock = std::make_shared<ManualClock>();
  PlatePath path(clock);
  const SysTime t0 = clock->Now();
  const int frames = 10 * 60 * kPlateRate;
  size_t most = 0;
  for (int f = 0; f < frames; ++f) {
    // The reading's confidence wanders; its best moments come late, for
    // longer than the filter holds a reading back.
    const int late = f - 7 * 60 * kPlateRate;
    path.confidence = late >= 0 && late < 6 * kPlateRate ? 0.97f : 0.70f + 0.01f * static_cast<float>(f % 20);
    path.Read(t0 + f * kPlateFrame, frame);
    const size_t held = path.plates.HeldBytes();
    most = std::max(most, held);
    ASSERT_LE(held, bound) << "after " << (f + 1) << " frames (" << path.pushed.size()
                           << " readings let through)";
  }
  EXPECT_GE(most, frameBytes) << "the group holds the reading it will release";
  EXPECT_GE(path.pushed.size(), 110u) << "a reading let through every 5 s or so";
  EXPECT_EQ(path.plates.PendingClusters(), 1);
  EXPECT_TRUE(path.released.empty()) << "the car has not left";
  EXPECT_EQ(path.duplicates, 0) << "one visit has no repeats";

  // The car leaves: the group goes quiet and releases the visit's best.
  path.RunUntil(t0 + frames * kPlateFrame + 3s);
  ASSERT_EQ(path.released.size(), 1u);
  const auto best = std::max_element(path.pushed.begin(), path.pushed.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
  EXPECT_EQ(path.released[0].At, best->first);
  EXPECT_FLOAT_EQ(path.released[0].Confidence, best->second);
  EXPECT_FLOAT_EQ(path.released[0].Confidence, 0.97f);
  EXPECT_EQ(path.plates.HeldBytes(), 0u);
}

class PlateWindowTest : public repositories::StoreTest {};

// A plate seen for 1.5 s, hidden for 3 s (someone walking past the parked
// car), seen again for 1.5 s, with the camera's plate window set in its
// tuning row and handed out by the provider the agent reads: at 2 s the
// two sightings are two groups and the second one's readings are repeats;
// at 4 s they are one visit. The window moves on the same stacker, as a
// change by the rules, the console or the platform does.
TEST_F(PlateWindowTest, TheTunedWindowIsTheWindowTheStackerGroupsWith) {
  auto clock = std::make_shared<ManualClock>();
  tuning::CameraTuningAdapter store(repositories::NewCameraTuning(db(), clock));
  auto made = tuning::NewCachedProvider(ctx(), store);
  ASSERT_TRUE(made);
  std::shared_ptr<tuning::CachedProvider> provider = std::move(*made);
  auto setWindow = [&](Duration w) {
    tuning::Tuning t = tuning::Defaults();
    t.PlateWindow = w;
    tuning::StoredTuning row = tuning::ToStored(t);
    row.DeviceID = kGateCam;
    auto st = store.Upsert(ctx(), row, "manual");
    ASSERT_TRUE(st) << st.error().Text();
    provider->Invalidate(ctx(), kGateCam);
    ASSERT_EQ(provider->For(kGateCam).PlateWindow, w);
  };
  PlatePath path(clock, PlateWindowsFrom(provider));
  const RawFrame frame{64, 36, std::vector<uint8_t>(size_t{64} * 36 * 3, 5)};

  struct Case {
    Duration window;
    size_t events;
    bool repeats;  // the second sighting's readings are marked duplicate
  } cases[] = {{2s, 2, true}, {4s, 1, false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(tc.window).count()) + " ms");
    setWindow(tc.window);
    EXPECT_EQ(path.plates.WindowFor(kGateCam), tc.window);
    path.released.clear();
    path.duplicates = 0;
    // Well apart from the last case's visit: past the repeat horizon.
    const SysTime start = clock->Now() + 10s;
    for (Duration seen : {Duration(0s), Duration(4500ms)}) {
      for (int f = 0; f < 1500ms / kPlateFrame; ++f) path.Read(start + seen + f * kPlateFrame, frame);
    }
    path.RunUntil(start + 6s + tc.window + 1s);
    EXPECT_EQ(path.released.size(), tc.events);
    EXPECT_EQ(path.duplicates > 0, tc.repeats) << path.duplicates;
    EXPECT_EQ(path.plates.PendingClusters(), 0);
  }
}

}  // namespace
}  // namespace fp::inference
