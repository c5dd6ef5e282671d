/*
 * Checks the plate text reader stage by stage on tiny inputs whose results can be worked out by
 * hand, then runs the whole chain with fake networks. Pictures are packed BGR bytes and network
 * maps are row-major floats, built by helpers the tests share. The fixture lets a test draw the
 * detector's map and spell the recogniser's output as list indices, so it controls where text is
 * found and what it says; the recorded calls show which tensors arrived. Pipeline options point
 * into the fixture, which has to outlive the call.
 */
#include "inference/plate_ocr.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>

#include "inference/fake_runner_test.h"
#include "testing/tempdir.h"

namespace fp::inference {
namespace {

using testing::FakeRunner;

std::vector<std::uint8_t> Grey(int w, int h, std::uint8_t v) {
  return std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3, v);
}

// Index 0 is the blank, as the decoder expects, and a later index i holds the character '!' + i.
// So 18 is '3' and 34 is 'C', which the pipeline test spells.
std::shared_ptr<const CharacterList> Chars(int n) {
  auto c = std::make_shared<CharacterList>();
  c->push_back("");
  for (int i = 1; i < n; ++i) c->push_back(std::string(1, static_cast<char>('!' + i)));
  return c;
}

// T rows of C values whose best index per row is given, with that value.
std::vector<float> Rows(const std::vector<int>& best, const std::vector<float>& vals, int C) {
  // The 0.01 background keeps the chosen column the largest of its row, so a given value has to be
  // above it. An index has to stay below C, or it lands in the next row.
  std::vector<float> r(best.size() * C, 0.01f);
  for (std::size_t t = 0; t < best.size(); ++t) r[t * C + best[t]] = vals[t];
  return r;
}

// The best index of a step is dropped when it is blank or equals the step before; the values of
// the remaining steps are averaged. In the first case 0, 5, 5, 0, 5, 7 keeps 5, 5 and 7, because
// the blank makes the second E a new character, and the mean is 0.6.
TEST(CtcGreedyDecode, CollapsesRepeatsAndBlanks) {
  CharacterList cs = {"", "A", "B", "C", "D", "E", "F", "G"};
  struct Case {
    std::vector<int> best;
    std::vector<float> vals;
    float minConf;
    std::string text;
    float conf;
  } cases[] = {
      {{0, 5, 5, 0, 5, 7}, {0.9f, 0.8f, 0.8f, 0.9f, 0.6f, 0.4f}, 0.35f, "EEG", (0.8f + 0.6f + 0.4f) / 3},
      {{0, 5, 3}, {0.9f, 0.8f, 0.3f}, 0.35f, "", 0},          // a counted step below the floor
      {{5, 5}, {0.8f, 0.3f}, 0.35f, "E", 0.8f},               // a repeat below it does not count
      {{0, 0}, {0.9f, 0.9f}, 0.35f, "", 0},                   // only blanks
      {{0, 5, 3}, {0.9f, 0.8f, 0.3f}, 0, "EC", 0.55f},        // no floor
  };
  for (const auto& c : cases) {
    auto rows = Rows(c.best, c.vals, 8);
    auto r = CtcGreedyDecode(rows.data(), static_cast<int>(c.best.size()), 8, cs, c.minConf);
    EXPECT_EQ(r.Text, c.text);
    EXPECT_NEAR(r.Confidence, c.conf, 1e-6);
  }
  // An index without a character still counts.
  CharacterList shortList = {"", "A"};
  // Index 6 lies past the two-entry list, so it adds no character, yet its 0.5 enters the mean:
  // (0.9 + 0.5) / 2 = 0.7.
  auto rows = Rows({1, 6}, {0.9f, 0.5f}, 8);
  auto r = CtcGreedyDecode(rows.data(), 2, 8, shortList, 0.35f);
  EXPECT_EQ(r.Text, "A");
  EXPECT_NEAR(r.Confidence, 0.7f, 1e-6);
}

TEST(LoadCharset, BlankThenNonEmptyLines) {
  fp::testing::TempDir dir;
  std::string p = dir.path().string() + "/chars.txt";
  // Binary mode keeps the mixed line ends as written. A line holding just a carriage return is
  // dropped like an empty one, and dropped lines take no index, so CD is entry 3. The last line
  // counts without a newline.
  std::ofstream(p, std::ios::binary) << "A\r\nB\n\n\r\nCD\nE";
  auto cs = LoadCharset(p);
  ASSERT_TRUE(cs) << cs.error().Text();
  EXPECT_EQ(*cs, (CharacterList{"", "A", "B", "CD", "E"}));

  auto missing = LoadCharset(dir.path().string() + "/none.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text().rfind("charset open: ", 0), 0u) << missing.error().Text();

  std::string big = dir.path().string() + "/big.txt";
  std::ofstream(big, std::ios::binary) << "A\n" << std::string(70 * 1024, 'x') << "\n";
  auto tooLong = LoadCharset(big);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Text().rfind("charset scan: ", 0), 0u);
}

// A character list that is no regular file is refused at its open, never
// read (a device) or waited on (a FIFO with no writer).
TEST(LoadCharset, OnlyRegularFiles) {
  fp::testing::TempDir dir;
  const std::string fifo = dir.file("chars.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = dir.file("huge.txt");
  std::ofstream(huge) << "";
  // Extends the empty file to 64 MiB without writing its bytes, so the size limit is tested
  // cheaply and the refusal comes at the open.
  std::filesystem::resize_file(huge, 64u << 20);
  const std::pair<std::string, std::string> cases[] = {
      {"/dev/zero", "not a regular file (character device)"},
      {dir.str(), "not a regular file (directory)"},
      {huge, "larger than"},
      {fifo, "not a regular file (fifo)"},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    auto cs = LoadCharset(path);
    ASSERT_FALSE(cs);
    EXPECT_EQ(cs.error().Text().rfind("charset open: ", 0), 0u) << cs.error().Text();
    EXPECT_NE(cs.error().Text().find(want), std::string::npos) << cs.error().Text();
  }
}

TEST(EnhanceContrast, StretchesEachChannelBetweenPercentiles) {
  // 10 pixels; blue values 50..59, green constant, red 0 or 200.
  std::vector<std::uint8_t> px;
  for (int i = 0; i < 10; ++i) {
    px.push_back(static_cast<std::uint8_t>(50 + i));
    px.push_back(77);
    px.push_back(i < 5 ? 0 : 200);
  }
  auto out = EnhanceContrast(px.data(), 10, 1, 0, 10, 90);
  // n = 10: lo = 1, hi = 9. Blue: low cut 51 (running 2 > 1), high cut 58 (running 9).
  EXPECT_EQ(out[0], 0);                                       // 50 below the cut: clamped
  EXPECT_EQ(out[3 * 1], 0);                                   // 51
  // The span is 58 - 51 = 7, so 54 maps to 3 * 255 / 7 = 109.3, which the added half rounds to
  // 109.
  EXPECT_EQ(out[3 * 4], static_cast<int>(255.0 / 7 * 3 + 0.5));  // 54
  EXPECT_EQ(out[3 * 9], 255);                                 // 59 above: clamped
  EXPECT_EQ(out[1], 77);                                      // constant channel unchanged
  EXPECT_EQ(out[2], 0);                                       // red: cuts 0 and 200
  EXPECT_EQ(out[3 * 9 + 2], 255);
}

TEST(RotateBGRBilinear, SizesAndGreyCanvas) {
  auto src = Grey(20, 10, 200);
  auto same = RotateBGRBilinear(src.data(), src.size(), 20, 10, 0);
  ASSERT_EQ(same.Width, 20);
  ASSERT_EQ(same.Height, 10);
  EXPECT_EQ(same.BGR[(5 * 20 + 5) * 3], 200);
  EXPECT_EQ(same.BGR[(5 * 20 + 19) * 3], 128);  // the last column has no right neighbour

  auto quarter = RotateBGRBilinear(src.data(), src.size(), 20, 10, std::numbers::pi / 2);
  EXPECT_EQ(quarter.Width, 11);  // ceil of 10 + 20 * cos(pi/2) (a hair above 0)
  // Here the stray cosine term is about 6e-16, too small to change 20 in double precision, so ceil
  // stays at 20. In the width it is twice as large beside a smaller number and tips 10 to 11.
  EXPECT_EQ(quarter.Height, 20);
  auto tilt = RotateBGRBilinear(src.data(), src.size(), 20, 10, 0.3);
  EXPECT_EQ(tilt.Width, static_cast<int>(std::ceil(10 * std::sin(0.3) + 20 * std::cos(0.3))));
  EXPECT_EQ(tilt.BGR[0], 128);  // a corner of the canvas lies outside the source
  EXPECT_EQ(tilt.BGR[(tilt.Height / 2 * tilt.Width + tilt.Width / 2) * 3], 200);

  // The source needs 20 * 10 * 3 = 600 bytes; one byte less gives an empty frame, not a partly
  // filled one.
  EXPECT_TRUE(RotateBGRBilinear(src.data(), src.size() - 1, 20, 10, 0).Empty());
}

TEST(ComponentAngleRad, FromMoments) {
  auto angleOf = [](const std::vector<std::pair<int, int>>& px) {
    double n = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    for (auto [x, y] : px) {
      n += 1;
      sx += x;
      sy += y;
      sxx += x * x;
      syy += y * y;
      sxy += x * y;
    }
    return ComponentAngleRad(n, sx, sy, sxx, syy, sxy);
  };
  EXPECT_EQ(angleOf({{0, 0}, {1, 1}, {2, 2}, {3, 3}}), 0);  // four pixels
  std::vector<std::pair<int, int>> down, up, flat, tall;
  for (int x = 0; x < 40; ++x) {
    // y grows downwards, so a positive angle descends to the right. Rounding to whole pixels makes
    // steps of the slope, at x = 39 from 14.19 to 14, which is why the comparisons below allow
    // 0.02 radians.
    int dy = static_cast<int>(std::lround(x * std::tan(20 * std::numbers::pi / 180)));
    down.push_back({x, dy});
    up.push_back({x, 20 - dy});
    flat.push_back({x, 3});
    tall.push_back({3, x});
  }
  EXPECT_NEAR(angleOf(down), 20 * std::numbers::pi / 180, 0.02);
  // The rising line comes back as 160 degrees and not as -20, since a line has no head or tail.
  EXPECT_NEAR(angleOf(up), 160 * std::numbers::pi / 180, 0.02);
  EXPECT_EQ(angleOf(flat), 0);
  EXPECT_NEAR(angleOf(tall), std::numbers::pi / 2, 1e-9);
}

TEST(PostprocessOCRDet, FourNeighbourComponentsInScanOrder) {
  // 8 x 4 map: a 3x2 block at (1,0), a diagonal pair (not connected), one pixel.
  std::vector<float> m(32, 0);
  for (int y = 0; y < 2; ++y)
    for (int x = 1; x < 4; ++x) m[y * 8 + x] = 0.9f;
  m[2 * 8 + 6] = 0.3f;  // equal to the threshold counts
  m[3 * 8 + 7] = 0.5f;
  // A minimum of 1 keeps single pixels. (6, 2) and (7, 3) touch at a corner alone, so they are two
  // components, and the order follows the first pixel met row by row.
  auto all = PostprocessOCRDet(m.data(), 8, 4, 0.3f, 1);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].X, 1);
  EXPECT_EQ(all[0].W, 3);
  EXPECT_EQ(all[0].H, 2);
  EXPECT_EQ(all[1].X, 6);
  EXPECT_EQ(all[1].Y, 2);
  EXPECT_EQ(all[2].X, 7);
  // The block has 3 * 2 = 6 pixels, so an area equal to the minimum is kept.
  auto big = PostprocessOCRDet(m.data(), 8, 4, 0.3f, 6);
  ASSERT_EQ(big.size(), 1u);
}

