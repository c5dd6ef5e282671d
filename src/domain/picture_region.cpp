/*
 * Stores which part of the frame a JPEG shows inside the JPEG itself, as a comment segment, and
 * reads it back. The writer places the segment directly after the two-byte start marker, and the
 * reader looks nowhere else. Both sides share the tag and the same range check, so a region that
 * would not be accepted on reading is not written.
 */
#include "domain/picture_region.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace fp::domain {
namespace {

constexpr std::string_view kTag = "picture-region ";
// A comment segment: marker, two length bytes (counting themselves), text.
constexpr unsigned char kSOI1 = 0xFF, kSOI2 = 0xD8, kCOM = 0xFE;
// X,Y,W,H of single-precision fractions is far shorter.
constexpr std::size_t kMaxText = 96;

std::string Number(float v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : "0";
}

// NaN and infinities fail the finite test. The slack lets through edges such as X + W that
// rounding pushes just above 1.
bool IsPart(const Rect& r) {
  const auto in01 = [](float v) { return std::isfinite(v) && v >= 0 && v <= 1; };
  constexpr float kSlack = 1e-6f;
  return in01(r.X) && in01(r.Y) && in01(r.W) && in01(r.H) && r.W > 0 && r.H > 0 && r.X + r.W <= 1 + kSlack &&
         r.Y + r.H <= 1 + kSlack;
}

bool IsWhole(const Rect& r) { return r.X == 0 && r.Y == 0 && r.W == 1 && r.H == 1; }

// "X,Y,W,H" of exactly four numbers.
std::optional<Rect> Parse(std::string_view s) {
  float v[4];
  const char* p = s.data();
  const char* end = s.data() + s.size();
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (p == end || *p != ',') return std::nullopt;
      ++p;
    }
    auto [next, ec] = std::from_chars(p, end, v[i]);
    if (ec != std::errc()) return std::nullopt;
    p = next;
  }
  // Trailing text, including a fifth number, makes the whole region invalid.
  if (p != end) return std::nullopt;
  Rect r{v[0], v[1], v[2], v[3]};
  if (!IsPart(r)) return std::nullopt;
  return r;
}

bool IsJPEG(std::string_view b) {
  return b.size() >= 2 && static_cast<unsigned char>(b[0]) == kSOI1 && static_cast<unsigned char>(b[1]) == kSOI2;
}

}  // namespace

std::string WithPictureRegion(std::span<const unsigned char> jpeg, const Rect& region) {
  std::string out(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
  // A whole-frame region is left unmarked, so a reader gets nothing for it, just as for a picture
  // without a region.
  if (IsWhole(region) || !IsPart(region) || !IsJPEG(out)) return out;
  const std::string text = std::string(kTag) + Number(region.X) + "," + Number(region.Y) + "," + Number(region.W) +
                           "," + Number(region.H);
  // The length counts its own two bytes but not the marker. For "0.25,0.5,0.5,0.25" the text is 15
  // + 17 = 32 bytes, so len is 34, written high byte first as 00 22, and the segment takes 36
  // bytes.
  const std::size_t len = text.size() + 2;
  std::string segment;
  segment.reserve(len + 2);
  segment.push_back(static_cast<char>(0xFF));
  segment.push_back(static_cast<char>(kCOM));
  segment.push_back(static_cast<char>(len >> 8));
  segment.push_back(static_cast<char>(len & 0xFF));
  segment += text;
  out.insert(2, segment);
  return out;
}

std::optional<std::string> PictureRegionText(std::string_view jpeg) {
  if (!IsJPEG(jpeg) || jpeg.size() < 6) return std::nullopt;
  if (static_cast<unsigned char>(jpeg[2]) != 0xFF || static_cast<unsigned char>(jpeg[3]) != kCOM) return std::nullopt;
  const std::size_t len = (static_cast<std::size_t>(static_cast<unsigned char>(jpeg[4])) << 8) |
                          static_cast<unsigned char>(jpeg[5]);
  // The length field starts at offset 4, so the segment ends at 4 + len. A len below 2 would make
  // len - 2 wrap round, which is why it is tested first.
  if (len < 2 || len - 2 > kMaxText + kTag.size() || 4 + len > jpeg.size()) return std::nullopt;
  std::string_view text = jpeg.substr(6, len - 2);
  if (!text.starts_with(kTag)) return std::nullopt;
  text.remove_prefix(kTag.size());
  // Parsed only to validate; the caller receives the numbers exactly as written, without the tag.
  if (!Parse(text)) return std::nullopt;
  return std::string(text);
}

std::optional<Rect> PictureRegionOf(std::string_view jpeg) {
  auto text = PictureRegionText(jpeg);
  if (!text) return std::nullopt;
  return Parse(*text);
}

}  // namespace fp::domain
