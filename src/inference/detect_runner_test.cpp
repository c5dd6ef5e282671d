/*
 * Drives the three detector passes with fake sessions and small synthetic frames, and checks what
 * reaches the hooks. A fixture per detector holds the frame pool, the fake session with hand-built
 * output tensors, the model maps and a Recorder whose hooks store each call and return preset
 * answers. A test adjusts those answers, builds a DetectorRunners from them and runs a frame. Most
 * then check that the pool has no frame in flight, which proves that the pass gave its reference
 * back on the path under test.
 */
#include "inference/detect_runner.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "inference/detector_test_support.h"
#include "inference/face_detect.h"
#include "inference/fake_runner_test.h"
#include "inference/plate_detect.h"

namespace fp::inference {
namespace {

using testing::FakeRunner;
using namespace std::chrono_literals;

// One fixed capture time, so the hooks can check that the frame's own time is passed on.
const SysTime kT = SysTime{} + std::chrono::seconds(1'700'000'000);

// Everything the runners hand on, recorded.
struct Recorder {
  std::vector<std::pair<std::string, std::string>> audits;
  std::vector<FrameBoxes> puts;
  // The answer CacheGet gives; empty means no record for the frame.
  std::optional<FrameBoxes> cached;
  // Both gates start closed, so a plate or face test must open its gate or switch gating off
  // before the detector runs.
  bool recentVehicle = false, recentPerson = false;
  std::vector<Duration> gateWindows;
  std::vector<std::pair<std::string, DetectorSample>> samples;
  std::vector<DetectorSignal> rewards;
  std::vector<EmitInput> stacked;
  // By default the stacker reports a match, so each emitted detection earns two rewards and its
  // sample carries IoU 0.7. Tests replace this to cover the unmatched path.
  StackOutcome stackAnswer{true, true, 0.7f};
  std::vector<std::string> vehicleClasses;
  int persons = 0;
  std::vector<std::pair<std::vector<float>, std::array<float, 10>>> faces;
  int stationary = 0;
  // The stored references keep their frames out of the pool, so tests clear this list before they
  // expect nothing in flight.
  std::vector<std::pair<streamcapture::FrameRef, float>> ocrJobs;

  // The hooks capture this Recorder by address: it must stay in place and outlive every runner
  // built from them.
  DetectorHooks Hooks() {
    DetectorHooks h;
    h.Audit = [this](std::string_view k, std::string_view p) { audits.emplace_back(k, p); };
    h.CachePut = [this](std::string_view, SysTime t, const Rect&, const std::vector<Rect>& v,
                        const std::vector<Rect>& p) {
      EXPECT_EQ(t, kT);
      puts.push_back(FrameBoxes{v, p});
    };
    h.CacheGet = [this](std::string_view, SysTime, const Rect&) { return cached; };
    h.HasRecentVehicle = [this](std::string_view, SysTime, Duration w) {
      gateWindows.push_back(w);
      return recentVehicle;
    };
    h.HasRecentPerson = [this](std::string_view, SysTime, Duration w) {
      gateWindows.push_back(w);
      return recentPerson;
    };
    h.PushSample = [this](std::string_view, std::string_view det, const DetectorSample& s) {
      samples.emplace_back(std::string(det), s);
    };
    h.PushReward = [this](std::string_view, DetectorSignal k, double v, SysTime t) {
      // Each reward has value 1 and the capture time, whichever detector pushes it.
      EXPECT_EQ(v, 1.0);
      EXPECT_EQ(t, kT);
      rewards.push_back(k);
    };
    h.Stack = [this](std::string_view, std::string_view, const Rect&, float, EmitInput in) {
      stacked.push_back(std::move(in));
      return stackAnswer;
    };
    h.ObserveVehicle = [this](std::string_view, std::string_view cls, SysTime, const Rect&, float, RawFrame crop) {
      EXPECT_FALSE(crop.Empty());
      vehicleClasses.emplace_back(cls);
      // A recognisable speed, looked for later in the sample.
      return 12.5f;
    };
    h.ObservePerson = [this](std::string_view, RawFrame, const Rect&, float, SysTime) {
      ++persons;
      return 1.0f;
    };
    h.ObserveFace = [this](std::string_view, const std::vector<float>& e, SysTime, const Rect&, float,
                           const std::array<float, 10>& lm, RawFrame) { faces.emplace_back(e, lm); };
    h.ObserveDetection = [this](std::string_view, const Rect&, SysTime) { ++stationary; };
    h.PushPlateOCR = [this](std::string_view, streamcapture::FrameRef f, const Rect&, float s) {
      ocrJobs.emplace_back(std::move(f), s);
    };
    return h;
  }
};

// Sessions are borrowed pointers to the fixtures' fakes. The lookups read these maps live, which
// the missing-entry test relies on, so a Models object must outlive its runner.
struct Models {
  std::map<std::string, DetectorEntry> entries;
  std::map<std::string, FakeRunner*> sessions;
  DetectorModels Get() { return testsupport::ModelsByName(entries, sessions); }
};

// Byte i holds i % 251, so the expected value of a pixel in a crop or snapshot follows from its
// offset in the full frame. The fill assumes rows without padding, as the tests use it on whole
// pool frames.
streamcapture::FrameRef NewFrame(streamcapture::FramePool& pool, int w, int h) {
  streamcapture::FrameRef f = pool.Get(w, h);
  for (int i = 0; i < w * h * 3; ++i) f->BGR[i] = static_cast<std::uint8_t>(i % 251);
  f->CapturedAt = kT;
  f->DeviceID = "cam-1";
  return f;
}

// Lays out one row per box as the detector's output tensor, where all values of one channel are
// adjacent: value c of box a lands at c * A + a. With 3 boxes of 7 values, the 0.95 of box 0 (c =
// 6) lands at 18. Rows must be non-empty and equally long.
std::vector<float> ChannelMajor(const std::vector<std::vector<float>>& rows) {
  const std::size_t A = rows.size(), w = rows[0].size();
  std::vector<float> t(A * w);
  for (std::size_t a = 0; a < A; ++a)
    for (std::size_t c = 0; c < w; ++c) t[c * A + a] = rows[a][c];
  return t;
}

// Class ids index ClassNames, so 2 is "car" and 0 is "person"; "bicycle" belongs to no kind.
DetectorEntry CocoEntry() {
  DetectorEntry e;
  e.Path = "/m/yolo.onnx";
  e.Version = "11.2";
  e.ImgSz = 64;
  e.ClassNames = {"person", "bicycle", "car"};
  e.KindClassMap = {{"vehicle", {2}}, {"person", {0}}};
  return e;
}

// Each row is centre x, centre y, width, height, then one score per class. The first car spans 16
// - 8 = 8 to 24 pixels, which is 0.125 with width 0.25 as fractions of 64. The model map points at
// the session member, so the fixture must not be copied or moved.
struct CocoFixture {
  streamcapture::FramePool pool;
  FakeRunner session;
  Models models;
  Recorder rec;
  CocoFixture() {
    models.entries["yolo11m-coco"] = CocoEntry();
    models.sessions["yolo11m-coco"] = &session;
    // S = 64 on a 64 x 64 frame: boxes map one to one.
    session.Outputs = {{"output0", ChannelMajor({
                                       {16, 16, 16, 16, 0.0f, 0.0f, 0.95f},  // car
                                       {48, 48, 16, 16, 0.9f, 0.0f, 0.0f},   // person at the floor
                                       {48, 16, 16, 16, 0.0f, 0.0f, 0.3f},   // car below the floor
                                   })}};
  }
};

TEST(RunCocoDetection, CachesAllThenEmitsWhatPassesTaskAndFloor) {
  CocoFixture fx;
  DetectorRunners r({}, fx.models.Get(), fx.rec.Hooks());
  r.RunCocoDetection("cam-1", "vehicle", NewFrame(fx.pool, 64, 64), {});
  EXPECT_EQ(fx.pool.InFlight(), 0);
  ASSERT_EQ(fx.rec.puts.size(), 1u);
  EXPECT_EQ(fx.rec.puts[0].Vehicles.size(), 2u);
  EXPECT_EQ(fx.rec.puts[0].Persons.size(), 1u);
  ASSERT_EQ(fx.rec.stacked.size(), 1u);
  const EmitInput& in = fx.rec.stacked[0];
  EXPECT_EQ(in.Kind, "vehicle");
  EXPECT_EQ(in.CapturedAt, kT);
  // The exact text also pins the sorted keys and the short float form: 0.95, not its widened
  // double.
  EXPECT_EQ(in.PayloadJSON,
            "{\"bbox\":{\"H\":0.25,\"W\":0.25,\"X\":0.125,\"Y\":0.125},\"class\":\"car\","
            "\"model\":{\"name\":\"yolo11m-coco\",\"provider\":\"cpu\",\"version\":\"11.2\"},\"score\":0.95}");
  EXPECT_EQ(in.Snapshot.Width, 64);
  EXPECT_EQ(in.Snapshot.Bytes(), 64u * 64 * 3);
  ASSERT_EQ(in.Crops.size(), 1u);
  EXPECT_EQ(in.Crops[0].Name, "vehicle");
  EXPECT_EQ(in.Crops[0].Image.Width, 16);
  // The crop starts at pixel (8, 8), offset (8 * 64 + 8) * 3 = 1560 in the frame, and 1560 % 251 =
  // 54.
  EXPECT_EQ(in.Crops[0].Image.BGR->at(0), static_cast<std::uint8_t>(((8 * 64 + 8) * 3) % 251));
  EXPECT_EQ(fx.rec.vehicleClasses, (std::vector<std::string>{"car"}));
  EXPECT_EQ(fx.rec.stationary, 1);
  ASSERT_EQ(fx.rec.samples.size(), 1u);
  EXPECT_EQ(fx.rec.samples[0].first, "coco");
  EXPECT_FLOAT_EQ(fx.rec.samples[0].second.MotionIoU, 0.7f);
  // The speed returned by the vehicle observer ends up in the tuning sample.
  EXPECT_FLOAT_EQ(fx.rec.samples[0].second.Speed, 12.5f);
  EXPECT_EQ(fx.rec.rewards,
            (std::vector<DetectorSignal>{DetectorSignal::TemporalConsistency, DetectorSignal::Emitted}));
  // The cascade-relevant threshold is the tuning default.
  EXPECT_TRUE(fx.rec.audits.empty());
}

// Each case changes the task, the floor or the class lists over the same three boxes. At a floor
// of 0.2 both cars pass, at 0.95 and 0.3.
TEST(RunCocoDetection, FloorTaskListAndUnmatchedStack) {
  struct Case {
    std::string task;
    float minConf;
    std::map<std::string, std::vector<int>> kinds;
    std::size_t events;
  } cases[] = {
      {"person", 0, {{"vehicle", {2}}, {"person", {0}}}, 0},     // 0.9 == floor: dropped
      {"person", -1, {{"vehicle", {2}}, {"person", {0}}}, 1},    // no floor
      {"vehicle", 0.2f, {{"vehicle", {2}}, {"person", {0}}}, 2},
      {"vehicle", 0, {{"person", {0}}}, 0},                      // no list for the task
  };
  for (const auto& c : cases) {
    // A new fixture per case keeps recorded calls from adding up across cases.
    CocoFixture fx;
    fx.models.entries["yolo11m-coco"].KindClassMap = c.kinds;
    // Accepted but unmatched: samples must carry -1 and no TemporalConsistency reward may be
    // pushed.
    fx.rec.stackAnswer = StackOutcome{true, false, -1};
    DetectorOptions o;
    o.MinConfidence = c.minConf;
    DetectorRunners r(o, fx.models.Get(), fx.rec.Hooks());
    r.RunCocoDetection("cam-1", c.task, NewFrame(fx.pool, 64, 64), {});
    EXPECT_EQ(fx.pool.InFlight(), 0);
    EXPECT_EQ(fx.rec.puts.size(), 1u) << c.task;  // the cache sees every frame
    EXPECT_EQ(fx.rec.stacked.size(), c.events) << c.task << " " << c.minConf;
    for (const auto& [det, s] : fx.rec.samples) EXPECT_FLOAT_EQ(s.MotionIoU, -1.0f);
    EXPECT_EQ(fx.rec.rewards.size(), c.events);  // Emitted only
  }
}

// A failed run is audited once, and a model that isn't there is skipped silently. Both must return
// the frame.
TEST(RunCocoDetection, FailuresAndMissingModels) {
  CocoFixture fx;
  fx.session.FailWith = "cuda error";
  DetectorRunners r({}, fx.models.Get(), fx.rec.Hooks());
  r.RunCocoDetection("cam-1", "vehicle", NewFrame(fx.pool, 64, 64), {});
  ASSERT_EQ(fx.rec.audits.size(), 1u);
  EXPECT_EQ(fx.rec.audits[0].first, "inference.inference_failed");
  EXPECT_EQ(fx.rec.audits[0].second,
            "{\"model\":\"yolo11m-coco\",\"error\":\"inference: session run: cuda error\"}");
  // The failure returns before the cache step, so no empty record is stored for the frame.
  EXPECT_TRUE(fx.rec.puts.empty());

  Models none;
  Recorder quiet;
  DetectorRunners missing({}, none.Get(), quiet.Hooks());
  missing.RunCocoDetection("cam-1", "vehicle", NewFrame(fx.pool, 64, 64), {{0.1f, 0.1f, 0.5f, 0.5f}});
  EXPECT_TRUE(quiet.audits.empty());
  EXPECT_EQ(fx.pool.InFlight(), 0);
}

TEST(RunCocoDetection, ARegionOfInterestViewIsAnalysedAndSnapshottedAlone) {
  CocoFixture fx;
  // The right half of a 128-pixel frame. The full frame's own reference ends with this statement,
  // so the view alone keeps the pixels alive until the runner is done.
  streamcapture::FrameRef view = NewFrame(fx.pool, 128, 64)->CropView(streamcapture::Rect{0.5, 0, 0.5, 1});
  ASSERT_TRUE(view);
  ASSERT_EQ(view->Width, 64);
  // Guards the test itself: with equal stride and row length, code that ignored the stride would
  // pass too.
  ASSERT_GT(view->RowStride(), 3 * view->Width);
  DetectorRunners r({}, fx.models.Get(), fx.rec.Hooks());
  r.RunCocoDetection("cam-1", "vehicle", std::move(view), {});
  EXPECT_EQ(fx.pool.InFlight(), 0);
  EXPECT_EQ(fx.pool.LiveViews(), 0);
  ASSERT_EQ(fx.rec.stacked.size(), 1u);
  const Picture& snap = fx.rec.stacked[0].Snapshot;
  ASSERT_EQ(snap.Width, 64);
  // The snapshot holds just the view's 64 by 64 pixels, without the rest of each source row.
  ASSERT_EQ(snap.Bytes(), 64u * 64 * 3);
  // Row 5, column 0 of the view is row 5, column 64 of the full frame.
  EXPECT_EQ(snap.BGR->at(5 * 64 * 3), static_cast<std::uint8_t>(((5 * 128 + 64) * 3) % 251));
  // The input tensor is planar with red first and values scaled to 0..1, while the frame stores
  // blue first; red is therefore byte 2 of the pixel: (2112 + 2) % 251 = 106, divided by 255.
  const InputTensor& in = fx.session.Calls[0].at("images");
  // R plane at (5, 0): the view's byte 2 of that pixel.
  EXPECT_FLOAT_EQ(in.Data[5 * 64], static_cast<std::uint8_t>(((5 * 128 + 64) * 3 + 2) % 251) / 255.0f);
}

// Two threads call the same runner, session and pool at once.
TEST(RunCocoDetection, WorkersShareOneRunnerAndSession) {
  CocoFixture fx;
  std::atomic<int> stacked{0}, puts{0};
  // Recorder's vectors have no locking, so this test supplies only two hooks, both counting with
  // atomics. The empty hooks are skipped by the runner.
  DetectorHooks h;
  h.CachePut = [&](std::string_view, SysTime, const Rect&, const std::vector<Rect>&, const std::vector<Rect>&) {
    ++puts;
  };
  h.Stack = [&](std::string_view, std::string_view, const Rect&, float, EmitInput) {
    ++stacked;
    return StackOutcome{};
  };
  DetectorRunners r({}, fx.models.Get(), h);
  constexpr int kPerWorker = 10;
  auto work = [&] {
    for (int i = 0; i < kPerWorker; ++i) r.RunCocoDetection("cam-1", "vehicle", NewFrame(fx.pool, 64, 64), {});
  };
  {
    // The threads join when this block closes, so the counters below are read after both have
    // finished.
    std::jthread a(work), b(work);
  }
  EXPECT_EQ(puts.load(), 2 * kPerWorker);
  // Each run emits just the 0.95 car, so 2 workers of 10 frames give 20 events.
  EXPECT_EQ(stacked.load(), 2 * kPerWorker);
  EXPECT_EQ(fx.pool.InFlight(), 0);
}

// Three separate plates with a single class score each, all above the default 0.5 plate threshold.
// All of them are below 0.9, so they also show that the general confidence floor doesn't apply to
// plates.
struct PlateFixture {
  streamcapture::FramePool pool;
  FakeRunner session;
  Models models;
  Recorder rec;
  PlateFixture() {
    DetectorEntry e;
    e.Path = "/m/plates.onnx";
    e.ImgSz = 64;
    e.ClassNames = {"plate"};
    models.entries[kPlateDetectorModel] = e;
    models.sessions[kPlateDetectorModel] = &session;
    session.Outputs = {{"output0", ChannelMajor({{16, 16, 8, 4, 0.8f}, {48, 48, 8, 4, 0.6f}, {48, 16, 8, 4, 0.7f}})}};
  }
};

// Four steps: closed gate, open gate with reading jobs, open gate without a reading step, and
// gating switched off.
TEST(RunPlateDetection, CascadeGateAndOneReferencePerOCRJob) {
  PlateFixture fx;
  DetectorOptions o;
  DetectorRunners r(o, fx.models.Get(), fx.rec.Hooks());
  r.RunPlateDetection("cam-1", NewFrame(fx.pool, 64, 64));  // no recent vehicle
  EXPECT_TRUE(fx.session.Calls.empty());
  EXPECT_EQ(fx.pool.InFlight(), 0);
  // The gate is asked once, with the default window of two seconds.
  EXPECT_EQ(fx.rec.gateWindows, (std::vector<Duration>{2s}));

  fx.rec.recentVehicle = true;
  streamcapture::FrameRef f = NewFrame(fx.pool, 64, 64);
  // The bare pointer is taken before the move and is read only while the recorded jobs still hold
  // the frame.
  streamcapture::Frame* raw = f.Get();
  r.RunPlateDetection("cam-1", std::move(f));
  ASSERT_EQ(fx.rec.ocrJobs.size(), 3u);
  EXPECT_EQ(raw->Refs(), 3);  // the plate job's own reference is gone
  // The reading of each plate pushes its sample, marked by what it read.
  EXPECT_TRUE(fx.rec.samples.empty());
  fx.rec.ocrJobs.clear();
  EXPECT_EQ(fx.pool.InFlight(), 0);

  // Without a reading step the detection pushes the sample itself.
  auto hooks = fx.rec.Hooks();
  // With this hook empty the runner pushes a plain sample for each plate.
  hooks.PushPlateOCR = nullptr;
  DetectorRunners unread(o, fx.models.Get(), hooks);
  unread.RunPlateDetection("cam-1", NewFrame(fx.pool, 64, 64));
  ASSERT_EQ(fx.rec.samples.size(), 3u);
  EXPECT_EQ(fx.rec.samples[0].first, "plate");
  EXPECT_FLOAT_EQ(fx.rec.samples[0].second.MotionIoU, -1.0f);
  EXPECT_FALSE(fx.rec.samples[0].second.Invalid);
  EXPECT_EQ(fx.pool.InFlight(), 0);

  // This recorder's gate would answer no, so the three jobs show that the gate isn't consulted
  // when gating is off.
  Recorder open;
  DetectorOptions off;
  off.CascadeGating = false;
  DetectorRunners ungated(off, fx.models.Get(), open.Hooks());
  ungated.RunPlateDetection("cam-1", NewFrame(fx.pool, 64, 64));
  EXPECT_EQ(open.ocrJobs.size(), 3u);
  open.ocrJobs.clear();
  EXPECT_EQ(fx.pool.InFlight(), 0);
}

// One cached vehicle leads to one session call. The number of plates isn't fixed here, only that
// at least one is found.
TEST(RunPlateDetection, SearchesCachedVehiclesOfTheSameFrame) {
  PlateFixture fx;
  fx.rec.recentVehicle = true;
  fx.rec.cached = FrameBoxes{{{0.5f, 0.5f, 0.4f, 0.4f}}, {}};
  DetectorRunners r({}, fx.models.Get(), fx.rec.Hooks());
  r.RunPlateDetection("cam-1", NewFrame(fx.pool, 64, 64));
  ASSERT_EQ(fx.session.Calls.size(), 1u);
  ASSERT_FALSE(fx.rec.ocrJobs.empty());
  fx.rec.ocrJobs.clear();
  EXPECT_EQ(fx.pool.InFlight(), 0);
}

// The two absences behave differently: without a session the detection step returns an error that
// is audited, while without an entry the pass ends before it.
TEST(RunPlateDetection, MissingSessionIsAuditedMissingEntryIsNot) {
  PlateFixture fx;
  fx.rec.recentVehicle = true;
  fx.models.sessions.clear();
  DetectorRunners r({}, fx.models.Get(), fx.rec.Hooks());
  r.RunPlateDetection("cam-1", NewFrame(fx.pool, 64, 64));
  ASSERT_EQ(fx.rec.audits.size(), 1u);
  EXPECT_EQ(fx.rec.audits[0].second,
            "{\"model\":\"yolov8-plate-detector\",\"error\":\"inference: nil session for /m/plates.onnx\"}");
  // The runner sees the emptied map at its next lookup, so the audit count stays at one.
  fx.models.entries.clear();
  r.RunPlateDetection("cam-1", NewFrame(fx.pool, 64, 64));
  EXPECT_EQ(fx.rec.audits.size(), 1u);
  EXPECT_TRUE(fx.rec.ocrJobs.empty());
  EXPECT_EQ(fx.pool.InFlight(), 0);
}

// Builds zeroed outputs for every stride and then plants two faces. A stride s has (64 / s)
// squared cells with two anchors each, and each anchor has 1 score, 4 box distances and 10
// landmark values: stride 16 gives 16 cells and 32 scores.
struct FaceFixture {
  streamcapture::FramePool pool;
  FakeRunner session, embed;
  Models models;
  Recorder rec;
  FaceFixture() {
    DetectorEntry e;
    e.Path = "/m/scrfd.onnx";
    e.Version = "1";
    e.ImgSz = 64;
    models.entries[kFaceDetectorModel] = e;
    models.sessions[kFaceDetectorModel] = &session;
    models.sessions["arcface"] = &embed;
    TensorMap m;
    for (int s : kScrfdStrides) {
      const std::size_t cells = static_cast<std::size_t>(64 / s) * (64 / s);
      m[fmt::format("score_{}", s)] = std::vector<float>(2 * cells, 0);
      m[fmt::format("bbox_{}", s)] = std::vector<float>(8 * cells, 0);
      m[fmt::format("kps_{}", s)] = std::vector<float>(20 * cells, 0);
    }
    // Stride 16, cell (row 1, column 1), centre (24, 24): a 16-pixel face.
    const int i = (1 * 4 + 1) * 2;
    // The index is (1 * 4 + 1) * 2 = 10, the first anchor of that cell. Distances count in
    // strides: 0.5 * 16 = 8 pixels to each side of 24 gives 16 to 32, and the landmark is 24 +
    // 0.25 * 16 = 28.
    m["score_16"][i] = 0.97f;
    for (int k = 0; k < 4; ++k) m["bbox_16"][4 * i + k] = 0.5f;
    m["kps_16"][10 * i] = 0.25f;  // point 0 at x = 28
    // A weak face elsewhere: decoded, then under the minimum confidence.
    m["score_32"][2] = 0.6f;
    for (int k = 0; k < 4; ++k) m["bbox_32"][4 * 2 + k] = 0.25f;
    session.Outputs = m;
    // A vector of length 5, so the normalised embedding is 0, 0.6, 0.8.
    embed.Outputs = {{"output", {0, 3, 4}}};
  }
};

// The 0.97 face is emitted; the 0.6 face passes the 0.5 decoding threshold but not the 0.9 floor.
TEST(RunFaceDetection, EmitsFacesWithPersonCropEmbeddingAndLandmarks) {
  FaceFixture fx;
  fx.rec.recentPerson = true;
  // Both boxes contain the face. The second is half the frame wide, so a 32-pixel person crop
  // shows that the smaller one was chosen.
  fx.rec.cached = FrameBoxes{{}, {{0, 0, 1, 1}, {0.25f, 0.25f, 0.5f, 0.5f}}};
  DetectorOptions o;
  o.FaceEmbeddingModel = "arcface";
  DetectorRunners r(o, fx.models.Get(), fx.rec.Hooks());
  r.RunFaceDetection("cam-1", NewFrame(fx.pool, 64, 64));
  EXPECT_EQ(fx.pool.InFlight(), 0);
  ASSERT_EQ(fx.rec.stacked.size(), 1u);
  const EmitInput& in = fx.rec.stacked[0];
  EXPECT_EQ(in.Kind, "face");
  EXPECT_EQ(in.PayloadJSON,
            "{\"bbox\":{\"H\":0.25,\"W\":0.25,\"X\":0.25,\"Y\":0.25},\"model\":{\"name\":\"scrfd-10g-bnkps\","
            "\"provider\":\"cpu\",\"version\":\"1\"},\"score\":0.97}");
  ASSERT_EQ(in.Crops.size(), 2u);
  EXPECT_EQ(in.Crops[0].Name, "face");
  EXPECT_EQ(in.Crops[0].Image.Width, 16);
  EXPECT_EQ(in.Crops[1].Name, "person");
  EXPECT_EQ(in.Crops[1].Image.Width, 32);  // the smaller cached person
  EXPECT_EQ(in.FaceEmbedding, (std::vector<float>{0, 0.6f, 0.8f}));
  ASSERT_EQ(fx.rec.faces.size(), 1u);
  // Landmarks reach the observer as fractions of the frame, like the boxes.
  EXPECT_FLOAT_EQ(fx.rec.faces[0].second[0], 28.0f / 64);
  ASSERT_EQ(fx.rec.samples.size(), 1u);
  EXPECT_EQ(fx.rec.samples[0].first, "face");
}

// Runs one runner three times: gate closed, embedding failing, then the detector itself failing.
// Recorded calls accumulate over the steps.
TEST(RunFaceDetection, GateNoPersonAndEmbeddingFailure) {
  FaceFixture fx;
  DetectorOptions o;
  o.FaceEmbeddingModel = "arcface";
  DetectorRunners r(o, fx.models.Get(), fx.rec.Hooks());
  r.RunFaceDetection("cam-1", NewFrame(fx.pool, 64, 64));
  EXPECT_TRUE(fx.session.Calls.empty());  // no recent person

  fx.rec.recentPerson = true;
  // A failing embedding must cost only the embedding: the face is still stacked and nothing is
  // audited.
  fx.embed.FailWith = "bad";
  fx.embed.Outputs.clear();
  r.RunFaceDetection("cam-1", NewFrame(fx.pool, 64, 64));
  ASSERT_EQ(fx.rec.stacked.size(), 1u);
  EXPECT_TRUE(fx.rec.stacked[0].FaceEmbedding.empty());
  // No cached person: the face inflated five times, clipped to the frame.
  EXPECT_EQ(fx.rec.stacked[0].Crops[1].Image.Width, 64);
  // Checked before the detector is made to fail, so the single audit record below can come only
  // from that failure.
  EXPECT_TRUE(fx.rec.audits.empty());
  EXPECT_EQ(fx.pool.InFlight(), 0);

  fx.session.FailWith = "boom";
  fx.session.Outputs.clear();
  r.RunFaceDetection("cam-1", NewFrame(fx.pool, 64, 64));
  ASSERT_EQ(fx.rec.audits.size(), 1u);
  EXPECT_EQ(fx.rec.audits[0].second,
            "{\"model\":\"scrfd-10g-bnkps\",\"error\":\"scrfd session run: boom\"}");
  EXPECT_EQ(fx.pool.InFlight(), 0);
}

}  // namespace
}  // namespace fp::inference
