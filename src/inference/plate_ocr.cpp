/*
 * Turns a small BGR picture into text readings. OcrPipeline validates the input, copies it,
 * optionally enlarges and contrast-stretches the copy, and runs the text detector on it. Connected
 * regions of the detector's map become boxes, which are grown, scaled back to the working picture,
 * cropped, straightened when tilted and given one at a time to the recogniser, whose scores are
 * decoded into text. The character list must fit the recogniser's classes, because its length is
 * what splits the flat output into rows. Nothing here keeps state between calls.
 */
#include "inference/plate_ocr.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <numbers>

#include <fmt/format.h>

#include "core/files.h"
#include "core/strings.h"

namespace fp::inference {

namespace {

// In R, G, B order, like the tensor planes they normalise and unlike the source bytes.
constexpr float kDetMean[3] = {0.485f, 0.456f, 0.406f};
constexpr float kDetStd[3] = {0.229f, 0.224f, 0.225f};
constexpr double kDeskewMin = 0.0872664626;  // 5 degrees
constexpr double kDeskewMax = 0.6108652382;  // 35 degrees
constexpr std::size_t kMaxCharsetLine = 64 * 1024;
// A character list is tens of kilobytes (one character a line).
constexpr std::uint64_t kMaxCharsetFileBytes = 4u << 20;

const char* kOcrDefaultInput = "x";
const char* kOcrDefaultOutput = "save_infer_model/scale_0.tmp_1";

std::string OrDefault(const std::string& v, const char* d) { return v.empty() ? d : v; }

// The exact pixel rectangle of a packed picture; empty when it is empty or
// leaves the picture.
RawFrame CropBGRBuffer(const std::uint8_t* bgr, int w, int h, int x, int y, int cw, int ch) {
  if (cw <= 0 || ch <= 0 || x < 0 || y < 0 || x + cw > w || y + ch > h) return {};
  RawFrame out{cw, ch, std::vector<std::uint8_t>(static_cast<std::size_t>(cw) * ch * 3)};
  for (int r = 0; r < ch; ++r) {
    const std::uint8_t* s = bgr + (static_cast<std::size_t>(y + r) * w + x) * 3;
    std::copy(s, s + 3 * cw, out.BGR.data() + static_cast<std::size_t>(r) * cw * 3);
  }
  return out;
}

}  // namespace

// Reads byte by byte and closes a line at each newline, dropping one trailing carriage return.
// Empty lines take no index: "A\r\n\nB" gives {"", "A", "B"}, so B is class 2. Any error returns
// no list at all, since a partial one would have the wrong class count.
Result<CharacterList> LoadCharset(const std::string& path) {
  auto fd = OpenRegularFile(path, kMaxCharsetFileBytes);
  if (!fd) return FailWrap("charset open", fd.error());
  // The descriptor changes hands only if fdopen succeeds, so it is released after the null check;
  // from then on fclose closes it.
  std::FILE* f = ::fdopen(fd->get(), "rb");
  if (f == nullptr) {
    return FailWrap("charset open", Error(fmt::format("open {}: {}", path, ErrnoText(errno))));
  }
  (void)fd->Release();  // the stream owns it now
  CharacterList list{""};
  std::string line;
  bool tooLong = false;
  auto finish = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) list.push_back(line);
    line.clear();
  };
  // An int, so that the byte 0xFF stays distinct from EOF.
  int c;
  while ((c = std::fgetc(f)) != EOF) {
    if (c == '\n') {
      finish();
      continue;
    }
    line.push_back(static_cast<char>(c));
    if (line.size() > kMaxCharsetLine) {
      tooLong = true;
      break;
    }
  }
  // The error flag belongs to the stream and has to be read before fclose.
  const bool readErr = std::ferror(f) != 0;
  std::fclose(f);
  if (tooLong) return FailWrap("charset scan", Error("token too long"));
  if (readErr) return FailWrap("charset scan", Error(fmt::format("read {}: i/o error", path)));
  // Keeps a last line that does not end in a newline.
  finish();
  return list;
}