// The longer side is first scaled down to maxSide if it exceeds it, then both sides are rounded to
// the nearest multiple of 32: 180 / 32 = 5.6 becomes 6 * 32 = 192. The aspect can change, so boxes
// are mapped back with separate factors for x and y.
TEST(PreprocessOCRDet, SidesAndNormalisation) {
  struct Case {
    int w, h, maxSide, dstW, dstH;
  } cases[] = {
      {180, 60, 960, 192, 64},
      {100, 36, 960, 96, 32},
      {10, 10, 960, 32, 32},       // rounds to 0: becomes 32
      {2000, 1000, 960, 960, 480},  // scaled down, never up
  };
  for (const auto& c : cases) {
    auto g = Grey(c.w, c.h, 128);
    auto in = PreprocessOCRDet(g.data(), c.w, c.h, c.maxSide);
    EXPECT_EQ(in.DstW, c.dstW) << c.w;
    EXPECT_EQ(in.DstH, c.dstH) << c.h;
    EXPECT_EQ(in.T.Shape, (std::vector<int64_t>{1, 3, c.dstH, c.dstW}));
  }
  std::vector<std::uint8_t> px = {255, 0, 51};  // B, G, R
  // The single pixel is stretched to the smallest 32 x 32 input. Planes come out as R, G, B, the
  // reverse of the bytes, so plane 0 is built from 51 / 255 = 0.2, and each plane has its own mean
  // and deviation.
  auto in = PreprocessOCRDet(px.data(), 1, 1, 960);
  const std::size_t plane = 32 * 32;
  EXPECT_NEAR(in.T.Data[0], (0.2f - 0.485f) / 0.229f, 1e-5);
  EXPECT_NEAR(in.T.Data[plane], (0 - 0.456f) / 0.224f, 1e-5);
  EXPECT_NEAR(in.T.Data[2 * plane + 5], (1 - 0.406f) / 0.225f, 1e-5);
}

