#include "motiongate/detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>

#include "core/files.h"
#include "domain/picture_region.h"
#include "motiongate/native/mg_native.h"
#include "motiongate/test_frames.h"
#include "streamcapture/command_line.h"
#include "streamcapture/device_config.h"
#include "streamcapture/snapshot.h"
#include "testing/tempdir.h"

namespace fp::motiongate {
namespace {

using streamcapture::Frame;
using streamcapture::FramePool;
using testframes::Box;
using testframes::Make;

Config Defaults() { return StartupConfig(25); }

// Detects on a frame and lets it go.
std::vector<Region> Feed(Detector& d, FramePool& pool, int w, int h, std::uint8_t bg, const std::vector<Box>& boxes,
                        std::string stream = "main") {
  auto got = d.Detect("cam-1", stream, Make(pool, w, h, bg, boxes, "cam-1", stream).Get());
  EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().Text());
  return got ? *got : std::vector<Region>{};
}

// Pixels of the frame a region covers.
struct Px {
  int x, y, w, h;
  bool operator==(const Px&) const = default;
};
Px ToPx(const Region& r, int w, int h) {
  return Px{static_cast<int>(std::lround(r.Rect.X * w)), static_cast<int>(std::lround(r.Rect.Y * h)),
            static_cast<int>(std::lround(r.Rect.W * w)), static_cast<int>(std::lround(r.Rect.H * h))};
}

class CountingMasks final : public MaskStore {
 public:
  std::string ByStream[3];  // "", "main", "sub"
  std::atomic<int> Calls{0};
  Result<StoredMasks> Get(const Context&, std::string_view, std::string_view stream) override {
    Calls++;
    int i = stream.empty() ? 0 : stream == "main" ? 1 : 2;
    StoredMasks m;
    m.JSON = ByStream[i].empty() ? "[]" : ByStream[i];
    return m;
  }
};

class FixedKnobs final : public KnobProvider {
 public:
  Knobs K;
  Knobs KnobsFor(std::string_view) override { return K; }
};

TEST(Detector, FirstAndUnchangedFramesReportNothing) {
  FramePool pool;
  auto d = NewDetectorFull(Defaults(), nullptr, nullptr);
  EXPECT_TRUE(Feed(*d, pool, 320, 180, 100, {{50, 50, 40, 40, 250}}).empty());
  EXPECT_TRUE(Feed(*d, pool, 320, 180, 100, {{50, 50, 40, 40, 250}}).empty());
  EXPECT_EQ(pool.InFlight(), 0);
}

// A rectangle that appears on a still background comes back as one region
// where it appeared; large frames are worked on downscaled.
TEST(Detector, MovingRectangleIsReportedWhereItAppeared) {
  struct Case {
    const char* name;
    int w, h;
    Box box;
    Px want;
    float energy;
  };
  const Case cases[] = {
      // Two dilation passes grow the box by two pixels on every side.
      {"working size", 320, 180, {100, 60, 40, 30, 250}, {98, 58, 44, 34}, 44.0f * 34.0f},
      // 1920 x 1080 works at 320 x 180 (s = 1/6): the box (100, 50, 50, 30)
      // of the working image, dilated to (98, 48, 54, 34), comes back times
      // six.
      {"large frame downscaled", 1920, 1080, {600, 300, 300, 180, 250}, {588, 288, 324, 204}, 54.0f * 34.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FramePool pool;
    auto d = NewDetectorFull(Defaults(), nullptr, nullptr);
    Feed(*d, pool, c.w, c.h, 100, {});
    auto rs = Feed(*d, pool, c.w, c.h, 100, {c.box});
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(ToPx(rs[0], c.w, c.h), c.want);
    EXPECT_FLOAT_EQ(rs[0].Energy, c.energy);
  }
}

TEST(Detector, UniformChangeAgainstThreshold) {
  struct Case {
    int change;
    bool reported;
  };
  // The background first moves 1.3 levels (1 in 8 bits) towards the new
  // frame: a change of 26 leaves 25, which is not above the threshold.
  for (Case c : {Case{26, false}, Case{30, true}}) {
    FramePool pool;
    auto d = NewDetectorFull(Defaults(), nullptr, nullptr);
    Feed(*d, pool, 320, 180, 100, {});
    auto rs = Feed(*d, pool, 320, 180, static_cast<std::uint8_t>(100 + c.change), {});
    EXPECT_EQ(!rs.empty(), c.reported) << "change " << c.change;
    if (c.reported) {
      ASSERT_EQ(rs.size(), 1u);
      EXPECT_EQ(ToPx(rs[0], 320, 180), (Px{0, 0, 320, 180}));
    }
  }
}

TEST(Detector, MinimumAreaFraction) {
  // 320 x 180 x 0.0015 = 86.4 working pixels; one dilation pass grows a
  // 7 x 7 square to 9 x 9 (81, dropped) and 8 x 7 to 10 x 9 (90, kept).
  struct Case {
    int w, h;
    bool kept;
  };
  for (Case c : {Case{7, 7, false}, Case{8, 7, true}}) {
    FramePool pool;
    Config cfg = Defaults();
    cfg.DilateIter = 1;
    auto d = NewDetectorFull(cfg, nullptr, nullptr);
    Feed(*d, pool, 320, 180, 100, {});
    auto rs = Feed(*d, pool, 320, 180, 100, {{100, 100, c.w, c.h, 250}});
    EXPECT_EQ(rs.size(), c.kept ? 1u : 0u) << c.w << "x" << c.h;
  }
}

TEST(Detector, SizeChangeRelearnsForOneFrame) {
  FramePool pool;
  auto d = NewDetectorFull(Defaults(), nullptr, nullptr);
  Feed(*d, pool, 320, 180, 100, {});
  EXPECT_TRUE(Feed(*d, pool, 160, 90, 100, {{10, 10, 30, 30, 250}}).empty());
  auto rs = Feed(*d, pool, 160, 90, 100, {{100, 40, 30, 30, 250}});
  ASSERT_FALSE(rs.empty());
  EXPECT_EQ(ToPx(rs[0], 160, 90).x, 98);
  EXPECT_EQ(pool.InFlight(), 0);
}

TEST(Detector, StreamsKeepTheirOwnBackground) {
  FramePool pool;
  auto d = NewDetectorFull(Defaults(), nullptr, nullptr);
  Feed(*d, pool, 320, 180, 100, {}, "main");
  // First frame of "sub": nothing, although it differs from "main".
  EXPECT_TRUE(Feed(*d, pool, 320, 180, 100, {{10, 10, 50, 50, 250}}, "sub").empty());
  EXPECT_EQ(Feed(*d, pool, 320, 180, 100, {{10, 10, 50, 50, 250}}, "main").size(), 1u);
}

TEST(Detector, MasksHideMotion) {
  FramePool pool;
  auto store = std::make_shared<CountingMasks>();
  // The left half of the picture is ignored.
  store->ByStream[0] = R"([{"points":[{"x":0,"y":0},{"x":0.5,"y":0},{"x":0.5,"y":1},{"x":0,"y":1}],"label":"tree"}])";
  auto d = NewDetectorFull(Defaults(), NewRepoMaskProvider(store), nullptr);
  Feed(*d, pool, 320, 180, 100, {});
  auto rs = Feed(*d, pool, 320, 180, 100, {{20, 20, 40, 40, 250}, {220, 100, 40, 40, 250}});
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(ToPx(rs[0], 320, 180), (Px{218, 98, 44, 44}));
}

// Masks are drawn over the whole picture: a frame that shows only its
// right half (cut by the agent, or by ffmpeg and carrying its Region) is
// masked where the mask lies in the picture, not where it would lie were
// the frame the whole picture.
TEST(Detector, MasksHideMotionWhereTheyLieInThePicture) {
  struct Case {
    std::string name;
    bool cutByFFmpeg;
  };
  for (const Case& c : {Case{"view cut by the agent", false}, Case{"frame cut by ffmpeg", true}}) {
    SCOPED_TRACE(c.name);
    FramePool pool;
    auto store = std::make_shared<CountingMasks>();
    // The left 60 % of the picture: the frame's left fifth.
    store->ByStream[0] = R"([{"points":[{"x":0,"y":0},{"x":0.6,"y":0},{"x":0.6,"y":1},{"x":0,"y":1}]}])";
    auto d = NewDetectorFull(Defaults(), NewRepoMaskProvider(store), nullptr);
    // The right half of a 640 x 180 picture, 320 x 180.
    auto rightHalf = [&](const std::vector<Box>& boxes) {
      if (c.cutByFFmpeg) {
        streamcapture::FrameRef f = Make(pool, 320, 180, 100, boxes);
        f->Region = streamcapture::Rect{0.5f, 0, 0.5f, 1};
        return f;
      }
      std::vector<Box> inPicture = boxes;
      for (auto& b : inPicture) b.x += 320;
      return Make(pool, 640, 180, 100, inPicture)->CropView(streamcapture::Rect{0.5, 0, 0.5, 1});
    };
    ASSERT_TRUE(d->Detect("cam-1", "main", rightHalf({}).Get()));
    // Motion at the frame's x 10 (picture 0.52, masked) and x 150 (picture
    // 0.73, not masked).
    auto got = d->Detect("cam-1", "main", rightHalf({{10, 60, 30, 30, 250}, {150, 60, 30, 30, 250}}).Get());
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(ToPx((*got)[0], 320, 180), (Px{148, 58, 34, 34}));
    EXPECT_EQ(pool.InFlight(), 0);
  }
}

// A camera with one stream whose only task has a region: ffmpeg cuts the
// stream, and so the snapshot the console shows, to that region, and the
// snapshot names its part of the picture. A polygon drawn over the
// snapshot's left half, placed in the picture as the console's mask editor
// places a point (the named part's corner plus the point's fraction of its
// size), hides motion exactly there in the frames the task sees: a change
// just left of the polygon's edge is hidden, one just right of it is not.
TEST(Detector, MaskDrawnOnACutOutSnapshotHidesMotionWhereDrawn) {
  auto cfg = streamcapture::ParseDeviceConfig(
      R"({"streams":{"main":{"url":"rtsp://cam.local/main"}},)"
      R"("tasks":{"vehicle":{"fps":5,"roi":{"x":0.5,"y":0.25,"w":0.28125,"h":0.5}}},"snapshot":{"every_seconds":5}})");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  ASSERT_EQ(cfg->Snapshot.Source, "main");
  auto cmd = streamcapture::BuildFFmpegArgs("main", *cfg, streamcapture::ProbeResult{1280, 720, 0});
  ASSERT_TRUE(cmd) << cmd.error().Text();
  ASSERT_TRUE(cmd->Cropped);
  const int w = cmd->Size.Width, h = cmd->Size.Height;
  ASSERT_EQ(w, 360);
  ASSERT_EQ(h, 360);

  // The snapshot, from a frame as the stream's reader hands it on.
  FramePool pool;
  fp::testing::TempDir dir;
  streamcapture::SnapshotWriter snapshots(streamcapture::SnapshotOpts{"cam-1", dir.str(), std::chrono::seconds(5), 85, nullptr, nullptr});
  {
    streamcapture::FrameRef f = Make(pool, w, h, 100);
    f->Region = cmd->Region;
    ASSERT_TRUE(snapshots.Write(*f));
  }
  auto jpg = ReadFile(streamcapture::SnapshotWriter::PathFor(dir.str(), "cam-1"));
  ASSERT_TRUE(jpg);
  auto shown = domain::PictureRegionOf(*jpg);
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, cmd->Region);

  // Drawn over the snapshot's left half, points as fractions of it.
  auto place = [&](double fx, double fy) {
    return "{\"x\":" + std::to_string(shown->X + fx * shown->W) + ",\"y\":" + std::to_string(shown->Y + fy * shown->H) + "}";
  };
  auto store = std::make_shared<CountingMasks>();
  store->ByStream[0] = "[{\"points\":[" + place(0, 0) + "," + place(0.5, 0) + "," + place(0.5, 1) + "," + place(0, 1) + "]}]";
  auto d = NewDetectorFull(Defaults(), NewRepoMaskProvider(store), nullptr);
  auto seen = [&](const std::vector<Box>& boxes) {
    streamcapture::FrameRef f = Make(pool, w, h, 100, boxes);
    f->Region = cmd->Region;
    auto got = d->Detect("cam-1", "main", f.Get());
    EXPECT_TRUE(got) << (got ? "" : got.error().Text());
    return got ? *got : std::vector<Region>{};
  };
  ASSERT_TRUE(seen({}).empty());
  // The polygon's edge is at the frame's x 180: changes left of it are
  // hidden; of one across it, only the part right of it is seen (give or
  // take the detector's two pixels of dilation).
  EXPECT_TRUE(seen({{20, 40, 40, 40, 250}, {130, 200, 40, 40, 250}}).empty());
  auto across = seen({{160, 100, 40, 40, 250}});
  ASSERT_EQ(across.size(), 1u);
  const Px px = ToPx(across[0], w, h);
  EXPECT_GE(px.x, 177);
  EXPECT_LE(px.x, 182);
  EXPECT_GE(px.x + px.w, 200);
  EXPECT_LE(px.x + px.w, 203);
  EXPECT_EQ(pool.InFlight(), 0);
}

TEST(Native, MaskOverEveryPixelYieldsNothing) {
  // No polygon reaches the last row (its scan line crosses no edge), so
  // the full bitmap is handed to the native step directly.
  mg_ctx* c = mg_ctx_new(0.05, 2);
  const int w = 640, h = 360;
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 3, 100);
  std::vector<std::uint8_t> mask(static_cast<std::size_t>(w) * h, 1);
  mg_box out[kMaxBoxes];
  ASSERT_EQ(mg_detect(c, px.data(), w, h, 3 * w, 0.0015, 25, mask.data(), out, kMaxBoxes), 0);
  std::fill(px.begin(), px.end(), 220);
  EXPECT_EQ(mg_detect(c, px.data(), w, h, 3 * w, 0.0015, 25, mask.data(), out, kMaxBoxes), 0);
  EXPECT_EQ(mg_detect(c, px.data(), w, h, 3 * w, 0.0015, 25, nullptr, out, kMaxBoxes), 1);
  mg_ctx_free(c);
}

