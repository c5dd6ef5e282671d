// One frame of reference for every camera layout: the box the detector
// finds, the plate that joins it, the stationary region handed back for a
// re-check, the heat map's cells and a motion mask all live in fractions of
// the whole picture, whether a task's view is cut by the agent, cut by
// ffmpeg, or is the whole picture.
//
// The chain is the agent's own from the command line on: each stream's
// frames are read from a pipe as the captor reads ffmpeg's output (cut as
// the command line tells ffmpeg to cut it), then go through the stream's
// subscribers, the motion gate with its detector, mask, tracker and heat
// map, the detect runner, plate reading, the entity manager and the event
// emitter. The heat map is where all of it meets, so the test lives here.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "entitymanager/manager.h"
#include "inference/detect_runner.h"
#include "inference/detection_cache.h"
#include "inference/detector_test_support.h"
#include "inference/emitter.h"
#include "inference/entity_bridge.h"
#include "inference/intake.h"
#include "inference/plate_reading.h"
#include "motiongate/detector.h"
#include "motiongate/gate.h"
#include "motionheatmap/heatmap.h"
#include "motionheatmap/observers.h"
#include "storage/repositories/events.h"
#include "storage/storage.h"
#include "streamcapture/captor.h"
#include "streamcapture/command_line.h"
#include "streamcapture/consumers.h"
#include "streamcapture/device_config.h"
#include "testing/tempdir.h"

// LeakSanitizer: ONNX Runtime keeps a few bytes of its own for the life of
// the process; they are not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }

namespace fp::motionheatmap {
namespace {

namespace em = entitymanager;
namespace inf = inference;
namespace mg = motiongate;
namespace sc = streamcapture;
using namespace std::chrono_literals;

// The camera's picture: square, so the generated detector's box (the
// centre quarter of whatever it is shown) stays square in every view.
constexpr int kSide = 128;

struct Square {
  int x, y, side;
};
// Two squares light up on the second capture; the mask covers the first.
constexpr Square kMasked{72, 40, 12};
constexpr Square kMoving{104, 72, 12};
// The mask over kMasked, drawn over the whole picture (stored device-wide).
constexpr const char* kMask =
    R"([{"points":[{"x":0.5,"y":0.25},{"x":0.7,"y":0.25},{"x":0.7,"y":0.45},{"x":0.5,"y":0.45}]}])";

Rect Px(double x, double y, double w, double h) {
  return Rect{static_cast<float>(x / kSide), static_cast<float>(y / kSide), static_cast<float>(w / kSide),
              static_cast<float>(h / kSide)};
}

// The moving square where the detector reports it: two dilation passes
// grow it by two pixels on every side.
const Rect kMotion = Px(kMoving.x - 2, kMoving.y - 2, kMoving.side + 4, kMoving.side + 4);

struct Layout {
  std::string name;
  std::string tasks;  // the "tasks" member of the device settings
  Rect car;           // where the car the vehicle task's view shows lies in the picture
};

void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

// The vehicle task's region (64 x 64 pixels from 64, 32) puts the car at
// (88, 56, 16, 16); the plate task's region (32 x 32 pixels from 80, 48) is
// centred on that car, so a plate found in it joins the car.
constexpr const char* kVehicleROI = R"("roi":{"x":0.5,"y":0.25,"w":0.5,"h":0.5})";
constexpr const char* kPlateROI = R"("roi":{"x":0.625,"y":0.375,"w":0.25,"h":0.25})";
const Rect kCarInRegion = Px(88, 56, 16, 16);

std::string Tasks(const std::string& vehicle, const std::string& plate, const std::string& more = "") {
  return R"({"vehicle":{)" + vehicle + R"(},"plate":{)" + plate + "}" + more + "}";
}

const Layout kLayouts[] = {
    // Both tasks on "main": each subscriber cuts its own view.
    {"several_tasks_with_regions_on_one_stream",
     Tasks(std::string(R"("source":"main",)") + kVehicleROI, std::string(R"("source":"main",)") + kPlateROI),
     kCarInRegion},
    // One task on each stream: ffmpeg cuts both.
    {"one_task_with_a_region_cut_by_ffmpeg",
     Tasks(std::string(R"("source":"main",)") + kVehicleROI, std::string(R"("source":"sub",)") + kPlateROI),
     kCarInRegion},
    // The plate alone on "main" (cut by ffmpeg) beside a vehicle whose view
    // the agent cuts on "sub".
    {"plate_cut_by_ffmpeg_vehicle_by_the_agent",
     Tasks(std::string(R"("source":"sub",)") + kVehicleROI, std::string(R"("source":"main",)") + kPlateROI,
           R"(,"person":{"source":"sub","roi":{"x":0,"y":0,"w":0.5,"h":0.5}})"),
     kCarInRegion},
    {"no_region", Tasks(R"("source":"main")", R"("source":"main")"), Px(48, 48, 32, 32)},
};

bool Near(const Rect& a, const Rect& b, float tol = 1e-4f) {
  return std::abs(a.X - b.X) < tol && std::abs(a.Y - b.Y) < tol && std::abs(a.W - b.W) < tol &&
         std::abs(a.H - b.H) < tol;
}

std::string Show(const Rect& r) {
  return "(" + std::to_string(r.X * kSide) + ", " + std::to_string(r.Y * kSide) + ", " + std::to_string(r.W * kSide) +
         ", " + std::to_string(r.H * kSide) + ") px";
}

// The picture of one capture: grey, with the two squares when lit.
std::vector<std::uint8_t> Picture(bool lit) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(kSide) * kSide * 3, 100);
  if (!lit) return px;
  for (const Square& s : {kMasked, kMoving}) {
    for (int y = s.y; y < s.y + s.side; ++y) {
      for (int x = s.x; x < s.x + s.side; ++x) {
        auto* p = &px[(static_cast<std::size_t>(y) * kSide + x) * 3];
        p[0] = p[1] = p[2] = 250;
      }
    }
  }
  return px;
}

