/*
 * Checks the event blob code through its results: strings and pixels are compared in memory, while
 * the directory writer runs on a real temporary directory whose entries, modes and contents are
 * read back. A writer goes through Open, Add and Commit in that order, and the tests look at the
 * disk between those steps as well as after them. Picture tests start from packed BGR and treat
 * the path through ToRGBA, StampEventID and EncodeJPEG as the reference that the direct encoder
 * must match byte for byte.
 */
#include "inference/blob_writer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "core/files.h"
#include "inference/emit_test_support.h"
#include "testing/tempdir.h"

namespace fp::inference {
namespace {

TEST(SanitizeCropName, Cases) {
  // Dropped bytes leave no gap or substitute: "front_Left-2" loses its hyphen and closes up to
  // "front_left2". Two names that differ only in dropped bytes or letter case therefore map to the
  // same file name.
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
  // Either side alone can rule the stamp out: 60x200 and 200x60 both stay untouched, and 80x80
  // sits exactly on the limit and is stamped even though the full id is wider than the picture.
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
  // Reads only the red byte of a pixel, which is enough here because the background is grey and
  // the text white.
  auto at = [&](int x, int y) { return rgba[4 * (y * w + x)]; };
  // The 32 characters take 7 pixels each, so tw is 224, x0 is 300 - 224 - 14 = 62 and y0 is 100 -
  // 23 = 77. With 12 pixels of padding the box is 236 by 21 and covers x 62 to 297 and y 77 to 97;
  // the checks below probe both sides of those edges.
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
  // Asks for more than one white pixel per character on average, so the test does not depend on
  // the exact glyph shapes.
  EXPECT_GT(white, 32);
  EXPECT_EQ(rgba[3], 255);
}

TEST(ToRGBA, RejectsShortOrEmptyPictures) {
  EXPECT_FALSE(ToRGBA(Picture{}));
  // A 4x4 picture needs 4 * 4 * 3 = 48 bytes, so 47 is one byte short.
  EXPECT_FALSE(ToRGBA(entitymanager::MakeCrop(4, 4, std::vector<std::uint8_t>(47))));
  auto ok = ToRGBA(entitymanager::MakeCrop(1, 1, {1, 2, 3}));
  ASSERT_TRUE(ok);
  // Blue, green, red 1, 2, 3 comes out as red, green, blue 3, 2, 1, followed by the opaque alpha.
  EXPECT_EQ(*ok, (std::vector<std::uint8_t>{3, 2, 1, 255}));
}

TEST(EventDirWriter, OpenCreatesThePrivateChainAndNamesTheFailingPath) {
  fp::testing::TempDir dir;
  const std::string base = dir.file("events");
  ASSERT_TRUE(MkdirAll(base, 0700));
  const std::string rel = BlobDirFor("3fa9b2c4d5e6f708192a3b4c5d6e7f80");
  // The returned writer is destroyed at the end of this statement. The directories must outlive
  // it, because a dropped writer removes only its temporary files.
  ASSERT_TRUE(EventDirWriter::Open(base, rel));
  for (const std::string& p : std::vector<std::string>{base + "/3f", base + "/3f/a9", base + "/" + rel}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  // Again on the existing chain: fine.
  EXPECT_TRUE(EventDirWriter::Open(base, rel));
  // A file where a directory must go.
  ASSERT_TRUE(AtomicWriteFile(base + "/ab", "x"));
  // The plain file at "ab" blocks the first level, yet the error has to name the full event
  // directory that was asked for.
  auto w = EventDirWriter::Open(base, BlobDirFor("abcdef0123456789abcdef0123456789"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text().rfind("mkdir " + base + "/ab/cd/abcdef0123456789abcdef0123456789: ", 0), 0u)
      << w.error().Text();
}

// Sorted because a directory iterator returns entries in no defined order, and the tests compare
// whole lists.
std::vector<std::string> EntriesOf(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Gives -1 when the path can't be read, which equals no real mode, so a missing file fails the
// comparison.
int ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

TEST(EventDirWriter, CommitPutsEveryFileInPlaceAndADroppedWriterLeavesNoTemporary) {
  fp::testing::TempDir dir;
  const std::string base = dir.file("events");
  ASSERT_TRUE(MkdirAll(base, 0700));
  {
    auto w = EventDirWriter::Open(base, BlobDirFor("00112233445566778899aabbccddeeff"));
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->Add("snapshot.jpg", std::string(300000, 's')));
    ASSERT_TRUE((*w)->Add("crop-plate.jpg", "plate", 0640));
    // Before Commit only the temporary names exist.
    EXPECT_EQ(EntriesOf((*w)->Dir()), (std::vector<std::string>{"crop-plate.jpg.tmp", "snapshot.jpg.tmp"}));
    ASSERT_TRUE((*w)->Commit());
    EXPECT_EQ(EntriesOf((*w)->Dir()), (std::vector<std::string>{"crop-plate.jpg", "snapshot.jpg"}));
    EXPECT_EQ(ReadFile((*w)->Dir() + "/snapshot.jpg").value_or(""), std::string(300000, 's'));
    EXPECT_EQ(ReadFile((*w)->Dir() + "/crop-plate.jpg").value_or(""), "plate");
    EXPECT_EQ(ModeOf((*w)->Dir() + "/snapshot.jpg"), 0600);
    EXPECT_EQ(ModeOf((*w)->Dir() + "/crop-plate.jpg"), 0640);
  }
  // A writer dropped before Commit (a failed picture) takes its temporary
  // files with it; the caller removes the directory.
  std::string left;
  {
    auto w = EventDirWriter::Open(base, BlobDirFor("ffeeddccbbaa99887766554433221100"));
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->Add("snapshot.jpg", "s"));
    left = (*w)->Dir();
  }
  EXPECT_TRUE(EntriesOf(left).empty());
  // A file that cannot be created names its temporary path.
  auto w = EventDirWriter::Open(base, BlobDirFor("0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f"));
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Add("snapshot.jpg", "s"));
  // The first Add's temporary file still exists, so adding the same name again before Commit is an
  // error and does not overwrite it.
  auto again = (*w)->Add("snapshot.jpg", "s");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text().rfind("open " + (*w)->Dir() + "/snapshot.jpg.tmp: ", 0), 0u) << again.error().Text();
}

// Which directories a Commit syncs: always the event directory and its
// parent; a level above only while no earlier commit sharing the set has
// synced its entry; without a shared set, every level up to the base.
TEST(EventDirWriter, CommitSyncsEachLevelAboveUntilOneIsKnownSynced) {
  fp::testing::TempDir dir;
  const std::string base = dir.file("events");
  ASSERT_TRUE(MkdirAll(base, 0700));
  auto synced = std::make_shared<SyncedLevels>();
  struct Case {
    std::string name;
    std::string id;
    bool shared;
    std::vector<std::string> want;  // relative to base; "" is the base
  };
  const std::string a = "3fa9" + std::string(28, '0');
  const std::string b = "3fa9" + std::string(28, '1');
  const std::string c = "3fb0" + std::string(28, '2');
  const std::string d = "3fb0" + std::string(28, '3');
  // The order of the cases matters, because they share one tree and one set. The first commit
  // records "3f" and "3f/a9", so the second stops at its parent. The third finds "3f/b0" unknown
  // and must also sync "3f", which holds that new entry, but stops there since "3f" is already
  // known. The fourth walks to the base although the same levels are known to the set, because it
  // was not given it.
  const std::vector<Case> cases = {
      {"a fresh chain syncs every level", a, true, {"3f/a9/" + a, "3f/a9", "3f", ""}},
      {"a known parent level ends the walk", b, true, {"3f/a9/" + b, "3f/a9"}},
      {"a new level under a known one syncs that one", c, true, {"3f/b0/" + c, "3f/b0", "3f"}},
      {"no shared set syncs all the way up", d, false, {"3f/b0/" + d, "3f/b0", "3f", ""}},
      {"a short id lives in the base", "ab", true, {"ab", ""}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto w = EventDirWriter::Open(base, BlobDirFor(tc.id), tc.shared ? synced : nullptr);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->Add("snapshot.jpg", "s"));
    ASSERT_TRUE((*w)->Commit());
    std::vector<std::string> want;
    // An empty entry becomes the base without a trailing slash, since SyncedDirs is compared as
    // exact strings.
    for (const auto& r : tc.want) want.push_back(r.empty() ? base : base + "/" + r);
    EXPECT_EQ((*w)->SyncedDirs(), want);
  }
}

// Only one level ("3f") and two levels ("3f/a9") of hex pairs are recorded; other shapes are
// ignored without an error. The second level is remembered together with its first, so adding
// "3f/a9" must not make "a9" or "3f/a8" known.
TEST(SyncedLevels, KnowsOnlyTheHexLevelsItWasTold) {
  SyncedLevels s;
  EXPECT_FALSE(s.Has("3f"));
  s.Add("3f");
  s.Add("3f/a9");
  s.Add("zz");
  s.Add("3f/a9/3fa9");
  EXPECT_TRUE(s.Has("3f"));
  EXPECT_TRUE(s.Has("3f/a9"));
  EXPECT_FALSE(s.Has("3f/a8"));
  EXPECT_FALSE(s.Has("a9"));
  EXPECT_FALSE(s.Has("zz"));
  EXPECT_FALSE(s.Has("3f/a9/3fa9"));
  EXPECT_FALSE(s.Has(""));
}

// The event picture straight from BGR is the very JPEG of the RGBA road,
// stamped or not.
TEST(EncodeEventPicture, SameBytesAsTheRGBARoad) {
  const std::string id = "3fa9b2c4d5e6f708192a3b4c5d6e7f80";
  // Up and down again: the buffers kept from one picture to the next grow
  // and must not leak a larger picture's size or pixels into a smaller one.
  for (auto [w, h] : {std::pair{60, 200}, {320, 240}, {1280, 720}, {320, 240}, {60, 200}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    auto pic = testsupport::Solid(w, h);
    auto rgba = ToRGBA(pic);
    ASSERT_TRUE(rgba);
    // The stamp has to be drawn before encoding. At 60x200 it changes nothing, so that size covers
    // the unstamped branch.
    StampEventID(*rgba, w, h, id);
    auto want = EncodeJPEG(*rgba, w, h, 90);
    ASSERT_TRUE(want);
    auto got = EncodeEventPicture(pic, id, 90);
    ASSERT_TRUE(got);
    // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not the binary JPEG
    // data.
    EXPECT_TRUE(*got == *want) << got->size() << " vs " << want->size();
  }
  EXPECT_EQ(EncodeEventPicture(Picture{}, id, 90).error().Text(), "invalid frame");
  EXPECT_EQ(EncodeEventPicture(entitymanager::MakeCrop(4, 4, std::vector<std::uint8_t>(47)), id, 90).error().Text(),
            "invalid frame");
}

// A plain cast of 0.7f to double would print as 0.699999988079071. 2.5 is exact in both types and
// must pass through unchanged.
TEST(F32, ShortestSinglePrecisionText) {
  EXPECT_EQ(nlohmann::json(F32(0.7f)).dump(), "0.7");
  EXPECT_EQ(nlohmann::json(F32(0.15f)).dump(), "0.15");
  EXPECT_EQ(nlohmann::json(F32(2.5f)).dump(), "2.5");
}

}  // namespace
}  // namespace fp::inference