TEST(Detector, MaskBitmapIsReadAtMostOncePerTenSeconds) {
  FramePool pool;
  auto clock = std::make_shared<ManualClock>();
  auto store = std::make_shared<CountingMasks>();
  store->ByStream[1] = R"([{"points":[{"x":0,"y":0},{"x":0.5,"y":0},{"x":0.5,"y":1}]}])";
  auto d = NewDetectorFull(Defaults(), NewRepoMaskProvider(store), nullptr, clock);
  for (int i = 0; i < 5; ++i) Feed(*d, pool, 320, 180, 100, {});
  EXPECT_EQ(store->Calls.load(), 1);
  clock->Advance(std::chrono::milliseconds(9999));
  Feed(*d, pool, 320, 180, 100, {});
  EXPECT_EQ(store->Calls.load(), 1);
  clock->Advance(std::chrono::milliseconds(1));
  Feed(*d, pool, 320, 180, 100, {});
  EXPECT_EQ(store->Calls.load(), 2);
  // A new frame size is a new cache entry.
  Feed(*d, pool, 160, 90, 100, {});
  EXPECT_EQ(store->Calls.load(), 3);
}

TEST(Detector, KnobsReplaceThresholdWhenPositive) {
  FramePool pool;
  auto knobs = std::make_shared<FixedKnobs>();
  knobs->K.Threshold = 60;
  auto d = NewDetectorFull(Defaults(), nullptr, knobs);
  Feed(*d, pool, 320, 180, 100, {});
  EXPECT_TRUE(Feed(*d, pool, 320, 180, 100, {{100, 60, 40, 30, 150}}).empty());  // difference ~48
  knobs->K.Threshold = 0;  // unset: the configured 25 holds again
  EXPECT_EQ(Feed(*d, pool, 320, 180, 100, {{100, 60, 40, 30, 150}}).size(), 1u);
}

