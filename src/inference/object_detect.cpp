#include "inference/object_detect.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "core/strings.h"

namespace fp::inference {

namespace {

// True when every pixel of a W x H picture at this stride lies in the buffer.
bool Covers(std::size_t size, int w, int h, int stride) {
  if (w <= 0 || h <= 0) return false;
  std::size_t need = static_cast<std::size_t>(h - 1) * static_cast<std::size_t>(stride) +
                     3 * static_cast<std::size_t>(w);
  return size >= need;
}

}  // namespace

DetectorEntry EntryOf(const std::string& name, const ManifestModel& m) {
  DetectorEntry e;
  e.Name = name;
  e.Path = m.Path;
  e.Version = m.Version;
  e.ImgSz = static_cast<int>(m.ImgSz);
  e.InputName = m.InputName;
  e.OutputName = m.OutputName;
  e.ClassNames = m.ClassNames;
  for (const auto& [kind, ids] : m.KindClassMap) {
    auto& out = e.KindClassMap[kind];
    for (auto id : ids) out.push_back(static_cast<int>(id));
  }
  e.Outputs = m.Outputs;
  e.CharsetFile = m.CharsetFile;
  return e;
}

Rect MakeRect(double x, double y, double w, double h) {
  return Rect{static_cast<float>(x), static_cast<float>(y), static_cast<float>(w),
              static_cast<float>(h)};
}

Image Image::Of(const streamcapture::Frame* f) {
  if (f == nullptr) return {};
  return Image{f->BGR.data(), f->BGR.size(), f->Width, f->Height, f->Stride};
}

Image Image::Of(const RawFrame& r) {
  return Image{r.BGR.data(), r.BGR.size(), r.Width, r.Height, 3 * r.Width};
}

bool Image::Valid() const {
  return Data != nullptr && Size > 0 && Width > 0 && Height > 0 &&
         Covers(Size, Width, Height, RowStride());
}

void ResampleBilinear(const std::uint8_t* src, int srcW, int srcH, int srcStride,
                      std::uint8_t* dst, int dstW, int dstH) {
  if (srcW <= 0 || srcH <= 0 || dstW <= 0 || dstH <= 0) return;
  if (srcStride <= 0) srcStride = 3 * srcW;
  std::vector<int> xs0(dstW), xs1(dstW);
  std::vector<double> fxs(dstW);
  for (int dx = 0; dx < dstW; ++dx) {
    double sx = (dx + 0.5) * srcW / dstW - 0.5;
    int x0 = std::max(static_cast<int>(std::floor(sx)), 0);
    xs0[dx] = x0;
    xs1[dx] = std::min(x0 + 1, srcW - 1);
    fxs[dx] = std::clamp(sx - x0, 0.0, 1.0);
  }
  for (int dy = 0; dy < dstH; ++dy) {
    double sy = (dy + 0.5) * srcH / dstH - 0.5;
    int y0 = std::max(static_cast<int>(std::floor(sy)), 0);
    int y1 = std::min(y0 + 1, srcH - 1);
    double fy = std::clamp(sy - y0, 0.0, 1.0);
    const std::uint8_t* r0 = src + static_cast<std::size_t>(y0) * srcStride;
    const std::uint8_t* r1 = src + static_cast<std::size_t>(y1) * srcStride;
    std::uint8_t* out = dst + static_cast<std::size_t>(dy) * dstW * 3;
    for (int dx = 0; dx < dstW; ++dx) {
      const double fx = fxs[dx];
      const int a = xs0[dx] * 3, b = xs1[dx] * 3;
      for (int c = 0; c < 3; ++c) {
        double v = (1 - fy) * ((1 - fx) * r0[a + c] + fx * r0[b + c]) +
                   fy * ((1 - fx) * r1[a + c] + fx * r1[b + c]);
        v = std::clamp(v, 0.0, 255.0);
        out[dx * 3 + c] = static_cast<std::uint8_t>(v + 0.5);
      }
    }
  }
}

RawFrame CropBGR(const Image& img, const Rect& r) {
  if (!img.Valid()) return {};
  int x0 = std::max(static_cast<int>(r.X * img.Width), 0);
  int x1 = std::min(static_cast<int>((r.X + r.W) * img.Width), img.Width);
  int y0 = std::max(static_cast<int>(r.Y * img.Height), 0);
  int y1 = std::min(static_cast<int>((r.Y + r.H) * img.Height), img.Height);
  int w = x1 - x0, h = y1 - y0;
  if (w <= 0 || h <= 0) return {};
  RawFrame out{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3)};
  const int stride = img.RowStride();
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* s = img.Data + static_cast<std::size_t>(y0 + y) * stride + 3 * x0;
    std::copy(s, s + 3 * w, out.BGR.data() + static_cast<std::size_t>(y) * w * 3);
  }
  return out;
}

