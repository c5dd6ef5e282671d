/*
 * Checks the image and box helpers one at a time, then the whole detector pass through RunYOLO and
 * DetectCocoInRegions. There a FakeRunner takes the model's place: the test lays down the output
 * tensor by hand, and the returned boxes and the recorded inputs show what happened on both sides
 * of the run. Expected boxes follow from the frame size and the model side S by short sums.
 */
#include "inference/object_detect.h"

#include <gtest/gtest.h>

#include <cmath>

#include "inference/fake_runner_test.h"

namespace fp::inference {
namespace {

using testing::FakeRunner;

// A picture of one colour keeps its values when resampled, so the tests can expect exact bytes
// inside the letterbox and grey outside. The arguments come in memory order, B first.
RawFrame SolidRaw(int w, int h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  RawFrame f{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3)};
  for (std::size_t i = 0; i < f.BGR.size(); i += 3) {
    f.BGR[i] = b;
    f.BGR[i + 1] = g;
    f.BGR[i + 2] = r;
  }
  return f;
}

// A picture whose pixel (x, y) is B = x, G = y, R = 7.
RawFrame Ramp(int w, int h) {
  RawFrame f{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = f.BGR.data() + (static_cast<std::size_t>(y) * w + x) * 3;
      // The cast wraps from 256 on; a ramp meant to show positions has to stay smaller than that
      // on both sides.
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = 7;
    }
  return f;
}

Detection Det(double x, double y, double w, double h, float score, int cls = 0) {
  Detection d;
  d.BBox = MakeRect(x, y, w, h);
  d.Score = score;
  d.Class = cls;
  return d;
}

TEST(ResampleBilinear, HalvesAndDoublesByTheCentreRule) {
  // 2x1 source: 0 and 100 in every channel.
  std::vector<std::uint8_t> src = {0, 0, 0, 100, 100, 100};
  std::vector<std::uint8_t> dst(4 * 3);
  // Stride 0 is read as 3 * srcW, here 6 bytes. The call further down gives the same 6 outright.
  ResampleBilinear(src.data(), 2, 1, 0, dst.data(), 4, 1);
  // sx = -0.25 -> x0 0, fx 0 (clamped): 0; 0.25 -> 25; 0.75 -> 75; 1.25 -> x0 1, x1 1: 100.
  EXPECT_EQ(dst[0], 0);
  EXPECT_EQ(dst[3], 25);
  EXPECT_EQ(dst[6], 75);
  EXPECT_EQ(dst[9], 100);
  std::vector<std::uint8_t> one(3);
  ResampleBilinear(src.data(), 2, 1, 6, one.data(), 1, 1);
  EXPECT_EQ(one[0], 50);  // sx = 0.5: halfway, 50
}

TEST(ResampleBilinear, WritesNothingForEmptySides) {
  std::vector<std::uint8_t> src(12, 9), dst(12, 1);
  // Without the early return an empty source would go wrong: for srcW = 0 the right neighbour
  // becomes min(1, -1) = -1, a column before the buffer. The 1s in dst differ from the 9s in src,
  // so a stray write would show.
  ResampleBilinear(src.data(), 0, 2, 0, dst.data(), 2, 2);
  ResampleBilinear(src.data(), 2, 2, 0, dst.data(), 0, 2);
  EXPECT_EQ(dst, std::vector<std::uint8_t>(12, 1));
}

TEST(CropBGR, CutsTheBoxAndHonoursTheStride) {
  RawFrame ramp = Ramp(10, 8);
  // A view of columns 2..6, rows 1..5 of the ramp, read at the ramp's stride.
  Image view{ramp.BGR.data() + (1 * 10 + 2) * 3, ramp.BGR.size() - (1 * 10 + 2) * 3, 5, 5, 30};
  // firstB and firstG are the ramp column and row of the crop's first pixel: the view's own offset
  // (2, 1) plus x0 and y0. The second box starts at (1, 2) in the view, which gives 3 and 3.
  struct Case {
    Rect r;
    int w, h, firstB, firstG;
  } cases[] = {
      {{0, 0, 1, 1}, 5, 5, 2, 1},
      {{0.2, 0.4, 0.6, 0.6}, 3, 3, 3, 3},  // x0 = 1, x1 = 4; y0 = 2, y1 = 5
      {{-0.5, -0.5, 2, 2}, 5, 5, 2, 1},     // clipped to the picture
  };
  for (const auto& c : cases) {
    RawFrame out = CropBGR(view, c.r);
    ASSERT_EQ(out.Width, c.w);
    ASSERT_EQ(out.Height, c.h);
    ASSERT_EQ(out.BGR.size(), static_cast<std::size_t>(c.w * c.h * 3));
    EXPECT_EQ(out.BGR[0], c.firstB);
    EXPECT_EQ(out.BGR[1], c.firstG);
    // Last pixel of the second row.
    EXPECT_EQ(out.BGR[(2 * c.w - 1) * 3], c.firstB + c.w - 1);
    // The second row is where a wrong stride shows: the source has to advance by the ramp's 30
    // bytes, not by the 15 of the view's own width.
    EXPECT_EQ(out.BGR[(2 * c.w - 1) * 3 + 1], c.firstG + 1);
  }
  EXPECT_TRUE(CropBGR(view, Rect{0.5, 0.5, 0, 0.3}).Empty());
  // The box starts at column 1.2 * 5 = 6 while its right side is clipped to 5, so the width is
  // negative and the crop empty.
  EXPECT_TRUE(CropBGR(view, Rect{1.2, 0, 0.5, 0.5}).Empty());
  EXPECT_TRUE(CropBGR(Image{}, Rect{0, 0, 1, 1}).Empty());
}

TEST(PreprocessYOLO, LetterboxesWideFrameIntoPlanarRGB) {
  RawFrame f = SolidRaw(1920, 1080, 10, 20, 30);
  const int S = 640;
  std::vector<float> t(3 * S * S);
  PreprocessYOLO(Image::Of(f), S, t.data());
  const std::size_t plane = S * S;
  auto at = [&](int c, int y, int x) { return t[c * plane + y * S + x]; };
  // r = 1/3: a 640 x 360 picture at row 140.
  EXPECT_FLOAT_EQ(at(0, 139, 5), 0.5f);
  // The planes are R, G, B while the frame's bytes are B, G, R, so the fill of 10, 20, 30 comes
  // back in reverse.
  EXPECT_FLOAT_EQ(at(0, 140, 5), 30 / 255.0f);
  EXPECT_FLOAT_EQ(at(1, 140, 5), 20 / 255.0f);
  EXPECT_FLOAT_EQ(at(2, 140, 5), 10 / 255.0f);
  // The picture takes rows 140 to 499, since 140 + 360 = 500; row 500 is the first of the lower
  // padding.
  EXPECT_FLOAT_EQ(at(0, 499, 639), 30 / 255.0f);
  EXPECT_FLOAT_EQ(at(2, 500, 0), 0.5f);
}

TEST(PreprocessYOLO, TallFramePadsColumns) {
  // The height limits the scale: 64 / 200 = 0.32 turns 100 columns into 32 and leaves (64 - 32) /
  // 2 = 16 grey ones on each side. Full blue gives 0 in R and 1 in B, both distinct from the grey
  // 0.5.
  RawFrame f = SolidRaw(100, 200, 255, 0, 0);
  std::vector<float> t(3 * 64 * 64);
  PreprocessYOLO(Image::Of(f), 64, t.data());
  // newW = 32 at column 16.
  EXPECT_FLOAT_EQ(t[10 * 64 + 15], 0.5f);
  EXPECT_FLOAT_EQ(t[10 * 64 + 16], 0.0f);              // R plane
  EXPECT_FLOAT_EQ(t[2 * 64 * 64 + 10 * 64 + 47], 1.0f);  // B plane
  EXPECT_FLOAT_EQ(t[2 * 64 * 64 + 10 * 64 + 48], 0.5f);
}

// A frame already of the model's size (a view of a larger picture, at its
// stride) is taken pixel for pixel: the same tensor as resampling it to its
// own size would give, and nothing of the parent outside the view.
TEST(PreprocessYOLO, FrameOfTheModelSizeIsTakenAsItIs) {
  // The parent is wider than the view, so its stride of 120 bytes differs from the 48 of a packed
  // row of 16 pixels.
  const int S = 16, pw = 40;
  RawFrame parent{pw, 30, std::vector<std::uint8_t>(pw * 30 * 3)};
  // The factor 7 is odd, so the bytes repeat only after 256 of them, and a read off by a few bytes
  // gives other values.
  for (std::size_t i = 0; i < parent.BGR.size(); ++i) parent.BGR[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const std::size_t off = (5 * pw + 9) * 3;
  // The size counts from the view's first pixel: 3600 - 627 = 2973 bytes, of which the view needs
  // 15 * 120 + 48 = 1848.
  const Image view{parent.BGR.data() + off, parent.BGR.size() - off, S, S, 3 * pw};
  std::vector<float> got(3 * S * S);
  PreprocessYOLO(view, S, got.data());
  std::vector<std::uint8_t> same(S * S * 3);
  ResampleBilinear(view.Data, S, S, view.Stride, same.data(), S, S);
  for (int y = 0; y < S; ++y) {
    for (int x = 0; x < S; ++x) {
      const std::uint8_t* p = same.data() + (y * S + x) * 3;
      const std::uint8_t* src = view.Data + y * view.Stride + x * 3;
      ASSERT_EQ(p[0], src[0]) << x << "," << y;
      // Exact equality holds because both sides are a single float division of the same byte by
      // 255.
      EXPECT_EQ(got[y * S + x], p[2] / 255.0f);
      EXPECT_EQ(got[S * S + y * S + x], p[1] / 255.0f);
      EXPECT_EQ(got[2 * S * S + y * S + x], p[0] / 255.0f);
    }
  }
}

TEST(UnletterboxRects, MapsClipsAndDrops) {
  // A 1920 x 1080 frame fills 360 of 640 rows, which leaves 140 / 640 = 0.21875 of padding above
  // it. Heights are stretched by 640 / 360 on the way back; widths stay as they are.
  const double padY = 0.21875, sy = 640.0 / 360.0;
  struct Box {
    double X, Y, W, H;
  };
  struct Case {
    Box in;
    bool kept;
    Box out;
  } cases[] = {
      {{0.25, 0.5, 0.1, 0.1}, true, {0.25, (0.5 - padY) * sy, 0.1, 0.1 * sy}},
      {{0.1, 0.0, 0.1, 0.1}, false, {}},                   // wholly in the top padding
      {{0.1, 0.2, 0.1, 0.1}, true, {0.1, 0, 0.1, (0.1 - (padY - 0.2)) * sy}},  // clipped at top
      {{0.95, 0.5, 0.2, 0.1}, true, {0.95, (0.5 - padY) * sy, 0.05, 0.1 * sy}},  // right edge
  };
  for (const auto& c : cases) {
    // The third box begins 0.2 - 0.21875 = -0.01875 from the picture's top, so 0.08125 of its
    // height of 0.1 is left before the stretch.
    auto out = UnletterboxRects({Det(c.in.X, c.in.Y, c.in.W, c.in.H, 0.9f, 3)}, 640, 1920, 1080);
    ASSERT_EQ(out.size(), c.kept ? 1u : 0u);
    if (!c.kept) continue;
    EXPECT_NEAR(out[0].BBox.X, c.out.X, 1e-6);
    EXPECT_NEAR(out[0].BBox.Y, c.out.Y, 1e-6);
    EXPECT_NEAR(out[0].BBox.W, c.out.W, 1e-6);
    EXPECT_NEAR(out[0].BBox.H, c.out.H, 1e-6);
    EXPECT_EQ(out[0].Class, 3);
  }
  // With no frame width there is nothing to scale by, and the boxes come back unchanged and
  // unclipped.
  auto same = UnletterboxRects({Det(-1, -1, 1, 1, 1)}, 640, 0, 1080);
  EXPECT_EQ(same[0].BBox.X, -1);
}

// The third pair shares 1 of a union of 2 + 2 - 1 = 3. Two boxes without area must give 0, where a
// bare division would be 0 / 0.
TEST(IoU, Table) {
  struct Case {
    Rect a, b;
    float want;
  } cases[] = {
      {{0, 0, 1, 1}, {0, 0, 1, 1}, 1.0f},
      {{0, 0, 1, 1}, {1, 0, 1, 1}, 0.0f},  // touching edges
      {{0, 0, 2, 1}, {1, 0, 2, 1}, 1.0f / 3},
      {{0, 0, 0, 0}, {0, 0, 0, 0}, 0.0f},
  };
  for (const auto& c : cases) EXPECT_NEAR(IoU(c.a, c.b), c.want, 1e-6);
}

TEST(NMS, SameClassSuppressesAtThresholdOtherClassesNever) {
  // Boxes of width 1 and 1.9 offset so that IoU is exactly 0.45:
  // a = [0,1]x[0,1], b = [0,w]x[0,1] with 1/w = 0.45 -> w = 20/9.
  Detection a = Det(0, 0, 1, 1, 0.6f), b = Det(0, 0, 20.0 / 9.0, 1, 0.8f);
  ASSERT_NEAR(IoU(a.BBox, b.BBox), 0.45f, 1e-7);
  // The lower score is passed first, so keeping 0.8 also shows that the boxes are sorted before
  // they are compared.
  auto kept = NMS({a, b}, 0.45f);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_FLOAT_EQ(kept[0].Score, 0.8f);

  // The two boxes are identical, an IoU of 1, and both stay because suppression looks at the class
  // first.
  auto other = NMS({Det(0, 0, 1, 1, 0.6f, 1), Det(0, 0, 1, 1, 0.9f, 2)}, 0.45f);
  ASSERT_EQ(other.size(), 2u);
  EXPECT_FLOAT_EQ(other[0].Score, 0.9f);

  auto apart = NMS({Det(0, 0, 1, 1, 0.5f), Det(0, 0, 4, 1, 0.7f)}, 0.45f);  // IoU 0.25
  EXPECT_EQ(apart.size(), 2u);
}

TEST(DecodeYOLOv8, BestClassThresholdAndBox) {
  // nc = 3; rows: cx, cy, w, h, s0, s1, s2.
  std::vector<float> rows = {
      100, 50, 20, 10, 0.1f, 0.5f, 0.5f,   // tie: first best (class 1) at exactly threshold
      10, 10, 4, 4, 0.2f, 0.49f, 0.3f,     // below threshold
      300, 300, 60, 40, 0.9f, 0.1f, 0.95f, // class 2
  };
  // As the model writes them: channel by channel.
  std::vector<float> planes(rows.size());
  // Turns the readable rows, one anchor each, into planes: value c of anchor a lands at c * 3 + a.
  for (std::size_t a = 0; a < 3; ++a)
    for (std::size_t c = 0; c < 7; ++c) planes[c * 3 + a] = rows[a * 7 + c];
  auto out = DecodeYOLOv8(planes.data(), 3, 3, 0.5f);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Class, 1);
  EXPECT_FLOAT_EQ(out[0].Score, 0.5f);
  // The model gives centres and the decoder corners: 100 - 20 / 2 = 90 and 50 - 10 / 2 = 45.
  EXPECT_EQ(out[0].BBox, (Rect{90, 45, 20, 10}));
  EXPECT_EQ(out[1].Class, 2);
  EXPECT_EQ(out[1].BBox, (Rect{270, 280, 60, 40}));
}

// Channel-major output [nc + 4][A] of the given anchor rows.
std::vector<float> AnchorsChannelMajor(const std::vector<std::vector<float>>& anchorRows) {
  // The first row's length sets the number of planes, so the other rows must be at least as long.
  // No rows give an empty tensor.
  const std::size_t A = anchorRows.size(), w = anchorRows.empty() ? 0 : anchorRows[0].size();
  std::vector<float> t(A * w);
  for (std::size_t a = 0; a < A; ++a)
    for (std::size_t c = 0; c < w; ++c) t[c * A + a] = anchorRows[a][c];
  return t;
}

// Two class names make 4 + 2 = 6 values per anchor in the outputs below. The tensor names are left
// empty, so RunYOLO uses "images" and "output0".
DetectorEntry Coco(int S = 64) {
  DetectorEntry e;
  e.Name = "yolo11m-coco";
  e.Path = "/models/yolo.onnx";
  e.ImgSz = S;
  e.ClassNames = {"person", "car"};
  return e;
}

TEST(RunYOLO, LetterboxesRunsDecodesAndMapsBack) {
  FakeRunner fake;
  // S = 64, frame 128 x 64: r = 0.5, picture at rows 16..47, padY = 0.25.
  fake.Outputs["output0"] = AnchorsChannelMajor({
      {32, 32, 16, 16, 0.1f, 0.9f},    // car in the centre
      {33, 32, 16, 16, 0.2f, 0.8f},    // overlapping car: suppressed
      {32, 4, 8, 4, 0.95f, 0.0f},      // in the padding: dropped
  });
  RawFrame f = SolidRaw(128, 64, 1, 2, 3);
  auto out = RunYOLO(&fake, Image::Of(f), 0.25f, Coco());
  ASSERT_TRUE(out) << out.error().Text();
  // One box of three is left. The second shares 240 of a union of 272 pixels with the first, an
  // IoU of about 0.88 against the limit of 0.45; the third ends at row 6, above the picture's
  // first row 16.
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].Class, 1);
  // The left edge is 32 - 16 / 2 = 24. The picture fills the square's width, so X stays 24 / 64,
  // while Y first loses the padding of 0.25 and is then doubled.
  EXPECT_NEAR((*out)[0].BBox.X, 24.0 / 64, 1e-6);
  EXPECT_NEAR((*out)[0].BBox.Y, (24.0 / 64 - 0.25) * 2, 1e-6);
  EXPECT_NEAR((*out)[0].BBox.H, 16.0 / 64 * 2, 1e-6);
  ASSERT_EQ(fake.Calls.size(), 1u);
  const InputTensor& in = fake.Calls[0].at("images");
  EXPECT_EQ(in.Shape, (std::vector<int64_t>{1, 3, 64, 64}));
  // Row 20 lies within the picture's rows, and the first plane is R, filled with 3.
  EXPECT_FLOAT_EQ(in.Data[20 * 64 + 3], 3 / 255.0f);
}

