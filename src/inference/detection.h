#pragma once
// Plain records shared by the detectors, the detection cache, the
// de-duplication filter, the stackers and the event emitter.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/clock.h"

namespace fp::inference {

// A rectangle in normalised frame coordinates: top-left corner and size as
// fractions of the frame's width and height (origin top left). Written into
// payload JSON with the keys "X", "Y", "W", "H".
struct Rect {
  float X = 0;
  float Y = 0;
  float W = 0;
  float H = 0;

  friend bool operator==(const Rect&, const Rect&) = default;
};

// Intersection over union of two boxes; 0 when they do not overlap or the
// union is empty.
float IoU(const Rect& a, const Rect& b);

// A picture handed on to the emitter or the entity manager: packed BGR,
// exactly 3 * Width bytes a row. Always an owning copy, never a view into
// the frame pool.
struct RawFrame {
  int Width = 0;
  int Height = 0;
  std::vector<uint8_t> BGR;

  bool Empty() const { return Width <= 0 || Height <= 0 || BGR.empty(); }
};

// A crop named by its role ("vehicle", "plate", "face", "person", ...).
struct NamedCrop {
  std::string Name;
  RawFrame Picture;
};

// The one hand-off to the event emitter.
struct EmitInput {
  std::string DeviceID;
  std::string Kind;  // "vehicle", "person", "plate", "face"
  SysTime CapturedAt{};
  std::string PayloadJSON;
  RawFrame Snapshot;
  std::vector<NamedCrop> Crops;
  int JPEGQuality = 0;  // 0 means 90
  Rect PrimaryBBox;
  std::vector<float> FaceEmbedding;
};

// Unix nanoseconds of a time point (the detection cache's frame key).
inline int64_t UnixNanos(SysTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace fp::inference
