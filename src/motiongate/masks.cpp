#include "motiongate/masks.h"

#include <algorithm>
#include <cmath>

namespace fp::motiongate {

namespace {

class funcMaskStore final : public MaskStore {
 public:
  explicit funcMaskStore(MaskGetFunc f) : f_(std::move(f)) {}
  Result<StoredMasks> Get(const Context& ctx, std::string_view deviceID, std::string_view stream) override {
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
    if (m.empty() && !stream.empty()) m = read(deviceID, "");
    return m;
  }

 private:
  std::vector<Mask> read(std::string_view deviceID, std::string_view stream) {
    if (!store_) return {};
    auto got = store_->Get(Context::Background(), deviceID, stream);
    if (!got) return {};
    auto parsed = ParseMasks(got->JSON);
    if (!parsed) return {};
    return std::move(*parsed);
  }

  std::shared_ptr<MaskStore> store_;
};

void fillPolygon(const Mask& m, int w, int h, std::vector<std::uint8_t>& bmp) {
  const std::size_t n = m.Points.size();
  std::vector<double> xs(n), ys(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double X = std::clamp(static_cast<double>(m.Points[i].X), 0.0, 1.0);
    const double Y = std::clamp(static_cast<double>(m.Points[i].Y), 0.0, 1.0);
    xs[i] = X * (w - 1);
    ys[i] = Y * (h - 1);
  }
  std::vector<double> cross;
  for (int r = 0; r < h; ++r) {
    cross.clear();
    const double y = r;
    for (std::size_t cur = 0; cur < n; ++cur) {
      const std::size_t prev = cur == 0 ? n - 1 : cur - 1;
      const double lo = std::min(ys[prev], ys[cur]);
      const double hi = std::max(ys[prev], ys[cur]);
      if (y >= lo && y < hi) {
        cross.push_back(xs[cur] + (y - ys[cur]) / (ys[prev] - ys[cur]) * (xs[prev] - xs[cur]));
      }
    }
    std::sort(cross.begin(), cross.end());
    for (std::size_t i = 0; i + 1 < cross.size(); i += 2) {
      // Round half up: floor(v + 0.5).
      const int left = std::max(0, static_cast<int>(std::floor(cross[i] + 0.5)));
      const int right = std::min(w - 1, static_cast<int>(std::floor(cross[i + 1] + 0.5)));
      for (int x = left; x <= right; ++x) bmp[static_cast<std::size_t>(r) * w + x] = 1;
    }
  }
}

}  // namespace

std::shared_ptr<MaskStore> MaskStoreFunc(MaskGetFunc f) { return std::make_shared<funcMaskStore>(std::move(f)); }

std::shared_ptr<MaskProvider> NewRepoMaskProvider(std::shared_ptr<MaskStore> store) {
  return std::make_shared<repoMaskProvider>(std::move(store));
}

std::optional<std::vector<std::uint8_t>> RenderMaskBitmap(const std::vector<Mask>& masks, int w, int h) {
  if (w <= 0 || h <= 0) return std::nullopt;
  const bool any = std::any_of(masks.begin(), masks.end(), [](const Mask& m) { return m.Points.size() >= 3; });
  if (!any) return std::nullopt;
  std::vector<std::uint8_t> bmp(static_cast<std::size_t>(w) * h, 0);
  for (const auto& m : masks) {
    if (m.Points.size() >= 3) fillPolygon(m, w, h, bmp);
  }
  return bmp;
}

}  // namespace fp::motiongate