TEST(Detector, CropViewIsReadAtItsStride) {
  FramePool pool;
  auto d = NewDetectorFull(Defaults(), nullptr, nullptr);
  auto detectRight = [&](const std::vector<Box>& boxes) {
    streamcapture::FrameRef view = Make(pool, 640, 180, 100, boxes)->CropView(streamcapture::Rect{0.5, 0, 0.5, 1});
    EXPECT_EQ(view->Width, 320);
    EXPECT_GT(view->RowStride(), 3 * view->Width);
    auto got = d->Detect("cam-1", "main", view.Get());
    return got.value_or(std::vector<Region>{});
  };
  detectRight({});
  // Motion on the left half lies outside the view.
  auto rs = detectRight({{10, 10, 40, 40, 250}, {420, 60, 40, 30, 250}});
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(ToPx(rs[0], 320, 180), (Px{98, 58, 44, 34}));
  EXPECT_EQ(pool.InFlight(), 0);
  EXPECT_EQ(pool.LiveViews(), 0);
}

TEST(Detector, InvalidFramesAreErrors) {
  FramePool pool;
  auto d = NewDetectorFull(Defaults(), nullptr, nullptr);
  auto none = d->Detect("cam-1", "main", nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "motiongate: invalid frame");
  auto empty = d->Detect("cam-1", "main", pool.Get(0, 0).Get());
  ASSERT_FALSE(empty);
  EXPECT_TRUE(Is(empty.error(), ErrInvalidFrame()));
}