RawFrame PackBGR(const Image& img) { return CropBGR(img, Rect{0, 0, 1, 1}); }

namespace {

// One row of BGR bytes into the R, G and B planes, byte / 255 each: exact
// divisions (the same floats as one division at a time). Built for the
// vector units the processor has (chosen once at load time), on which the
// compiler splits the pixels and divides several at a time; the writes to
// the planes then bound it. Not under ThreadSanitizer: the load-time
// choice runs before its runtime is up, and its instrumented code crashes
// the program before main.
#if defined(__SANITIZE_THREAD__)
#define FP_VECTOR_CLONES
#else
#define FP_VECTOR_CLONES __attribute__((target_clones("avx2", "ssse3", "default")))
#endif
FP_VECTOR_CLONES void UnitScaleBGRRow(const std::uint8_t* __restrict row, float* __restrict rp,
                                      float* __restrict gp, float* __restrict bp, int n) {
  for (int x = 0; x < n; ++x) {
    rp[x] = static_cast<float>(static_cast<int>(row[3 * x + 2])) / 255.0f;
    gp[x] = static_cast<float>(static_cast<int>(row[3 * x + 1])) / 255.0f;
    bp[x] = static_cast<float>(static_cast<int>(row[3 * x])) / 255.0f;
  }
}

}  // namespace

void PreprocessYOLO(const Image& img, int S, float* dst) {
  const std::size_t plane = static_cast<std::size_t>(S) * S;
  if (!img.Valid() || S <= 0) {
    std::fill(dst, dst + 3 * plane, 0.5f);
    return;
  }
  double r = std::min(static_cast<double>(S) / img.Height, static_cast<double>(S) / img.Width);
  int newW = std::max(static_cast<int>(img.Width * r), 1);
  int newH = std::max(static_cast<int>(img.Height * r), 1);
  const int padW = (S - newW) / 2, padH = (S - newH) / 2;
  // Grey only where the picture does not go.
  for (int c = 0; c < 3; ++c) {
    float* p = dst + c * plane;
    std::fill(p, p + static_cast<std::size_t>(padH) * S, 0.5f);
    for (int y = padH; y < padH + newH; ++y) {
      float* row = p + static_cast<std::size_t>(y) * S;
      std::fill(row, row + padW, 0.5f);
      std::fill(row + padW + newW, row + S, 0.5f);
    }
    std::fill(p + static_cast<std::size_t>(padH + newH) * S, p + plane, 0.5f);
  }
  // A frame already of the model's size is read as it is: resampling it to
  // its own size would give back every pixel unchanged.
  std::vector<std::uint8_t> resized;
  const std::uint8_t* src = img.Data;
  std::size_t stride = static_cast<std::size_t>(img.RowStride());
  if (newW != img.Width || newH != img.Height) {
    resized.resize(static_cast<std::size_t>(newW) * newH * 3);
    ResampleBilinear(img.Data, img.Width, img.Height, img.RowStride(), resized.data(), newW, newH);
    src = resized.data();
    stride = static_cast<std::size_t>(newW) * 3;
  }
  for (int y = 0; y < newH; ++y) {
    const std::size_t base = static_cast<std::size_t>(y + padH) * S + padW;
    UnitScaleBGRRow(src + static_cast<std::size_t>(y) * stride, dst + base, dst + plane + base, dst + 2 * plane + base,
                    newW);
  }
}