TEST(RunYOLO, Errors) {
  RawFrame f = SolidRaw(8, 8, 0, 0, 0);
  FakeRunner fake;
  // The cases follow the order of the checks in RunYOLO: session, picture, run, output name,
  // output length. In the last one 13 values do not divide into anchors of 6.
  struct Case {
    TensorRunner* session;
    Image img;
    std::string fail;
    TensorMap outs;
    std::string want;
  } cases[] = {
      {nullptr, Image::Of(f), "", {}, "inference: nil session for /models/yolo.onnx"},
      {&fake, Image{}, "", {}, "inference: invalid frame"},
      {&fake, Image::Of(f), "boom", {}, "inference: session run: boom"},
      {&fake, Image::Of(f), "", {{"other", {}}},
       "inference: output \"output0\" missing from session outputs"},
      {&fake, Image::Of(f), "", {{"output0", std::vector<float>(13)}},
       "inference: unexpected output length 13 for stride 6"},
  };
  for (auto& c : cases) {
    // The cases share one runner, so both its failure text and its outputs have to be replaced
    // before each call.
    fake.FailWith = c.fail;
    fake.Outputs = c.outs;
    auto out = RunYOLO(c.session, c.img, 0.25f, Coco());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(), c.want);
  }
}

TEST(InflateBBox, KeepsCentreUnlessAtEdge) {
  // The first box grows from 0.2 to 0.3 around its centre 0.5 and starts at 0.35. The second would
  // span -0.1 to 0.3 across and 0.85 to 1.05 down; it is cut at the picture's edges, and its
  // centre moves.
  struct Case {
    Rect in;
    double f;
    Rect want;
  } cases[] = {
      {{0.4, 0.4, 0.2, 0.2}, 1.5, {0.35, 0.35, 0.3, 0.3}},
      {{0.0, 0.9, 0.2, 0.1}, 2.0, {0.0, 0.85, 0.3, 0.15}},
  };
  for (const auto& c : cases) {
    Rect r = InflateBBox(c.in, c.f);
    EXPECT_NEAR(r.X, c.want.X, 1e-6);
    EXPECT_NEAR(r.Y, c.want.Y, 1e-6);
    EXPECT_NEAR(r.W, c.want.W, 1e-6);
    EXPECT_NEAR(r.H, c.want.H, 1e-6);
  }
}

