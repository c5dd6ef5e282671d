// The capacity drill's generated detectors on frames of its own scene,
// through the runners the agent runs them with: the manifest the drill
// writes, the letterbox, the decoder, the detection cache, the minimum
// confidence and the per-vehicle plate search. A drill whose detections
// were all dropped, or landed elsewhere than the picture shows them,
// would measure placeholders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include "inference/detect_runner.h"
#include "inference/detector_test_support.h"
#include "inference/detection_cache.h"
#include "inference/manifest.h"
#include "inference/plate_detect.h"
#include "inference/session.h"
#include "testing/build_paths.h"
#include "testing/models.h"
#include "testing/scene.h"
#include "testing/tempdir.h"

// Its own namespace: the suite's test files are compiled together.
namespace fp::inference::scene_models {
namespace {

namespace scene = fp::testing::scene;

const SysTime kT = SysTime{} + std::chrono::seconds(1'700'000'000);
// How far a found edge may lie from the drawn one, in frame pixels: the
// object detector sees the frame at a third of its size, and the edges'
// pixels are blended there.
constexpr double kTolerance = 6;

// Frames of the scene: the vehicle wholly in view near the left, in the
// middle, half out on the right, and two frames between vehicles.
const std::vector<int> kFrames = {0, 10, 25, 40, 52};

struct SceneModels {
  fp::testing::TempDir dir;
  std::map<std::string, DetectorEntry> entries;
  std::map<std::string, SessionPtr> sessions;
  std::map<int, std::vector<std::uint8_t>> pictures;
  std::string failure;

  SceneModels() {
    ::setenv("ORT_DYLIB_PATH", fp::testing::OrtLibrary(), 1);
    if (auto st = fp::testing::GenerateSceneModels(dir.str()); !st) {
      failure = st.error().Text();
      return;
    }
    auto manifest = ParseManifest(scene::Manifest());
    if (!manifest) {
      failure = manifest.error().Text();
      return;
    }
    for (const char* name : {kDefaultCocoModel, kPlateDetectorModel}) {
      const ManifestModel& m = manifest->Models.at(name);
      entries[name] = EntryOf(name, m);
      auto s = DefaultSessionFactory(SessionOptions{.ModelPath = ModelFilePath(dir.str(), m.Path),
                                                    .InputName = m.InputName,
                                                    .OutputName = m.OutputName,
                                                    .OutputNames = {},
                                                    .PreferredProvider = {"cpu"},
                                                    .IntraOpNumThreads = 1,
                                                    .InterOpNumThreads = 1});
      if (!s) {
        failure = s.error().Text();
        return;
      }
      sessions[name] = *s;
    }
    auto frames = scene::RenderFrames(kFrames, dir.str());
    if (!frames) {
      failure = frames.error().Text();
      return;
    }
    for (std::size_t i = 0; i < kFrames.size(); ++i) pictures[kFrames[i]] = std::move((*frames)[i]);
  }
  ~SceneModels() {
    for (auto& [name, s] : sessions) (void)s->Close();
  }

  DetectorModels Models() { return testsupport::ModelsByName(entries, sessions); }
};

streamcapture::FrameRef FrameOf(streamcapture::FramePool& pool, const std::vector<std::uint8_t>& picture) {
  streamcapture::FrameRef f = pool.Get(scene::kWidth, scene::kHeight);
  const std::size_t row = 3 * static_cast<std::size_t>(scene::kWidth);
  for (int y = 0; y < scene::kHeight; ++y) {
    std::memcpy(f->BGR.data() + static_cast<std::size_t>(y) * f->RowStride(), picture.data() + y * row, row);
  }
  f->CapturedAt = kT;
  f->DeviceID = "cam-1";
  return f;
}

Rect Fractions(const scene::PixelBox& b) {
  return MakeRect(b.X / scene::kWidth, b.Y / scene::kHeight, b.W / scene::kWidth, b.H / scene::kHeight);
}

// Each edge of the found box (fractions) against the drawn one (pixels).
void ExpectAt(const Rect& found, const scene::PixelBox& drawn, const char* what) {
  const double x0 = found.X * scene::kWidth, x1 = (found.X + found.W) * scene::kWidth;
  const double y0 = found.Y * scene::kHeight, y1 = (found.Y + found.H) * scene::kHeight;
  EXPECT_NEAR(x0, drawn.X, kTolerance) << what << " left edge";
  EXPECT_NEAR(x1, drawn.X + drawn.W, kTolerance) << what << " right edge";
  EXPECT_NEAR(y0, drawn.Y, kTolerance) << what << " top edge";
  EXPECT_NEAR(y1, drawn.Y + drawn.H, kTolerance) << what << " bottom edge";
}

// What the runners handed on for one frame.
struct Seen {
  std::vector<Rect> cached;  // vehicle boxes recorded in the detection cache
  struct Kept {
    Rect box;
    float score;
    std::string className;
  };
  std::vector<Kept> kept;  // vehicles past the minimum confidence
  std::vector<std::pair<Rect, float>> plates;  // plate boxes queued for reading
  std::vector<std::string> audits;
};

// The frame through the vehicle task's runner (with the motion regions
// given, as the motion gate sends them), then through the plate task's
// runner with what the cache holds of it, as the agent chains them.
Seen RunOn(SceneModels& models, int frame, const std::vector<Rect>& regions) {
  Seen seen;
  std::string lastClass;
  DetectorHooks h;
  h.Audit = [&](std::string_view k, std::string_view p) { seen.audits.push_back(std::string(k) + " " + std::string(p)); };
  h.CachePut = [&](std::string_view, SysTime, const Rect&, const std::vector<Rect>& v, const std::vector<Rect>&) {
    seen.cached = v;
  };
  h.CacheGet = [&](std::string_view, SysTime, const Rect&) -> std::optional<FrameBoxes> {
    if (seen.cached.empty()) return std::nullopt;
    return FrameBoxes{seen.cached, {}};
  };
  // The plate pass runs on every frame here, with or without a vehicle, so
  // that a plate box on an empty road would show.
  h.HasRecentVehicle = [](std::string_view, SysTime, Duration) { return true; };
  h.ObserveVehicle = [&](std::string_view, std::string_view cls, SysTime, const Rect&, float, RawFrame) {
    lastClass = std::string(cls);
    return 0.0f;
  };
  h.Stack = [&](std::string_view, std::string_view kind, const Rect& box, float score, EmitInput) {
    EXPECT_EQ(kind, "vehicle");
    seen.kept.push_back({box, score, lastClass});
    return StackOutcome{true, false, -1};
  };
  h.PushPlateOCR = [&](std::string_view, streamcapture::FrameRef, const Rect& box, float score) {
    seen.plates.emplace_back(box, score);
  };
  // The agent's own options: the minimum confidence at its default.
  DetectorRunners runners(DetectorOptions{}, models.Models(), std::move(h));
  streamcapture::FramePool pool;
  runners.RunCocoDetection("cam-1", "vehicle", FrameOf(pool, models.pictures.at(frame)), regions);
  runners.RunPlateDetection("cam-1", FrameOf(pool, models.pictures.at(frame)));
  return seen;
}

// With a vehicle in the frame: one vehicle past the minimum confidence and
// one plate, each where it was drawn, whether the whole frame or the
// vehicle's motion region is searched. Without: no box at all, not even in
// the detection cache below the minimum confidence. One set-up serves
// every case (it renders the frames and opens the sessions).
TEST(SceneModels, FindTheVehicleAndItsPlateWhereDrawnAndNothingOnAnEmptyRoad) {
  struct Case {
    const char* name;
    int frame;
    bool motionRegion;  // the vehicle's drawn box as the job's region
  };
  const Case cases[] = {
      {"near the left", 10, false},
      {"in the middle", 25, false},
      {"half out on the right", 40, false},
      {"in the middle, in its motion region", 25, true},
      {"half out, in its motion region", 40, true},
      {"the road before the first vehicle", 0, false},
      {"the road between vehicles", 52, false},
  };
  SceneModels models;
  ASSERT_TRUE(models.failure.empty()) << models.failure;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const scene::Drawn drawn = scene::DrawnAt(c.frame);
    ASSERT_EQ(drawn.Vehicle.has_value(), drawn.Plate.has_value()) << "a frame shows the plate with its vehicle";
    std::vector<Rect> regions;
    if (c.motionRegion) regions.push_back(Fractions(*drawn.Vehicle));
    const Seen seen = RunOn(models, c.frame, regions);
    EXPECT_TRUE(seen.audits.empty()) << seen.audits.front();
    if (!drawn.Vehicle) {
      EXPECT_TRUE(seen.cached.empty());
      EXPECT_TRUE(seen.kept.empty());
      EXPECT_TRUE(seen.plates.empty());
      continue;
    }
    ASSERT_EQ(seen.cached.size(), 1u);
    ExpectAt(seen.cached[0], *drawn.Vehicle, "cached vehicle");
    ASSERT_EQ(seen.kept.size(), 1u) << "the vehicle must pass the minimum confidence";
    EXPECT_GT(seen.kept[0].score, 0.9f);
    EXPECT_EQ(seen.kept[0].className, "car");
    ExpectAt(seen.kept[0].box, *drawn.Vehicle, "vehicle");

    ASSERT_EQ(seen.plates.size(), 1u);
    ExpectAt(seen.plates[0].first, *drawn.Plate, "plate");
  }
}

}  // namespace
}  // namespace fp::inference::scene_models
