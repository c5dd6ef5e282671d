#pragma once
// The per-camera detection knobs: their fixed bounds, the default set, the
// clamping that keeps every knob inside its bound, and the conversions from
// the forms in which knobs travel (stored row, platform JSON). Every Tuning
// handed out to a consumer is clamped.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "storage/repositories/tuning.h"

namespace fp::tuning {

struct Tuning {
  float CocoThreshold = 0;
  float PlateThreshold = 0;
  float SCRFDThreshold = 0;
  float StackerIoU = 0;
  Duration StackerWindow{};
  Duration PlateWindow{};
  float MotionThreshold = 0;
  float MotionMinAreaFrac = 0;
  Duration MotionStationaryWindow{};

  bool operator==(const Tuning&) const = default;
};

// A closed range of a float knob.
struct Bound {
  float Min = 0;
  float Max = 0;
};

inline constexpr Bound CocoBound{0.2f, 0.6f};
inline constexpr Bound PlateBound{0.3f, 0.75f};
inline constexpr Bound SCRFDBound{0.3f, 0.75f};
inline constexpr Bound IoUBound{0.15f, 0.5f};
inline constexpr Duration WindowMin = std::chrono::milliseconds(800);
inline constexpr Duration WindowMax = std::chrono::milliseconds(5000);
inline constexpr Duration PlateWinMin = std::chrono::milliseconds(1000);
inline constexpr Duration PlateWinMax = std::chrono::milliseconds(6000);
inline constexpr Bound MotionThresholdBound{10.0f, 40.0f};
inline constexpr Bound MotionMinAreaBound{0.0005f, 0.005f};
inline constexpr Duration MotionWindowMin = std::chrono::milliseconds(1000);
inline constexpr Duration MotionWindowMax = std::chrono::milliseconds(4000);

// A camera's tuning row, as the auto-tuner, the provider and the
// statistics uploader read it: the stored row itself.
using StoredTuning = repositories::CameraTuningRow;

// The six persisted knobs as exchanged with the management platform.
struct TuningPayload {
  float CocoThreshold = 0;
  float PlateThreshold = 0;
  float SCRFDThreshold = 0;
  float StackerIoU = 0;
  int64_t StackerWindowMs = 0;
  int64_t PlateWindowMs = 0;

  bool operator==(const TuningPayload&) const = default;
};

// The one way consumers obtain a camera's knobs. Never fails: an unknown
// camera gets the default set. Safe to call from many threads at once.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual Tuning For(std::string_view device_id) const = 0;
};

Tuning Defaults();
Tuning Clamp(const Tuning& t);

// Conversions; all clamp, and the motion knobs (not persisted) come from
// Defaults().
Tuning FromStored(const StoredTuning& s);
Tuning FromPayload(const TuningPayload& p);

// The reverse direction: thresholds widened to double, windows truncated to
// whole milliseconds. Only the six persisted knobs are set; the other
// columns of the row are left empty.
StoredTuning ToStored(const Tuning& t);
TuningPayload ToPayload(const Tuning& t);

// JSON of a payload: all six keys are always written. Decoding ignores
// unknown keys and leaves missing ones at zero; a body that is not a JSON
// object, or a key of the wrong type, is an error.
std::string EncodePayload(const TuningPayload& p);
Result<TuningPayload> DecodePayload(std::string_view json);

}  // namespace fp::tuning
