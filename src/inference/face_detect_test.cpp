/*
 * Checks face detection and embedding on hand-made tensors, without a real model. The decoding
 * tests fill zeroed output grids, set a few anchors and compare the decoded faces with positions
 * worked out by hand. The session tests pass frames through a FakeRunner, which records its inputs
 * and returns fixed outputs or a fixed error, so both the prepared tensor and the handling of the
 * answer can be checked. Expected coordinates are fractions of the square input side S.
 */
#include "inference/face_detect.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "inference/face_embed.h"
#include "inference/fake_runner_test.h"

namespace fp::inference {
namespace {

using testing::FakeRunner;

// Empty (all-zero) outputs of every stride for side S.
TensorMap Grids(int S, bool withKps = true) {
  TensorMap m;
  for (int s : kScrfdStrides) {
    // Each cell carries two anchors, hence 2 scores, 2 x 4 box distances and 2 x 10 key point
    // values per cell. With S = 64 and stride 8 there are 64 cells, so 128, 512 and 1280 values.
    const std::size_t cells = static_cast<std::size_t>(S / s) * (S / s);
    m[fmt::format("score_{}", s)] = std::vector<float>(2 * cells, 0);
    m[fmt::format("bbox_{}", s)] = std::vector<float>(8 * cells, 0);
    if (withKps) m[fmt::format("kps_{}", s)] = std::vector<float>(20 * cells, 0);
  }
  return m;
}

// The index i counts anchors, not cells: cell * 2 + anchor, with cells numbered row by row. The
// four distances run left, top, right, bottom from the cell's centre, in units of the stride. The
// map must already hold the stride's grids, because operator[] would otherwise create an empty
// vector and the write would land outside it.
void SetAnchor(TensorMap& m, int s, int i, float score, std::array<float, 4> ltrb) {
  m[fmt::format("score_{}", s)][i] = score;
  for (int k = 0; k < 4; ++k) m[fmt::format("bbox_{}", s)][4 * i + k] = ltrb[k];
}

TEST(DecodeSCRFD, AnchorCentresBoxesAndKeyPoints) {
  const int S = 640;
  TensorMap m = Grids(S);
  EXPECT_EQ(m["score_8"].size(), 2u * 80 * 80);
  EXPECT_EQ(m["score_32"].size(), 2u * 20 * 20);
  // Cell (0, 0) of stride 8, anchor 1: centre (4, 4).
  SetAnchor(m, 8, 1, 1.3f, {0.5f, 0.5f, 1, 1});
  m["kps_8"][10 * 1 + 0] = 1;   // point 0 x: 4 + 8 = 12
  m["kps_8"][10 * 1 + 9] = -0.5f;  // point 4 y: 4 - 4 = 0
  auto faces = DecodeSCRFD(m, S, 0.5f);
  ASSERT_EQ(faces.size(), 1u);
  // The raw score 1.3 comes out capped at 1.
  EXPECT_FLOAT_EQ(faces[0].Score, 1.0f);
  EXPECT_FLOAT_EQ(faces[0].BBox.X, 0.0f);   // 4 - 4
  // The left edge is 4 - 0.5 * 8 = 0 and the right edge 4 + 1 * 8 = 12, so the width is 12 pixels.
  EXPECT_FLOAT_EQ(faces[0].BBox.W, 12.0f / S);
  EXPECT_FLOAT_EQ(faces[0].Landmarks[0], 12.0f / S);
  // An offset of zero leaves the point at the anchor's centre, y = 4.
  EXPECT_FLOAT_EQ(faces[0].Landmarks[1], 4.0f / S);
  EXPECT_FLOAT_EQ(faces[0].Landmarks[9], 0.0f);

  // Cell (row 2, column 3) of stride 32: centre (112, 80).
  TensorMap n = Grids(S, false);
  // At stride 32 a row has 640 / 32 = 20 cells, so this is cell 43 and flat anchor 86, the first
  // of its pair.
  SetAnchor(n, 32, (2 * 20 + 3) * 2, 0.5f, {1, 1, 1, 1});  // equal to the threshold: kept
  auto other = DecodeSCRFD(n, S, 0.5f);
  ASSERT_EQ(other.size(), 1u);
  // One stride to the left of and above the centre: 112 - 32 = 80 and 80 - 32 = 48.
  EXPECT_FLOAT_EQ(other[0].BBox.X, 80.0f / S);
  EXPECT_FLOAT_EQ(other[0].BBox.Y, 48.0f / S);
  for (float v : other[0].Landmarks) EXPECT_EQ(v, 0.0f);  // no key points
}

TEST(DecodeSCRFD, TwoAnchorsOfACellMergeOnlyWhenTheyOverlap) {
  const int S = 64;
  TensorMap m = Grids(S);
  // Both anchors share the centre (8, 8), so equal distances give the same 20 x 20 box, from 4 to
  // 24, and one face remains.
  SetAnchor(m, 16, 0, 0.9f, {0.25f, 0.25f, 1, 1});
  SetAnchor(m, 16, 1, 0.8f, {0.25f, 0.25f, 1, 1});
  EXPECT_EQ(DecodeSCRFD(m, S, 0.5f).size(), 1u);
  // The second box shrinks to 3.2 x 3.2 pixels, so the IoU is 10.24 / 400, about 0.03, although it
  // lies wholly within the first.
  SetAnchor(m, 16, 1, 0.8f, {0.1f, 0.1f, 0.1f, 0.1f});  // small box inside: IoU < 0.45
  auto two = DecodeSCRFD(m, S, 0.5f);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_FLOAT_EQ(two[0].Score, 0.9f);
}

TEST(DecodeSCRFD, ShortStrideIsSkippedOthersDecode) {
  const int S = 64;
  TensorMap m = Grids(S);
  SetAnchor(m, 8, 0, 0.9f, {1, 1, 1, 1});
  SetAnchor(m, 32, 0, 0.9f, {1, 1, 1, 1});
  // One value short of the 512 that stride 8 needs at this side. Its anchor scores 0.9 but must
  // not appear in the result.
  m["bbox_8"].resize(8 * 64 - 1);
  auto faces = DecodeSCRFD(m, S, 0.5f);
  ASSERT_EQ(faces.size(), 1u);
  // The box runs from 16 - 32 = -16 to 16 + 32 = 48. The full width of 64 shows that decoding does
  // not clip it to the picture.
  EXPECT_FLOAT_EQ(faces[0].BBox.W, 64.0f / S);  // the stride-32 face
  // Key points are optional, so the stride-32 face survives their removal, while a stride without
  // scores adds nothing and does not fail the call.
  m.erase("kps_32");
  m.erase("score_16");
  EXPECT_EQ(DecodeSCRFD(m, S, 0.5f).size(), 1u);
  // A side of 0 has no grid and must give an empty result.
  EXPECT_TRUE(DecodeSCRFD(m, 0, 0.5f).empty());
}

TEST(UnletterboxFaces, LandmarksFollowTheBoxTransform) {
  Detection f;
  f.BBox = Rect{0.4f, 0.4f, 0.2f, 0.2f};
  f.Score = 0.9f;
  f.Landmarks = {0.5f, 0.5f, 0.5f, 0.25f, 0, 0, 0, 0, 0, 0};
  Detection bare;
  bare.BBox = Rect{0.4f, 0.4f, 0.2f, 0.2f};
  // A 1920 x 1080 frame fits into 640 x 640 as 640 x 360, leaving 140 padding rows above, or 140 /
  // 640 = 0.21875 of the side. Only y changes: subtract that share, then scale by 640 / 360.
  auto out = UnletterboxFaces({f, bare}, 640, 1920, 1080);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NEAR(out[0].Landmarks[0], 0.5, 1e-6);
  EXPECT_NEAR(out[0].Landmarks[1], 0.5, 1e-6);
  EXPECT_NEAR(out[0].Landmarks[3], (0.25 - 0.21875) * 640.0 / 360.0, 1e-6);
  EXPECT_NEAR(out[0].Landmarks[5], (0 - 0.21875) * 640.0 / 360.0, 1e-6);  // not clipped
  // Landmarks that are all zero mean there are none and stay zero. Transformed like the others,
  // their y would become about -0.39.
  for (float v : out[1].Landmarks) EXPECT_EQ(v, 0.0f);
}

// Leaves the input name and the output map unset, so the tests see the defaults. The path is never
// opened, since the fake runner loads nothing.
DetectorEntry Scrfd(int S = 64) {
  DetectorEntry e;
  e.Name = kFaceDetectorModel;
  e.Path = "/models/scrfd.onnx";
  e.ImgSz = S;
  return e;
}

TEST(RunSCRFDSession, InputAndLogicalOutputs) {
  FakeRunner fake;
  fake.Outputs = {{"448", {1, 2}}, {"471", {3}}, {"extra", {9}}};
  // A white 4 x 2 picture scales to 64 x 32, which leaves 16 padding rows above and below it.
  RawFrame f{4, 2, std::vector<std::uint8_t>(24, 255)};
  DetectorEntry e = Scrfd();
  auto raw = RunSCRFDSession(&fake, Image::Of(f), e);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 3u);  // no map: the session's own names
  const InputTensor& in = fake.Calls[0].at("input.1");
  EXPECT_EQ(in.Shape, (TensorShape{1, 3, 64, 64}));
  EXPECT_FLOAT_EQ(in.Data[0], 0.5f);            // padding row
  EXPECT_FLOAT_EQ(in.Data[32 * 64 + 10], 1.0f);  // picture rows 16..47