TEST(PreprocessOCRRec, ScalesToHeight48AtTheLeft) {
  RawFrame crop{100, 24, Grey(100, 24, 255)};
  InputTensor t = PreprocessOCRRec(crop, 320);
  EXPECT_EQ(t.Shape, (std::vector<int64_t>{1, 3, 48, 320}));
  EXPECT_FLOAT_EQ(t.Data[199], 1.0f);  // target width 200
  EXPECT_FLOAT_EQ(t.Data[200], 0.0f);
  // Height 48 would ask for 800 columns, so the picture is squeezed to 320. Black is -1 and
  // padding 0, so the last value shows that no padding is left.
  RawFrame wide{400, 24, Grey(400, 24, 0)};
  InputTensor w = PreprocessOCRRec(wide, 320);
  EXPECT_FLOAT_EQ(w.Data[2 * 48 * 320 + 47 * 320 + 319], -1.0f);  // capped at RecMaxW
}

// A detector that marks one block of its input map as text, and a
// recogniser that spells the given indices.
struct OcrFixture {
  FakeRunner det, rec;
  std::shared_ptr<const CharacterList> chars = Chars(96);
  OCRPipelineOpts Opts() {
    OCRPipelineOpts o;
    o.Det = &det;
    o.Rec = &rec;
    o.Charset = chars;
    return o;
  }
  void MarkText(int x0, int y0, int x1, int y1) {
    // The corners are captured by value because the parameters are gone when the detector runs.
    // They are in pixels of the scaled input, not of the picture, have to fit inside it, and x1
    // and y1 are exclusive.
    det.Answer = [=](const testing::CallInputs& in, int) -> Result<TensorMap> {
      const InputTensor& t = in.at("x");
      const int H = static_cast<int>(t.Shape[2]), W = static_cast<int>(t.Shape[3]);
      std::vector<float> m(static_cast<std::size_t>(W) * H, 0);
      for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) m[y * W + x] = 0.9f;
      return TensorMap{{"save_infer_model/scale_0.tmp_1", m}};
    };
  }
  void Spell(const std::vector<int>& best, int C, float v = 0.9f) {
    std::vector<float> t = Rows(best, std::vector<float>(best.size(), v), C);
    rec.Outputs = {{"save_infer_model/scale_0.tmp_1", t}};
  }
};