TEST(Native, RefusesBadArgumentsWithMinusOne) {
  mg_ctx* c = mg_ctx_new(0.05, 0);
  ASSERT_NE(c, nullptr);
  std::vector<std::uint8_t> px(30 * 10 * 3, 100);
  mg_box out[4];
  EXPECT_EQ(mg_detect(nullptr, px.data(), 30, 10, 90, 0.0015, 25, nullptr, out, 4), -1);
  EXPECT_EQ(mg_detect(c, nullptr, 30, 10, 90, 0.0015, 25, nullptr, out, 4), -1);
  EXPECT_EQ(mg_detect(c, px.data(), 0, 10, 90, 0.0015, 25, nullptr, out, 4), -1);
  EXPECT_EQ(mg_detect(c, px.data(), 30, 10, 60, 0.0015, 25, nullptr, out, 4), -1);
  EXPECT_EQ(mg_detect(c, px.data(), 30, 10, 90, 0.0015, 25, nullptr, nullptr, 4), -1);
  EXPECT_EQ(mg_detect(c, px.data(), 30, 10, 90, 0.0015, 25, nullptr, out, 0), -1);
  EXPECT_EQ(mg_detect(c, px.data(), 30, 10, 90, 0.0015, 25, nullptr, out, 4), 0);
  mg_ctx_free(c);
  mg_ctx_free(nullptr);
}

TEST(Native, CapacityBoundsTheBoxes) {
  mg_ctx* c = mg_ctx_new(0.05, 1);
  const int w = 320, h = 180;
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 3, 100);
  mg_box out[3];
  ASSERT_EQ(mg_detect(c, px.data(), w, h, 3 * w, 0.0015, 25, nullptr, out, 3), 0);
  for (int i = 0; i < 6; ++i) {
    for (int y = 20; y < 40; ++y)
      for (int x = 10 + 50 * i; x < 30 + 50 * i; ++x)
        for (int ch = 0; ch < 3; ++ch) px[(static_cast<std::size_t>(y) * w + x) * 3 + ch] = 250;
  }
  EXPECT_EQ(mg_detect(c, px.data(), w, h, 3 * w, 0.0015, 25, nullptr, out, 3), 3);
  mg_ctx_free(c);
}

}  // namespace
}  // namespace fp::motiongate
