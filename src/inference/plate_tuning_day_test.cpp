// A simulated day of a steady road, driven through the real plate-reading
// runner (duplicate filter, plate stacker, the detection's owed sample), the
// statistics collector and aggregator over a real state.db, and the
// auto-tuner with the rule policy, on a manual clock. The hourly evaluation
// reads only the newest 5-minute bucket, so each hour simulates its last
// five and a half minutes (half a minute of lead-in fills the filter and
// the stacker as a road would) and skips the rest.
//
// The plate stacker groups with the camera's tuned plate window, as the
// agent wires it. The steady road must leave the plate knobs within one
// step of their defaults; a road where every plate comes back after its
// group closed (two plate events for one vehicle) must make the dedup rule
// widen the plate window; a parked car seen with gaps must settle once the
// window covers them. The tables are printed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/timefmt.h"
#include "inference/dedup.h"
#include "inference/owed_sample.h"
#include "inference/plate_reading.h"
#include "inference/stacker.h"
#include "inference/tuning/autotuner.h"
#include "inference/tuning/provider.h"
#include "inference/tuning/rules.h"
#include "inference/tuning/stats.h"
#include "inference/tuning/store_adapters.h"
#include "inference/tuning/tuning.h"
#include "storage/repositories/camera_stats.h"
#include "storage/repositories/test_util.h"
#include "storage/repositories/tuning.h"

namespace fp::inference {
namespace {

using namespace std::chrono_literals;
namespace repo = repositories;

const std::string kCam = "cam-road";
constexpr int kFramesPerSecond = 15;  // the plate task's rate
constexpr double kMisreadShare = 0.10;
// Misreads that fail both formats: all but the one place in seven.
constexpr double kInvalidShare = kMisreadShare * 6 / 7;

// One visit of a vehicle: when it comes into view after the vehicle's
// arrival, and for how long.
struct Visit {
  Duration After;
  Duration Length;
};

struct Scene {
  const char* Name;
  Duration Every;              // a vehicle arrives this often
  std::vector<Visit> Visits;   // each vehicle's visits
  bool Parked = false;         // the vehicle stands still instead of crossing
};

// One hour's row of the table: what the evaluation read and what it left.
struct HourRow {
  int64_t Samples = 0;
  double DedupRate = 0;
  double InvalidRate = 0;
  float PlateThreshold = 0;
  int64_t PlateWindowMs = 0;
  std::string Fired;  // "(frozen)" when the camera was skipped
};

struct DayResult {
  std::vector<HourRow> Hours;
  int64_t Vehicles = 0;
  int64_t PlateEvents = 0;
  // Plate events by vehicle plate: the event's text is the plate or a
  // misread of it (one edit away).
  std::map<std::string, int> EventsByPlate;
  // The hour (from 0) each vehicle plate came in.
  std::map<std::string, size_t> HourOf;
};

class PlateTuningDayTest : public repo::StoreTest {
 protected:
  // A plate of the "mercosul" form, different for every vehicle.
  std::string PlateText() {
    std::string s(7, 'A');
    for (int i : {0, 1, 2, 4}) s[i] = static_cast<char>('A' + letter_(rng_));
    for (int i : {3, 5, 6}) s[i] = static_cast<char>('0' + digit_(rng_));
    return s;
  }
  // The plate with one character the normalisation cannot repair: a 7 where
  // a letter belongs, an X where a digit does. A 7 in the fifth place reads
  // as a valid plate of the other format, as such a misread would.
  std::string Misread(std::string text) {
    const int at = position_(rng_);
    text[at] = (at == 3 || at == 5 || at == 6) ? 'X' : '7';
    return text;
  }

