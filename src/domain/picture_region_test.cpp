/*
 * Round-trips regions through a tiny JPEG stub and checks that malformed input reads as no region.
 * Good input comes from the writer under test; bad input is mostly laid out by hand, so the reader
 * also meets text the writer would not produce. Both readers are held to the same answer on each
 * bad case.
 */
#include "domain/picture_region.h"

#include <gtest/gtest.h>

#include <string>

namespace fp::domain {
namespace {

// The start of a JPEG: its start marker and a quantisation table segment.
const std::string kJPEG = std::string("\xFF\xD8\xFF\xDB\x00\x04\x01\x02", 8) + "rest";

std::string Bytes(const std::string& s) { return s; }
// A view, not a copy: it is valid only while s lives unchanged.
std::span<const unsigned char> Span(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// A JPEG whose first segment is a comment of the given text.
std::string Commented(const std::string& text) {
  // The length field counts its own two bytes and is stored high byte first: a text of 16
  // characters gives 18, written 00 12.
  const std::size_t len = text.size() + 2;
  return kJPEG.substr(0, 2) + "\xFF\xFE" + std::string(1, static_cast<char>(len >> 8)) +
         std::string(1, static_cast<char>(len & 0xFF)) + text + kJPEG.substr(2);
}

TEST(PictureRegion, WrittenAfterTheStartMarkerAndReadBackExactly) {
  // Fractions such as 214/1280 have no short decimal form, so the exact comparison below fails if
  // the written text drops float digits.
  const Rect regions[] = {{0.25f, 0.5f, 0.5f, 0.5f},
                          {214 / 1280.0f, 120 / 720.0f, 426 / 1280.0f, 239 / 720.0f},
                          {0.333f, 0.011f, 0.667f, 0.989f},
                          {0, 0, 0.5f, 1}};
  for (const Rect& r : regions) {
    const std::string out = WithPictureRegion(Span(kJPEG), r);
    EXPECT_EQ(out.substr(0, 4), "\xFF\xD8\xFF\xFE");
    // The last 10 of the stub's 12 bytes, all but the start marker, must follow the comment
    // untouched.
    EXPECT_EQ(out.substr(out.size() - (kJPEG.size() - 2)), kJPEG.substr(2));
    auto back = PictureRegionOf(out);
    ASSERT_TRUE(back) << out;
    EXPECT_EQ(*back, r);
  }
  EXPECT_EQ(*PictureRegionText(WithPictureRegion(Span(kJPEG), {0.25f, 0.5f, 0.5f, 0.5f})), "0.25,0.5,0.5,0.5");
  // The whole picture, a region that is no part of one, and what is no
  // JPEG are written unchanged.
  EXPECT_EQ(WithPictureRegion(Span(kJPEG), {0, 0, 1, 1}), kJPEG);
  // 0.75 + 0.5 ends at 1.25, past the right edge.
  EXPECT_EQ(WithPictureRegion(Span(kJPEG), {0.75f, 0, 0.5f, 1}), kJPEG);
  EXPECT_EQ(WithPictureRegion(Span(Bytes("GIF89a")), {0.25f, 0, 0.5f, 1}), "GIF89a");
}

TEST(PictureRegion, AnythingElseNamesNone) {
  // The "too long" text still spells four numbers in range, so its length alone must reject it.
  // The last two cases break the length field: 0x40 promises 64 bytes where fewer follow, and 1 is
  // less than the field's own size.
  const std::pair<const char*, std::string> cases[] = {
      {"plain JPEG", kJPEG},
      {"not a JPEG", "GIF89a"},
      {"empty", ""},
      {"another comment", Commented("made by a camera")},
      {"three numbers", Commented("picture-region 0.25,0.5,0.5")},
      {"five numbers", Commented("picture-region 0.25,0.5,0.5,0.5,1")},
      {"blank inside", Commented("picture-region 0.25, 0.5,0.5,0.5")},
      {"past the right edge", Commented("picture-region 0.75,0,0.5,1")},
      {"empty width", Commented("picture-region 0.25,0,0,1")},
      {"negative", Commented("picture-region -0.25,0,0.5,1")},
      {"not a number", Commented("picture-region nan,0,0.5,1")},
      {"too long", Commented("picture-region 0.25,0.5,0.5,0.5" + std::string(200, '0'))},
      {"length past the end", kJPEG.substr(0, 2) + std::string("\xFF\xFE\x00\x40picture-region 0.25,0.5,0.5,0.5", 36)},
      {"length below its own", kJPEG.substr(0, 2) + std::string("\xFF\xFE\x00\x01", 4) + kJPEG.substr(2)},
  };
  for (const auto& [name, jpeg] : cases) {
    EXPECT_FALSE(PictureRegionText(jpeg)) << name;
    EXPECT_FALSE(PictureRegionOf(jpeg)) << name;
  }
}

}  // namespace
}  // namespace fp::domain
