#include "motiongate/masks.h"

#include <gtest/gtest.h>

#include <map>

namespace fp::motiongate {
namespace {

TEST(Masks, Parse) {
  auto none = ParseMasks("");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(ParseMasks("[{\"points\":"));
  EXPECT_FALSE(ParseMasks("{\"points\":[]}"));
  auto m = ParseMasks(R"([{"points":[{"x":0.25,"y":0.5,"z":1},{"x":1,"y":0}],"label":"flag"},{}])");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ((*m)[0].Points, (std::vector<Point>{{0.25f, 0.5f}, {1, 0}}));
  EXPECT_TRUE((*m)[1].Points.empty());
}

TEST(Masks, MarshalReadsBack) {
  std::vector<Mask> in{Mask{{{0.1f, 0.2f}, {0.5f, 0}, {1, 1}}}, Mask{}};
  const std::string text = MarshalMasks(in);
  EXPECT_EQ(text, R"([{"points":[{"x":0.1,"y":0.2},{"x":0.5,"y":0},{"x":1,"y":1}]},{"points":[]}])");
  auto back = ParseMasks(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, in);
  EXPECT_EQ(MarshalMasks({}), "[]");
}

TEST(Masks, RenderBitmap) {
  EXPECT_FALSE(RenderMaskBitmap({Mask{{{0, 0}, {1, 1}}}}, 10, 10));  // two points
  EXPECT_FALSE(RenderMaskBitmap({Mask{{{0, 0}, {1, 0}, {1, 1}}}}, 0, 10));
  // The unit square marks rows 0 to h - 2 entirely and nothing of the last.
  const int w = 7, h = 5;
  auto bmp = RenderMaskBitmap({Mask{{{0, 0}, {1, 0}, {1, 1}, {0, 1}}}, Mask{{{0, 0}}}}, w, h);
  ASSERT_TRUE(bmp);
  ASSERT_EQ(bmp->size(), static_cast<std::size_t>(w * h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) EXPECT_EQ((*bmp)[y * w + x], y < h - 1 ? 1 : 0) << x << "," << y;
}

TEST(Masks, RenderTriangleRoundsHalvesUp) {
  // Right triangle over an 11 x 11 bitmap: row r spans x = 0 .. 10 - r.
  auto bmp = RenderMaskBitmap({Mask{{{0, 0}, {1, 0}, {0, 1}}}}, 11, 11);
  ASSERT_TRUE(bmp);
  for (int r = 0; r < 10; ++r) {
    int n = 0;
    for (int x = 0; x < 11; ++x) n += (*bmp)[r * 11 + x];
    EXPECT_EQ(n, 11 - r) << r;
    EXPECT_EQ((*bmp)[r * 11 + 10 - r], 1);
  }
  // A crossing at 2.5 rounds to 3.
  auto half = RenderMaskBitmap({Mask{{{0, 0}, {0.25f, 0}, {0.25f, 1}, {0, 1}}}}, 11, 3);
  ASSERT_TRUE(half);
  EXPECT_EQ((*half)[3], 1);
  EXPECT_EQ((*half)[4], 0);
}

TEST(Masks, ProviderFallsBackToDeviceWideMasks) {
  std::map<std::string, std::string> rows = {
      {"cam-1/", R"([{"points":[{"x":0,"y":0},{"x":1,"y":0},{"x":1,"y":1}]}])"},
      {"cam-1/main", R"([{"points":[{"x":0,"y":0},{"x":0.5,"y":0},{"x":0.5,"y":0.5}]}])"},
      {"cam-2/main", "not json"},
      {"cam-3/", "[]"},
  };
  int calls = 0;
  auto p = NewRepoMaskProvider(MaskStoreFunc(
      [&](const Context&, std::string_view d, std::string_view s) -> Result<StoredMasks> {
        calls++;
        if (d == "broken") return Fail("camera_motion_masks get: disk I/O error");
        auto it = rows.find(std::string(d) + "/" + std::string(s));
        StoredMasks m;
        if (it != rows.end()) m.JSON = it->second;
        return m;
      }));
  EXPECT_EQ(p->MasksFor("cam-1", "main")[0].Points[1].X, 0.5f);  // the stream's own win
  EXPECT_EQ(p->MasksFor("cam-1", "sub")[0].Points[1].X, 1.0f);   // device-wide
  EXPECT_EQ(p->MasksFor("cam-1", "")[0].Points[1].X, 1.0f);
  EXPECT_TRUE(p->MasksFor("cam-2", "main").empty());  // malformed, and nothing device-wide
  EXPECT_TRUE(p->MasksFor("cam-3", "main").empty());
  calls = 0;
  EXPECT_TRUE(p->MasksFor("broken", "main").empty());
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace fp::motiongate