  DayResult RunDay(const Scene& scene) {
    auto clock = std::make_shared<ManualClock>();
    clock->Set(FromUnixSeconds(1767225600));  // 2026-01-01 00:00 UTC
    const SysTime day = clock->Now();
    const Context& ctx = Context::Background();

    tuning::CameraTuningAdapter tuningStore(repo::NewCameraTuning(db(), clock));
    tuning::CameraStatsAdapter statsStore(repo::NewCameraStats(db(), clock));
    tuning::CameraTuningHistoryAdapter history(repo::NewCameraTuningHistory(db(), clock));
    auto made = tuning::NewCachedProvider(ctx, tuningStore);
    EXPECT_TRUE(made);
    // The auto-tuner writes the knobs through it, the plate stacker reads
    // the camera's window from it.
    std::shared_ptr<tuning::CachedProvider> provider = std::move(*made);
    auto collector = std::make_shared<tuning::StatsCollector>(tuning::kStatsSampleLimit, clock);
    auto aggregator = tuning::Aggregator::New(tuning::AggregatorOptions{
        .Collector = collector.get(),
        .Writer = &statsStore,
        .Period = 5min,
        .FPS = [](std::string_view) { return static_cast<double>(kFramesPerSecond); },
        .Clock = clock});
    tuning::AutoTunerOptions to;
    to.Store = &tuningStore;
    to.Stats = &statsStore;
    to.History = &history;
    to.Provider = provider.get();
    to.Devices = [](const Context&) -> Result<std::vector<std::string>> { return std::vector<std::string>{kCam}; };
    to.Policy = std::make_shared<tuning::RuleBasedPolicy>();
    to.Clock = clock;
    auto tuner = tuning::AutoTuner::New(std::move(to));

    DayResult out;
    Dedup dedup;
    std::vector<std::string> truths;  // in arrival order
    PlateStacker plates(PlateStackerOptions{0s, 1,
                                            [&](const PlateReading& r) {
                                              ++out.PlateEvents;
                                              // The vehicles in view lately are the newest ones.
                                              for (auto it = truths.rbegin(); it != truths.rend(); ++it) {
                                                if (Levenshtein(*it, r.Text) <= 1) {
                                                  ++out.EventsByPlate[*it];
                                                  break;
                                                }
                                              }
                                            },
                                            clock, tuning::PlateWinMax, PlateWindowsFrom(provider)});
    std::vector<OCRReading> next;
    PlateOCRDeps deps;
    deps.HasRecogniser = deps.HasDetector = deps.HasCharset = true;
    deps.Normalise = true;
    deps.OCR = [&next](const RawFrame&) -> Result<std::vector<OCRReading>> { return next; };
    deps.Duplicates = &dedup;
    deps.Plates = &plates;

    // The stacker's task and the aggregator tick on the clock as they
    // would while the frames come in.
    SysTime nextClose = day, nextAggregate = day + 5min;
    auto runUntil = [&](SysTime t) {
      while (nextClose <= t) {
        plates.CloseDue(nextClose);
        nextClose += plates.TickEvery();
      }
      while (nextAggregate <= t) {
        clock->Set(nextAggregate);
        aggregator->Tick(ctx);
        nextAggregate += 5min;
      }
      clock->Set(t);
    };
    const Duration frame = std::chrono::duration_cast<Duration>(1s) / kFramesPerSecond;
    std::uniform_real_distribution<float> detScore(0.6f, 0.95f), ocrScore(0.7f, 0.99f);

    for (int hour = 0; hour < 24; ++hour) {
      const SysTime end = day + std::chrono::hours(hour + 1);
      // The next arrival on the scene's beat at or after the lead-in.
      const SysTime leadIn = end - 5min - 30s;
      SysTime arrival = day + ((leadIn - day + scene.Every - 1ns) / scene.Every) * scene.Every;
      nextClose = std::max(nextClose, leadIn);
      nextAggregate = std::max(nextAggregate, end - 5min);
      for (; arrival + scene.Visits.back().After + scene.Visits.back().Length <= end; arrival += scene.Every) {
        ++out.Vehicles;
        const std::string text = PlateText();
        truths.push_back(text);
        out.HourOf[text] = static_cast<size_t>(hour);
        for (const Visit& v : scene.Visits) {
          const int frames = static_cast<int>(v.Length / frame);
          for (int f = 0; f < frames; ++f) {
            const SysTime at = arrival + v.After + f * frame;
            runUntil(at);
            const bool misread = misread_(rng_) < kMisreadShare;
            next = {{misread ? Misread(text) : text, ocrScore(rng_)}};
            PlateOCRJob job;
            job.DeviceID = kCam;
            job.CapturedAt = at;
            // The plate crosses the picture from left to right, or stands.
            const float x = scene.Parked ? 0.45f : 0.2f + 0.5f * static_cast<float>(f) / static_cast<float>(frames);
            job.PlateBBox = Rect{x, 0.6f, 0.08f, 0.04f};
            job.PlateScore = detScore(rng_);
            job.Crop = [](const Rect&) { return RawFrame{1, 1, {1, 2, 3}}; };
            job.Snapshot = [] { return RawFrame{1, 1, {1, 2, 3}}; };
            job.Release = [] {};
            job.Sample = PlateSampleOwed(collector, kCam, at, job.PlateScore);
            RunPlateOCR(std::move(job), deps);
          }
        }
      }
      runUntil(end);
      tuner->Tick(ctx);

      HourRow row;
      auto buckets = statsStore.Recent(ctx, kCam, "plate", 1h, 1);
      EXPECT_TRUE(buckets && !buckets->empty());
      if (buckets && !buckets->empty()) {
        row.Samples = buckets->front().SampleCount;
        row.DedupRate = buckets->front().DedupRate;
        row.InvalidRate = buckets->front().InvalidRate;
      }
      const tuning::Tuning t = provider->For(kCam);
      row.PlateThreshold = t.PlateThreshold;
      row.PlateWindowMs = std::chrono::duration_cast<std::chrono::milliseconds>(t.PlateWindow).count();
      auto rows = history.Recent(ctx, kCam, 1);
      const bool evaluated = rows && !rows->empty() && rows->front().EvaluatedAt == end;
      row.Fired = evaluated ? rows->front().RulesFired : "(frozen)";
      out.Hours.push_back(row);
    }
    return out;
  }

