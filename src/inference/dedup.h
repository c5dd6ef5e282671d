#pragma once
// Duplicate filter for plate readings: a reading that repeats one seen on
// the same camera a moment ago (same text in any letter case, or a box that
// overlaps the earlier one) is dropped.
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/clock.h"
#include "inference/detection.h"

namespace fp::inference {

struct DedupEntry {
  std::string DeviceID;
  std::string Kind;
  Rect BBox;
  std::string OCRText;
  SysTime At{};
};

class Dedup {
 public:
  static constexpr int kCap = 10;  // entries kept per camera and kind
  static constexpr Duration kWindow = std::chrono::seconds(5);
  static constexpr float kIoUThreshold = 0.5f;

  Dedup() = default;
  Dedup(const Dedup&) = delete;
  Dedup& operator=(const Dedup&) = delete;

  // True when the entry is new (it is then remembered), false for a
  // duplicate. Times are the entries' own (capture times), not a clock.
  bool Allow(const DedupEntry& e);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::deque<DedupEntry>> byKey_;  // camera|kind, oldest first
};

}  // namespace fp::inference