// The gate's downstream: notes the regions of every gated frame in the
// picture, then runs the detectors the way the inference workers do. The
// object detector looks at the whole view, not only at the regions: the
// generated model then finds its car at the view's centre, a box each
// layout puts elsewhere in the picture.
class Runners final : public inf::RegionSink {
 public:
  std::function<void(std::string_view task, sc::FrameRef frame)> Run;
  std::vector<std::vector<Rect>> GatedInPicture;

  void OnFrame(std::string_view, std::string_view task, sc::FrameRef frame) override { Run(task, std::move(frame)); }
  void OnFrameRegions(std::string_view, std::string_view task, sc::FrameRef frame,
                      std::vector<Rect> regions) override {
    std::vector<Rect> whole;
    for (const auto& r : regions) whole.push_back(inf::ViewToPicture(inf::ViewOf(*frame), r));
    GatedInPicture.push_back(std::move(whole));
    Run(task, std::move(frame));
  }
};

class WholePicture : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    // The same one-row model serves as object and plate detector.
    auto d = inf::testsupport::OpenGeneratedDetector(dir_.file("models"));
    ASSERT_TRUE(d) << d.error().Text();
    session_ = d->Session;
    entry_ = d->Entry;
    clock_->Set(SysTime{} + std::chrono::seconds(1'700'000'000));
  }
  void TearDown() override {
    if (session_) (void)session_->Close();
  }

  // What capture hands the subscribers of stream for picture: the bytes
  // ffmpeg writes for the stream's command line (its literal crop of the
  // picture), read by the captor's frame reader.
  sc::FrameRef Capture(const sc::Config& cfg, const std::string& stream, const std::vector<std::uint8_t>& picture) {
    auto cmd = sc::BuildFFmpegArgs(stream, cfg, sc::ProbeResult{kSide, kSide, 0});
    EXPECT_TRUE(cmd) << cmd.error().Text();
    if (!cmd) return {};
    int w = kSide, h = kSide, x = 0, y = 0;
    const std::string& vf = *(std::find(cmd->Args.begin(), cmd->Args.end(), "-vf") + 1);
    if (auto at = vf.find("crop="); at != std::string::npos) {
      EXPECT_EQ(std::sscanf(vf.c_str() + at, "crop=%d:%d:%d:%d", &w, &h, &x, &y), 4) << vf;
    }
    std::vector<std::uint8_t> out;
    for (int r = y; r < y + h; ++r) {
      const auto* row = &picture[(static_cast<std::size_t>(r) * kSide + x) * 3];
      out.insert(out.end(), row, row + static_cast<std::size_t>(w) * 3);
    }
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    EXPECT_EQ(::write(p[1], out.data(), out.size()), static_cast<ssize_t>(out.size()));
    ::close(p[1]);
    sc::FrameReader reader(&pool_, cmd->Size.Width, cmd->Size.Height, "cam-1", stream, clock_, cmd->Region);
    sc::FrameRef f;
    {
      sc::PipeReader in(Context::Background(), p[0]);
      auto got = reader.Read(Context::Background(), in);
      EXPECT_TRUE(got && *got) << (got ? "end of stream" : got.error().Text());
      if (got) f = std::move(*got);
    }
    ::close(p[0]);
    return f;
  }

  fp::testing::TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  sc::FramePool pool_;
  inf::SessionPtr session_;
  inf::DetectorEntry entry_;
};