std::vector<Detection> UnletterboxRects(std::vector<Detection> dets, int S, int W, int H) {
  if (W <= 0 || H <= 0) return dets;
  const double s = S;
  const double r = std::min(s / H, s / W);
  const double scaleX = s / (W * r), scaleY = s / (H * r);
  const double padX = 0.5 * (s - W * r) / s, padY = 0.5 * (s - H * r) / s;
  std::vector<Detection> out;
  out.reserve(dets.size());
  for (auto& d : dets) {
    double x = (d.BBox.X - padX) * scaleX, y = (d.BBox.Y - padY) * scaleY;
    double w = d.BBox.W * scaleX, h = d.BBox.H * scaleY;
    if (x < 0) { w += x; x = 0; }
    if (y < 0) { h += y; y = 0; }
    if (x + w > 1) w = 1 - x;
    if (y + h > 1) h = 1 - y;
    if (!(w > 0 && h > 0)) continue;
    d.BBox = MakeRect(x, y, w, h);
    out.push_back(d);
  }
  return out;
}

std::vector<Detection> NMS(std::vector<Detection> dets, float iouThreshold) {
  std::stable_sort(dets.begin(), dets.end(),
                   [](const Detection& a, const Detection& b) { return a.Score > b.Score; });
  std::vector<Detection> kept;
  for (const auto& d : dets) {
    bool suppressed = false;
    for (const auto& k : kept) {
      if (k.Class == d.Class && IoU(k.BBox, d.BBox) >= iouThreshold) {
        suppressed = true;
        break;
      }
    }
    if (!suppressed) kept.push_back(d);
  }
  return kept;
}

namespace {

// One class plane against the best so far: without branches and with the
// choice of class as a mask, so the compiler runs it several anchors at a
// time. A score wins only when strictly higher (NaN never wins).
void BestClassStep(const float* __restrict p, float* __restrict best, int* __restrict cls, std::size_t n, int c) {
  for (std::size_t a = 0; a < n; ++a) {
    const float v = p[a], b = best[a];
    const int higher = -static_cast<int>(v > b);
    best[a] = v > b ? v : b;
    cls[a] = (c & higher) | (cls[a] & ~higher);
  }
}

}  // namespace

std::vector<Detection> DecodeYOLOv8(const float* out, int anchors, int nc, float threshold) {
  std::vector<Detection> dets;
  if (anchors <= 0 || nc <= 0) return dets;
  const std::size_t A = static_cast<std::size_t>(anchors);
  // The best class of every anchor, one class plane at a time, so memory is
  // read in order: the first class holding the highest score wins, a later
  // one only when strictly higher.
  std::vector<float> best(out + 4 * A, out + 5 * A);
  std::vector<int> cls(A, 0);
  for (int c = 1; c < nc; ++c) {
    BestClassStep(out + (4 + static_cast<std::size_t>(c)) * A, best.data(), cls.data(), A, c);
  }
  for (std::size_t a = 0; a < A; ++a) {
    if (best[a] < threshold) continue;
    const float cx = out[a], cy = out[A + a], w = out[2 * A + a], h = out[3 * A + a];
    Detection d;
    d.BBox = MakeRect(cx - w / 2.0, cy - h / 2.0, w, h);
    d.Score = best[a];
    d.Class = cls[a];
    dets.push_back(d);
  }
  return dets;
}

