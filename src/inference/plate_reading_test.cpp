/*
 * Checks the plate text rules and box geometry against tables of worked values, then runs the
 * worker function in a harness. The harness uses real de-duplication, cache and stacker objects
 * and replaces the recogniser, the frame operations and the reporting callbacks with recorders, so
 * a test changes a setting, runs a job and reads the recorded lists. Time moves by hand: a job is
 * captured at t0 unless told otherwise. The dependencies and jobs refer back to the harness, which
 * has to outlive them.
 */
#include "inference/plate_reading.h"
#include "inference/parent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fp::inference {
namespace {

using namespace std::chrono_literals;

// Normalising can change the format as well as repair a misread: ABC1234 is pre-mercosul as
// written, but the 2 at position 4 becomes Z and the text then matches mercosul. Separators go
// before positions are counted. Lengths are in bytes, so the accented letter makes eight in UTF-8
// and the match fails.
TEST(ValidatePlateTest, Cases) {
  struct Case {
    const char* text;
    bool normalise;
    bool valid;
    const char* format;
  } cases[] = {
      {"abc-1d23", false, true, "mercosul"},
      {"abc-1d23", true, true, "mercosul"},
      {"ABC1234", false, true, "pre-mercosul"},
      {"ABC1234", true, true, "mercosul"},  // position 4: 2 -> Z
      {"ABC1034", true, true, "mercosul"},  // ABC1O34
      {"A8C1234", true, true, "mercosul"},  // ABC1Z34
      {"A8C1234", false, false, ""},
      {"ABC 1234", false, true, "pre-mercosul"},
      {"abc 1d 23", false, true, "mercosul"},
      {"1BC1D23", false, false, ""},
      {"1BC1D23", true, true, "mercosul"},  // IBC1D23
      {"ABCOD2S", true, true, "mercosul"},  // ABC0D25
      {"ABC1D2", false, false, ""},
      {"ABC1D234", false, false, ""},
      {"ABCD123", false, false, ""},
      {"ÁBC1D23", false, false, ""},
      {"", true, false, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.text) + (tc.normalise ? " normalised" : ""));
    auto v = ValidatePlate(tc.text, tc.normalise);
    EXPECT_EQ(v.Valid, tc.valid);
    EXPECT_EQ(v.Format, tc.format);
  }
}

// This step strips no separators, so ABC-123 counts as seven bytes: the hyphen at position 3 has
// no look-alike and stays, while the 1 at position 4 becomes I.
TEST(NormalisePlateTest, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"ABC1034", "ABC1O34"}, {"A8C1234", "ABC1Z34"}, {"0BS5O8G", "OBS5O86"}, {"125OIBS", "IZS0I85"},
      {"ABC-123", "ABC-I23"}, {"A8C123", "A8C123"},   {"A8C12345", "A8C12345"},
  };
  for (const auto& tc : cases) EXPECT_EQ(NormalisePlate(tc.in), tc.want) << tc.in;
}

void ExpectRect(const Rect& got, const Rect& want) {
  EXPECT_NEAR(got.X, want.X, 1e-6);
  EXPECT_NEAR(got.Y, want.Y, 1e-6);
  EXPECT_NEAR(got.W, want.W, 1e-6);
  EXPECT_NEAR(got.H, want.H, 1e-6);
}

