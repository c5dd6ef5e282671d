/*
 * Counts how often rectangles cover the cells of a square grid and turns cells with much motion
 * and few detections into rectangular masks. The recording calls turn fractions into cell spans
 * and bump counters in a per-stream record, created on first use, under one mutex. Readers get
 * copies, so Derive works on a snapshot without the lock. Decay shrinks the same counters, letting
 * old motion fade against new.
 */
#include "motionheatmap/heatmap.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace fp::motionheatmap {

namespace {

int clampCell(int v, int n) { return std::clamp(v, 0, n - 1); }

// The last cell an edge at fraction e reaches: an edge exactly on a cell
// boundary belongs to the cell before it.
int lastCell(float e, int n) {
  // With n = 16, an edge at 0.75 gives v = 12, a whole number, so the last cell is 11; 0.7 gives
  // 11.2 and also cell 11.
  const float v = e * static_cast<float>(n);
  int c = static_cast<int>(v);
  if (v > 0 && v == std::floor(v)) c -= 1;
  return clampCell(c, n);
}

}  // namespace

std::size_t Accumulator::keyHash::operator()(const Key& k) const {
  return std::hash<std::string>{}(k.DeviceID) * 31 + std::hash<std::string>{}(k.Stream);
}

Accumulator::Accumulator(int grid) : grid_(grid < 1 ? 16 : grid) {}

Accumulator::record& Accumulator::at(std::string_view deviceID, std::string_view stream) {
  Key k{std::string(deviceID), std::string(stream)};
  auto it = g_.find(k);
  if (it != g_.end()) return it->second;
  record r;
  const std::size_t cells = static_cast<std::size_t>(grid_) * grid_;
  r.motion.assign(cells, 0);
  r.detect.assign(cells, 0);
  return g_.emplace(std::move(k), std::move(r)).first->second;
}

void Accumulator::cover(const Rect& r, std::vector<std::uint32_t>& cells) const {
  const int n = grid_;
  const int x0 = clampCell(static_cast<int>(r.X * static_cast<float>(n)), n);
  const int y0 = clampCell(static_cast<int>(r.Y * static_cast<float>(n)), n);
  // A zero-width rectangle at X = 0.25 on a 16 grid gives x0 = 4 and x1 = 3, so the loop below
  // covers nothing; off a boundary, at 0.26, both are 4.
  const int x1 = lastCell(r.X + r.W, n);
  const int y1 = lastCell(r.Y + r.H, n);
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) cells[static_cast<std::size_t>(y) * n + x]++;
}

void Accumulator::RecordMotion(std::string_view deviceID, std::string_view stream, const std::vector<Rect>& rects) {
  // Returns before at(), so an empty list neither creates a key nor counts as a motion frame.
  if (rects.empty()) return;
  std::lock_guard lk(mu_);
  record& r = at(deviceID, stream);
  for (const auto& rect : rects) cover(rect, r.motion);
  r.motionFrames++;
}

void Accumulator::RecordDetection(std::string_view deviceID, std::string_view stream, const Rect& rect) {
  std::lock_guard lk(mu_);
  cover(rect, at(deviceID, stream).detect);
}

Snapshot Accumulator::Snapshot(std::string_view deviceID, std::string_view stream) const {
  motionheatmap::Snapshot s;
  s.Grid = grid_;
  std::lock_guard lk(mu_);
  auto it = g_.find(Key{std::string(deviceID), std::string(stream)});
  // An unknown stream yields zeroed grids of full size, which Derive accepts, and adds no entry.
  if (it == g_.end()) {
    const std::size_t cells = static_cast<std::size_t>(grid_) * grid_;
    s.Motion.assign(cells, 0);
    s.Detect.assign(cells, 0);
    return s;
  }
  s.Motion = it->second.motion;
  s.Detect = it->second.detect;
  s.MotionFrames = it->second.motionFrames;
  return s;
}

std::vector<Key> Accumulator::Keys() const {
  std::lock_guard lk(mu_);
  std::vector<Key> out;
  out.reserve(g_.size());
  for (const auto& [k, _] : g_) out.push_back(k);
  return out;
}

