#include "inference/dedup.h"

#include <algorithm>

#include "core/strings.h"

namespace fp::inference {

bool Dedup::Allow(const DedupEntry& e) {
  std::string key = e.DeviceID + "|" + e.Kind;
  SysTime cutoff = e.At - std::chrono::duration_cast<SysTime::duration>(kWindow);
  std::lock_guard lk(mu_);
  auto& list = byKey_[key];
  // Entries exactly one window older stay; entries later than this one
  // (readings handled out of order) stay too.
  std::erase_if(list, [&](const DedupEntry& old) { return old.At < cutoff; });
  bool textMatters = e.Kind == "plate" && !e.OCRText.empty();
  for (const auto& old : list) {
    if (IoU(old.BBox, e.BBox) >= kIoUThreshold) return false;
    if (textMatters && EqualFold(old.OCRText, e.OCRText)) return false;
  }
  if (static_cast<int>(list.size()) >= kCap) list.pop_front();
  list.push_back(e);
  return true;
}

}  // namespace fp::inference
