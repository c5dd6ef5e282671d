// Tasks with regions of their own: boxes found in different views of one
// capture meet in the whole picture, so a plate read in the plate task's
// region joins the vehicle found in the vehicle task's region.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "entitymanager/manager.h"
#include "inference/detect_runner.h"
#include "inference/detection_cache.h"
#include "inference/detector_test_support.h"
#include "inference/entity_bridge.h"
#include "inference/plate_reading.h"
#include "inference/session.h"
#include "streamcapture/frame.h"
#include "testing/models.h"
#include "testing/tempdir.h"
#include "testing/build_paths.h"


namespace fp::inference {
namespace {

namespace em = entitymanager;

// The clock, both captures and the plate job all use this instant, so no time gap separates the
// plate from the vehicle.
const SysTime kT = SysTime{} + std::chrono::seconds(1'700'000'000);

// Two tasks of one camera: where each looks, and where the plate shows in
// the plate task's view. The generated detector finds its car at the
// centre of whatever the vehicle task's view shows (a quarter of it each
// way), so the plate is placed inside that car in the whole picture.
struct ViewCase {
  // Becomes the test's name suffix through the generator at the end of the file, so it must be
  // unique, non-empty and made of letters, digits and underscores.
  std::string name;
  streamcapture::Rect vehicleView;
  streamcapture::Rect plateView;
  // Fractions of plateView, not of the whole picture. In the last case x is 0.19 in a view that
  // starts at 0.125 and is 0.5 wide, so the plate lies at 0.125 + 0.19 * 0.5 = 0.22 of the
  // picture.
  Rect plateInView;
  // Derived from vehicleView: its origin plus 0.375 of its size, and a quarter of its size each
  // way. A view half as wide from 0 gives x = 0.375 * 0.5 = 0.1875 and width 0.25 * 0.5 = 0.125.
  Rect carInPicture;
};

// Googletest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const ViewCase& c, std::ostream* os) { *os << c.name; }

class TaskViews : public ::testing::TestWithParam<ViewCase> {
 protected:
  void SetUp() override {
    auto d = testsupport::OpenGeneratedDetector(dir_.str());
    ASSERT_TRUE(d) << d.error().Text();
    session_ = d->Session;
    entry_ = d->Entry;
  }
  void TearDown() override {
    // Googletest runs TearDown even after a fatal failure in SetUp, when session_ is still null.
    if (session_) (void)session_->Close();
  }

  // A 64 x 64 capture at kT, as the view r of it.
  streamcapture::FrameRef View(const streamcapture::Rect& r) {
    auto f = pool_.Get(64, 64);
    // A repeating ramp from 0 to 250 gives the same non-uniform pixels in every run.
    for (size_t i = 0; i < f->BGR.size(); ++i) f->BGR[i] = static_cast<std::uint8_t>(i % 251);
    f->CapturedAt = kT;
    f->DeviceID = "cam-1";
    return f->CropView(r);
  }

  fp::testing::TempDir dir_;
  streamcapture::FramePool pool_;
  SessionPtr session_;
  DetectorEntry entry_;
};

// Runs the vehicle task first, then the plate job, against one bridge, manager and cache. The
// order matters: the plate can only join a vehicle that has already been observed.
TEST_P(TaskViews, PlateJoinsTheVehicleOfAnotherTasksView) {
  const ViewCase& c = GetParam();
  auto clock = std::make_shared<ManualClock>();
  clock->Set(kT);
  auto cache = NewDetectionCache(clock);
  em::Options mo = em::Defaults();
  mo.Now = clock;
  auto manager = std::make_shared<em::Manager>(mo);
  EntityBridgeOpts bo;
  bo.Manager = manager;
  bo.Clock = clock;
  EntityBridge bridge(std::move(bo));
  std::vector<em::FlushedEntity> flushed;
  manager->SetEmit([&](const Context&, em::FlushedEntity f) { flushed.push_back(std::move(f)); });

  // Two hooks report the car's box separately: one receives it in picture coordinates, the other
  // relative to the view and has to map it. Both must give the same result.
  std::vector<Rect> stationary;
  std::vector<Rect> stackedInPicture;
  DetectorHooks h;
  h.CachePut = [&](std::string_view dev, SysTime t, const Rect& view, const std::vector<Rect>& v,
                   const std::vector<Rect>& p) { cache->Put(dev, t, view, v, p); };
  h.ObserveVehicle = [&](std::string_view dev, std::string_view cls, SysTime t, const Rect& box, float score,
                         RawFrame crop) { return bridge.ObserveVehicle(dev, cls, t, box, score, ToPicture(std::move(crop))); };
  h.ObserveDetection = [&](std::string_view, const Rect& box, SysTime) { stationary.push_back(box); };
  h.Stack = [&](std::string_view, std::string_view, const Rect&, float, EmitInput in) {
    stackedInPicture.push_back(ViewToPicture(in.View, in.PrimaryBBox));
    return StackOutcome{true, false, 0};
  };
  // Each model name resolves to the fixture's single entry and session, whatever the runner asks
  // for.
  DetectorModels models{[&](std::string_view) -> const DetectorEntry* { return &entry_; },
                        [&](std::string_view) -> TensorRunner* { return session_.get(); }};
  DetectorOptions dopt;
  dopt.MinConfidence = -1;
  DetectorRunners runners(std::move(dopt), std::move(models), std::move(h));
  runners.RunCocoDetection("cam-1", "vehicle", View(c.vehicleView), {});

  // The boxes come from float arithmetic, so exact equality would be brittle. The tolerance is far
  // below one pixel of the capture, which is 1/64, about 0.016.
  auto near = [](const Rect& a, const Rect& b) {
    return std::abs(a.X - b.X) < 1e-4f && std::abs(a.Y - b.Y) < 1e-4f && std::abs(a.W - b.W) < 1e-4f &&
           std::abs(a.H - b.H) < 1e-4f;
  };
  // Fatal, because the next line indexes the first element.
  ASSERT_EQ(stationary.size(), 1u);
  EXPECT_TRUE(near(stationary[0], c.carInPicture)) << stationary[0].X << "," << stationary[0].Y;
  ASSERT_EQ(stackedInPicture.size(), 1u);
  EXPECT_TRUE(near(stackedInPicture[0], c.carInPicture));

  PlateStacker plates{PlateStackerOptions{std::chrono::seconds(-1), 1, [](const PlateReading&) {}, clock}};
  Dedup dedup;
  PlateOCRDeps d;
  d.HasRecogniser = d.HasDetector = d.HasCharset = true;
  // The stub ignores the pixels it is given, so whether the plate joins the car depends on the
  // boxes and not on what the crop shows.
  d.OCR = [](const RawFrame&) -> Result<std::vector<OCRReading>> {
    return std::vector<OCRReading>{{"abc1d23", 0.9f}};
  };
  d.Duplicates = &dedup;
  // The cache that CachePut received during the vehicle run. The job's dependencies hold plain
  // pointers, so these locals must outlive RunPlateOCR.
  d.Cache = cache.get();
  d.Plates = &plates;
  d.ObservePlate = [&](const PlateObservation& o) {
    bridge.ObservePlate(o.DeviceID, o.Text, o.Format, o.BBox, o.DetectorScore, o.OCRScore, ToPicture(o.Crop), o.At);
  };
  // The three callbacks share one FrameRef through this pointer. Release resets it for all of
  // them, so Crop and Snapshot have to be called before it.
  auto frame = std::make_shared<streamcapture::FrameRef>(View(c.plateView));
  PlateOCRJob job;
  job.DeviceID = "cam-1";
  job.CapturedAt = kT;
  job.View = ViewOf(**frame);
  job.PlateBBox = c.plateInView;
  job.PlateScore = 0.8f;
  job.Crop = [frame](const Rect& r) { return CropBGR(Image::Of(frame->Get()), r); };
  job.Snapshot = [frame] { return PackBGR(Image::Of(frame->Get())); };
  job.Release = [frame] { frame->Reset(); };
  RunPlateOCR(std::move(job), d);

  manager->FlushAll(Context::Background());
  // One entity means the two boxes met. In the second case an unmapped car would span 0.375 to
  // 0.625 and miss the plate at 0.22 to 0.28.
  ASSERT_EQ(flushed.size(), 1u) << "the plate made a placeholder vehicle of its own";
  const em::Entity& e = flushed[0].Entity;
  ASSERT_TRUE(e.Vehicle);
  EXPECT_EQ(e.Vehicle->Class, "car");
  ASSERT_TRUE(e.Plate);
  EXPECT_EQ(e.Plate->Text, "abc1d23");
  // The local pointer is still alive here, so the plate frame can only have gone back to the pool
  // through the job's Release.
  EXPECT_EQ(pool_.InFlight(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Regions, TaskViews,
    ::testing::Values(
        ViewCase{"both_whole_picture", {0, 0, 1, 1}, {0, 0, 1, 1}, {0.47f, 0.48f, 0.06f, 0.03f},
                 {0.375f, 0.375f, 0.25f, 0.25f}},
        ViewCase{"vehicle_region_plate_whole_picture", {0, 0, 0.5, 0.5}, {0, 0, 1, 1}, {0.22f, 0.23f, 0.06f, 0.03f},
                 {0.1875f, 0.1875f, 0.125f, 0.125f}},
        ViewCase{"regions_that_differ", {0, 0, 0.5, 0.5}, {0.125, 0.125, 0.5, 0.5}, {0.19f, 0.21f, 0.12f, 0.06f},
                 {0.1875f, 0.1875f, 0.125f, 0.125f}}),
    [](const ::testing::TestParamInfo<ViewCase>& i) { return i.param.name; });

}  // namespace
}  // namespace fp::inference