TEST(OcrPipeline, UpscalesTinyPlatesReadsAndMapsBoxes) {
  OcrFixture f;
  f.MarkText(32, 16, 160, 48);  // in the 192 x 64 map of the upscaled 180 x 60 picture
  // The blank splits the two runs of 34, so the text is CC3. No row picks the extra column 96,
  // which changes the row length but not the text.
  f.Spell({0, 34, 34, 0, 34, 18}, 97);  // one more column than the list: padded with a blank
  auto g = Grey(90, 30, 100);
  // The returned box is in pixels of the doubled picture, not of the 90 x 30 one passed in.
  auto out = OcrPipeline(g.data(), g.size(), 90, 30, f.Opts());
  ASSERT_TRUE(out) << out.error().Text();
  ASSERT_EQ(f.det.Calls.size(), 1u);
  EXPECT_EQ(f.det.Calls[0].at("x").Shape, (std::vector<int64_t>{1, 3, 64, 192}));
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].Text, std::string() + (*f.chars)[34][0] + (*f.chars)[34][0] + (*f.chars)[18][0]);
  EXPECT_NEAR((*out)[0].Confidence, 0.9f, 1e-6);
  // The 128 x 32 core at (32, 16) grows by 1.5 * 128 * 32 / 320 = 19 pixels
  // a side, cut to the 192 x 64 map: (13, 0, 166, 64); mapped to the 180 x 60
  // working picture: 180 * 13 / 192 = 12, 180 * 166 / 192 = 155, 60.
  EXPECT_EQ((*out)[0].Box, (OCRTextBox{12, 0, 155, 60}));
  EXPECT_EQ(f.chars->size(), 96u);  // the service's list is not extended
}