TEST_P(WholePicture, BoxesPlatesStationaryRegionsCellsAndMasksMeetInThePicture) {
  const Layout& layout = GetParam();
  auto cfg = sc::ParseDeviceConfig(R"({"streams":{"main":{"url":"rtsp://127.0.0.1:1/main"},)"
                                   R"("sub":{"url":"rtsp://127.0.0.1:1/sub"}},"tasks":)" +
                                   layout.tasks + "}");
  ASSERT_TRUE(cfg) << cfg.error().Text();

  // Stored events, with the heat map told of each one's box.
  auto store = storage::OpenWith(Context::Background(), dir_.file("state.db"), {});
  ASSERT_TRUE(store) << store.error().Text();
  auto events = std::make_shared<repositories::EventsRepo>((*store)->DB(), clock_);
  auto heat = std::make_shared<Accumulator>(10);
  inf::EmitterOpts eo;
  eo.BaseDir = dir_.file("events");
  eo.Events = inf::EventsRepoStore(events);
  eo.DetectionObserver = DetectionObserver(heat);
  eo.Clock = clock_;
  auto emitter = std::make_shared<inf::EventEmitter>(eo);

  em::Options mo = em::Defaults();
  mo.Now = clock_;
  auto manager = std::make_shared<em::Manager>(mo);
  inf::EntityBridgeOpts bo;
  bo.Manager = manager;
  bo.Emitter = emitter;
  bo.Clock = clock_;
  inf::EntityBridge bridge(std::move(bo));
  bridge.Install();

  auto cache = inf::NewDetectionCache(clock_);
  auto tracker = mg::NewTrackerWithKnobs(mg::TrackerConfig{1s, 3, 30s, 0.3f}, nullptr);
  inf::Dedup dedup;
  inf::PlateOCRDeps ocr;
  ocr.HasRecogniser = ocr.HasDetector = ocr.HasCharset = true;
  ocr.OCR = [](const inf::RawFrame&) -> Result<std::vector<inf::OCRReading>> {
    return std::vector<inf::OCRReading>{{"abc1d23", 0.9f}};
  };
  ocr.Duplicates = &dedup;
  ocr.Cache = cache.get();
  ocr.ObservePlate = [&](const inf::PlateObservation& o) {
    bridge.ObservePlate(o.DeviceID, o.Text, o.Format, o.BBox, o.DetectorScore, o.OCRScore, inf::ToPicture(o.Crop),
                        o.At);
  };

  inf::DetectorHooks hk;
  hk.CachePut = [&](std::string_view dev, SysTime t, const Rect& view, const std::vector<Rect>& v,
                    const std::vector<Rect>& p) { cache->Put(dev, t, view, v, p); };
  hk.CacheGet = [&](std::string_view dev, SysTime t, const Rect& view) -> std::optional<inf::FrameBoxes> {
    auto e = cache->Get(dev, t, view);
    if (!e) return std::nullopt;
    return inf::FrameBoxes{e->Vehicles, e->Persons};
  };
  hk.ObserveVehicle = [&](std::string_view dev, std::string_view cls, SysTime t, const Rect& box, float score,
                          inf::RawFrame crop) {
    return bridge.ObserveVehicle(dev, cls, t, box, score, inf::ToPicture(std::move(crop)));
  };
  hk.ObserveDetection = [&](std::string_view dev, const Rect& box, SysTime t) {
    tracker->Observe(mg::Detection{std::string(dev), box, t});
  };
  hk.PushPlateOCR = [&](std::string_view dev, sc::FrameRef frame, const Rect& plate, float score) {
    auto held = std::make_shared<sc::FrameRef>(std::move(frame));
    inf::PlateOCRJob job;
    job.DeviceID = std::string(dev);
    job.CapturedAt = (*held)->CapturedAt;
    job.View = inf::ViewOf(**held);
    job.PlateBBox = plate;
    job.PlateScore = score;
    job.Crop = [held](const Rect& r) { return inf::CropBGR(inf::Image::Of(held->Get()), r); };
    job.Snapshot = [held] { return inf::PackBGR(inf::Image::Of(held->Get())); };
    job.Release = [held] { held->Reset(); };
    inf::RunPlateOCR(std::move(job), ocr);
  };
  inf::DetectorModels models{[&](std::string_view) -> const inf::DetectorEntry* { return &entry_; },
                             [&](std::string_view) -> inf::TensorRunner* { return session_.get(); }};
  inf::DetectorOptions dopt;
  dopt.MinConfidence = -1;
  dopt.CascadeGating = false;
  inf::DetectorRunners runners(std::move(dopt), std::move(models), std::move(hk));

  auto downstream = std::make_shared<Runners>();
  downstream->Run = [&](std::string_view task, sc::FrameRef frame) {
    if (task == "plate") {
      runners.RunPlateDetection("cam-1", std::move(frame));
    } else {
      runners.RunCocoDetection("cam-1", task, std::move(frame), {});
    }
  };
  mg::Opts go;
  go.Detector = mg::NewDetectorFull(
      mg::Config{0.05, 25, 0.0015, 2},
      mg::NewRepoMaskProvider(mg::MaskStoreFunc([](const Context&, std::string_view, std::string_view stream) {
        mg::StoredMasks m;
        if (stream.empty()) m.JSON = kMask;
        return Result<mg::StoredMasks>(m);
      })),
      nullptr, clock_);
  go.Planner = mg::NewPlanner(4, 0.3f);
  go.Downstream = downstream;
  go.GatedTask = "vehicle";
  go.Tracker = tracker;
  go.Now = clock_;
  go.HeatmapObserver = MotionObserver(heat);
  auto gate = mg::NewGate(std::move(go));

  // Each stream's subscribers, as the capture service builds them.
  sc::ConsumerOptions co;
  co.Sink = gate;
  co.Clock = clock_;
  std::map<std::string, std::shared_ptr<sc::Subscriber>> byTask;
  for (const std::string stream : {"main", "sub"}) {
    for (auto& s : sc::BuildConsumers("cam-1", stream, *cfg, co).Subscribers) byTask[s->Task()] = s;
  }
  ASSERT_TRUE(byTask.count("vehicle") && byTask.count("plate"));
  // One capture of the camera: each stream read, the plate's 10 ms after
  // the vehicle's when it is another stream's, handed to the given tasks.
  auto capture = [&](bool lit, std::vector<std::string> tasks) {
    const auto picture = Picture(lit);
    std::map<std::string, sc::FrameRef> frames;
    for (const auto& task : tasks) {
      const std::string& stream = cfg->Tasks.at(task).Source;
      if (!frames.count(stream)) {
        if (!frames.empty()) clock_->Advance(10ms);
        frames[stream] = Capture(*cfg, stream, picture);
      }
      byTask.at(task)->Handle(frames[stream].Share());
    }
  };

  capture(false, {"vehicle"});  // the motion detector's first picture
  clock_->Advance(1s);
  capture(true, {"vehicle", "plate"});
  clock_->Advance(1s);
  capture(false, {"vehicle"});  // still again: the car is due for a re-check
  manager->FlushAll(Context::Background());

  // The mask hid the square under it, and the other one is where it moved,
  // in the heat map as well.
  ASSERT_EQ(downstream->GatedInPicture.size(), 2u) << "the first picture teaches the background only";
  ASSERT_EQ(downstream->GatedInPicture[0].size(), 1u) << "the square under the mask was reported";
  EXPECT_TRUE(Near(downstream->GatedInPicture[0][0], kMotion)) << Show(downstream->GatedInPicture[0][0]);
  Accumulator want(10);
  want.RecordMotion("cam-1", "", {kMotion});
  EXPECT_EQ(heat->Snapshot("cam-1", "").Motion, want.Snapshot("cam-1", "").Motion);

  // The stationary tracker hands the car back, into the view and out of it,
  // where it is in the picture.
  ASSERT_EQ(downstream->GatedInPicture[1].size(), 1u);
  EXPECT_TRUE(Near(downstream->GatedInPicture[1][0], layout.car)) << Show(downstream->GatedInPicture[1][0]);

  // The plate found its car: every event is a car's (a plate without one
  // would have made a placeholder vehicle of its own, without a class),
  // with the picture's boxes, and one of them carries the plate. (The
  // re-check's sighting may start a second entity: the plate's point in
  // the first one's track bends its predicted box away.)
  std::vector<std::string> payloads;
  auto st = (*store)->DB().Query(Context::Background(), "SELECT payload_json FROM events", {},
                                 [&](const storage::Row& r) {
                                   payloads.push_back(r.Text(0));
                                   return Ok();
                                 });
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_FALSE(payloads.empty());
  auto box = [](const nlohmann::json& b) {
    return Rect{b["X"].get<float>(), b["Y"].get<float>(), b["W"].get<float>(), b["H"].get<float>()};
  };
  int plates = 0;
  for (const auto& text : payloads) {
    SCOPED_TRACE(text);
    const auto p = nlohmann::json::parse(text);
    ASSERT_TRUE(p.contains("vehicle"));
    EXPECT_EQ(p["vehicle"]["class"], "car") << "a plate without its car";
    const Rect car = box(p["vehicle"]["bbox"]);
    EXPECT_TRUE(Near(car, layout.car)) << Show(car);
    if (!p.contains("plate")) continue;
    ++plates;
    const Rect plate = box(p["plate"]["bbox"]);
    const float tol = 1.0f / kSide;
    EXPECT_NEAR(plate.X + plate.W / 2, layout.car.X + layout.car.W / 2, tol) << Show(plate);
    EXPECT_NEAR(plate.Y + plate.H / 2, layout.car.Y + layout.car.H / 2, tol) << Show(plate);
  }
  EXPECT_EQ(plates, 1);
  Accumulator wantEvent(10);
  for (std::size_t i = 0; i < payloads.size(); ++i) wantEvent.RecordDetection("cam-1", "", layout.car);
  EXPECT_EQ(heat->Snapshot("cam-1", "").Detect, wantEvent.Snapshot("cam-1", "").Detect);

  byTask.clear();
  EXPECT_EQ(pool_.InFlight(), 0);
  EXPECT_EQ(pool_.LiveViews(), 0);
  EXPECT_TRUE((*store)->Close());
}

INSTANTIATE_TEST_SUITE_P(Layouts, WholePicture, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& i) { return i.param.name; });

}  // namespace
}  // namespace fp::motionheatmap