  // With a map, results are renamed to the logical names. Outputs it does not list are left out,
  // and so is an entry whose tensor the session did not return.
  e.Outputs = {{"score_8", "448"}, {"bbox_8", "471"}, {"kps_8", "missing"}};
  auto logical = RunSCRFDSession(&fake, Image::Of(f), e);
  ASSERT_TRUE(logical);
  EXPECT_EQ(*logical, (TensorMap{{"score_8", {1, 2}}, {"bbox_8", {3}}}));

  fake.FailWith = "oom";
  fake.Outputs.clear();
  auto failed = RunSCRFDSession(&fake, Image::Of(f), e);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "scrfd session run: oom");
  // The runner is still set to fail with "oom", so this text shows that the frame's error takes
  // precedence over the run's.
  auto invalid = RunSCRFDSession(&fake, Image{}, e);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Text(), "inference: invalid frame");
}

TEST(PreprocessFaceEmbedding, NearestNeighbourTo112) {
  // 224 x 2 crop: column x has B = x, row 1 is brighter in R.
  RawFrame c{224, 2, std::vector<std::uint8_t>(224 * 2 * 3)};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 224; ++x) {
      c.BGR[(y * 224 + x) * 3] = static_cast<std::uint8_t>(x);
      c.BGR[(y * 224 + x) * 3 + 2] = static_cast<std::uint8_t>(y * 255);
    }
  InputTensor t = PreprocessFaceEmbedding(c);
  EXPECT_EQ(t.Shape, (TensorShape{1, 3, 112, 112}));
  const std::size_t plane = 112 * 112;
  EXPECT_FLOAT_EQ(t.Data[2 * plane + 5], (10 / 255.0f - 0.5f) * 2);  // B plane, x 5 -> source 10
  EXPECT_FLOAT_EQ(t.Data[55 * 112], -1.0f);                          // R, row 55 -> source row 0
  EXPECT_FLOAT_EQ(t.Data[56 * 112], 1.0f);                           // row 56 -> source row 1
}

