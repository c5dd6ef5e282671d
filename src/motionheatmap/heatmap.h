#pragma once
// The motion heat map: per camera, a coarse grid counting how often motion
// regions and event boxes cover each cell. Cells with much motion and almost
// no events become suggested ignore masks.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "domain/geometry.h"
#include "motiongate/masks.h"

namespace fp::motionheatmap {

struct Key {
  std::string DeviceID;
  std::string Stream;
  bool operator==(const Key&) const = default;
};

using domain::Rect;

struct Snapshot {
  int Grid = 0;
  std::vector<std::uint32_t> Motion;  // row-major, cell (cx, cy) at cy * Grid + cx
  std::vector<std::uint32_t> Detect;
  std::uint64_t MotionFrames = 0;
};

struct DeriveParams {
  std::uint32_t MinMotion = 0;
  double MaxDetectRatio = 0;
  int MinCells = 0;
  std::optional<int> MaxPolygons;  // the largest groups kept; absent: every group
};

class Accumulator {
 public:
  // grid below 1 becomes 16.
  explicit Accumulator(int grid);

  // One motion frame: every cell covered by each rectangle counts once more.
  void RecordMotion(std::string_view deviceID, std::string_view stream, const std::vector<Rect>& rects);
  void RecordDetection(std::string_view deviceID, std::string_view stream, const Rect& r);
  motionheatmap::Snapshot Snapshot(std::string_view deviceID, std::string_view stream) const;
  std::vector<Key> Keys() const;
  // Every counter becomes counter * factor (clamped to [0, 1]), truncated.
  void Decay(double factor);
  int Grid() const { return grid_; }

 private:
  struct record {
    std::vector<std::uint32_t> motion, detect;
    std::uint64_t motionFrames = 0;
  };
  struct keyHash {
    std::size_t operator()(const Key& k) const;
  };
  record& at(std::string_view deviceID, std::string_view stream);  // callers hold mu_
  void cover(const Rect& r, std::vector<std::uint32_t>& cells) const;

  const int grid_;
  mutable std::mutex mu_;
  std::unordered_map<Key, record, keyHash> g_;
};

// Masks for the noisy cell groups of a snapshot: pure.
std::vector<motiongate::Mask> Derive(const motionheatmap::Snapshot& s, const DeriveParams& p);

}  // namespace fp::motionheatmap