TEST(OcrPipeline, NoUpscaleAtTheLimitsAndEmptyResults) {
  OcrFixture f;
  f.MarkText(0, 0, 0, 0);  // no text pixels
  auto g = Grey(100, 36, 100);
  auto out = OcrPipeline(g.data(), g.size(), 100, 36, f.Opts());
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
  // 100 x 36 goes in as it is; doubled to 200 x 72 it would have given a 192 x 64 input.
  EXPECT_EQ(f.det.Calls[0].at("x").Shape, (std::vector<int64_t>{1, 3, 32, 96}));
  EXPECT_TRUE(f.rec.Calls.empty());
}

TEST(OcrPipeline, Errors) {
  auto g = Grey(100, 40, 10);
  struct Case {
    std::string name;
    // Runs after the fixture is filled, so it can undo one part of a working set-up. The first
    // three cases also break a later requirement, which fixes the order of the checks: detector,
    // recogniser, character list, dimensions.
    std::function<void(OcrFixture&, OCRPipelineOpts&)> setup;
    int w, h;
    std::string want;
  } cases[] = {
      {"no det", [](OcrFixture&, OCRPipelineOpts& o) { o.Det = nullptr; o.Rec = nullptr; }, 100, 40,
       "ocrPipeline: det session is nil"},
      {"no rec", [](OcrFixture&, OCRPipelineOpts& o) { o.Rec = nullptr; o.Charset = nullptr; }, 100,
       40, "ocrPipeline: rec session is nil"},
      {"no charset", [](OcrFixture&, OCRPipelineOpts& o) { o.Charset = nullptr; }, 0, 40,
       "ocrPipeline: charset is empty"},
      {"dims", [](OcrFixture&, OCRPipelineOpts&) {}, 0, 40,
       "ocrPipeline: invalid source dimensions 0x40"},
      {"det run", [](OcrFixture& f, OCRPipelineOpts&) { f.det.Answer = nullptr; f.det.FailWith = "x"; },
       100, 40, "ocrPipeline: det run: x"},
      {"det output",
       [](OcrFixture& f, OCRPipelineOpts& o) { o.DetModel.OutputName = "mask"; (void)f; }, 100, 40,
       "ocrPipeline: det output \"mask\" missing"},
      {"det short",
       [](OcrFixture& f, OCRPipelineOpts&) {
         f.det.Answer = nullptr;
         f.det.Outputs = {{"save_infer_model/scale_0.tmp_1", std::vector<float>(5)}};
       },
       100, 40, "ocrPipeline: det mask too short (5 < 3072)"},
      {"rec run", [](OcrFixture& f, OCRPipelineOpts&) { f.rec.FailWith = "y"; }, 100, 40,
       "ocrPipeline: rec run: y"},
      {"rec output", [](OcrFixture&, OCRPipelineOpts& o) { o.RecModel.OutputName = "probs"; }, 100,
       40, "ocrPipeline: rec output \"probs\" missing"},
      {"divisible", [](OcrFixture& f, OCRPipelineOpts&) { f.Spell(std::vector<int>(40, 1), 101); },
       100, 40, "ocrPipeline: rec output length 4040 not divisible by charset size 96"},
  };
  for (auto& c : cases) {
    OcrFixture f;
    f.MarkText(8, 8, 40, 24);
    // Two rows of 96 match the list. The last case replaces them with 40 * 101 = 4040 values, and
    // 4040 = 42 * 96 + 8 is no whole number of steps.
    f.Spell({1, 2}, 96);
    OCRPipelineOpts o = f.Opts();
    c.setup(f, o);
    auto out = OcrPipeline(g.data(), g.size(), c.w, c.h, o);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().Text(), c.want) << c.name;
  }
  OcrFixture f;
  auto empty = OcrPipeline(nullptr, 0, 10, 10, f.Opts());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "ocrPipeline: empty source BGR buffer");
}