  static void Print(const Scene& scene, const DayResult& r) {
    int64_t once = 0, more = 0;
    for (const auto& [plate, n] : r.EventsByPlate) (n == 1 ? once : more) += 1;
    std::printf("\n%s: %lld vehicles, %lld plate events; vehicles with one event %lld, with more %lld\n",
                scene.Name, static_cast<long long>(r.Vehicles), static_cast<long long>(r.PlateEvents),
                static_cast<long long>(once), static_cast<long long>(more));
    std::printf("| hour | samples | dedup rate | invalid rate | plate_threshold | plate_window_ms | rules fired |\n");
    std::printf("|------|---------|------------|--------------|-----------------|-----------------|-------------|\n");
    for (size_t h = 0; h < r.Hours.size(); ++h) {
      const HourRow& row = r.Hours[h];
      std::printf("| %4zu | %7lld | %10.3f | %12.3f | %15.3f | %15lld | %s |\n", h + 1,
                  static_cast<long long>(row.Samples), row.DedupRate, row.InvalidRate, row.PlateThreshold,
                  static_cast<long long>(row.PlateWindowMs), row.Fired.empty() ? "-" : row.Fired.c_str());
    }
  }

  std::mt19937 rng_{38};
  std::uniform_int_distribution<int> letter_{0, 25}, digit_{0, 9}, position_{0, 6};
  std::uniform_real_distribution<double> misread_{0, 1};
};

// A vehicle every 5 s, each in view 2 s, read on every frame with one
// reading in ten a misread: nothing here asks for other plate knobs.
TEST_F(PlateTuningDayTest, SteadyRoadLeavesThePlateKnobsWithinOneStep) {
  const Scene scene{"steady road", 5s, {{0s, 2s}}};
  const DayResult r = RunDay(scene);
  Print(scene, r);
  const tuning::Tuning d = tuning::Defaults();
  const int64_t defaultWindowMs = std::chrono::duration_cast<std::chrono::milliseconds>(d.PlateWindow).count();
  ASSERT_EQ(r.Hours.size(), 24u);
  for (size_t h = 0; h < r.Hours.size(); ++h) {
    SCOPED_TRACE("hour " + std::to_string(h + 1));
    const HourRow& row = r.Hours[h];
    EXPECT_GT(row.Samples, 1500) << "every detection of the bucket's five minutes";
    EXPECT_LT(row.DedupRate, 0.05);
    EXPECT_NEAR(row.InvalidRate, kInvalidShare, 0.03);
    // One step is the rule's delta, within its 15 % cap.
    EXPECT_NEAR(row.PlateThreshold, d.PlateThreshold, 0.03f + 1e-6f);
    EXPECT_LE(std::abs(row.PlateWindowMs - defaultWindowMs), 300);
  }
}

// The same plate back 3 s after it left, after its group closed: two plate
// events for one vehicle, which a longer plate window merges. The rule
// widens the window until it covers the gap; from then on each vehicle is
// one plate event.
TEST_F(PlateTuningDayTest, PlateBackAfterTheWindowWidensThePlateWindow) {
  const Scene scene{"plate back after the window", 10s, {{0s, 2s}, {5s, 2s}}};
  const DayResult r = RunDay(scene);
  Print(scene, r);
  ASSERT_EQ(r.Hours.size(), 24u);
  EXPECT_GT(r.Hours.front().DedupRate, 0.3);
  EXPECT_NE(r.Hours.front().Fired.find("high_dedup_rate"), std::string::npos);
  EXPECT_GT(r.Hours.back().PlateWindowMs, 2000);
  // The gap from the first visit's last frame to the second's first.
  const int64_t gapMs = 3000 + 1000 / kFramesPerSecond;
  size_t covered = r.Hours.size();  // the first hour that ran with a window over the gap
  for (size_t h = 0; h + 1 < r.Hours.size(); ++h) {
    if (r.Hours[h].PlateWindowMs > gapMs) {
      covered = h + 1;
      break;
    }
  }
  ASSERT_LT(covered, r.Hours.size());
  int64_t before = 0, twiceBefore = 0, after = 0, onceAfter = 0;
  for (const auto& [plate, hour] : r.HourOf) {
    const auto it = r.EventsByPlate.find(plate);
    const int n = it == r.EventsByPlate.end() ? 0 : it->second;
    if (hour < covered) {
      ++before;
      twiceBefore += n >= 2 ? 1 : 0;
    } else {
      ++after;
      onceAfter += n == 1 ? 1 : 0;
    }
  }
  EXPECT_GT(twiceBefore, before * 9 / 10) << "two plate events for one vehicle while the window is short";
  EXPECT_GT(onceAfter, after * 9 / 10) << "one plate event for one vehicle once the window covers the gap";
  for (size_t h = covered; h < r.Hours.size(); ++h) EXPECT_LE(r.Hours[h].DedupRate, 0.3) << "hour " << h + 1;
}

// A car parked in view for a minute, its plate hidden for 2.5 s after every
// 1.5 s in sight (people walking past it): at the default window each
// sighting after the first is a repeat group, so the dedup rule widens the
// plate window, and once the window the stacker groups with covers the
// gaps the car is one visit again: the rate falls under the rule's 0.3 and
// the window stays where it is.
TEST_F(PlateTuningDayTest, ParkedCarWithGapsSettlesOnceTheWindowCoversTheGaps) {
  std::vector<Visit> sightings;
  for (int k = 0; k < 15; ++k) sightings.push_back({k * 4s, 1500ms});
  const Scene scene{"parked car with gaps", 60s, sightings, true};
  const DayResult r = RunDay(scene);
  Print(scene, r);
  ASSERT_EQ(r.Hours.size(), 24u);
  EXPECT_GT(r.Hours.front().DedupRate, 0.3);
  EXPECT_NE(r.Hours.front().Fired.find("high_dedup_rate"), std::string::npos);
  // The gap from a sighting's last frame to the next one's first.
  const int64_t gapMs = 2500 + 1000 / kFramesPerSecond;
  const HourRow& last = r.Hours.back();
  EXPECT_GT(last.PlateWindowMs, gapMs);
  EXPECT_LT(last.PlateWindowMs, std::chrono::duration_cast<std::chrono::milliseconds>(tuning::PlateWinMax).count())
      << "the window stopped once it covered the gaps";
  size_t settled = r.Hours.size();
  for (size_t h = 0; h < r.Hours.size(); ++h) {
    if (r.Hours[h].PlateWindowMs > gapMs) {
      settled = h;
      break;
    }
  }
  ASSERT_LT(settled, r.Hours.size() / 2) << "the window covers the gaps within half a day";
  // The evaluation after the change reads a bucket of the wider window.
  for (size_t h = settled + 1; h < r.Hours.size(); ++h) {
    SCOPED_TRACE("hour " + std::to_string(h + 1));
    EXPECT_LE(r.Hours[h].DedupRate, 0.3);
    EXPECT_EQ(r.Hours[h].PlateWindowMs, last.PlateWindowMs);
  }
  int once = 0;
  for (const auto& [plate, n] : r.EventsByPlate) once += n == 1 ? 1 : 0;
  EXPECT_GT(once, r.Vehicles / 2) << "most parked cars are one plate event";
}

}  // namespace
}  // namespace fp::inference
