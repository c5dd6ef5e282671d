#include "inference/blob_writer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "core/files.h"
#include "inference/emit_test_support.h"
#include "testing/tempdir.h"

namespace fp::inference {
namespace {

TEST(SanitizeCropName, Cases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"vehicle", "vehicle"}, {"Plate", "plate"},   {"front_Left-2", "front_left2"}, {"../../etc/passwd", "etcpasswd"},
      {"..", "crop"},         {"", "crop"},         {"é/ß", "crop"},                 {"a b\tc", "abc"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SanitizeCropName(in), want) << in;
}

TEST(InjectCropsKey, Cases) {
  struct Case {
    std::string payload;
    std::vector<std::string> names;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", {}, R"({"crops":[]})"},
      {"", {"plate"}, R"({"crops":["plate"]})"},
      {R"({"z":1,"crops":"old","a":"<b>"})", {"vehicle", "plate"},
       R"({"a":"\u003cb\u003e","crops":["vehicle","plate"],"z":1})"},
      {"[1,2]", {"plate"}, "[1,2]"},
      {"not json", {"plate"}, "not json"},
  };
  for (const auto& c : cases) EXPECT_EQ(InjectCropsKey(c.payload, c.names), c.want) << c.payload;
}

TEST(StampEventID, OnlyPicturesOfAtLeast80PixelsAreStamped) {
  const std::string id(32, '8');
  for (auto [w, h, stamped] : {std::tuple{60, 200, false}, {200, 60, false}, {80, 80, true}, {300, 100, true}}) {
    auto rgba = ToRGBA(testsupport::Solid(w, h, 100, 100, 100));
    ASSERT_TRUE(rgba);
    auto before = *rgba;
    StampEventID(*rgba, w, h, id);
    EXPECT_EQ(*rgba != before, stamped) << w << "x" << h;
  }
  // The box ends 2 pixels inside the bottom right corner: darkened pixels
  // there, untouched pixels on the last rows and columns, white text inside.
  const int w = 300, h = 100;
  auto rgba = *ToRGBA(testsupport::Solid(w, h, 100, 100, 100));
  StampEventID(rgba, w, h, id);
  auto at = [&](int x, int y) { return rgba[4 * (y * w + x)]; };
  const int tw = 224, x0 = w - tw - 14, y0 = h - 13 - 10;
  EXPECT_EQ(at(x0 - 1, y0), 100);
  EXPECT_LT(at(x0, y0), 100);
  EXPECT_LT(at(w - 3, h - 3), 100);
  EXPECT_EQ(at(w - 2, h - 2), 100);
  EXPECT_EQ(at(w - 1, h - 1), 100);
  int white = 0;
  for (int y = y0; y < y0 + 21; ++y) {
    for (int x = x0; x < x0 + tw + 12; ++x) white += at(x, y) == 255;
  }
  EXPECT_GT(white, 32);
  EXPECT_EQ(rgba[3], 255);
}

TEST(ToRGBA, RejectsShortOrEmptyPictures) {
  EXPECT_FALSE(ToRGBA(Picture{}));
  EXPECT_FALSE(ToRGBA(entitymanager::MakeCrop(4, 4, std::vector<std::uint8_t>(47))));
  auto ok = ToRGBA(entitymanager::MakeCrop(1, 1, {1, 2, 3}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::uint8_t>{3, 2, 1, 255}));
}

TEST(MakeEventDir, CreatesThePrivateChainAndNamesTheFailingPath) {
  fp::testing::TempDir dir;
  const std::string base = dir.file("events");
  ASSERT_TRUE(MkdirAll(base, 0700));
  const std::string rel = BlobDirFor("3fa9b2c4d5e6f708192a3b4c5d6e7f80");
  ASSERT_TRUE(MakeEventDir(base, rel));
  for (const std::string& p : std::vector<std::string>{base + "/3f", base + "/3f/a9", base + "/" + rel}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  // Again on the existing chain: fine.
  EXPECT_TRUE(MakeEventDir(base, rel));
  // A file where a directory must go.
  ASSERT_TRUE(AtomicWriteFile(base + "/ab", "x"));
  auto st = MakeEventDir(base, BlobDirFor("abcdef0123456789abcdef0123456789"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("mkdir " + base + "/ab/cd/abcdef0123456789abcdef0123456789: ", 0), 0u)
      << st.error().Text();
}

TEST(F32, ShortestSinglePrecisionText) {
  EXPECT_EQ(nlohmann::json(F32(0.7f)).dump(), "0.7");
  EXPECT_EQ(nlohmann::json(F32(0.15f)).dump(), "0.15");
  EXPECT_EQ(nlohmann::json(F32(2.5f)).dump(), "2.5");
}

}  // namespace
}  // namespace fp::inference
