/*
 * Checks a frame, finds the native background context of its device and stream, picks thresholds
 * and an ignore mask, and turns the native step's pixel boxes into fractions of the frame. The
 * maps of contexts and masks share one short-held lock, while each context has its own for the
 * native step, so streams do not wait for each other's pixel work.
 */
#include "motiongate/detector.h"

#include <fmt/format.h>

#include "motiongate/native/mg_native.h"

namespace fp::motiongate {

FP_DEFINE_SENTINEL(ErrInvalidFrame, "motiongate: invalid frame")

FP_DEFINE_SENTINEL(ErrDetectFailed, "motiongate: mg_detect failed")

realDetector::realDetector(Config cfg, std::shared_ptr<MaskProvider> mp, std::shared_ptr<KnobProvider> kp,
                           std::shared_ptr<Clock> clock)
    : cfg_(cfg), mp_(std::move(mp)), kp_(std::move(kp)), clock_(OrSystem(std::move(clock))) {}

realDetector::~realDetector() {
  for (auto& [_, c] : ctx_) mg_ctx_free(c->ctx);
}

Config StartupConfig(double diffThreshold) {
  return Config{.LearnRate = 0.05, .DiffThreshold = diffThreshold, .MinAreaFrac = 0.0015, .DilateIter = 2};
}

std::shared_ptr<Detector> NewDetectorFull(Config cfg, std::shared_ptr<MaskProvider> mp,
                                          std::shared_ptr<KnobProvider> kp, std::shared_ptr<Clock> clock) {
  return std::make_shared<realDetector>(cfg, std::move(mp), std::move(kp), std::move(clock));
}

realDetector::nativeCtx* realDetector::contextFor(std::string_view deviceID, std::string_view stream) {
  std::string key;
  key.reserve(deviceID.size() + 1 + stream.size());
  // The zero byte keeps pairs apart that would otherwise join to the same text, such as "cam1" +
  // "main" and "cam" + "1main".
  key.append(deviceID).push_back('\0');
  key.append(stream);
  std::lock_guard lk(mu_);
  auto it = ctx_.find(key);
  if (it != ctx_.end()) return it->second.get();
  auto c = std::make_unique<nativeCtx>();
  // A failed allocation stays under its key as none: the stream keeps
  // reporting a native failure, and the gate keeps forwarding whole frames.
  c->ctx = mg_ctx_new(cfg_.LearnRate, cfg_.DilateIter);
  // The pointer stays valid after the lock is released: the map owns the context through a
  // unique_ptr, and entries are not erased before destruction.
  auto* raw = c.get();
  ctx_.emplace(std::move(key), std::move(c));
  return raw;
}

std::shared_ptr<const std::vector<std::uint8_t>> realDetector::maskFor(std::string_view deviceID,
                                                                       std::string_view stream,
                                                                       const MaskWindow& win) {
  std::string key = fmt::format("{}{}{}{}{},{},{},{},{},{}", deviceID, '\0', stream, '\0', win.PictureW, win.PictureH,
                                win.X, win.Y, win.W, win.H);
  const SteadyTime now = clock_->Steady();
  {
    // The lock is dropped while masks are fetched and drawn, so two callers may render the same
    // window; the later store wins.
    std::lock_guard lk(mu_);
    auto it = maskCache_.find(key);
    if (it != maskCache_.end() && it->second.win == win && now - it->second.renderedAt < kMaskCacheTTL) {
      return it->second.bmp;
    }
  }
  std::shared_ptr<const std::vector<std::uint8_t>> bmp;
  if (auto rendered = RenderMaskWindow(mp_->MasksFor(deviceID, stream), win)) {
    bmp = std::make_shared<const std::vector<std::uint8_t>>(std::move(*rendered));
  }
  std::lock_guard lk(mu_);
  // An empty result is cached too, so a stream without masks is not looked up for each frame. The
  // age counts from the end of rendering.
  maskCache_[key] = maskEntry{bmp, win, clock_->Steady()};
  return bmp;
}

Result<std::vector<Region>> realDetector::Detect(std::string_view deviceID, std::string_view stream,
                                                 const streamcapture::Frame* frame) {
  if (frame == nullptr || frame->Width <= 0 || frame->Height <= 0 || frame->BGR.empty()) {
    return std::unexpected(ErrInvalidFrame());
  }
  const int w = frame->Width;
  const int h = frame->Height;
  const int stride = frame->RowStride();
  // The pixels must reach the last byte of the last row.
  const std::size_t need = static_cast<std::size_t>(stride) * (h - 1) + static_cast<std::size_t>(w) * 3;
  // The last row needs no padding: a 320 x 180 view at stride 1920 needs 1920 * 179 + 960 =
  // 344,640 bytes.
  if (stride < 3 * w || frame->BGR.size() < need) return std::unexpected(ErrInvalidFrame());

  nativeCtx* nc = contextFor(deviceID, stream);

  double threshold = cfg_.DiffThreshold;
  double minArea = cfg_.MinAreaFrac;
  if (kp_) {
    const Knobs k = kp_->KnobsFor(deviceID);
    // A knob at or below 0 counts as unset and leaves the configured value.
    if (k.Threshold > 0) threshold = k.Threshold;
    if (k.MinAreaFrac > 0) minArea = k.MinAreaFrac;
  }

  std::shared_ptr<const std::vector<std::uint8_t>> mask;
  if (mp_) {
    // Masks are drawn over the whole picture; a frame cut to a task's
    // region (by the agent or by ffmpeg) gets the part it shows.
    mask = maskFor(deviceID, stream, WindowOf(frame->Region, w, h));
    // The native call receives no mask length, so a bitmap without exactly one byte per pixel is
    // discarded and the frame goes unmasked.
    if (mask && mask->size() != static_cast<std::size_t>(w) * h) mask.reset();
  }

  mg_box boxes[kMaxBoxes];
  int n;
  {
    std::lock_guard lk(nc->mu);
    n = mg_detect(nc->ctx, frame->BGR.data(), w, h, stride, minArea, threshold, mask ? mask->data() : nullptr, boxes,
                  kMaxBoxes);
  }
  if (n < 0) return std::unexpected(ErrDetectFailed());

  std::vector<Region> out;
  out.reserve(static_cast<std::size_t>(n));
  const float fw = static_cast<float>(w);
  const float fh = static_cast<float>(h);
  for (int i = 0; i < n; ++i) {
    Region r;
    // Fractions refer to the frame as given, even if it is a cut-out: x 98 in a 320 wide frame
    // becomes 0.30625.
    r.Rect = Rect{static_cast<float>(boxes[i].x) / fw, static_cast<float>(boxes[i].y) / fh,
                  static_cast<float>(boxes[i].w) / fw, static_cast<float>(boxes[i].h) / fh};
    r.Energy = static_cast<float>(boxes[i].energy);
    out.push_back(r);
  }
  return out;
}

}  // namespace fp::motiongate
