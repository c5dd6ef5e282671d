#include "entitymanager/manager.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <thread>

namespace fp::entitymanager {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A vehicle crossing the lane from left to right, seen by its plate (and,
// when the detector finds it, by its own box); it may stand still on the way.
struct Pass {
  std::string Text;
  double Enter = 0;        // its plate comes into view
  double Cross = 1.6;      // seconds its plate takes across the frame while moving
  double StopAfter = -1;   // seconds of driving before it stops; negative: never
  double StopFor = 0;
  Rect Plate{0, 0.7f, 0.1f, 0.05f};  // X moves
  float VehicleW = 0.25f, VehicleH = 0.3f;  // the plate sits at its bottom middle
  float MinInView = 0.5f;  // the detector finds the vehicle once this share of it is in view

  // The plate's box at s, in view or not (before it enters and after it
  // leaves, off the frame).
  Rect PlateWhere(double s) const {
    double driven = s - Enter;
    if (StopAfter >= 0 && driven > StopAfter) driven = std::max(StopAfter, driven - StopFor);
    Rect r = Plate;
    r.X = static_cast<float>(driven / Cross * (1 - Plate.W));
    return r;
  }
  // The plate's box at s; none while out of view.
  std::optional<Rect> PlateAt(double s) const {
    const Rect r = PlateWhere(s);
    if (r.X < 0 || r.X > 1 - Plate.W) return std::nullopt;
    return r;
  }
  // The vehicle's box around its plate, cut at the frame's edges as a
  // detector reports it; none while less than MinInView of it is in view.
  std::optional<Rect> VehicleAt(double s) const {
    const Rect p = PlateWhere(s);
    const float left = p.X + p.W / 2 - VehicleW / 2, top = p.Y + p.H + 0.02f - VehicleH;
    const float x0 = std::max(left, 0.0f), x1 = std::min(left + VehicleW, 1.0f);
    if (x1 - x0 < VehicleW * MinInView) return std::nullopt;
    return Rect{x0, top, x1 - x0, VehicleH};
  }
};

// A valid plate text per vehicle, each at least two edits from the others.
std::string PlateText(int n) { return fmt::format("FPR{}C{}", n % 10, (n * 37 + 13) % 90 + 10); }

struct Scene {
  std::vector<Pass> Passes;
  double Seconds = 0;
  int VehicleEvery = 0;  // a vehicle detection every n frames of 15 a second; 0: the detector misses it
  int VehicleLag = 0;    // a detection reaches the manager this many frames after its plates
  float PartShare = 0;   // beside each vehicle box, one of this share of it (its rear) found in another region
  int PlateEvery = 1;    // the plates are read on every n-th frame (a loaded box skips frames)
};

class ManagerTest : public ::testing::Test {
 protected:
  Options Opts() {
    Options o = Defaults();
    o.Now = clock_;
    return o;
  }
  SysTime At(double s) {
    return start_ + std::chrono::duration_cast<fp::Duration>(std::chrono::duration<double>(s));
  }
  // A detection of the kind on cam-1, s seconds after the start.
  Observation Seen(std::string kind, Rect box, float score, double s) {
    Observation o;
    o.DeviceID = "cam-1";
    o.Kind = std::move(kind);
    o.BBox = box;
    o.Score = score;
    o.At = At(s);
    return o;
  }
  Observation Vehicle(Rect box, float score, double s, std::string dev = "cam-1") {
    Observation o = Seen("vehicle", box, score, s);
    o.DeviceID = std::move(dev);
    o.Class = "car";
    return o;
  }
  Observation Plate(Rect box, std::string text, std::string format, float ocr, double s) {
    Observation o;
    o.DeviceID = "cam-1";
    o.Kind = "plate";
    o.BBox = box;
    o.OCRText = std::move(text);
    o.Format = std::move(format);
    o.OCRScore = ocr;
    o.DetScore = 0.6f;
    o.At = At(s);
    return o;
  }
  // Plays the scene at 15 frames a second, each plate read on every frame
  // (every seventh reading with one character misread, at a lower OCR
  // score), sweeping about every half second as the service does. Returns
  // every flushed entity, in the order they were flushed.
  std::vector<Entity> Play(Manager& m, const Scene& sc) {
    std::vector<Entity> out;
    m.SetEmit([&](const Context&, FlushedEntity f) { out.push_back(std::move(f.Entity)); });
    const int frames = static_cast<int>(sc.Seconds * 15);
    for (int i = 0; i < frames; ++i) {
      const double s = i / 15.0;
      clock_->Set(At(s));
      const int seen = i - sc.VehicleLag;  // the frame whose detections arrive now
      for (const Pass& p : sc.Passes) {
        if (sc.VehicleEvery > 0 && seen >= 0 && seen % sc.VehicleEvery == 0) {
          if (auto v = p.VehicleAt(seen / 15.0)) {
            if (sc.PartShare > 0) m.Observe(Vehicle(Rect{v->X, v->Y, v->W * sc.PartShare, v->H}, 0.95f, seen / 15.0));
            m.Observe(Vehicle(*v, 0.95f, seen / 15.0));
          }
        }
        auto plate = p.PlateAt(s);
        if (!plate || i % sc.PlateEvery != 0) continue;
        const bool misread = i % 7 == 3;
        std::string text = p.Text;
        if (misread) text[3] = text[3] == '8' ? '3' : '8';
        m.Observe(Plate(*plate, text, "mercosul", misread ? 0.55f : 0.7f + 0.02f * static_cast<float>(i % 5), s));
      }
      if (i % 8 == 0) m.Sweep(Context::Background());
    }
    m.FlushAll(Context::Background());
    return out;
  }
  // Flushes everything and returns the flushed entities.
  std::vector<Entity> FlushAll(Manager& m) {
    std::vector<Entity> out;
    m.SetEmit([&](const Context&, FlushedEntity f) { out.push_back(std::move(f.Entity)); });
    m.FlushAll(Context::Background());
    return out;
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  SysTime start_ = clock_->Now();
};

TEST(Options, UnsetValuesTakeDefaults) {
  Options o;
  o.TTL = seconds(5);
  Manager m(o);
  EXPECT_EQ(m.Opts().TTL, seconds(5));
  EXPECT_EQ(m.Opts().TrackWindow, seconds(5));
  EXPECT_EQ(m.Opts().MaxAge, seconds(30));
  EXPECT_EQ(m.Opts().TrackCap, 32);
  EXPECT_EQ(m.Opts().ParentInflate, 5);
  EXPECT_EQ(m.Opts().IoUTrack, 0);
}

TEST_F(ManagerTest, TrackMatchNeedsIoUStrictlyAboveThreshold) {
  const Rect a{0.0f, 0.0f, 0.5f, 0.5f}, b{0.25f, 0.0f, 0.5f, 0.5f};
  const float iou = IoU(a, b);
  struct Case {
    float threshold;
    bool match;
  };
  for (auto c : {Case{iou, false}, Case{iou - 0.01f, true}, Case{0.15f, true}}) {
    auto o = Opts();
    o.IoUTrack = c.threshold;
    Manager m(o);
    auto first = m.Observe(Vehicle(a, 0.9f, 0));
    auto second = m.Observe(Vehicle(b, 0.9f, 0.1));
    EXPECT_EQ(first.ID == second.ID, c.match) << c.threshold;
    EXPECT_EQ(second.Created, !c.match);
  }
  // 1/7 is below the default 0.15.
  Manager m(Opts());
  auto first = m.Observe(Vehicle({0, 0, 0.4f, 0.4f}, 0.9f, 0));
  auto second = m.Observe(Vehicle({0.3f, 0, 0.4f, 0.4f}, 0.9f, 0.1));
  EXPECT_NE(first.ID, second.ID);
}

TEST_F(ManagerTest, EntityIdlePastTheWindowIsNotMatched) {
  Manager m(Opts());
  const Rect box{0.2f, 0.2f, 0.2f, 0.2f};
  auto first = m.Observe(Vehicle(box, 0.9f, 0));
  EXPECT_EQ(m.Observe(Vehicle(box, 0.9f, 3.0)).ID, first.ID);
  auto late = m.Observe(Vehicle(box, 0.9f, 6.5));
  EXPECT_NE(late.ID, first.ID);
  EXPECT_TRUE(late.Created);
  // Other cameras never match.
  EXPECT_NE(m.Observe(Vehicle(box, 0.9f, 6.6, "cam-2")).ID, late.ID);
}

TEST_F(ManagerTest, PredictionExtrapolatesAtMostOneAndAHalfSeconds) {
  Entity e;
  e.Trajectory = {{At(0), {0.1f, 0.2f, 0.1f, 0.1f}, 1, "coco"}, {At(0.5), {0.2f, 0.2f, 0.1f, 0.1f}, 1, "coco"}};
  Rect p = e.PredictedBox(At(2.5));
  EXPECT_NEAR(p.X, 0.5f, 1e-5);
  EXPECT_NEAR(p.Y, 0.2f, 1e-5);
  EXPECT_EQ(p.W, 0.1f);
  p = e.PredictedBox(At(1.0));
  EXPECT_NEAR(p.X, 0.3f, 1e-5);
  EXPECT_EQ(e.PredictedBox(At(0.2)).X, 0.2f);  // before the last point
  // A moving vehicle is followed across frames by its prediction.
  Manager m(Opts());
  auto id = m.Observe(Vehicle({0.0f, 0.4f, 0.1f, 0.1f}, 0.9f, 0)).ID;
  EXPECT_EQ(m.Observe(Vehicle({0.05f, 0.4f, 0.1f, 0.1f}, 0.9f, 0.1)).ID, id);
  // No overlap with the last box, but exactly where the motion leads.
  EXPECT_EQ(m.Observe(Vehicle({0.15f, 0.4f, 0.1f, 0.1f}, 0.9f, 0.3)).ID, id);
  EXPECT_EQ(m.Active(), 1);
}

TEST_F(ManagerTest, BestSightingUpgradesOnlyOnHigherScore) {
  Manager m(Opts());
  const Rect box{0.2f, 0.2f, 0.2f, 0.2f};
  auto o = Vehicle(box, 0.7f, 0);
  o.Crop = MakeCrop(2, 2, std::vector<std::uint8_t>(12, 1));
  m.Observe(o);
  o = Vehicle(box, 0.8f, 0.1);
  o.Class = "truck";
  o.Crop = MakeCrop(3, 3, std::vector<std::uint8_t>(27, 2));
  m.Observe(o);
  o = Vehicle(box, 0.7f, 0.2);
  o.Class = "bus";
  o.Crop = MakeCrop(4, 4, std::vector<std::uint8_t>(48, 3));
  m.Observe(o);
  o = Vehicle(box, 0.9f, 0.3);
  o.Crop = Crop{};  // an upgrade without a crop keeps the older crop
  m.Observe(o);
  auto flushed = FlushAll(m);
  ASSERT_EQ(flushed.size(), 1u);
  const Entity& e = flushed[0];
  EXPECT_EQ(e.Vehicle->Score, 0.9f);
  EXPECT_EQ(e.Vehicle->Class, "car");
  EXPECT_EQ(e.CropOf("vehicle").Width, 3);
  EXPECT_EQ(e.Trajectory.size(), 4u);
  EXPECT_EQ(e.CropNames(), std::vector<std::string>{"vehicle"});
  EXPECT_EQ(m.Stats().Upgraded, 3);
}

TEST_F(ManagerTest, PlateWithoutVehicleCreatesInflatedPlaceholderParent) {
  Manager m(Opts());
  auto r = m.Observe(Plate({0.05f, 0.4f, 0.1f, 0.1f}, "ABC1D23", "mercosul", 0.9f, 0));
  EXPECT_TRUE(r.Created);
  auto flushed = FlushAll(m);
  ASSERT_EQ(flushed.size(), 1u);
  const Entity& e = flushed[0];
  EXPECT_EQ(e.Kind, "vehicle");
  ASSERT_TRUE(e.Vehicle);
  EXPECT_EQ(e.Vehicle->Class, "");
  EXPECT_EQ(e.Vehicle->Score, 0);
  EXPECT_NEAR(e.Vehicle->BBox.X, 0, 1e-6);
  EXPECT_NEAR(e.Vehicle->BBox.Y, 0.2f, 1e-6);
  EXPECT_NEAR(e.Vehicle->BBox.W, 0.35f, 1e-6);
  EXPECT_NEAR(e.Vehicle->BBox.H, 0.5f, 1e-6);
  ASSERT_EQ(e.Trajectory.size(), 2u);
  EXPECT_EQ(e.Trajectory[0].Source, "plate");
  EXPECT_EQ(e.Trajectory[0].Score, 0);
  EXPECT_EQ(e.Trajectory[1].Score, 0.9f);
  ASSERT_TRUE(e.Plate);
  EXPECT_EQ(e.Plate->Text, "ABC1D23");
}

TEST_F(ManagerTest, PlateUpgradeRules) {
  Manager m(Opts());
  const Rect car{0.1f, 0.1f, 0.6f, 0.6f}, plate{0.3f, 0.4f, 0.1f, 0.05f};
  auto id = m.Observe(Vehicle(car, 0.9f, 0)).ID;
  // No format: attaches a track point and refreshes LastSeen but is no plate.
  EXPECT_EQ(m.Observe(Plate(plate, "XX", "", 0.99f, 1.0)).ID, id);
  // A sweep at 3.5 s keeps the entity: it was seen at 1.0 s.
  clock_->Set(At(3.5));
  m.Sweep(Context::Background());
  EXPECT_EQ(m.Active(), 1);
  m.Observe(Plate(plate, "ABC1234", "pre-mercosul", 0.5f, 1.1));
  m.Observe(Plate(plate, "ABC1Z34", "", 0.95f, 1.2));           // no format over a held format
  m.Observe(Plate(plate, "ABC1B34", "mercosul", 0.4f, 1.3));    // lower score
  m.Observe(Plate(plate, "ABC1D34", "mercosul", 0.6f, 1.4));    // higher score wins
  auto flushed = FlushAll(m);
  ASSERT_EQ(flushed.size(), 1u);
  EXPECT_EQ(flushed[0].Plate->Text, "ABC1D34");
  EXPECT_EQ(flushed[0].LastSeen, At(1.4));
  EXPECT_EQ(flushed[0].Trajectory.size(), 6u);
}

// A plate more than one edit from the plate an entity holds is another
// vehicle's, inside a detected vehicle or a placeholder alike; a reading one
// character off is the same plate misread.
TEST_F(ManagerTest, PlateFarFromTheHeldPlateIsAnotherVehicle) {
  struct Case {
    const char* name;
    const char* text;
    bool joins;
  } cases[] = {{"the same", "ABC1D23", true},
               {"one replaced", "ABC1D28", true},
               {"one lost", "ABC1D2", true},
               {"two replaced", "ABC7D28", false},
               {"another plate", "FPR3C44", false}};
  const Rect car{0.1f, 0.1f, 0.6f, 0.6f}, plate{0.3f, 0.5f, 0.1f, 0.05f};
  for (bool detected : {true, false}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(tc.name) + (detected ? ", detected vehicle" : ", placeholder"));
      Manager m(Opts());
      if (detected) m.Observe(Vehicle(car, 0.95f, 0));
      auto first = m.Observe(Plate(plate, "ABC1D23", "mercosul", 0.8f, 0.1));
      auto next = m.Observe(Plate(plate, tc.text, "mercosul", 0.9f, 0.2));
      EXPECT_EQ(next.ID == first.ID, tc.joins);
      EXPECT_EQ(next.Created, !tc.joins);
      auto out = FlushAll(m);
      ASSERT_EQ(out.size(), tc.joins ? 1u : 2u);
      // Each keeps its own plate.
      EXPECT_EQ(out[0].Plate->Text, tc.joins ? tc.text : "ABC1D23");
      if (!tc.joins) {
        EXPECT_EQ(out[1].Plate->Text, tc.text);
        EXPECT_TRUE(out[1].Placeholder);
      }
    }
  }
}

// A placeholder's region is its newest child's box, inflated: the child
// leads it across the frame, and the child's own series carries the motion.
TEST_F(ManagerTest, PlaceholderFollowsItsNewestChild) {
  struct Case {
    const char* kind;
    const char* role;
  } cases[] = {{"plate", "vehicle"}, {"face", "person"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.kind);
    Manager m(Opts());
    std::string id;
    Rect last;
    for (int i = 0; i < 10; ++i) {
      last = Rect{0.05f + 0.08f * static_cast<float>(i), 0.5f, 0.06f, 0.04f};
      Observation o = std::string(tc.kind) == "plate" ? Plate(last, "ABC1D23", "mercosul", 0.8f, 0.1 * i)
                                                        : Seen("face", last, 0.8f, 0.1 * i);
      auto r = m.Observe(o);
      if (i == 0) id = r.ID;
      EXPECT_EQ(r.ID, id) << i;
    }
    auto out = FlushAll(m);
    ASSERT_EQ(out.size(), 1u);
    const Entity& e = out[0];
    EXPECT_EQ(e.Kind, tc.role);
    const Rect want = Inflate(last, 5);
    const Rect got = std::string(tc.role) == "vehicle" ? e.Vehicle->BBox : e.Person->BBox;
    EXPECT_NEAR(got.X, want.X, 1e-6);
    EXPECT_NEAR(got.W, want.W, 1e-6);
    // One region point, the newest, beside the ten child points.
    ASSERT_EQ(e.Trajectory.size(), 11u);
    EXPECT_NEAR(e.LastOwnBox()->X, want.X, 1e-6);
    EXPECT_NEAR(e.PredictedBox(At(1.5)).X, want.X, 1e-6);
    EXPECT_NEAR(e.Motion().AvgSpeed, 0.8f, 1e-3f);
  }
  // A reading that comes in late (an older frame) joins but leaves the
  // region at the newest one.
  {
    Manager m(Opts());
    const Rect newest{0.4f, 0.5f, 0.06f, 0.04f};
    auto id = m.Observe(Plate({0.3f, 0.5f, 0.06f, 0.04f}, "ABC1D23", "mercosul", 0.8f, 0)).ID;
    EXPECT_EQ(m.Observe(Plate(newest, "ABC1D23", "mercosul", 0.8f, 0.2)).ID, id);
    EXPECT_EQ(m.Observe(Plate({0.35f, 0.5f, 0.06f, 0.04f}, "ABC1D23", "mercosul", 0.8f, 0.1)).ID, id);
    auto out = FlushAll(m);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NEAR(out[0].Vehicle->BBox.X, Inflate(newest, 5).X, 1e-6);
    EXPECT_EQ(out[0].Vehicle->At, At(0.2));
  }
  // Once a detection of its kind is tracked to it, the region stays put.
  Manager m(Opts());
  const Rect plate{0.3f, 0.6f, 0.1f, 0.05f};
  auto id = m.Observe(Plate(plate, "ABC1D23", "mercosul", 0.8f, 0)).ID;
  const Rect car{0.2f, 0.4f, 0.3f, 0.3f};
  EXPECT_EQ(m.Observe(Vehicle(car, 0.95f, 0.1)).ID, id);
  EXPECT_EQ(m.Observe(Plate({0.32f, 0.6f, 0.1f, 0.05f}, "ABC1D23", "mercosul", 0.8f, 0.2)).ID, id);
  auto out = FlushAll(m);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(out[0].Placeholder);
  EXPECT_EQ(out[0].Vehicle->BBox.X, car.X);
  EXPECT_EQ(out[0].Vehicle->Class, "car");
  EXPECT_EQ(out[0].PredictedBox(At(0.3)).W, car.W);
}

TEST_F(ManagerTest, PlateGoesToTheSmallestContainingVehicle) {
  Manager m(Opts());
  auto big = m.Observe(Vehicle({0.0f, 0.0f, 0.9f, 0.9f}, 0.9f, 0)).ID;
  auto small = m.Observe(Vehicle({0.7f, 0.7f, 0.2f, 0.2f}, 0.9f, 0)).ID;
  ASSERT_NE(big, small);
  EXPECT_EQ(m.Observe(Plate({0.75f, 0.75f, 0.05f, 0.05f}, "ABC1D23", "mercosul", 0.9f, 0.1)).ID, small);
  EXPECT_EQ(m.Observe(Plate({0.1f, 0.1f, 0.05f, 0.05f}, "ABC1D24", "mercosul", 0.9f, 0.1)).ID, big);
}

TEST_F(ManagerTest, FaceAttachesToPersonOrCreatesOne) {
  Manager m(Opts());
  auto pid = m.Observe(Seen("person", {0.4f, 0.1f, 0.2f, 0.8f}, 0.8f, 0)).ID;
  Observation face = Seen("face", {0.45f, 0.12f, 0.1f, 0.1f}, 0.7f, 0.1);
  face.Embedding = {0.1f, 0.2f};
  face.Crop = MakeCrop(2, 2, std::vector<std::uint8_t>(12, 9));
  EXPECT_EQ(m.Observe(face).ID, pid);
  face.DeviceID = "cam-2";
  auto orphan = m.Observe(face);
  EXPECT_TRUE(orphan.Created);
  auto flushed = FlushAll(m);
  ASSERT_EQ(flushed.size(), 2u);
  EXPECT_EQ(flushed[0].Face->Embedding.size(), 2u);
  EXPECT_EQ(flushed[1].Kind, "person");
  EXPECT_EQ(flushed[1].Person->Score, 0);
  EXPECT_EQ(flushed[1].Trajectory[0].Source, "scrfd");
  EXPECT_EQ(flushed[1].CropNames(), std::vector<std::string>{"face"});
}

// A plate read on every frame of its vehicle sits inside the vehicle's box:
// the vehicle stays one entity, and its speed is the vehicle's, not the
// distance between the car's and the plate's centres.
TEST_F(ManagerTest, PlateReadOnEveryFrameKeepsItsVehicleOneEntityAtItsOwnSpeed) {
  struct Case {
    const char* name;
    int vehicleEvery;  // a vehicle detection every n frames of 15 a second
  } cases[] = {{"both at 15 a second", 1}, {"vehicles at 5 a second", 3}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Manager m(Opts());
    float last = -1;
    for (int i = 0; i < 30; ++i) {
      const double s = i / 15.0;
      const float x = 0.2f + 0.1f * static_cast<float>(s);  // 0.1 frame widths a second
      if (i % tc.vehicleEvery == 0) {
        auto r = m.ObserveAndProfile(Vehicle(Rect{x, 0.4f, 0.3f, 0.3f}, 0.9f, s));
        if (i > 0) last = r.LastInstantSpeed;
      }
      m.Observe(Plate(Rect{x + 0.12f, 0.62f, 0.06f, 0.03f}, "ABC1D23", "mercosul", 0.8f, s));
    }
    EXPECT_NEAR(last, 0.1f, 1e-3f);
    auto out = FlushAll(m);
    ASSERT_EQ(out.size(), 1u);
    // Every point of both series: the vehicle's and its plate's.
    EXPECT_EQ(out[0].Trajectory.size(), 30u + 30u / static_cast<size_t>(tc.vehicleEvery));
    const MotionProfile mp = out[0].Motion();
    EXPECT_NEAR(mp.AvgSpeed, 0.1f, 1e-3f);
    EXPECT_NEAR(mp.PeakSpeed, 0.1f, 1e-3f);
  }
}

// Nobody sees the vehicles, only their plates: ten vehicles one every 2.4 s
// in one lane make ten entities, each holding its own plate. With one of
// them standing in the middle of the view while the others go by, its
// plate stays its own too, and it makes one entity per maximum age.
TEST_F(ManagerTest, PlatesWithoutVehiclesMakeOneEntityPerVehicle) {
  struct Case {
    const char* name;
    double stopFor;  // the fourth vehicle stands this long halfway; 0: none stops
    int want;
  } cases[] = {{"all drive through", 0, 10}, {"one stands 20 s", 20, 10}, {"one stands 40 s", 40, 11}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Scene sc;
    for (int n = 0; n < 10; ++n) {
      Pass p;
      p.Text = PlateText(n);
      p.Enter = 2.4 * n;
      if (n == 3 && tc.stopFor > 0) {
        p.StopAfter = 0.8;
        p.StopFor = tc.stopFor;
      }
      sc.Passes.push_back(p);
    }
    sc.Seconds = 2.4 * 10 + tc.stopFor + 2;
    Manager m(Opts());
    auto out = Play(m, sc);
    ASSERT_EQ(out.size(), static_cast<size_t>(tc.want));
    std::map<std::string, int> perPlate;
    for (const Entity& e : out) {
      ASSERT_TRUE(e.Plate);
      ++perPlate[e.Plate->Text];
      EXPECT_LE(e.Duration(), m.Opts().MaxAge + seconds(1)) << e.Plate->Text;
      EXPECT_EQ(e.Vehicle->Score, 0);
    }
    for (int n = 0; n < 10; ++n) {
      SCOPED_TRACE(PlateText(n));
      EXPECT_EQ(perPlate[PlateText(n)], n == 3 ? tc.want - 9 : 1);
    }
  }
}

// A slow, large vehicle, four seconds in view, one every five: one entity a
// pass, whether the detector finds the vehicle or only its plate is read.
TEST_F(ManagerTest, SlowLargeVehiclePassIsOneEntity) {
  struct Case {
    const char* name;
    int vehicleEvery;
  } cases[] = {{"no vehicle detections", 0}, {"vehicle detections at 3 a second", 5}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Scene sc;
    sc.VehicleEvery = tc.vehicleEvery;
    for (int n = 0; n < 5; ++n) {
      Pass p;
      p.Text = PlateText(n);
      p.Enter = 5.0 * n;
      p.Cross = 4;
      p.Plate = Rect{0, 0.75f, 0.09f, 0.045f};
      p.VehicleW = 0.45f;
      p.VehicleH = 0.55f;
      sc.Passes.push_back(p);
    }
    sc.Seconds = 26;
    Manager m(Opts());
    auto out = Play(m, sc);
    ASSERT_EQ(out.size(), 5u);
    for (size_t k = 0; k < out.size(); ++k) {
      SCOPED_TRACE(k);
      ASSERT_TRUE(out[k].Plate);
      EXPECT_EQ(out[k].Plate->Text, PlateText(static_cast<int>(k)));
      EXPECT_GE(out[k].Duration(), milliseconds(3800));
    }
  }
}

// The detector finds each vehicle three times a second while its plate is
// read on every frame. A car crossing in under two seconds moves about its
// own width between two detections, so neither its boxes nor its plate
// stay inside its last box; it is still one entity a pass, carried by its
// detections (class and score) and holding its own plate, whether the
// plates come first (no detection yet) or the detections lag behind them.
TEST_F(ManagerTest, DetectedVehiclesCarryTheirPlatesAtThreeDetectionsASecond) {
  struct Case {
    const char* name;
    double cross;  // seconds the plate takes across the frame
    float vehicleW, vehicleH;
    int lag;  // frames the detections arrive behind the plates
    float minInView = 0.5f;  // the share of the vehicle in view that the detector finds
    float part = 0;          // a part of each box found beside it, as a share of it
    int plateEvery = 1;      // the plate is read on every n-th frame
  } cases[] = {{"a car in 1.6 s", 1.6, 0.25f, 0.3f, 0},
               {"a car in 1.6 s, detections 3 frames late", 1.6, 0.25f, 0.3f, 3},
               {"a car in 1 s, detections 2 frames late", 1.0, 0.22f, 0.22f, 2},
               {"a truck in 4 s", 4, 0.45f, 0.55f, 1},
               // Its first and last boxes are slivers at the frame's edges, with
               // the plate out of view: the same sliver where the next car enters
               // or leaves must not make all of them one entity.
               {"a car found by its slivers at the edges", 1.6, 0.25f, 0.3f, 0, 0.04f},
               {"a car found by its slivers, detections 2 frames late", 1.6, 0.25f, 0.3f, 2, 0.04f},
               // Another motion region shows the detector the car's rear alone.
               {"a car found whole and by its rear", 1.6, 0.25f, 0.3f, 0, 0.04f, 0.15f},
               // A busy box reads the plate on every fourth frame only: between
               // two readings it moves more than its own width.
               {"a car whose plate is read on every fourth frame", 1.0, 0.22f, 0.22f, 2, 0.04f, 0, 4}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Scene sc;
    sc.VehicleEvery = 5;
    sc.VehicleLag = tc.lag;
    sc.PartShare = tc.part;
    sc.PlateEvery = tc.plateEvery;
    const double period = tc.cross + 0.8;
    for (int n = 0; n < 8; ++n) {
      Pass p;
      p.Text = PlateText(n);
      p.Enter = period * n;
      p.Cross = tc.cross;
      p.VehicleW = tc.vehicleW;
      p.VehicleH = tc.vehicleH;
      p.MinInView = tc.minInView;
      sc.Passes.push_back(p);
    }
    sc.Seconds = period * 8 + 2;
    Manager m(Opts());
    auto out = Play(m, sc);
    ASSERT_EQ(out.size(), 8u);
    for (size_t k = 0; k < out.size(); ++k) {
      SCOPED_TRACE(k);
      ASSERT_TRUE(out[k].Plate);
      EXPECT_EQ(out[k].Plate->Text, PlateText(static_cast<int>(k)));
      ASSERT_TRUE(out[k].Vehicle);
      EXPECT_EQ(out[k].Vehicle->Class, "car");
      EXPECT_FLOAT_EQ(out[k].Vehicle->Score, 0.95f);
      EXPECT_FALSE(out[k].Placeholder);
    }
  }
}

// A car standing in view for a minute, its plate read on every frame and
// the car itself detected three times a second: one entity per maximum age,
// each keeping the car's own last boxes whatever the plate points.
TEST_F(ManagerTest, StandingCarKeepsItsOwnSeriesBesidePlatePoints) {
  Manager m(Opts());
  std::vector<Entity> out;
  m.SetEmit([&](const Context&, FlushedEntity f) { out.push_back(std::move(f.Entity)); });
  const Rect car{0.35f, 0.4f, 0.3f, 0.35f}, plate{0.45f, 0.68f, 0.1f, 0.05f};
  for (int i = 0; i < 60 * 15; ++i) {
    const double s = i / 15.0;
    clock_->Set(At(s));
    if (i % 5 == 0) m.Observe(Vehicle(car, 0.95f, s));
    m.Observe(Plate(plate, "ABC1D23", "mercosul", 0.8f, s));
    if (i % 8 == 0) m.Sweep(Context::Background());
  }
  m.FlushAll(Context::Background());
  ASSERT_EQ(out.size(), 2u);
  for (const Entity& e : out) {
    EXPECT_LE(e.Duration(), m.Opts().MaxAge + seconds(1));
    std::vector<TrackPoint> own, plates;
    for (const auto& p : e.Trajectory) {
      if (p.Attached) plates.push_back(p);
      if (!p.Attached && p.Source == "coco") own.push_back(p);
    }
    ASSERT_EQ(own.size(), 32u);
    EXPECT_LE(plates.size(), 32u);
    for (size_t k = 1; k < own.size(); ++k) {
      EXPECT_EQ(own[k].Source, "coco");
      EXPECT_EQ(own[k].BBox.W, car.W);
      EXPECT_NEAR(std::chrono::duration<double>(own[k].At - own[k - 1].At).count(), 1.0 / 3, 1e-6);
    }
    // The newest own box is the last detection of the car.
    EXPECT_GE(own.back().At, e.LastSeen - milliseconds(400));
    EXPECT_EQ(e.PredictedBox(e.LastSeen).W, car.W);
    ASSERT_TRUE(e.Plate);
    EXPECT_EQ(e.Vehicle->Class, "car");
  }
}

TEST_F(ManagerTest, IgnoresIncompleteOrUnknownObservations) {
  Manager m(Opts());
  auto o = Vehicle({0, 0, 0.1f, 0.1f}, 0.9f, 0);
  o.DeviceID.clear();
  EXPECT_TRUE(m.Observe(o).ID.empty());
  o = Vehicle({0, 0, 0.1f, 0.1f}, 0.9f, 0);
  o.Kind = "bicycle";
  EXPECT_TRUE(m.Observe(o).ID.empty());
  EXPECT_EQ(m.Active(), 0);
  // A zero time is the manager's clock.
  o = Vehicle({0, 0, 0.1f, 0.1f}, 0.9f, 0);
  o.At = SysTime{};
  clock_->Advance(seconds(7));
  m.Observe(o);
  EXPECT_EQ(FlushAll(m)[0].FirstSeen, clock_->Now());
}

TEST_F(ManagerTest, TrajectoryKeepsTheLast32Points) {
  Manager m(Opts());
  for (int i = 0; i < 33; ++i) m.Observe(Vehicle({0.2f, 0.2f, 0.2f, 0.2f}, 0.5f, 0.1 * i));
  auto flushed = FlushAll(m);
  ASSERT_EQ(flushed.size(), 1u);
  ASSERT_EQ(flushed[0].Trajectory.size(), 32u);
  EXPECT_EQ(flushed[0].Trajectory.front().At, At(0.1));
}

TEST_F(ManagerTest, SweepFlushesAtTTLAndMaxAgeOutsideTheLock) {
  Manager m(Opts());
  std::vector<std::string> flushed;
  m.SetEmit([&](const Context&, FlushedEntity f) {
    // The lock is free while the callback runs.
    EXPECT_GE(m.Active(), 0);
    flushed.push_back(f.Entity.ID);
  });
  auto idle = m.Observe(Vehicle({0.0f, 0.0f, 0.1f, 0.1f}, 0.9f, 0)).ID;
  auto busy = m.Observe(Vehicle({0.5f, 0.5f, 0.1f, 0.1f}, 0.9f, 0)).ID;
  clock_->Set(At(2.9));
  m.Observe(Vehicle({0.5f, 0.5f, 0.1f, 0.1f}, 0.9f, 2.9));
  m.Sweep(Context::Background());
  EXPECT_TRUE(flushed.empty());
  clock_->Set(At(3.0));  // exactly the TTL after LastSeen
  m.Sweep(Context::Background());
  EXPECT_EQ(flushed, std::vector<std::string>{idle});
  // Observed every 2 s, the other one still goes at the maximum age.
  for (double s = 4.9; s < 30; s += 2) {
    clock_->Set(At(s));
    EXPECT_EQ(m.Observe(Vehicle({0.5f, 0.5f, 0.1f, 0.1f}, 0.9f, s)).ID, busy);
    m.Sweep(Context::Background());
  }
  EXPECT_EQ(flushed.size(), 1u);
  clock_->Set(At(30));
  m.Sweep(Context::Background());
  EXPECT_EQ(flushed, (std::vector<std::string>{idle, busy}));
  auto st = m.Stats();
  EXPECT_EQ(st.Active, 0);
  EXPECT_EQ(st.Created, 2);
  EXPECT_EQ(st.Flushed, 2);
}

// A flush on the stopping service's ended context hands the callback a
// live context that ends within the shutdown budget; a sweep on a live
// context passes that one through. Only FlushAll marks entities final.
TEST_F(ManagerTest, FlushOnAnEndedContextGetsALiveBoundedOne) {
  struct Seen {
    bool done;
    std::optional<Context::SteadyTime> deadline;
    bool final;
  };
  Manager m(Opts());
  std::vector<Seen> seen;
  m.SetEmit([&](const Context& c, FlushedEntity f) { seen.push_back({c.Done(), c.Deadline(), f.Final}); });
  auto stopping = Context::Background().WithCancel();
  stopping.cancel();

  m.Observe(Vehicle({0, 0, 0.1f, 0.1f}, 0.9f, 0));
  m.Observe(Vehicle({0.5f, 0.5f, 0.1f, 0.1f}, 0.9f, 0));
  const auto before = std::chrono::steady_clock::now();
  m.FlushAll(stopping.ctx);
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    EXPECT_FALSE(s.done);
    ASSERT_TRUE(s.deadline);
    EXPECT_LE(*s.deadline, std::chrono::steady_clock::now() + kShutdownFlushBudget);
    EXPECT_GT(*s.deadline, before);
    EXPECT_TRUE(s.final);
  }