// Takes the best class of each row, collapses runs of one class and drops class 0, the blank. With
// A = 1 and B = 2, the best classes 1 1 0 1 2 read "AAB": the blank resets prev, so a doubled
// letter survives. Confidence is the mean score over the first row of each run, 0 when every row
// is blank. C must be at least 1 and rows must hold T * C values.
CtcReading CtcGreedyDecode(const float* rows, int T, int C, const CharacterList& charset,
                           float minPerCharConf) {
  CtcReading out;
  int prev = -1;
  int count = 0;
  double sum = 0;
  for (int t = 0; t < T; ++t) {
    const float* row = rows + static_cast<std::size_t>(t) * C;
    int best = 0;
    float bestV = row[0];
    for (int c = 1; c < C; ++c) {
      if (row[c] > bestV) {
        bestV = row[c];
        best = c;
      }
    }
    if (best != 0 && best != prev) {
      // One weak character rejects the whole reading instead of leaving a gap in it; a limit of 0
      // or less turns the check off.
      if (minPerCharConf > 0 && bestV < minPerCharConf) return {};
      // A class without a character adds no text but still counts towards the confidence.
      if (best < static_cast<int>(charset.size()) && !charset[best].empty()) {
        out.Text.push_back(charset[best][0]);
      }
      ++count;
      sum += bestV;
    }
    prev = best;
  }
  if (count == 0) return {};
  out.Confidence = static_cast<float>(sum / count);
  return out;
}

// Stretches each channel separately so that its low and high percentile levels move to about 0 and
// 255. For 1000 pixels with 2 and 98, lowCut is the first level with more than 20 pixels at or
// below it and highCut the first with at least 980. With cuts 50 and 200 the scale is 1.7, so
// level 100 becomes 85. The source is only read, and row padding is dropped in the copy.
std::vector<std::uint8_t> EnhanceContrast(const std::uint8_t* src, int w, int h, int stride,
                                          double lowPct, double highPct) {
  if (w <= 0 || h <= 0) return {};
  if (stride <= 0) stride = 3 * w;
  const std::size_t n = static_cast<std::size_t>(w) * h;
  std::vector<std::uint8_t> out(n * 3);
  for (int y = 0; y < h; ++y) {
    std::copy(src + static_cast<std::size_t>(y) * stride,
              src + static_cast<std::size_t>(y) * stride + 3 * w,
              out.data() + static_cast<std::size_t>(y) * w * 3);
  }
  const auto lo = static_cast<std::size_t>(lowPct * static_cast<double>(n) / 100);
  auto hiD = static_cast<long long>(highPct * static_cast<double>(n) / 100);
  // At least one pixel, because a target of 0 would be met at level 0 whatever the picture holds.
  const auto hi = static_cast<std::size_t>(std::clamp<long long>(hiD, 1, static_cast<long long>(n)));
  for (int c = 0; c < 3; ++c) {
    std::size_t hist[256] = {};
    for (std::size_t i = 0; i < n; ++i) ++hist[out[i * 3 + c]];
    int lowCut = -1, highCut = -1;
    std::size_t run = 0;
    for (int b = 0; b < 256; ++b) {
      run += hist[b];
      if (lowCut < 0 && run > lo) lowCut = b;
      if (highCut < 0 && run >= hi) highCut = b;
    }
    if (highCut < 0) highCut = 255;
    // A channel with no spread between its cuts stays as copied; equal cuts would divide by zero
    // below.
    if (lowCut < 0 || lowCut >= highCut) continue;
    std::uint8_t lut[256];
    const double scale = 255.0 / (highCut - lowCut);
    for (int v = 0; v < 256; ++v) {
      double m = std::clamp(scale * (v - lowCut) + 0.5, 0.0, 255.0);
      lut[v] = static_cast<std::uint8_t>(m);
    }
    for (std::size_t i = 0; i < n; ++i) out[i * 3 + c] = lut[out[i * 3 + c]];
  }
  return out;
}