TEST(PaddedPlateBBoxTest, Cases) {
  struct Case {
    const char* name;
    Rect in, want;
  } cases[] = {
      {"inside", {0.5f, 0.5f, 0.1f, 0.1f}, {0.488f, 0.488f, 0.124f, 0.124f}},
      {"left edge", {0, 0.5f, 0.1f, 0.1f}, {0, 0.488f, 0.112f, 0.124f}},
      {"top edge", {0.5f, 0.005f, 0.1f, 0.1f}, {0.488f, 0, 0.124f, 0.117f}},
      {"right edge", {0.95f, 0.5f, 0.05f, 0.1f}, {0.944f, 0.488f, 0.056f, 0.124f}},
      {"bottom edge", {0.5f, 0.9f, 0.1f, 0.1f}, {0.488f, 0.888f, 0.124f, 0.112f}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ExpectRect(PaddedPlateBBox(tc.in, kPlateCropMargin), tc.want);
  }
}

TEST(ParentBoxTest, InflateAndFind) {
  // The box is scaled about its centre and then cut to the frame: centre x 0.1 with width 0.5 runs
  // from -0.15 to 0.35, which leaves 0 to 0.35.
  ExpectRect(InflateBBox({0.05f, 0.4f, 0.1f, 0.1f}, 5), {0, 0.2f, 0.35f, 0.5f});
  ExpectRect(InflateBBox({0.4f, 0.4f, 0.2f, 0.2f}, 1.2f), {0.38f, 0.38f, 0.24f, 0.24f});
  ExpectRect(InflateBBox({0.9f, 0.9f, 0.1f, 0.1f}, 3), {0.8f, 0.8f, 0.2f, 0.2f});

  Rect plate{0.45f, 0.45f, 0.1f, 0.1f};  // centre (0.5, 0.5)
  Rect big{0, 0, 1, 1}, small{0.3f, 0.3f, 0.3f, 0.3f}, edge{0.5f, 0.5f, 0.2f, 0.2f}, away{0.7f, 0.7f, 0.1f, 0.1f};
  // The parent is the smallest box holding the plate's centre, here area 0.09 against 1; the plate
  // need not lie wholly inside it.
  EXPECT_EQ(FindParent(std::vector<Rect>{big, small, away}, plate), small);
  EXPECT_EQ(FindParent(std::vector<Rect>{big, edge}, plate), edge) << "the centre on the edge counts";
  EXPECT_EQ(FindParent(std::vector<Rect>{small, Rect{0.4f, 0.4f, 0.3f, 0.3f}}, plate), small) << "the first on equal area";
  EXPECT_FALSE(FindParent(std::vector<Rect>{away}, plate).has_value());
  EXPECT_FALSE(FindParent(std::vector<Rect>{}, plate).has_value());
}

TEST(PlatePayloadTest, Text) {
  // The quote in the text checks escaping, and 0.9f has to be written as 0.9. The box is given as
  // X, Y, W, H, but its keys come out sorted, hence H first.
  PlatePayload p{"mercosul", true, "cpu", "cuda", 0.9f, "abc-1d23\"", {0.3f, 0.4f, 0.2f, 0.1f}, 0.75f};
  EXPECT_EQ(PlatePayloadJSON(p),
            R"({"format":"mercosul","mercosul_valid":true,"models":{"detector_provider":"cpu","ocr_provider":"cuda"},)"
            R"("ocr_score":0.9,"ocr_text":"abc-1d23\"","plate_bbox":{"H":0.1,"W":0.2,"X":0.3,"Y":0.4},"plate_score":0.75})");
  PlatePayload invalid{"", false, "", "cpu", 0.5f, "1234567", {}, 0};
  EXPECT_EQ(PlatePayloadJSON(invalid),
            R"({"format":"","mercosul_valid":false,"models":{"detector_provider":"","ocr_provider":"cpu"},)"
            R"("ocr_score":0.5,"ocr_text":"1234567","plate_bbox":{"H":0,"W":0,"X":0,"Y":0},"plate_score":0})");
}

// ---- the runner ----

struct Reward {
  std::string device;
  PlateRewardSignal sig;
  double value;
  // Lets whole lists be compared, so the count and order of the rewards are checked too.
  friend bool operator==(const Reward&, const Reward&) = default;
};

struct Harness {
  // The plate stacker's window: by default it releases every reading at
  // once.
  explicit Harness(Duration window = -1s) : window(window) {}

  // Members are initialised in declaration order: clock has to precede t0 and cache, and window,
  // clock and readings precede plates. The stacker's callback holds this, so a harness must not be
  // copied or moved.
  Duration window;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  SysTime t0 = clock->Now();
  Dedup dedup;
  std::shared_ptr<DetectionCache> cache = NewDetectionCache(clock);
  std::vector<PlateReading> readings;
  PlateStacker plates{
      PlateStackerOptions{window, 1, [this](const PlateReading& r) { readings.push_back(r); }, clock, 6s}};
  std::vector<PlateObservation> observed;
  std::vector<Reward> rewards;
  // The statistics samples pushed: (invalid, duplicate).
  std::vector<std::pair<bool, bool>> samples;
  std::vector<std::string> audits;
  std::vector<Rect> crops;
  int releases = 0;
  int ocrCalls = 0;
  // The second, less confident reading is there to be ignored: the worker takes the first result.
  Result<std::vector<OCRReading>> ocr = std::vector<OCRReading>{{"abc1d23", 0.9f}, {"ABC1D28", 0.5f}};
  bool emptyCrop = false;