TEST(RunFaceEmbedding, NormalisesAndReportsFailures) {
  FakeRunner fake;
  DetectorEntry e;
  RawFrame crop{2, 2, std::vector<std::uint8_t>(12, 7)};
  fake.Outputs = {{"output", {3, 4}}};
  auto v = RunFaceEmbedding(&fake, crop, e);
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->has_value());
  // The norm of (3, 4) is 5. The first dereference opens the Result, the second the optional
  // inside it.
  EXPECT_FLOAT_EQ((**v)[0], 0.6f);
  EXPECT_FLOAT_EQ((**v)[1], 0.8f);
  EXPECT_EQ(fake.Calls[0].count("input"), 1u);

  fake.Outputs = {{"output", {0, 0, 0}}};
  auto zero = RunFaceEmbedding(&fake, crop, e);
  ASSERT_TRUE(zero && zero->has_value());
  EXPECT_EQ(**zero, (std::vector<float>{0, 0, 0}));

  // No session or no crop is a success holding no value, which callers must tell apart from an
  // error.
  auto none = RunFaceEmbedding(nullptr, crop, e);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto empty = RunFaceEmbedding(&fake, RawFrame{}, e);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());

  // The fake still answers under "output", so asking for another name must fail and not fall back
  // to the default.
  e.OutputName = "fc1";
  auto missing = RunFaceEmbedding(&fake, crop, e);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "face embedding: output \"fc1\" missing");
  fake.FailWith = "bad";
  fake.Outputs.clear();
  auto failed = RunFaceEmbedding(&fake, crop, e);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "face embedding run: bad");
}

}  // namespace
}  // namespace fp::inference