TEST(FindParent, SmallestContainingFirstOnTie) {
  // The three small boxes have the same area and the last two the same place, so the index
  // returned shows how ties are settled. The whole picture comes first and must lose to each
  // smaller box around the centre.
  std::vector<Rect> cands = {{0, 0, 1, 1}, {0.4, 0.4, 0.2, 0.2}, {0.45, 0.45, 0.2, 0.2},
                             {0.45, 0.45, 0.2, 0.2}};
  EXPECT_EQ(FindParentIndex(cands, Rect{0.5, 0.5, 0.02, 0.02}), 1);  // area tie between 1, 2, 3
  EXPECT_EQ(FindParentIndex(cands, Rect{0.6, 0.6, 0.04, 0.04}), 2);   // centre 0.62: not in 1
  EXPECT_EQ(FindParentIndex(cands, Rect{0.59, 0.59, 0.02, 0.02}), 1);  // edge included
  EXPECT_EQ(FindParentIndex({{0, 0, 0.1, 0.1}}, Rect{0.5, 0.5, 0.1, 0.1}), -1);
}

TEST(DetectCocoInRegions, MapsRegionsBackAndSuppressesJoined) {
  FakeRunner fake;
  // Whatever crop it sees, the model finds a car filling the middle half.
  fake.Outputs["output0"] = AnchorsChannelMajor({{32, 32, 32, 32, 0.0f, 0.9f}});
  RawFrame f = SolidRaw(200, 200, 5, 5, 5);
  DetectorEntry e = Coco();
  // Inflated by 1.2, the first two regions are 0.6 wide and start at 0.05 and 0.07; the third lies
  // outside the picture.
  std::vector<Rect> regions = {{0.1, 0.1, 0.5, 0.5}, {0.12, 0.12, 0.5, 0.5}, {2, 2, 0.1, 0.1}};
  std::vector<std::string> audits;
  auto out = DetectCocoInRegions(&fake, Image::Of(f), regions, 0.25f, e,
                                 [&](std::string_view k, std::string_view) { audits.emplace_back(k); });
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(fake.Calls.size(), 2u);  // the third region's crop is empty
  // Each hit is 0.3 wide and the two are 0.02 apart in both directions: they share 0.28 * 0.28 =
  // 0.0784 of a union of 0.1016, an IoU of about 0.77.
  ASSERT_EQ(out->size(), 1u);        // the two overlapping hits merge
  // Both scores are 0.9 and the sort is stable, so the first region's hit survives. In its crop
  // the box starts at 16 / 64 = 0.25 and is 32 / 64 = 0.5 wide.
  Rect R = InflateBBox(regions[0], 1.2);
  EXPECT_NEAR((*out)[0].BBox.X, 0.25 * R.W + R.X, 1e-6);
  EXPECT_NEAR((*out)[0].BBox.W, 0.5 * R.W, 1e-6);
  EXPECT_TRUE(audits.empty());

  FakeRunner empty;
  // No region leaves a crop to run on, and that is a success with an empty list; the whole picture
  // is analysed just when a pass fails.
  auto none = DetectCocoInRegions(&empty, Image::Of(f), {{3, 3, 0.1, 0.1}}, 0.25f, e, nullptr);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(empty.Calls.empty());  // no whole-frame pass
}