  seen.clear();
  m.Observe(Vehicle({0, 0, 0.1f, 0.1f}, 0.9f, 0));
  clock_->Set(At(3));
  m.Sweep(Context::Background());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].done);
  EXPECT_FALSE(seen[0].deadline);
  EXPECT_FALSE(seen[0].final);
}

// The service stops while a sweep hands entities over: the one being
// emitted keeps the sweep's context, every later one goes out final on a
// live context that ends within the shutdown budget, and none is lost.
TEST_F(ManagerTest, StopDuringASweepHandsTheRestOverFinalOnALiveContext) {
  struct Seen {
    bool done;
    bool bounded;
    bool final;
  };
  Manager m(Opts());
  auto stopping = Context::Background().WithCancel();
  std::vector<Seen> seen;
  m.SetEmit([&](const Context& c, FlushedEntity f) {
    seen.push_back({c.Done(), c.Deadline().has_value(), f.Final});
    stopping.cancel();
  });
  for (int i = 0; i < 4; ++i) m.Observe(Vehicle({0.2f * static_cast<float>(i), 0, 0.1f, 0.1f}, 0.9f, 0));
  clock_->Set(At(3));
  m.Sweep(stopping.ctx);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_FALSE(seen[0].final);
  EXPECT_FALSE(seen[0].bounded);
  for (size_t i = 1; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(seen[i].done);
    EXPECT_TRUE(seen[i].bounded);
    EXPECT_TRUE(seen[i].final);
  }
  EXPECT_EQ(m.Active(), 0);
}

