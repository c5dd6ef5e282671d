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
#include <memory>
#include <mutex>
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

Status CheckPicture(const Picture& p) {
  if (p.Width <= 0 || p.Height <= 0) return Fail("invalid frame");
  if (p.Bytes() < 3 * static_cast<size_t>(p.Width) * static_cast<size_t>(p.Height)) return Fail("invalid frame");
  return Ok();
}

Result<std::vector<std::uint8_t>> ToRGBA(const Picture& p) {
  if (auto st = CheckPicture(p); !st) return std::unexpected(st.error());
  const size_t pixels = static_cast<size_t>(p.Width) * static_cast<size_t>(p.Height);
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

namespace {

// The stamp on packed pixels of `channels` bytes each (3: BGR, 4: RGBA); the
// first three channels are drawn alike, so the order of the colours does not
// matter, and a fourth is set opaque where the text goes.
void StampPixels(std::uint8_t* pixels, std::size_t len, int width, int height, int channels, std::string_view id) {
  if (width < kStampMinSide || height < kStampMinSide) return;
  if (len < static_cast<size_t>(channels) * static_cast<size_t>(width) * static_cast<size_t>(height)) return;
  const int tw = kAdvance * static_cast<int>(id.size());
  const int th = kAscent + kDescent;
  const int x0 = std::max(0, width - tw - 14);
  const int y0 = std::max(0, height - th - 10);
  const int x1 = std::min(width, x0 + tw + 12);
  const int y1 = std::min(height, y0 + th + 8);
  auto px = [&](int x, int y) { return pixels + channels * (static_cast<size_t>(y) * width + x); };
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
        if (channels == 4) p[3] = 255;
      }
    }
  }
}

}  // namespace