// Walks the output pixels and maps each back into the source by the inverse rotation, which leaves
// no holes in the result. The canvas is the bounding box of the turned picture: 100 x 20 at 30
// degrees needs 96.6 by 67.3, rounded up to 97 x 68.
RawFrame RotateBGRBilinear(const std::uint8_t* src, std::size_t size, int w, int h,
                           double angle) {
  if (w <= 0 || h <= 0 || size < 3 * static_cast<std::size_t>(w) * h) return {};
  const double s = std::sin(angle), c = std::cos(angle);
  const int W2 = static_cast<int>(std::ceil(h * std::abs(s) + w * std::abs(c)));
  const int H2 = static_cast<int>(std::ceil(h * std::abs(c) + w * std::abs(s)));
  if (W2 < 1 || H2 < 1) return {};
  RawFrame out{W2, H2, std::vector<std::uint8_t>(static_cast<std::size_t>(W2) * H2 * 3, 128)};
  // Pixel coordinates run from 0 to side - 1, so the centre is half of side - 1.
  const double ocx = (W2 - 1) / 2.0, ocy = (H2 - 1) / 2.0;
  const double icx = (w - 1) / 2.0, icy = (h - 1) / 2.0;
  for (int oy = 0; oy < H2; ++oy) {
    const double dy = oy - ocy;
    for (int ox = 0; ox < W2; ++ox) {
      const double dx = ox - ocx;
      const double sx = s * dy + c * dx + icx;
      const double sy = c * dy - s * dx + icy;
      // Blending reads the neighbours at x0 + 1 and y0 + 1, so points on the last column or row
      // are left out. Skipped pixels keep the grey fill.
      if (!(sx >= 0 && sx < w - 1 && sy >= 0 && sy < h - 1)) continue;
      const int x0 = static_cast<int>(sx), y0 = static_cast<int>(sy);
      const double fx = sx - x0, fy = sy - y0;
      const std::uint8_t* p00 = src + (static_cast<std::size_t>(y0) * w + x0) * 3;
      const std::uint8_t* p10 = p00 + 3;
      const std::uint8_t* p01 = p00 + static_cast<std::size_t>(w) * 3;
      const std::uint8_t* p11 = p01 + 3;
      std::uint8_t* d = out.BGR.data() + (static_cast<std::size_t>(oy) * W2 + ox) * 3;
      for (int k = 0; k < 3; ++k) {
        double v = (1 - fy) * ((1 - fx) * p00[k] + fx * p10[k]) +
                   fy * ((1 - fx) * p01[k] + fx * p11[k]);
        v = std::clamp(v, 0.0, 255.0);
        d[k] = static_cast<std::uint8_t>(v + 0.5);
      }
    }
  }
  return out;
}

// Rounds each side separately to the nearest multiple of the stride, so the aspect ratio can shift
// a little and a side can end up slightly longer: 320 x 90 with maxSide 960 keeps ratio 1 and
// becomes 320 x 96. A side that would round to 0 becomes one stride. Callers need DstW and DstH to
// map boxes back. Both w and h must be positive, as they are divisors.
OCRDetInput PreprocessOCRDet(const std::uint8_t* bgr, int w, int h, int maxSide) {
  OCRDetInput in;
  double ratio = std::min(static_cast<double>(maxSide) / w, static_cast<double>(maxSide) / h);
  ratio = std::min(ratio, 1.0);
  auto side = [&](int v) {
    long s = std::lround(v * ratio / kOcrDetStride) * kOcrDetStride;
    return s < 1 ? kOcrDetStride : static_cast<int>(s);
  };
  in.DstW = side(w);
  in.DstH = side(h);
  std::vector<std::uint8_t> resized(static_cast<std::size_t>(in.DstW) * in.DstH * 3);
  ResampleBilinear(bgr, w, h, 3 * w, resized.data(), in.DstW, in.DstH);
  const std::size_t plane = static_cast<std::size_t>(in.DstW) * in.DstH;
  in.T.Shape = {1, 3, in.DstH, in.DstW};
  in.T.Data.resize(3 * plane);
  for (std::size_t i = 0; i < plane; ++i) {
    for (int c = 0; c < 3; ++c) {
      // Plane c is R, G, B; the bytes are B, G, R.
      float v = resized[i * 3 + (2 - c)] / 255.0f;
      in.T.Data[c * plane + i] = (v - kDetMean[c]) / kDetStd[c];
    }
  }
  return in;
}