TEST_F(ManagerTest, FlushWithoutCallbackDropsButCounts) {
  Manager m(Opts());
  m.Observe(Vehicle({0, 0, 0.1f, 0.1f}, 0.9f, 0));
  m.FlushAll(Context::Background());
  EXPECT_EQ(m.Stats().Flushed, 1);
  EXPECT_EQ(m.Active(), 0);
}

TEST(Motion, PairsSpeedsAndCalibration) {
  const SysTime t0{};
  auto ms = [&](int v) { return t0 + milliseconds(v); };
  Entity e;
  EXPECT_EQ(e.Motion().Points, 0);
  EXPECT_EQ(e.LastInstantSpeed(), 0);
  e.Trajectory = {{ms(0), {0.0f, 0.0f, 0.1f, 0.1f}, 1, "coco"}, {ms(20), {0.3f, 0.0f, 0.1f, 0.1f}, 1, "coco"}};
  EXPECT_EQ(e.Motion().Points, 0);  // 0.02 s apart
  EXPECT_EQ(e.LastInstantSpeed(), 0);
  e.Trajectory.push_back({ms(120), {0.8f, 0.0f, 0.1f, 0.1f}, 1, "coco"});  // 0.5 in 0.1 s
  auto m = e.Motion();
  EXPECT_EQ(m.Points, 1);
  EXPECT_FLOAT_EQ(m.PeakSpeed, 2.5f);
  EXPECT_FLOAT_EQ(e.LastInstantSpeed(), 2.5f);
  EXPECT_FLOAT_EQ(m.DirectionRad, 0);

  Entity slow;
  slow.Trajectory = {{ms(0), {0.1f, 0.5f, 0.1f, 0.1f}, 1, "coco"}, {ms(1000), {0.1f, 0.7f, 0.1f, 0.1f}, 1, "coco"}};
  auto c = slow.MotionWithCalibration(10);
  EXPECT_NEAR(c.AvgSpeed, 0.2f, 1e-5);
  EXPECT_NEAR(c.AvgSpeedKmh, 7.2f, 1e-4);
  EXPECT_NEAR(c.DirectionRad, 1.5707963f, 1e-5);  // downwards
  EXPECT_EQ(slow.MotionWithCalibration(0).AvgSpeedKmh, 0);
  EXPECT_EQ(slow.MotionWithCalibration(-1).PeakSpeedKmh, 0);
}