TEST(OcrPipeline, SortsByConfidenceAndDeskewsTiltedLines) {
  OcrFixture f;
  // Two blocks, and a 20-degree line descending to the right.
  f.det.Answer = [](const testing::CallInputs& in, int) -> Result<TensorMap> {
    const InputTensor& t = in.at("x");
    const int H = static_cast<int>(t.Shape[2]), W = static_cast<int>(t.Shape[3]);
    std::vector<float> m(static_cast<std::size_t>(W) * H, 0);
    for (int y = 2; y < 10; ++y)
      for (int x = 2; x < 30; ++x) m[y * W + x] = 0.9f;
    for (int y = 2; y < 10; ++y)
      for (int x = 40; x < 60; ++x) m[y * W + x] = 0.9f;
    for (int x = 100; x < 180; ++x) {
      // The line drops 29 rows over its 80 columns. Its thickness of three makes neighbouring
      // columns share rows, which keeps it one four-connected component.
      int y = 20 + static_cast<int>(std::lround((x - 100) * std::tan(20 * std::numbers::pi / 180)));
      for (int k = 0; k < 3; ++k) m[(y + k) * W + x] = 0.9f;
    }
    return TensorMap{{"save_infer_model/scale_0.tmp_1", m}};
  };
  f.rec.Answer = [](const testing::CallInputs&, int call) -> Result<TensorMap> {
    // Calls follow scan order, so call 1 is the block at x = 40. The leading blank's 0.9 is not
    // averaged in, so the confidence is v itself; the two readings at 0.6 stay in scan order.
    float v = call == 1 ? 0.95f : 0.6f;
    std::vector<float> t = Rows({0, 3}, {0.9f, v}, 96);
    return TensorMap{{"save_infer_model/scale_0.tmp_1", t}};
  };
  auto g = Grey(192, 64, 100);
  OCRPipelineOpts o = f.Opts();
  o.DisableContrastEnhance = true;
  auto out = OcrPipeline(g.data(), g.size(), 192, 64, o);
  ASSERT_TRUE(out) << out.error().Text();
  ASSERT_EQ(out->size(), 3u);
  // Each core grown back to its line: by 4, 5 and 17 pixels.
  EXPECT_EQ((*out)[0].Box.X, 36);  // second in scan order, highest confidence
  EXPECT_EQ((*out)[1].Box.X, 0);
  EXPECT_EQ((*out)[2].Box.X, 83);
  // The tilted line's crop was rotated onto a larger canvas, so the
  // recogniser sees the canvas's aspect, not the crop's.
  const InputTensor& tilted = f.rec.Calls[2].at("x");
  // The box is 109 x 61 after the cut at the map's right and lower edges. Turned by 20 degrees it
  // needs a 124 x 95 canvas, which at height 48 is 124 * 48 / 95 = 63 columns.
  int crpW = (*out)[2].Box.W, crpH = (*out)[2].Box.H;
  double a = 20 * std::numbers::pi / 180;
  int rotW = static_cast<int>(std::ceil(crpH * std::sin(a) + crpW * std::cos(a)));
  int rotH = static_cast<int>(std::ceil(crpH * std::cos(a) + crpW * std::sin(a)));
  int want = static_cast<int>(std::lround(rotW * 48.0 / rotH));
  // Column want - 1 holds picture (grey 100 or canvas 128), column want is 0 padding.
  const std::size_t row = 24 * 320;
  // Canvas grey maps to 128 / 127.5 - 1 = 0.004, near zero but not equal to it, so an exact
  // comparison separates it from padding.
  EXPECT_NE(tilted.Data[row + want - 1], 0.0f);
  EXPECT_EQ(tilted.Data[row + want], 0.0f);
  // Unturned, the crop would give 109 * 48 / 61 = 86 columns. If both widths were equal, the
  // checks above would pass without a turn.
  EXPECT_NE(want, static_cast<int>(std::lround(crpW * 48.0 / crpH)));
}