Result<std::vector<Detection>> RunYOLO(TensorRunner* session, const Image& img,
                                       float threshold, const DetectorEntry& entry) {
  if (session == nullptr) return Fail(fmt::format("inference: nil session for {}", entry.Path));
  if (!img.Valid()) return Fail("inference: invalid frame");
  const int S = entry.ImgSz;
  const int nc = std::max<int>(static_cast<int>(entry.ClassNames.size()), 1);
  const std::string inName = entry.InputName.empty() ? "images" : entry.InputName;
  const std::string outName = entry.OutputName.empty() ? "output0" : entry.OutputName;

  // The input buffer (4.9 MB at 640) is kept per worker thread: a fresh one
  // each frame costs more in page faults than the letterbox itself.
  thread_local TensorMap inputs;
  std::vector<float> buf = inputs.empty() ? std::vector<float>() : std::move(inputs.begin()->second);
  inputs.clear();
  buf.resize(3 * static_cast<std::size_t>(S) * S);
  std::vector<float>& data_in = inputs[inName] = std::move(buf);
  const ShapeMap shapes{{inName, {1, 3, S, S}}};
  PreprocessYOLO(img, S, data_in.data());
  // The outputs (2.7 MB at 640) too: the session writes into them in place.
  thread_local RunBuffers outputs;
  if (auto st = session->RunInto(inputs, shapes, outputs); !st) return FailWrap("inference: session run", st.error());
  auto it = outputs.Outputs.find(outName);
  if (it == outputs.Outputs.end()) {
    return Fail(fmt::format("inference: output {} missing from session outputs", Quote(outName)));
  }
  const std::vector<float>& data = it->second;
  const int width = nc + 4;
  if (data.size() % static_cast<std::size_t>(width) != 0) {
    return Fail(fmt::format("inference: unexpected output length {} for stride {}", data.size(),
                            width));
  }
  const int A = static_cast<int>(data.size() / width);
  auto dets = DecodeYOLOv8(data.data(), A, nc, threshold);
  for (auto& d : dets) {
    d.BBox = MakeRect(d.BBox.X / S, d.BBox.Y / S, d.BBox.W / S, d.BBox.H / S);
  }
  dets = NMS(std::move(dets), kNmsIoU);
  return UnletterboxRects(std::move(dets), S, img.Width, img.Height);
}

Rect MapFromRegion(const Rect& box, const Rect& region) {
  return MakeRect(box.X * region.W + region.X, box.Y * region.H + region.Y, box.W * region.W,
                  box.H * region.H);
}

Result<std::vector<Detection>> DetectCocoInRegions(TensorRunner* session, const Image& img,
                                                   const std::vector<Rect>& regions,
                                                   float threshold, const DetectorEntry& entry,
                                                   const AuditFunc& audit) {
  std::vector<Detection> all;
  for (const Rect& region : regions) {
    const Rect R = InflateBBox(region, 1.2f);
    RawFrame crop = CropBGR(img, R);
    if (crop.Empty()) continue;
    auto found = RunYOLO(session, Image::Of(crop), threshold, entry);
    if (!found) {
      Audit(audit, "inference.region_fallback",
            JsonObject().Str("model", entry.Path).Str("error", found.error().Text()).Text());
      return RunYOLO(session, img, threshold, entry);
    }
    for (auto& d : *found) {
      d.BBox = MapFromRegion(d.BBox, R);
      all.push_back(d);
    }
  }
  if (all.size() >= 2) all = NMS(std::move(all), kNmsIoU);
  return all;
}

int FindParentIndex(const std::vector<Rect>& candidates, const Rect& child) {
  const double cx = child.X + child.W / 2, cy = child.Y + child.H / 2;
  int best = -1;
  double bestArea = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Rect& c = candidates[i];
    if (cx < c.X || cx > c.X + c.W || cy < c.Y || cy > c.Y + c.H) continue;
    double area = c.W * c.H;
    if (best < 0 || area < bestArea) {
      best = static_cast<int>(i);
      bestArea = area;
    }
  }
  return best;
}

}  // namespace fp::inference