// The larger eigenvalue of the covariance matrix is (tr + sqrt(disc)) / 2, and its eigenvector
// (cov, eigenvalue - varX) gives the axis. With both variances 2 and cov 1, tr is 4, disc 4 and
// the eigenvalue 3, so atan2(1, 1) is 45 degrees; cov -1 gives 135. Four pixels or fewer count as
// having no direction.
double ComponentAngleRad(double n, double sx, double sy, double sxx, double syy, double sxy) {
  if (n <= 4) return 0;
  const double mx = sx / n, my = sy / n;
  const double varX = sxx / n - mx * mx, varY = syy / n - my * my;
  const double cov = sxy / n - mx * my;
  const double tr = varX + varY;
  const double disc = std::max(tr * tr - 4 * (varX * varY - cov * cov), 0.0);
  // Equal spread both ways has no main axis, and atan2 would only turn rounding noise into an
  // angle.
  if (std::abs(cov) < 1e-6 && std::abs(varX - varY) < 1e-6) return 0;
  if (std::abs(cov) > 1e-6) return std::atan2((std::sqrt(disc) + tr) / 2 - varX, cov);
  return varX >= varY ? 0 : std::numbers::pi / 2;
}

// Flood-fills each region with an explicit stack, so a large region cannot exhaust the call stack,
// and gathers its bounding box and moments in the same pass. The moments feed ComponentAngleRad,
// so the pixels need not be kept.
std::vector<TextComponent> PostprocessOCRDet(const float* map, int w, int h, float thresh,
                                             int minArea) {
  std::vector<TextComponent> out;
  if (w <= 0 || h <= 0) return out;
  const std::size_t n = static_cast<std::size_t>(w) * h;
  std::vector<std::uint8_t> seen(n, 0);
  std::vector<std::size_t> stack;
  for (std::size_t start = 0; start < n; ++start) {
    // The negated comparison also passes over NaN values.
    if (seen[start] || !(map[start] >= thresh)) continue;
    seen[start] = 1;
    stack.assign(1, start);
    int minX = w, minY = h, maxX = -1, maxY = -1;
    double cnt = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    while (!stack.empty()) {
      const std::size_t p = stack.back();
      stack.pop_back();
      const int x = static_cast<int>(p % w), y = static_cast<int>(p / w);
      minX = std::min(minX, x);
      maxX = std::max(maxX, x);
      minY = std::min(minY, y);
      maxY = std::max(maxY, y);
      cnt += 1;
      sx += x;
      sy += y;
      sxx += static_cast<double>(x) * x;
      syy += static_cast<double>(y) * y;
      sxy += static_cast<double>(x) * y;
      auto visit = [&](std::size_t q) {
        if (!seen[q] && map[q] >= thresh) {
          // Marked when pushed, not when popped; otherwise a pixel could be stacked by several
          // neighbours and counted more than once in the moments.
          seen[q] = 1;
          stack.push_back(q);
        }
      };
      // Without the column checks, p - 1 and p + 1 would wrap into the neighbouring row.
      if (x > 0) visit(p - 1);
      if (x + 1 < w) visit(p + 1);
      if (y > 0) visit(p - w);
      if (y + 1 < h) visit(p + w);
    }
    TextComponent tc{minX, minY, maxX - minX + 1, maxY - minY + 1, 0};
    if (static_cast<long long>(tc.W) * tc.H < minArea) continue;
    tc.Angle = ComponentAngleRad(cnt, sx, sy, sxx, syy, sxy);
    out.push_back(tc);
  }
  return out;
}

// A 100 x 25 box grows by 1.5 * 2500 / 250 = 15 on every side. The right and bottom edges are
// worked out from the original box, so a cut at the left or top does not move them: at X = 10 the
// box becomes X = 0 with W = 125.
TextComponent UnclipTextBox(const TextComponent& b, int mapW, int mapH) {
  if (b.W <= 0 || b.H <= 0) return b;
  const double d = kOcrUnclipRatio * b.W * b.H / (2.0 * (b.W + b.H));
  const int grow = static_cast<int>(std::lround(d));
  TextComponent out = b;
  out.X = std::max(b.X - grow, 0);
  out.Y = std::max(b.Y - grow, 0);
  out.W = std::min(b.X + b.W + grow, mapW) - out.X;
  out.H = std::min(b.Y + b.H + grow, mapH) - out.Y;
  return out;
}