TEST(DetectCocoInRegions, FailingRegionFallsBackToWholeFrame) {
  FakeRunner fake;
  std::vector<float> good = AnchorsChannelMajor({{32, 32, 32, 32, 0.9f, 0.0f}});
  fake.Answer = [&](const testing::CallInputs&, int call) -> Result<TensorMap> {
    if (call == 1) return Fail("bad region");
    return TensorMap{{"output0", good}};
  };
  RawFrame f = SolidRaw(64, 64, 5, 5, 5);
  std::vector<std::pair<std::string, std::string>> audits;
  auto out = DetectCocoInRegions(
      &fake, Image::Of(f), {{0.1, 0.1, 0.2, 0.2}, {0.5, 0.5, 0.2, 0.2}}, 0.25f, Coco(),
      [&](std::string_view k, std::string_view p) { audits.emplace_back(k, p); });
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 1u);
  // The frame is square and needs no padding, so the box starts at 16 / 64 = 0.25. Mapped from the
  // first region, inflated to start at 0.08 with width 0.24, it would start at 0.14.
  EXPECT_NEAR((*out)[0].BBox.X, 0.25, 1e-6);  // the whole-frame answer, not the first region's
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].first, "inference.region_fallback");
  // The text is compared whole, which fixes the order of the fields and the prefix that RunYOLO
  // puts before the session's error.
  EXPECT_EQ(audits[0].second,
            "{\"model\":\"/models/yolo.onnx\",\"error\":\"inference: session run: bad region\"}");
}

}  // namespace
}  // namespace fp::inference