void StampEventID(std::vector<std::uint8_t>& rgba, int width, int height, std::string_view id) {
  StampPixels(rgba.data(), rgba.size(), width, height, 4, id);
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

namespace {

// The stamped copy of one picture and its encoder. Fresh ones cost an event
// more in page faults (a full frame's worth, twice) than the copy itself,
// so a few are kept from one picture to the next. A caller holds one only
// while it encodes, so memory does not grow with the number of threads
// that ever encoded an event (workers, stackers, console probes).
struct PictureScratch {
  std::vector<std::uint8_t> bgr;
  streamcapture::JpegEncoder enc;
};

class ScratchShelf {
 public:
  std::unique_ptr<PictureScratch> Take() {
    std::lock_guard lk(mu_);
    if (kept_.empty()) return std::make_unique<PictureScratch>();
    auto s = std::move(kept_.back());
    kept_.pop_back();
    return s;
  }
  void Give(std::unique_ptr<PictureScratch> s) {
    std::lock_guard lk(mu_);
    if (kept_.size() < kKept) kept_.push_back(std::move(s));
  }

 private:
  // Events are encoded by one or two threads at a time in the usual case.
  static constexpr std::size_t kKept = 2;
  std::mutex mu_;
  std::vector<std::unique_ptr<PictureScratch>> kept_;
};

// Never destroyed: a thread may still encode while the process exits.
ScratchShelf& Shelf() {
  static auto* shelf = new ScratchShelf;
  return *shelf;
}

}  // namespace

Result<std::string> EncodeEventPicture(const Picture& p, std::string_view id, int quality) {
  if (auto st = CheckPicture(p); !st) return std::unexpected(st.error());
  const size_t bytes = 3 * static_cast<size_t>(p.Width) * static_cast<size_t>(p.Height);
  auto scratch = Shelf().Take();
  // The stamp goes on a copy: the frame is shared with the other tasks.
  scratch->bgr.assign(p.BGR->begin(), p.BGR->begin() + static_cast<std::ptrdiff_t>(bytes));
  StampPixels(scratch->bgr.data(), scratch->bgr.size(), p.Width, p.Height, 3, id);
  auto jpg = scratch->enc.Encode(scratch->bgr.data(), scratch->bgr.size(), p.Width, p.Height, 3 * p.Width,
                                 streamcapture::JpegEncoder::Pixels::BGR, quality, /*fast_dct=*/true);
  if (!jpg) return FailWrap("jpeg", jpg.error());  // the scratch is let go, not kept
  std::string out(reinterpret_cast<const char*>(jpg->data()), jpg->size());
  Shelf().Give(std::move(scratch));
  return out;
}

namespace {

int HexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "ab" -> 0..255, "ab/cd" -> 256 + 0..65535, anything else -> -1.
int LevelIndex(std::string_view level) {
  auto pair = [&](std::size_t at) {
    const int hi = HexNibble(level[at]);
    const int lo = HexNibble(level[at + 1]);
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
  };
  if (level.size() == 2) return pair(0);
  if (level.size() == 5 && level[2] == '/') {
    const int a = pair(0);
    const int b = pair(3);
    return a < 0 || b < 0 ? -1 : 256 + a * 256 + b;
  }
  return -1;
}

}  // namespace

bool SyncedLevels::Has(std::string_view level) const {
  const int i = LevelIndex(level);
  return i >= 0 && (bits_[static_cast<std::size_t>(i) / 64].load(std::memory_order_acquire) >> (i % 64)) & 1;
}

void SyncedLevels::Add(std::string_view level) {
  const int i = LevelIndex(level);
  if (i >= 0) bits_[static_cast<std::size_t>(i) / 64].fetch_or(std::uint64_t{1} << (i % 64), std::memory_order_release);
}

Result<std::unique_ptr<EventDirWriter>> EventDirWriter::Open(const std::string& base, const std::string& rel,
                                                             std::shared_ptr<SyncedLevels> synced) {
  std::unique_ptr<EventDirWriter> w(new EventDirWriter());
  w->base_ = base;
  w->rel_ = rel;
  w->synced_ = std::move(synced);
  w->dir_ = base + "/" + rel;
  if (auto st = MkdirAll(w->dir_, 0700); !st) return FailWrap("mkdir " + w->dir_, st.error());
  return w;
}

EventDirWriter::~EventDirWriter() {
  for (auto& f : files_) {
    if (f.fd >= 0) ::close(f.fd);
    if (!f.renamed) ::unlink(f.tmp.c_str());
  }
}

Status EventDirWriter::Add(std::string_view name, std::string_view data, mode_t mode) {
  File f;
  f.final = dir_ + "/" + std::string(name);
  f.tmp = f.final + ".tmp";
  f.fd = ::open(f.tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (f.fd < 0) return Fail("open " + f.tmp + ": " + ErrnoText(errno));
  files_.push_back(f);
  File& added = files_.back();
  const char* b = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(added.fd, b, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A half-written file never reaches Commit.
      const int e = errno;
      ::close(added.fd);
      ::unlink(added.tmp.c_str());
      std::string tmp = std::move(added.tmp);
      files_.pop_back();
      return Fail("write " + tmp + ": " + ErrnoText(e));
    }
    b += n;
    left -= static_cast<std::size_t>(n);
  }
  ::fchmod(added.fd, mode);
  return Ok();
}

Status EventDirWriter::Commit() {
  // Renamed before the syncs: nothing reads the directory until the row
  // that names it exists, and that row is inserted only after Commit, so
  // the names can go into the same journal commit as the files' data.
  for (auto& f : files_) {
    if (::rename(f.tmp.c_str(), f.final.c_str()) != 0) return Fail("rename " + f.final + ": " + ErrnoText(errno));
    f.renamed = true;
  }
  // The directories whose entries changed. The event's own entry in its
  // parent is always new; a level above whose entry this run already
  // synced, with the chain above it, needs nothing more, which leaves the
  // event directory and its parent for most events.
  std::vector<std::string_view> levels;
  for (std::size_t cut = rel_.rfind('/'); cut != std::string::npos && cut > 0; cut = rel_.rfind('/', cut - 1)) {
    levels.emplace_back(rel_.data(), cut);
  }
  std::vector<std::string> dirs{dir_, levels.empty() ? base_ : base_ + "/" + std::string(levels.front())};
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (synced_ && synced_->Has(levels[i])) break;
    dirs.push_back(i + 1 < levels.size() ? base_ + "/" + std::string(levels[i + 1]) : base_);
  }

  // One after the other, and none more than needed: on a busy disk every
  // sync waits for a cache flush of its own. (Syncing side by side on
  // threads, or starting each file's write-back early, measured worse on a
  // loaded machine: the threads wait for a CPU and the early write-back for
  // the device queue.) The order among them does not matter, only that all
  // are done before the row.
  struct Target {
    std::string name;
    int fd = -1;
    bool dir = false;
    int err = 0;
  };
  std::vector<Target> targets;
  targets.reserve(files_.size() + dirs.size());
  for (auto& f : files_) {
    targets.push_back({f.final, f.fd, false, 0});
    f.fd = -1;
  }
  for (auto& d : dirs) {
    const int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    targets.push_back({std::move(d), fd, true, fd < 0 ? errno : 0});
  }
  for (auto& t : targets) {
    if (t.fd >= 0 && ::fsync(t.fd) != 0) t.err = errno;
  }
  Status result = Ok();
  synced_dirs_.clear();
  for (auto& t : targets) {
    if (t.fd >= 0 && ::close(t.fd) != 0 && t.err == 0 && !t.dir) t.err = errno;
    if (t.err != 0) {
      if (result) result = Fail("sync " + t.name + ": " + ErrnoText(t.err));
    } else if (t.dir) {
      synced_dirs_.push_back(t.name);
    }
  }
  if (!result) return result;
  // The whole chain is durable now.
  if (synced_) {
    for (auto l : levels) synced_->Add(l);
  }
  return Ok();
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