// A 96 x 32 crop scales to 144 columns and the rest stays 0, which is mid-grey on this value
// scale. A crop too wide for recMaxW is squeezed to fit rather than cut, so no characters are lost
// at its end.
InputTensor PreprocessOCRRec(const RawFrame& crop, int recMaxW) {
  InputTensor t;
  t.Shape = {1, 3, kOcrRecHeight, recMaxW};
  const std::size_t plane = static_cast<std::size_t>(kOcrRecHeight) * recMaxW;
  t.Data.assign(3 * plane, 0.0f);
  if (crop.Empty()) return t;
  long target = std::lround(static_cast<double>(crop.Width) * kOcrRecHeight / crop.Height);
  const int tw = static_cast<int>(std::clamp<long>(target, 1, recMaxW));
  std::vector<std::uint8_t> resized(static_cast<std::size_t>(tw) * kOcrRecHeight * 3);
  ResampleBilinear(crop.BGR.data(), crop.Width, crop.Height, 3 * crop.Width, resized.data(), tw,
                   kOcrRecHeight);
  for (int y = 0; y < kOcrRecHeight; ++y) {
    for (int x = 0; x < tw; ++x) {
      const std::uint8_t* p = resized.data() + (static_cast<std::size_t>(y) * tw + x) * 3;
      // Rows are recMaxW apart in the tensor but tw apart in the resized picture.
      const std::size_t i = static_cast<std::size_t>(y) * recMaxW + x;
      for (int c = 0; c < 3; ++c) t.Data[c * plane + i] = (p[2 - c] / 255.0f - 0.5f) * 2.0f;
    }
  }
  return t;
}