  PlateOCRDeps Deps() {
    PlateOCRDeps d;
    d.HasRecogniser = d.HasDetector = d.HasCharset = true;
    d.DetectorProvider = "cpu";
    d.OCRProvider = "cpu";
    d.OCR = [this](const RawFrame& crop) -> Result<std::vector<OCRReading>> {
      ++ocrCalls;
      EXPECT_FALSE(crop.Empty());
      return ocr;
    };
    d.Duplicates = &dedup;
    d.Cache = cache.get();
    d.Plates = &plates;
    d.ObservePlate = [this](const PlateObservation& o) { observed.push_back(o); };
    d.Reward = [this](std::string_view dev, SysTime at, PlateRewardSignal s, double v) {
      // Compares with the current t0, so a test that moves time has to move t0 with it or remove
      // this callback.
      EXPECT_EQ(at, t0);
      rewards.push_back({std::string(dev), s, v});
    };
    d.Audit = [this](std::string_view k, std::string_view p) { audits.push_back(std::string(k) + " " + std::string(p)); };
    return d;
  }

  PlateOCRJob Job(std::optional<Rect> box = Rect{0.45f, 0.45f, 0.1f, 0.1f}, SysTime at = {}) {
    PlateOCRJob j;
    j.DeviceID = "cam-1";
    j.CapturedAt = at == SysTime{} ? t0 : at;
    j.PlateBBox = box;
    j.PlateScore = 0.75f;
    j.Crop = [this](const Rect& r) {
      // The box is recorded even when an empty crop is returned. The worker asks for the plate
      // first and the vehicle second.
      crops.push_back(r);
      return emptyCrop ? RawFrame{} : RawFrame{1, 1, {1, 2, 3}};
    };
    j.Snapshot = [] { return RawFrame{2, 1, std::vector<uint8_t>(6, 9)}; };
    j.Release = [this] { ++releases; };
    // The capture time is copied because j is gone when the sample is pushed, at the end of the
    // job. The callback records the marks the job left on it.
    j.Sample = OwedSample(
        [this, at = j.CapturedAt](const tuning::Sample& s) {
          EXPECT_EQ(s.At, at);
          EXPECT_FLOAT_EQ(s.Score, 0.75f);
          samples.emplace_back(s.Invalid, s.Dedup);
        },
        tuning::Sample{j.CapturedAt, j.PlateScore, false, false, -1, 0});
    return j;
  }
};

