#include "motiongate/masks.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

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

// A frame that shows part of the picture gets exactly that part of the
// bitmap the whole picture gets: the window found from the frame's Region
// for cut-outs made by the agent (Frame::CropView) and by ffmpeg alike.
TEST(Masks, WindowIsThePartOfTheWholePicturesBitmap) {
  struct Case {
    std::string name;
    domain::Rect region;  // as the frame carries it
    int w, h;             // the frame's size
    MaskWindow want;
  };
  const Case cases[] = {
      {"whole picture", {0, 0, 1, 1}, 64, 36, {64, 36, 0, 0, 64, 36}},
      // CropView of (0.5, 0, 0.5, 1) on 64 x 36.
      {"right half", {0.5f, 0, 0.5f, 1}, 32, 36, {64, 36, 32, 0, 32, 36}},
      // ffmpeg's crop=21:15:6:4 of a 64 x 36 picture.
      {"uneven pixels", {6 / 64.0f, 4 / 36.0f, 21 / 64.0f, 15 / 36.0f}, 21, 15, {64, 36, 6, 4, 21, 15}},
      // crop=426:239:214:120 of 1280 x 720 (a third each way, floored).
      {"thirds of a large picture", {214 / 1280.0f, 120 / 720.0f, 426 / 1280.0f, 239 / 720.0f}, 426, 239,
       {1280, 720, 214, 120, 426, 239}},
      {"bottom right corner", {0.75f, 0.5f, 0.25f, 0.5f}, 16, 18, {64, 36, 48, 18, 16, 18}},
      // No picture is a million frames wide: read as the whole picture.
      {"implausible region", {0.5f, 0.5f, 1e-6f, 1e-6f}, 16, 9, {16, 9, 0, 0, 16, 9}},
  };
  // A triangle and a square that cross the edges of every window.
  const std::vector<Mask> masks{Mask{{{0.05f, 0.1f}, {0.9f, 0.3f}, {0.4f, 0.95f}}},
                                Mask{{{0.6f, 0.55f}, {1, 0.55f}, {1, 1}, {0.6f, 1}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MaskWindow win = WindowOf(c.region, c.w, c.h);
    EXPECT_EQ(win, c.want);
    auto whole = RenderMaskBitmap(masks, win.PictureW, win.PictureH);
    auto part = RenderMaskWindow(masks, win);
    ASSERT_TRUE(whole && part);
    ASSERT_EQ(part->size(), static_cast<std::size_t>(c.w) * c.h);
    int set = 0;
    for (int y = 0; y < c.h; ++y) {
      for (int x = 0; x < c.w; ++x) {
        const auto at = (*whole)[static_cast<std::size_t>(y + win.Y) * win.PictureW + x + win.X];
        ASSERT_EQ((*part)[static_cast<std::size_t>(y) * c.w + x], at) << x << "," << y;
        set += at;
      }
    }
    EXPECT_GT(set, 0);
  }
  // A window that does not fit its picture renders nothing.
  EXPECT_FALSE(RenderMaskWindow(masks, MaskWindow{64, 36, 40, 0, 32, 36}));
}

TEST(Masks, ProviderFallsBackToDeviceWideMasks) {
  std::map<std::string, std::string> rows = {
      {"cam-1/", R"([{"points":[{"x":0,"y":0},{"x":1,"y":0},{"x":1,"y":1}]}])"},
      {"cam-1/main", R"([{"points":[{"x":0,"y":0},{"x":0.5,"y":0},{"x":0.5,"y":0.5}]}])"},
      {"cam-2/main", "not json"},
      {"cam-3/", "[]"},
      // As an older build stored it: a member nested past what the console
      // now takes.
      {"cam-4/", R"([{"points":[{"x":0,"y":0},{"x":0.25,"y":0}],"n":)" + std::string(300, '[') +
                     std::string(300, ']') + "}]"},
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
  ASSERT_EQ(p->MasksFor("cam-4", "main").size(), 1u);
  EXPECT_EQ(p->MasksFor("cam-4", "main")[0].Points[1].X, 0.25f);
  calls = 0;
  EXPECT_TRUE(p->MasksFor("broken", "main").empty());
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace fp::motiongate
