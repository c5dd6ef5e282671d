/*
 * Reads a camera's ignore masks and rasterises polygons into byte bitmaps. The provider fetches
 * JSON from its store, parses it and returns polygons. WindowOf turns a frame's region into a
 * pixel window of the whole picture, and RenderMaskWindow checks such a window before filling each
 * polygon into it. RenderMaskBitmap is the case where window and picture coincide, so both go
 * through one fill routine. No masks or bitmaps are kept between calls.
 */
#include "motiongate/masks.h"

#include <algorithm>
#include <cmath>

namespace fp::motiongate {

namespace {

class funcMaskStore final : public MaskStore {
 public:
  explicit funcMaskStore(MaskGetFunc f) : f_(std::move(f)) {}
  Result<StoredMasks> Get(const Context& ctx, std::string_view deviceID, std::string_view stream) override {
    // An empty function acts as a store without rows: the default JSON "[]" parses to no masks.
    if (!f_) return StoredMasks{};
    return f_(ctx, deviceID, stream);
  }

 private:
  MaskGetFunc f_;
};

class repoMaskProvider final : public MaskProvider {
 public:
  explicit repoMaskProvider(std::shared_ptr<MaskStore> s) : store_(std::move(s)) {}

  std::vector<Mask> MasksFor(std::string_view deviceID, std::string_view stream) override {
    std::vector<Mask> m = read(deviceID, stream);
    // The fallback also runs when the stream's row is unreadable or holds "[]", so an empty list
    // does not switch off device-wide masks. A failing store is therefore asked twice for a named
    // stream.
    if (m.empty() && !stream.empty()) m = read(deviceID, "");
    return m;
  }

 private:
  std::vector<Mask> read(std::string_view deviceID, std::string_view stream) {
    if (!store_) return {};
    auto got = store_->Get(Context::Background(), deviceID, stream);
    if (!got) return {};
    // A row an older build stored may carry a member nested past what
    // the console now takes; its polygons still apply.
    auto parsed = domain::ParseStoredMasks(got->JSON);
    if (!parsed) return {};
    return std::move(*parsed);
  }