// The cases follow the order of the worker's checks. ABC 1234 shows that two rules differ:
// validation drops the space and accepts the text, which pays a reward of 1, and then the
// seven-character check on the trimmed text sees eight and ends the job.
TEST(RunPlateOCRTest, JobsThatEndEarly) {
  struct Case {
    const char* name;
    std::function<void(Harness&, PlateOCRDeps&, PlateOCRJob&)> setup;
    int ocrCalls;
    std::vector<std::string> audits;
    std::vector<Reward> rewards;
  } cases[] = {
      {"no recogniser", [](Harness&, PlateOCRDeps& d, PlateOCRJob&) { d.HasRecogniser = false; }, 0, {}, {}},
      {"no plate box", [](Harness&, PlateOCRDeps&, PlateOCRJob& j) { j.PlateBBox.reset(); }, 0, {}, {}},
      {"empty crop", [](Harness& h, PlateOCRDeps&, PlateOCRJob&) { h.emptyCrop = true; }, 0, {}, {}},
      {"no text detector",
       [](Harness&, PlateOCRDeps& d, PlateOCRJob&) { d.HasDetector = false; },
       0,
       {R"(inference.ocr_unavailable {"reason":"det/rec/charset missing"})"},
       {}},
      {"no charset",
       [](Harness&, PlateOCRDeps& d, PlateOCRJob&) { d.HasCharset = false; },
       0,
       {R"(inference.ocr_unavailable {"reason":"det/rec/charset missing"})"},
       {}},
      {"pipeline error",
       [](Harness& h, PlateOCRDeps&, PlateOCRJob&) { h.ocr = Fail("ocrPipeline: rec run: \"bad\""); },
       1,
       {R"(inference.ocr_failed {"error":"ocrPipeline: rec run: \"bad\""})"},
       {}},
      {"no result", [](Harness& h, PlateOCRDeps&, PlateOCRJob&) { h.ocr = std::vector<OCRReading>{}; }, 1, {}, {}},
      {"eight characters",
       [](Harness& h, PlateOCRDeps&, PlateOCRJob&) { h.ocr = std::vector<OCRReading>{{"ABC 1234", 0.9f}}; },
       1,
       {},
       {{"cam-1", PlateRewardSignal::PlateValidation, 1}}},
      {"six characters",
       [](Harness& h, PlateOCRDeps&, PlateOCRJob&) { h.ocr = std::vector<OCRReading>{{"ABC123", 0.9f}}; },
       1,
       {},
       {{"cam-1", PlateRewardSignal::PlateValidation, 0}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Harness h;
    auto deps = h.Deps();
    auto job = h.Job();
    tc.setup(h, deps, job);
    RunPlateOCR(std::move(job), deps);
    // A guard object in the worker releases the frame when the scope ends, so the earliest return
    // gives it back once, like the later ones.
    EXPECT_EQ(h.releases, 1);
    EXPECT_EQ(h.ocrCalls, tc.ocrCalls);
    EXPECT_EQ(h.audits, tc.audits);
    EXPECT_EQ(h.rewards, tc.rewards);
    EXPECT_TRUE(h.readings.empty());
    EXPECT_TRUE(h.observed.empty());
  }
}

TEST(RunPlateOCRTest, NewReadingGoesToStackerAndEntities) {
  Harness h;
  Rect car{0.3f, 0.3f, 0.4f, 0.4f};
  // The entry is stored under the job's own device and capture time, by which the worker looks it
  // up. Both boxes hold the plate's centre; the car wins with area 0.16 against 1.
  h.cache->Put("cam-1", h.t0, {Rect{0, 0, 1, 1}, car}, {});
  RunPlateOCR(h.Job(), h.Deps());

  EXPECT_EQ(h.releases, 1);
  EXPECT_TRUE(h.audits.empty());
  EXPECT_EQ(h.rewards, (std::vector<Reward>{{"cam-1", PlateRewardSignal::PlateValidation, 1},
                                            {"cam-1", PlateRewardSignal::Emitted, 1}}));
  ASSERT_EQ(h.crops.size(), 2u);
  ExpectRect(h.crops[0], {0.438f, 0.438f, 0.124f, 0.124f});
  EXPECT_EQ(h.crops[1], car) << "the smallest cached vehicle around the plate";

  ASSERT_EQ(h.readings.size(), 1u);
  const PlateReading& r = h.readings[0];
  EXPECT_EQ(r.DeviceID, "cam-1");
  EXPECT_EQ(r.Text, "abc1d23") << "the text as read";
  EXPECT_FLOAT_EQ(r.Confidence, 0.9f);
  EXPECT_EQ(r.At, h.t0);
  EXPECT_EQ(r.BBox, (Rect{0.45f, 0.45f, 0.1f, 0.1f}));
  EXPECT_EQ(r.Snapshot.Width, 2);
  ASSERT_EQ(r.Crops.size(), 2u);
  EXPECT_EQ(r.Crops[0].Name, "vehicle");
  EXPECT_EQ(r.Crops[1].Name, "plate");
  EXPECT_EQ(r.PayloadJSON,
            R"({"format":"mercosul","mercosul_valid":true,"models":{"detector_provider":"cpu","ocr_provider":"cpu"},)"
            R"("ocr_score":0.9,"ocr_text":"abc1d23","plate_bbox":{"H":0.1,"W":0.1,"X":0.45,"Y":0.45},"plate_score":0.75})");

  ASSERT_EQ(h.observed.size(), 1u);
  const PlateObservation& o = h.observed[0];
  EXPECT_EQ(o.Text, "abc1d23");
  EXPECT_EQ(o.Format, "mercosul");
  EXPECT_FLOAT_EQ(o.DetectorScore, 0.75f);
  EXPECT_FLOAT_EQ(o.OCRScore, 0.9f);
  // The worker moves the crop into the observation last, after the reading has taken its plate
  // picture from it; in the other order the stacker could get an emptied frame.
  EXPECT_FALSE(o.Crop.Empty());
  EXPECT_EQ(o.At, h.t0);
}

TEST(RunPlateOCRTest, InvalidSevenCharactersStillGoOn) {
  Harness h;
  // Seven characters in neither format are still passed on, with an empty format: a wrong length
  // ends the job, a failed format just makes the validation reward 0.
  h.ocr = std::vector<OCRReading>{{"1234567", 0.6f}};
  RunPlateOCR(h.Job(), h.Deps());
  EXPECT_EQ(h.rewards.front(), (Reward{"cam-1", PlateRewardSignal::PlateValidation, 0}));
  ASSERT_EQ(h.readings.size(), 1u);
  EXPECT_NE(h.readings[0].PayloadJSON.find(R"("format":"","mercosul_valid":false)"), std::string::npos);
  ASSERT_EQ(h.observed.size(), 1u);
  EXPECT_EQ(h.observed[0].Format, "");
  // Without a cached vehicle the plate box inflated five times stands in.
  ASSERT_EQ(h.crops.size(), 2u);
  ExpectRect(h.crops[1], {0.25f, 0.25f, 0.5f, 0.5f});
}

// Every job pushes one statistics sample; a read that fails the plate
// format marks it invalid, a repeat the de-duplication suppresses marks it
// duplicate, so the rules on those rates can fire.
TEST(RunPlateOCRTest, SampleIsMarkedByTheReading) {
  struct Case {
    const char* name;
    std::function<void(Harness&, PlateOCRDeps&)> setup;
    std::vector<std::pair<bool, bool>> want;
  } cases[] = {
      {"valid", [](Harness&, PlateOCRDeps&) {}, {{false, false}}},
      {"fails the format", [](Harness& h, PlateOCRDeps&) { h.ocr = std::vector<OCRReading>{{"1234567", 0.6f}}; },
       {{true, false}}},
      {"misread length", [](Harness& h, PlateOCRDeps&) { h.ocr = std::vector<OCRReading>{{"ABC 1234", 0.9f}}; },
       {{true, false}}},
      {"not read", [](Harness&, PlateOCRDeps& d) { d.HasRecogniser = false; }, {{false, false}}},
      {"pipeline error", [](Harness& h, PlateOCRDeps&) { h.ocr = Fail("rec run: bad"); }, {{false, false}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Harness h;
    auto deps = h.Deps();
    tc.setup(h, deps);
    // The job is a temporary, so its sample has been pushed by the end of this statement, before
    // the lists are compared.
    RunPlateOCR(h.Job(), deps);
    EXPECT_EQ(h.samples, tc.want);
  }
}

// A sample is a duplicate only when its plate is back after the plate
// stacker released it, soon enough that a longer window would have kept the
// two together; the repeats of one visit, one a frame, are not.
TEST(RunPlateOCRTest, SampleIsDuplicateOnlyForAPlateBackAfterItsRelease) {
  struct Read {
    double at;  // seconds after the first reading
    const char* text;
    Rect box;
  };
  const Rect here{0.45f, 0.45f, 0.1f, 0.1f}, away{0.05f, 0.05f, 0.1f, 0.1f};
  struct Case {
    const char* name;
    // In the first case the gaps are at most 1.9 seconds, under the 2-second window, so the visit
    // goes on although 3.4 seconds have passed. A text the filter holds back is looked up with
    // Track, while one it lets through goes to Push; either route has to report the repeat.
    std::vector<Read> reads;  // after the first one, "abc1d23" at 0 s
    std::vector<bool> dup;    // of each later read
  } cases[] = {
      {"repeats of one visit", {{0.07, "abc1d23", here}, {1.5, "abc1d28", here}, {3.4, "abc1d23", here}},
       {false, false, false}},
      {"back after the release", {{4.5, "abc1d23", away}, {4.6, "abc1d23", away}}, {true, true}},
      {"back misread by one character", {{4.5, "abc1d28", away}}, {true}},
      {"back after the horizon", {{8.5, "abc1d23", here}}, {false}},
      {"another plate after the release", {{4.5, "xyz9a87", away}}, {false}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Harness h(2s);
    auto deps = h.Deps();
    // The later reads are not at t0, which the harness's reward callback insists on.
    deps.Reward = nullptr;
    const SysTime first = h.t0;
    RunPlateOCR(h.Job(), deps);
    SysTime ticked = first;
    for (const auto& r : tc.reads) {
      const SysTime at = first + std::chrono::duration_cast<SysTime::duration>(std::chrono::duration<double>(r.at));
      // The stacker's task ticks every half second up to the reading.
      while (ticked + 500ms <= at) {
        // A tick that falls on the reading's own time is included, so a group that is due is
        // closed before that reading comes in. For 3.4 seconds the last tick is at 3.0.
        ticked += 500ms;
        h.plates.CloseDue(ticked);
      }
      h.ocr = std::vector<OCRReading>{{r.text, 0.9f}};
      RunPlateOCR(h.Job(r.box, at), deps);
    }
    std::vector<std::pair<bool, bool>> want{{false, false}};
    for (bool d : tc.dup) want.emplace_back(false, d);
    EXPECT_EQ(h.samples, want);
  }
}

// A repeat the filter holds back stays out of the plate stacker but still
// reaches the entity manager, whose vehicle keeps its best reading.
TEST(RunPlateOCRTest, RepeatReachesTheEntitiesButNotTheStacker) {
  // The two filter rules are tried apart: the first case has the same text ignoring case but a
  // distant box, the second another text on an overlapping box. The third shows that equal text no
  // longer counts after 5.1 seconds.
  struct Case {
    const char* name;
    std::string text;
    Rect box;
    Duration later;
    bool duplicate;
  } cases[] = {
      {"same text other case", "ABC1D23", {0.1f, 0.1f, 0.05f, 0.05f}, 4s, true},
      {"overlapping box", "XYZ9A87", {0.46f, 0.45f, 0.1f, 0.1f}, 4s, true},
      {"same text after the window", "ABC1D23", {0.1f, 0.1f, 0.05f, 0.05f}, 5100ms, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Harness h;
    auto deps = h.Deps();
    RunPlateOCR(h.Job(), deps);
    ASSERT_EQ(h.readings.size(), 1u);

    h.ocr = std::vector<OCRReading>{{tc.text, 0.9f}};
    h.rewards.clear();
    // Job stamps the new t0 and the reward check compares with it, so both move together. The
    // manual clock stands still; the filter is given capture times.
    h.t0 += std::chrono::duration_cast<SysTime::duration>(tc.later);
    RunPlateOCR(h.Job(tc.box), deps);
    EXPECT_EQ(h.releases, 2);
    if (tc.duplicate) {
      EXPECT_EQ(h.rewards, (std::vector<Reward>{{"cam-1", PlateRewardSignal::PlateValidation, 1},
                                                {"cam-1", PlateRewardSignal::TemporalConsistency, 1}}));
      EXPECT_EQ(h.readings.size(), 1u);
      EXPECT_EQ(h.observed.size(), 2u);
    } else {
      EXPECT_EQ(h.readings.size(), 2u);
      EXPECT_EQ(h.observed.size(), 2u);
    }
  }
}

TEST(RunPlateOCRTest, PlateAtLeftEdgeGetsClippedCrop) {
  Harness h;
  RunPlateOCR(h.Job(Rect{0, 0.5f, 0.1f, 0.05f}), h.Deps());
  ASSERT_FALSE(h.crops.empty());
  // Just x is cut: -0.012 becomes 0 and the width 0.112, while y = 0.5 - 0.12 * 0.05 = 0.494 has
  // room.
  ExpectRect(h.crops[0], {0, 0.494f, 0.112f, 0.062f});
}

TEST(RunPlateOCRTest, WithoutRewardCollectorOrEntities) {
  Harness h;
  auto deps = h.Deps();
  // The worker tests both callbacks before use, so empty ones are skipped and the stacker still
  // gets its reading.
  deps.Reward = nullptr;
  deps.ObservePlate = nullptr;
  RunPlateOCR(h.Job(), deps);
  EXPECT_EQ(h.releases, 1);
  EXPECT_EQ(h.readings.size(), 1u);
}

}  // namespace
}  // namespace fp::inference