// Cutting to the map moves one edge and leaves the opposite one. At the corner the growth is 1.5 *
// 400 / 100 = 6, so x runs from 2 - 6, cut to 0, to 42 + 6 = 48. An empty box has perimeter 0,
// which cannot be divided by, and comes back unchanged.
TEST(UnclipTextBox, GrowsByAreaOverPerimeterAndStaysOnTheMap) {
  struct Case {
    const char* name;
    TextComponent in;
    TextComponent want;
  };
  const std::vector<Case> cases = {
      // 1.5 * 100 * 10 / 220 = 6.8, rounded: 7 pixels a side.
      {"inside", {50, 40, 100, 10, 0}, {43, 33, 114, 24, 0}},
      {"at_the_corner", {2, 3, 40, 10, 0}, {0, 0, 48, 19, 0}},
      {"at_the_far_edges", {180, 50, 12, 14, 0.3}, {175, 45, 17, 19, 0.3}},
      {"empty", {5, 5, 0, 0, 0}, {5, 5, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TextComponent got = UnclipTextBox(c.in, 192, 64);
    EXPECT_EQ(got.X, c.want.X);
    EXPECT_EQ(got.Y, c.want.Y);
    EXPECT_EQ(got.W, c.want.W);
    EXPECT_EQ(got.H, c.want.H);
    EXPECT_EQ(got.Angle, c.want.Angle);
  }
}

}  // namespace
}  // namespace fp::inference