void Accumulator::Decay(double factor) {
  factor = std::clamp(factor, 0.0, 1.0);
  std::lock_guard lk(mu_);
  for (auto& [_, r] : g_) {
    // Truncation lets small counts reach zero: at 0.8, 3 becomes 2 and 1 becomes 0. The entry
    // itself stays, so Keys still lists the stream.
    for (auto& c : r.motion) c = static_cast<std::uint32_t>(static_cast<double>(c) * factor);
    for (auto& c : r.detect) c = static_cast<std::uint32_t>(static_cast<double>(c) * factor);
    r.motionFrames = static_cast<std::uint64_t>(static_cast<double>(r.motionFrames) * factor);
  }
}

std::vector<motiongate::Mask> Derive(const motionheatmap::Snapshot& s, const DeriveParams& p) {
  const int n = s.Grid;
  if (n <= 0) return {};
  const std::size_t cells = static_cast<std::size_t>(n) * n;
  if (s.Motion.size() != cells || s.Detect.size() != cells) return {};

  std::vector<char> noisy(cells, 0);
  for (std::size_t i = 0; i < cells; ++i) {
    // The ratio is tested as a product, so zero motion needs no division. With MinMotion 50 and
    // ratio 0.02, 50 motion allows 1 detection (50 * 0.02 = 1) but not 2.
    noisy[i] = s.Motion[i] >= p.MinMotion &&
               static_cast<double>(s.Motion[i]) * p.MaxDetectRatio >= static_cast<double>(s.Detect[i]);
  }

  struct Box {
    int x0, y0, x1, y1, n;
  };
  std::vector<Box> groups;
  std::vector<char> seen(cells, 0);
  std::vector<int> stack;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * n + x;
      if (!noisy[i] || seen[i]) continue;
      Box b{x, y, x, y, 0};
      seen[i] = 1;
      stack.assign(1, static_cast<int>(i));
      while (!stack.empty()) {
        const int c = stack.back();
        stack.pop_back();
        const int cx = c % n, cy = c / n;
        b.n++;
        b.x0 = std::min(b.x0, cx);
        b.x1 = std::max(b.x1, cx);
        b.y0 = std::min(b.y0, cy);
        b.y1 = std::max(b.y1, cy);
        const int nx[4] = {cx - 1, cx + 1, cx, cx};
        const int ny[4] = {cy, cy, cy - 1, cy + 1};
        for (int k = 0; k < 4; ++k) {
          // Without the column check, cx - 1 at column 0 would index the last cell of the row
          // above.
          if (nx[k] < 0 || nx[k] >= n || ny[k] < 0 || ny[k] >= n) continue;
          const std::size_t j = static_cast<std::size_t>(ny[k]) * n + nx[k];
          if (noisy[j] && !seen[j]) {
            // Marked when pushed, not when popped: otherwise two neighbours could push the same
            // cell and b.n would count it twice.
            seen[j] = 1;
            stack.push_back(static_cast<int>(j));
          }
        }
      }
      if (b.n >= p.MinCells) groups.push_back(b);
    }
  }
  std::stable_sort(groups.begin(), groups.end(), [](const Box& a, const Box& b) {
    if (a.n != b.n) return a.n > b.n;
    if (a.y0 != b.y0) return a.y0 < b.y0;
    return a.x0 < b.x0;
  });
  // Cuts after the sort, so the smallest groups go; a negative limit keeps none.
  if (p.MaxPolygons && groups.size() > static_cast<std::size_t>(std::max(0, *p.MaxPolygons))) {
    groups.resize(static_cast<std::size_t>(std::max(0, *p.MaxPolygons)));
  }

  std::vector<motiongate::Mask> out;
  out.reserve(groups.size());
  const float fn = static_cast<float>(n);
  for (const auto& b : groups) {
    const float l = static_cast<float>(b.x0) / fn, t = static_cast<float>(b.y0) / fn;
    // The + 1 takes the far edge of the last cell: x1 = 5 of 16 gives 6 / 16 = 0.375.
    const float r = static_cast<float>(b.x1 + 1) / fn, bo = static_cast<float>(b.y1 + 1) / fn;
    out.push_back(motiongate::Mask{{{l, t}, {r, t}, {r, bo}, {l, bo}}});
  }
  return out;
}

}  // namespace fp::motionheatmap
