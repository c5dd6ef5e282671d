/*
 * Turns camera frames into one JPEG per device that replaces the previous latest.jpg. TryDeliver
 * puts a frame into a one-slot queue; Run pops it, checks the interval and calls Write, which
 * encodes into the encoder's reused buffer, writes a temporary file and renames it over the old
 * picture. The interval and audit times have no lock because just Run's loop touches them, while
 * the two counters are atomic so that other threads can read them.
 */
#include "streamcapture/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "core/files.h"
#include "core/strings.h"
#include "domain/picture_region.h"

namespace fp::streamcapture {

namespace {

// Counted from the last audited failure; a successful write in between does not reset it.
constexpr auto kFailAuditEvery = std::chrono::seconds(30);


// Loops because write may accept just part of the data. The sync comes before the caller's rename,
// so a crash should not leave the final name on data that never reached the disk. A failure leaves
// the partial file in place, and O_TRUNC clears it on the next attempt.
Status WriteAll(const std::string& path, std::span<const unsigned char> data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, ErrnoText(errno)));
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Fail(fmt::format("write {}: {}", path, ErrnoText(e)));
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fdatasync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(fmt::format("sync {}: {}", path, ErrnoText(e)));
  }
  if (::close(fd) != 0) return Fail(fmt::format("close {}: {}", path, ErrnoText(errno)));
  return Ok();
}

// The id becomes a single directory name below BaseDir, so separators and dot names, which would
// lead elsewhere, are refused. A NUL would cut the path short at c_str().
bool BadDeviceID(const std::string& id) {
  return id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos ||
         id.find('\\') != std::string::npos || id.find('\0') != std::string::npos;
}

}  // namespace

JpegEncoder::JpegEncoder() : handle_(tjInitCompress()) {}

JpegEncoder::~JpegEncoder() {
  if (buf_ != nullptr) tjFree(buf_);
  if (handle_ != nullptr) tjDestroy(static_cast<tjhandle>(handle_));
}

Result<std::span<const unsigned char>> JpegEncoder::Encode(const Frame& f, int quality) {
  if (f.Width <= 0 || f.Height <= 0 || f.BGR.empty()) return Fail("empty picture");
  return Encode(f.BGR.data(), f.BGR.size(), f.Width, f.Height, f.RowStride(), Pixels::BGR, quality);
}

Result<std::span<const unsigned char>> JpegEncoder::Encode(const unsigned char* px, std::size_t len, int width,
                                                           int height, int stride, Pixels format, int quality,
                                                           bool fast_dct) {
  if (handle_ == nullptr) return Fail("turbojpeg: no compressor");
  if (width <= 0 || height <= 0 || px == nullptr || len == 0) return Fail("empty picture");
  const std::size_t bpp = format == Pixels::RGBA ? 4 : 3;
  // The last row needs its pixels but not its padding. A 32x48 BGR view at stride 192 needs 192 *
  // 47 + 96 = 9120 bytes; asking for 192 * 48 would refuse a view of the right half, which starts
  // 96 bytes into the first row.
  const std::size_t need = static_cast<std::size_t>(stride) * (height - 1) + static_cast<std::size_t>(width) * bpp;
  if (len < need) return Fail("pixel buffer shorter than the picture");
  // The worst case for this size and subsampling, so the buffer only grows and is reused for
  // smaller pictures.
  unsigned long bound = tjBufSize(width, height, TJSAMP_420);
  if (bound > cap_) {
    if (buf_ != nullptr) tjFree(buf_);
    buf_ = tjAlloc(static_cast<int>(bound));
    // Zero after a failed allocation makes the next call allocate again.
    cap_ = buf_ != nullptr ? bound : 0;
    if (buf_ == nullptr) return Fail("turbojpeg: out of memory");
  }
  // Goes in as the capacity and comes back as the JPEG's length. TJFLAG_NOREALLOC keeps the
  // library from replacing buf_, which would leave cap_ wrong.
  unsigned long size = cap_;
  int flags = TJFLAG_NOREALLOC | (fast_dct ? TJFLAG_FASTDCT : 0);
  int rc = tjCompress2(static_cast<tjhandle>(handle_), px, width, stride, height,
                       format == Pixels::RGBA ? TJPF_RGBA : TJPF_BGR, &buf_, &size, TJSAMP_420, quality, flags);
  if (rc != 0) return Fail(tjGetErrorStr2(static_cast<tjhandle>(handle_)));
  return std::span<const unsigned char>(buf_, size);
}