  std::shared_ptr<MaskStore> store_;
};

// Fills the polygon as it lies over the whole picture, into the window's
// bitmap: rows and columns outside the window are left out.
void fillPolygon(const Mask& m, const MaskWindow& win, std::vector<std::uint8_t>& bmp) {
  const std::size_t n = m.Points.size();
  std::vector<double> xs(n), ys(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double X = std::clamp(static_cast<double>(m.Points[i].X), 0.0, 1.0);
    const double Y = std::clamp(static_cast<double>(m.Points[i].Y), 0.0, 1.0);
    // Scaling by side - 1 puts coordinate 1 on the last pixel: 0.5 across 11 columns is column 5.
    xs[i] = X * (win.PictureW - 1);
    ys[i] = Y * (win.PictureH - 1);
  }
  const int lastCol = win.X + win.W - 1;
  std::vector<double> cross;
  for (int r = win.Y; r < win.Y + win.H; ++r) {
    cross.clear();
    const double y = r;
    for (std::size_t cur = 0; cur < n; ++cur) {
      const std::size_t prev = cur == 0 ? n - 1 : cur - 1;
      const double lo = std::min(ys[prev], ys[cur]);
      const double hi = std::max(ys[prev], ys[cur]);
      // The half-open test counts a vertex shared by a rising and a falling edge once, which keeps
      // crossings in pairs. It also skips horizontal edges, which would divide by zero below. The
      // polygon's lowest row stays clear: a unit square 5 rows high fills rows 0 to 3.
      if (y >= lo && y < hi) {
        cross.push_back(xs[cur] + (y - ys[cur]) / (ys[prev] - ys[cur]) * (xs[prev] - xs[cur]));
      }
    }
    std::sort(cross.begin(), cross.end());
    std::uint8_t* row = bmp.data() + static_cast<std::size_t>(r - win.Y) * win.W;
    for (std::size_t i = 0; i + 1 < cross.size(); i += 2) {
      // Round half up: floor(v + 0.5).
      const int left = std::max(win.X, static_cast<int>(std::floor(cross[i] + 0.5)));
      // Clipping comes after rounding in picture coordinates, so a window gets the same pixels as
      // the full bitmap. A span outside the window ends with left > right and draws nothing.
      const int right = std::min(lastCol, static_cast<int>(std::floor(cross[i + 1] + 0.5)));
      for (int x = left; x <= right; ++x) row[x - win.X] = 1;
    }
  }
}

}  // namespace

std::shared_ptr<MaskStore> MaskStoreFunc(MaskGetFunc f) { return std::make_shared<funcMaskStore>(std::move(f)); }

std::shared_ptr<MaskProvider> NewRepoMaskProvider(std::shared_ptr<MaskStore> store) {
  return std::make_shared<repoMaskProvider>(std::move(store));
}

std::optional<std::vector<std::uint8_t>> RenderMaskBitmap(const std::vector<Mask>& masks, int w, int h) {
  return RenderMaskWindow(masks, MaskWindow{w, h, 0, 0, w, h});
}

namespace {
// Exclusive limit; it also keeps PictureW and PictureH within int when they are cast.
constexpr double kMaxPictureSide = 1 << 16;
}  // namespace

MaskWindow WindowOf(const domain::Rect& region, int w, int h) {
  const MaskWindow whole{w, h, 0, 0, w, h};
  // The negated comparisons send NaN sizes to the whole picture too.
  if (w <= 0 || h <= 0 || !(region.W > 0) || !(region.H > 0)) return whole;
  if (region.X == 0 && region.Y == 0 && region.W == 1 && region.H == 1) return whole;
  // The region was cut in whole pixels of the picture, so the picture's
  // size at the frame's scale is a whole number that rounding recovers.
  const double pw = w / static_cast<double>(region.W), ph = h / static_cast<double>(region.H);
  // No camera picture is that large: a region that says so is no cut-out.
  if (!(pw < kMaxPictureSide) || !(ph < kMaxPictureSide)) return whole;
  MaskWindow win;
  win.W = w;
  win.H = h;
  win.PictureW = static_cast<int>(std::lround(pw));
  win.PictureH = static_cast<int>(std::lround(ph));
  // For a 21-pixel frame with region X 6/64 and W 21/64, the picture is 64 wide and the frame
  // starts at column 6.
  win.X = static_cast<int>(std::lround(static_cast<double>(region.X) * win.PictureW));
  win.Y = static_cast<int>(std::lround(static_cast<double>(region.Y) * win.PictureH));
  win.X = std::max(win.X, 0);
  win.Y = std::max(win.Y, 0);
  // Rounding may leave the window a pixel past the picture's edge; growing the picture keeps
  // RenderMaskWindow from refusing it.
  win.PictureW = std::max(win.PictureW, win.X + w);
  win.PictureH = std::max(win.PictureH, win.Y + h);
  return win;
}

std::optional<std::vector<std::uint8_t>> RenderMaskWindow(const std::vector<Mask>& masks, const MaskWindow& win) {
  // fillPolygon indexes the bitmap from these numbers unchecked, so a window that does not fit
  // must stop here.
  if (win.W <= 0 || win.H <= 0 || win.X < 0 || win.Y < 0 || win.X + win.W > win.PictureW ||
      win.Y + win.H > win.PictureH) {
    return std::nullopt;
  }
  // Fewer than three points enclose no area. A usable polygon that misses the window still yields
  // a bitmap, all zero, rather than nullopt.
  const bool any = std::any_of(masks.begin(), masks.end(), [](const Mask& m) { return m.Points.size() >= 3; });
  if (!any) return std::nullopt;
  std::vector<std::uint8_t> bmp(static_cast<std::size_t>(win.W) * win.H, 0);
  for (const auto& m : masks) {
    if (m.Points.size() >= 3) fillPolygon(m, win, bmp);
  }
  return bmp;
}

}  // namespace fp::motiongate