TEST(Geometry, InflateClipsAtTheFrame) {
  struct Case {
    Rect in;
    float f;
    Rect want;
  };
  for (const auto& c : {Case{{0.05f, 0.4f, 0.1f, 0.1f}, 5, {0, 0.2f, 0.35f, 0.5f}},
                        Case{{0.4f, 0.4f, 0.2f, 0.2f}, 2, {0.3f, 0.3f, 0.4f, 0.4f}},
                        Case{{0.9f, 0.9f, 0.1f, 0.1f}, 3, {0.8f, 0.8f, 0.2f, 0.2f}}}) {
    Rect r = Inflate(c.in, c.f);
    EXPECT_NEAR(r.X, c.want.X, 1e-6);
    EXPECT_NEAR(r.Y, c.want.Y, 1e-6);
    EXPECT_NEAR(r.W, c.want.W, 1e-6);
    EXPECT_NEAR(r.H, c.want.H, 1e-6);
  }
}

TEST(ManagerConcurrency, ObserversAndSweeperRunTogether) {
  auto clock = std::make_shared<ManualClock>();
  Options o = Defaults();
  o.Now = clock;
  Manager m(o);
  std::atomic<int> emitted{0};
  m.SetEmit([&](const Context&, FlushedEntity) { emitted++; });
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < 3; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          Observation ob;
          ob.DeviceID = "cam-" + std::to_string(t);
          ob.Kind = i % 2 ? "vehicle" : "plate";
          ob.BBox = {0.1f * (i % 5), 0.1f, 0.2f, 0.2f};
          ob.Score = 0.5f;
          ob.Format = "mercosul";
          m.ObserveAndProfile(ob);
        }
      });
    }
    ts.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        clock->Advance(milliseconds(500));
        m.Sweep(Context::Background());
      }
    });
  }
  m.FlushAll(Context::Background());
  auto st = m.Stats();
  EXPECT_EQ(st.Active, 0);
  EXPECT_EQ(st.Flushed, st.Created);
  EXPECT_EQ(emitted.load(), st.Created);
}

}  // namespace
}  // namespace fp::entitymanager