SnapshotWriter::SnapshotWriter(SnapshotOpts opts) : opts_(std::move(opts)), clock_(OrSystem(opts_.Clock)), queue_(1) {}

SnapshotWriter::~SnapshotWriter() { queue_.CloseAndDrain(); }

bool SnapshotWriter::TryDeliver(FrameRef f) { return queue_.TryPush(std::move(f)); }

std::string SnapshotWriter::PathFor(const std::string& baseDir, const std::string& deviceID) {
  return (std::filesystem::path(baseDir) / deviceID / "latest.jpg").string();
}

Status SnapshotWriter::Write(const Frame& f) {
  if (BadDeviceID(opts_.DeviceID)) return Fail(fmt::format("invalid device id {} for a snapshot", Quote(opts_.DeviceID)));
  const std::string dir = (std::filesystem::path(opts_.BaseDir) / opts_.DeviceID).string();
  if (auto st = fp::MkdirAll(dir, 0700); !st) return FailWrap("mkdir", st.error());
  auto jpg = enc_.Encode(f, opts_.Quality);
  if (!jpg) return FailWrap("jpeg encode", jpg.error());
  // In the same directory, so the rename stays on one filesystem and a reader sees either the old
  // or the new picture.
  const std::string tmp = dir + "/latest.jpg.tmp";
  // A frame ffmpeg cut to a task's region says which part of the picture it
  // shows, so the console's mask editor places what is drawn on it there.
  Status written = Ok();
  if (f.Region == Rect{0, 0, 1, 1}) {
    written = WriteAll(tmp, *jpg);
  } else {
    // Must outlive the span passed to WriteAll, which points into it.
    const std::string marked = domain::WithPictureRegion(*jpg, f.Region);
    written = WriteAll(tmp, std::span(reinterpret_cast<const unsigned char*>(marked.data()), marked.size()));
  }
  if (!written) return FailWrap("write tmp", written.error());
  if (::rename(tmp.c_str(), (dir + "/latest.jpg").c_str()) != 0) return Fail("rename: " + ErrnoText(errno));
  return Ok();
}

Status SnapshotWriter::Run(const Context& ctx) {
  while (FrameRef f = queue_.Pop(ctx)) {
    if (ctx.Done()) break;
    const SteadyTime now = clock_->Steady();
    // The first frame is written at once; a frame that comes too early is let go, not kept for
    // later. last_ moves only on success, so after a failure the next frame is tried without
    // waiting.
    if (!haveLast_ || now - last_ >= opts_.Every) {
      auto st = Write(*f);
      if (st) {
        last_ = now;
        haveLast_ = true;
        written_.fetch_add(1, std::memory_order_relaxed);
      } else {
        failures_.fetch_add(1, std::memory_order_relaxed);
        // A failure repeats on every delivered frame until a write works;
        // one entry per 30 s is enough to tell.
        if (!haveFailAudit_ || now - lastFailAudit_ >= kFailAuditEvery) {
          haveFailAudit_ = true;
          lastFailAudit_ = now;
          Audit(opts_.Audit, "streamcapture.snapshot_failed",
                JsonObject().Str("device_id", opts_.DeviceID).Str("error", st.error().Text()).Text());
        }
      }
    }
  }
  queue_.CloseAndDrain();
  return ctx.Err();
}

}  // namespace fp::streamcapture