// A failed run or an output of unexpected size ends the call and drops readings already made,
// while a box that comes out empty or reads as nothing is merely skipped. An empty list is
// therefore a normal result meaning no text. Det and Rec are borrowed and must outlive the call.
Result<std::vector<OCRResult>> OcrPipeline(const std::uint8_t* bgr, std::size_t size, int width,
                                           int height, const OCRPipelineOpts& opts) {
  if (opts.Det == nullptr) return Fail("ocrPipeline: det session is nil");
  if (opts.Rec == nullptr) return Fail("ocrPipeline: rec session is nil");
  if (!opts.Charset || opts.Charset->empty()) return Fail("ocrPipeline: charset is empty");
  if (width < 1 || height < 1) {
    return Fail(fmt::format("ocrPipeline: invalid source dimensions {}x{}", width, height));
  }
  if (bgr == nullptr || size == 0) return Fail("ocrPipeline: empty source BGR buffer");
  // A buffer shorter than the picture it claims would be read past its end.
  if (size < 3 * static_cast<std::size_t>(width) * height) {
    return Fail("ocrPipeline: empty source BGR buffer");
  }
  const int detMaxSide = opts.DetMaxSide;
  const float detThresh = opts.DetThresh;
  const int detMinArea = opts.DetMinArea;
  const int recMaxW = opts.RecMaxW;
  const float minConf = opts.MinPerCharConf;
  const double pLow = opts.ContrastPercentileLow;
  const double pHigh = opts.ContrastPercentileHigh;

  // The steps below work on this copy, so the caller's buffer stays unchanged; bytes beyond the
  // picture are ignored.
  std::vector<std::uint8_t> work(bgr, bgr + 3 * static_cast<std::size_t>(width) * height);
  int w = width, h = height;
  // One short side is enough: 96 x 32 becomes 192 x 64, and 320 x 30 becomes 640 x 60.
  if (!opts.DisableTinyPlateUpscale &&
      (w < kOcrTinyPlateWidthThresh || h < kOcrTinyPlateHeightThresh)) {
    std::vector<std::uint8_t> up(static_cast<std::size_t>(2 * w) * (2 * h) * 3);
    ResampleBilinear(work.data(), w, h, 3 * w, up.data(), 2 * w, 2 * h);
    work.swap(up);
    w *= 2;
    h *= 2;
  }
  if (!opts.DisableContrastEnhance) work = EnhanceContrast(work.data(), w, h, 0, pLow, pHigh);

  OCRDetInput det = PreprocessOCRDet(work.data(), w, h, detMaxSide);
  const std::string detIn = OrDefault(opts.DetModel.InputName, kOcrDefaultInput);
  const std::string detOut = OrDefault(opts.DetModel.OutputName, kOcrDefaultOutput);
  const int dstW = det.DstW, dstH = det.DstH;
  auto detRes = RunOne(*opts.Det, detIn, std::move(det.T));
  if (!detRes) return FailWrap("ocrPipeline: det run", detRes.error());
  auto dit = detRes->find(detOut);
  if (dit == detRes->end()) {
    return Fail(fmt::format("ocrPipeline: det output {} missing", Quote(detOut)));
  }
  const std::vector<float>& mask = dit->second;
  const std::size_t need = static_cast<std::size_t>(dstW) * dstH;
  // A longer mask is accepted and only its first need values are used.
  if (mask.size() < need) {
    return Fail(fmt::format("ocrPipeline: det mask too short ({} < {})", mask.size(), need));
  }
  auto boxes = PostprocessOCRDet(mask.data(), dstW, dstH, detThresh, detMinArea);
  if (boxes.empty()) return std::vector<OCRResult>{};

  const std::string recIn = OrDefault(opts.RecModel.InputName, kOcrDefaultInput);
  const std::string recOut = OrDefault(opts.RecModel.OutputName, kOcrDefaultOutput);
  CharacterList charset = *opts.Charset;  // may grow for this call only
  std::vector<OCRResult> results;
  for (const auto& c : boxes) {
    const TextComponent b = UnclipTextBox(c, dstW, dstH);
    // Each axis has its own ratio, and multiplying first keeps the integer division from
    // truncating that ratio to 0. With a picture height of 90 and a map height of 96, a box at Y =
    // 16 with H = 64 becomes Y = 15 with H = 60.
    int X = w * b.X / dstW, Y = h * b.Y / dstH;
    int W = w * b.W / dstW, H = h * b.H / dstH;
    if (W <= 0 || H <= 0) continue;
    if (X + W > w) W = w - X;
    if (Y + H > h) H = h - Y;
    if (W <= 0 || H <= 0) continue;
    RawFrame crop = CropBGRBuffer(work.data(), w, h, X, Y, W, H);
    if (crop.Empty()) continue;
    const double a = std::abs(b.Angle);
    // Turning by the negated angle brings the main axis level. Outside the two bounds the crop is
    // read as it is.
    if (a > kDeskewMin && a < kDeskewMax) {
      RawFrame rot = RotateBGRBilinear(crop.BGR.data(), crop.BGR.size(), crop.Width, crop.Height,
                                       -b.Angle);
      if (!rot.Empty()) crop = std::move(rot);
    }
    auto recRes = RunOne(*opts.Rec, recIn, PreprocessOCRRec(crop, recMaxW));
    if (!recRes) return FailWrap("ocrPipeline: rec run", recRes.error());
    auto rit = recRes->find(recOut);
    if (rit == recRes->end()) {
      return Fail(fmt::format("ocrPipeline: rec output {} missing", Quote(recOut)));
    }
    const std::vector<float>& out = rit->second;
    std::size_t C = charset.size();
    // The recogniser may have up to four classes more than the list. With 97 entries and 3920
    // values the remainder is 40, but 98 divides evenly, giving 40 rows of 98. The added entries
    // are empty and decode to no text, and the grown list also serves the boxes that follow.
    if (out.size() % C != 0) {
      std::size_t extra = 0;
      for (std::size_t k = 1; k <= 4; ++k) {
        if (out.size() % (C + k) == 0) {
          extra = k;
          break;
        }
      }
      if (extra == 0) {
        return Fail(fmt::format("ocrPipeline: rec output length {} not divisible by charset size {}",
                                out.size(), C));
      }
      charset.resize(C + extra);
      C += extra;
    }
    const std::size_t T = out.size() / C;
    // An empty output passes the divisibility check with zero rows.
    if (T == 0) continue;
    CtcReading r = CtcGreedyDecode(out.data(), static_cast<int>(T), static_cast<int>(C), charset,
                                   minConf);
    if (r.Text.empty()) continue;
    results.push_back(OCRResult{r.Text, r.Confidence, OCRTextBox{X, Y, W, H}});
  }
  // Stable, so readings of equal confidence stay in the order their regions were found.
  std::stable_sort(results.begin(), results.end(), [](const OCRResult& x, const OCRResult& y) {
    return x.Confidence > y.Confidence;
  });
  return results;
}

}  // namespace fp::inference
