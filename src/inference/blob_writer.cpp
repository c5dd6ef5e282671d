#include "inference/blob_writer.h"

#include "streamcapture/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "jsonpool/jsonpool.h"

namespace fp::inference {

std::string SanitizeCropName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_') {
      out.push_back(c);
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    }
  }
  if (out.empty()) out = "crop";
  return out;
}

std::string BlobDirFor(std::string_view id) {
  if (id.size() < 4) return std::string(id);
  std::string out;
  out.append(id.substr(0, 2)).append("/").append(id.substr(2, 2)).append("/").append(id);
  return out;
}

namespace {

Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail("sync " + dir + ": " + ErrnoText(errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Fail("sync " + dir + ": " + ErrnoText(err));
  return Ok();
}

}  // namespace

Status MakeEventDir(const std::string& base, const std::string& rel) {
  namespace fs = std::filesystem;
  // The same path the emitter writes the files under: base + "/" + rel.
  const fs::path root(base.empty() ? std::string("/") : base);
  const fs::path dir(base + "/" + rel);
  if (auto st = MkdirAll(dir.string(), 0700); !st) return FailWrap("mkdir " + dir.string(), st.error());
  // The event directory's own entries are synced by each file write; here
  // the chain of directory entries that leads to it.
  for (fs::path p = dir.parent_path(); ; p = p.parent_path()) {
    if (auto st = SyncDir(p.string()); !st) return st;
    if (p == root || p.empty() || p == p.parent_path() || p.string().size() <= root.string().size()) break;
  }
  return Ok();
}

Result<std::vector<std::uint8_t>> ToRGBA(const Picture& p) {
  if (p.Width <= 0 || p.Height <= 0) return Fail("invalid frame");
  const size_t pixels = static_cast<size_t>(p.Width) * static_cast<size_t>(p.Height);
  if (p.Bytes() < 3 * pixels) return Fail("invalid frame");
  std::vector<std::uint8_t> out(4 * pixels);
  const std::uint8_t* src = p.BGR->data();
  for (size_t i = 0; i < pixels; ++i) {
    out[4 * i + 0] = src[3 * i + 2];
    out[4 * i + 1] = src[3 * i + 1];
    out[4 * i + 2] = src[3 * i + 0];
    out[4 * i + 3] = 255;
  }
  return out;
}

namespace {

// 5 x 7 glyphs of the hexadecimal digits, drawn inside a 7 x 13 cell
// (ascent 11, descent 2); bit 4 is the leftmost column.
constexpr std::array<std::array<std::uint8_t, 7>, 16> kGlyphs = {{
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E},  // 0
    {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},  // 1
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F},  // 2
    {0x1E, 0x01, 0x01, 0x0E, 0x01, 0x01, 0x1E},  // 3
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02},  // 4
    {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},  // 5
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E},  // 6
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},  // 7
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E},  // 8
    {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},  // 9
    {0x00, 0x00, 0x0E, 0x01, 0x0F, 0x11, 0x0F},  // a
    {0x10, 0x10, 0x16, 0x19, 0x11, 0x11, 0x1E},  // b
    {0x00, 0x00, 0x0E, 0x10, 0x10, 0x11, 0x0E},  // c
    {0x01, 0x01, 0x0D, 0x13, 0x11, 0x11, 0x0F},  // d
    {0x00, 0x00, 0x0E, 0x11, 0x1F, 0x10, 0x0E},  // e
    {0x06, 0x09, 0x08, 0x1C, 0x08, 0x08, 0x08},  // f
}};
constexpr int kAscent = 11;
constexpr int kDescent = 2;
constexpr int kAdvance = 7;

int GlyphIndex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void StampEventID(std::vector<std::uint8_t>& rgba, int width, int height, std::string_view id) {
  if (width < kStampMinSide || height < kStampMinSide) return;
  if (rgba.size() < 4 * static_cast<size_t>(width) * static_cast<size_t>(height)) return;
  const int tw = kAdvance * static_cast<int>(id.size());
  const int th = kAscent + kDescent;
  const int x0 = std::max(0, width - tw - 14);
  const int y0 = std::max(0, height - th - 10);
  const int x1 = std::min(width, x0 + tw + 12);
  const int y1 = std::min(height, y0 + th + 8);
  auto px = [&](int x, int y) { return &rgba[4 * (static_cast<size_t>(y) * width + x)]; };
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      std::uint8_t* p = px(x, y);
      // Black at alpha 192 over the picture.
      for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>((p[c] * (255 - 192) + 127) / 255);
    }
  }
  const int baseX = x0 + 6;
  const int baseY = y0 + 4 + kAscent;
  for (size_t i = 0; i < id.size(); ++i) {
    int g = GlyphIndex(id[i]);
    if (g < 0) continue;
    const int cellX = baseX + static_cast<int>(i) * kAdvance;
    for (int row = 0; row < 7; ++row) {
      const int y = baseY - 7 + row;
      if (y < 0 || y >= height) continue;
      for (int col = 0; col < 5; ++col) {
        if (!(kGlyphs[g][row] & (0x10 >> col))) continue;
        const int x = cellX + 1 + col;
        if (x < 0 || x >= width) continue;
        std::uint8_t* p = px(x, y);
        p[0] = p[1] = p[2] = 255;
        p[3] = 255;
      }
    }
  }
}

Result<std::string> EncodeJPEG(const std::vector<std::uint8_t>& rgba, int width, int height, int quality) {
  if (width <= 0 || height <= 0 || rgba.size() < 4 * static_cast<size_t>(width) * static_cast<size_t>(height)) {
    return Fail("invalid frame");
  }
  streamcapture::JpegEncoder enc;
  auto jpg = enc.Encode(rgba.data(), rgba.size(), width, height, 4 * width, streamcapture::JpegEncoder::Pixels::RGBA,
                        quality, /*fast_dct=*/true);
  if (!jpg) return FailWrap("jpeg", jpg.error());
  return std::string(reinterpret_cast<const char*>(jpg->data()), jpg->size());
}

double F32(float v) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  *res.ptr = '\0';
  return std::strtod(buf, nullptr);
}

Result<std::string> FaceEmbeddingJSON(const std::vector<float>& embedding) {
  nlohmann::json arr = nlohmann::json::array();
  for (float v : embedding) arr.push_back(F32(v));
  nlohmann::json j = {{"dim", embedding.size()}, {"embedding", std::move(arr)}};
  return jsonpool::Marshal(j);
}

std::string InjectCropsKey(std::string_view payload, const std::vector<std::string>& names) {
  nlohmann::json obj;
  if (payload.empty()) {
    obj = nlohmann::json::object();
  } else {
    obj = nlohmann::json::parse(payload, nullptr, false);
    if (obj.is_discarded() || !obj.is_object()) return std::string(payload);
  }
  obj["crops"] = names;
  auto out = jsonpool::Marshal(obj);
  if (!out) return std::string(payload);
  return *out;
}

}  // namespace fp::inference
