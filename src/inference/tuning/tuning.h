#pragma once
// The per-camera detection knobs: their fixed bounds, the default set, the
// clamping that keeps every knob inside its bound, and the conversions from
// the forms in which knobs travel (stored row, platform JSON). Every Tuning
// handed out to a consumer is clamped.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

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

// A camera's tuning row, as the auto-tuner, the provider and the
// statistics uploader read it: the stored row itself.
using StoredTuning = repositories::CameraTuningRow;

// The six knobs exchanged with the management platform.
struct TuningPayload {
  float CocoThreshold = 0;
  float PlateThreshold = 0;
  float SCRFDThreshold = 0;
  float StackerIoU = 0;
  int64_t StackerWindowMs = 0;
  int64_t PlateWindowMs = 0;

  bool operator==(const TuningPayload&) const = default;
};

// ---- the knob table ----
//
// Every knob is one row of kKnobs: its key (the name in JSON, the bandit's
// posteriors, the reward records and the console), where it lives in the
// knob record, the stored row and the platform payload, its bounds, its
// default and its bandit arms. Clamping, the conversions, the JSON forms,
// the console's tuning routes and the bandit all loop over this table, so a
// new knob is a new row here plus the fields it points at.

inline constexpr size_t kMaxArms = 8;

struct ArmList {
  std::array<double, kMaxArms> Values{};
  size_t Count = 0;
};

// Ascending arm values, all inside the knob's bounds.
template <typename... V>
constexpr ArmList Arms(V... v) {
  static_assert(sizeof...(v) > 0 && sizeof...(v) <= kMaxArms);
  return ArmList{{static_cast<double>(v)...}, sizeof...(v)};
}

// One knob. A score-like knob (a 32-bit float) sets the three Score
// members; a window (a duration, counted in whole milliseconds in the row,
// the payload, JSON and arms) sets the three Window members. Min, Max,
// Default and the arms are in those units.
struct KnobDef {
  std::string_view Key;
  float Tuning::*Score = nullptr;
  double StoredTuning::*StoredScore = nullptr;
  float TuningPayload::*PayloadScore = nullptr;  // null: not exchanged
  Duration Tuning::*Window = nullptr;
  int64_t StoredTuning::*StoredWindowMs = nullptr;
  int64_t TuningPayload::*PayloadWindowMs = nullptr;  // null: not exchanged
  double Min = 0;
  double Max = 0;
  double Default = 0;
  ArmList ArmTable{};
  // A stored 0 means "not set" and reads as the default: rows written
  // before the knob was stored hold no value of their own for it.
  bool ZeroIsUnset = false;

  constexpr bool IsWindow() const { return Window != nullptr; }
  constexpr bool Exchanged() const { return PayloadScore != nullptr || PayloadWindowMs != nullptr; }
  constexpr std::span<const double> ArmValues() const { return {ArmTable.Values.data(), ArmTable.Count}; }
  constexpr Bound ScoreBound() const { return Bound{static_cast<float>(Min), static_cast<float>(Max)}; }
  constexpr Duration MinWindow() const { return std::chrono::milliseconds(static_cast<int64_t>(Min)); }
  constexpr Duration MaxWindow() const { return std::chrono::milliseconds(static_cast<int64_t>(Max)); }
};

namespace knobdef {
constexpr KnobDef Score(std::string_view key, float Tuning::*f, double StoredTuning::*s, float TuningPayload::*p,
                        double min, double max, double dflt, ArmList arms, bool zero_is_unset = false) {
  return KnobDef{key, f, s, p, nullptr, nullptr, nullptr, min, max, dflt, arms, zero_is_unset};
}
constexpr KnobDef Window(std::string_view key, Duration Tuning::*f, int64_t StoredTuning::*s,
                         int64_t TuningPayload::*p, double min_ms, double max_ms, double dflt_ms, ArmList arms,
                         bool zero_is_unset = false) {
  return KnobDef{key, nullptr, nullptr, nullptr, f, s, p, min_ms, max_ms, dflt_ms, arms, zero_is_unset};
}
}  // namespace knobdef

// The nine knobs in the fixed order every loop visits them.
inline constexpr std::array<KnobDef, 9> kKnobs = {
    knobdef::Score("coco_threshold", &Tuning::CocoThreshold, &StoredTuning::CocoThreshold,
                   &TuningPayload::CocoThreshold, 0.2, 0.6, 0.25, Arms(0.2, 0.25, 0.3, 0.35, 0.4, 0.45, 0.5)),
    knobdef::Score("plate_threshold", &Tuning::PlateThreshold, &StoredTuning::PlateThreshold,
                   &TuningPayload::PlateThreshold, 0.3, 0.75, 0.5, Arms(0.3, 0.4, 0.5, 0.6, 0.7)),
    knobdef::Score("scrfd_threshold", &Tuning::SCRFDThreshold, &StoredTuning::SCRFDThreshold,
                   &TuningPayload::SCRFDThreshold, 0.3, 0.75, 0.5, Arms(0.3, 0.4, 0.5, 0.6, 0.7)),
    knobdef::Score("stacker_iou", &Tuning::StackerIoU, &StoredTuning::StackerIoU, &TuningPayload::StackerIoU, 0.15,
                   0.5, 0.3, Arms(0.15, 0.2, 0.25, 0.3, 0.4, 0.5)),
    knobdef::Window("stacker_window_ms", &Tuning::StackerWindow, &StoredTuning::StackerWindowMs,
                    &TuningPayload::StackerWindowMs, 800, 5000, 1500, Arms(800, 1200, 1500, 2000, 3000, 5000)),
    knobdef::Window("plate_window_ms", &Tuning::PlateWindow, &StoredTuning::PlateWindowMs,
                    &TuningPayload::PlateWindowMs, 1000, 6000, 2000, Arms(1000, 1500, 2000, 3000, 5000)),
    knobdef::Score("motion_threshold", &Tuning::MotionThreshold, &StoredTuning::MotionThreshold, nullptr, 10, 40, 25,
                   Arms(10, 15, 20, 25, 30, 35, 40), true),
    knobdef::Score("motion_min_area_frac", &Tuning::MotionMinAreaFrac, &StoredTuning::MotionMinAreaFrac, nullptr,
                   0.0005, 0.005, 0.0015, Arms(0.0005, 0.001, 0.0015, 0.002, 0.003, 0.005), true),
    knobdef::Window("motion_stationary_window_ms", &Tuning::MotionStationaryWindow,
                    &StoredTuning::MotionStationaryWindowMs, nullptr, 1000, 4000, 2000,
                    Arms(1000, 1500, 2000, 3000, 4000), true),
};

// The knob of a key; null for an unknown key.
constexpr const KnobDef* FindKnob(std::string_view key) {
  for (const KnobDef& k : kKnobs) {
    if (k.Key == key) return &k;
  }
  return nullptr;
}
constexpr const KnobDef& KnobOf(std::string_view key) { return *FindKnob(key); }

// The bounds under their own names.
inline constexpr Bound CocoBound = KnobOf("coco_threshold").ScoreBound();
inline constexpr Bound PlateBound = KnobOf("plate_threshold").ScoreBound();
inline constexpr Bound SCRFDBound = KnobOf("scrfd_threshold").ScoreBound();
inline constexpr Bound IoUBound = KnobOf("stacker_iou").ScoreBound();
inline constexpr Duration WindowMin = KnobOf("stacker_window_ms").MinWindow();
inline constexpr Duration WindowMax = KnobOf("stacker_window_ms").MaxWindow();
inline constexpr Duration PlateWinMin = KnobOf("plate_window_ms").MinWindow();
inline constexpr Duration PlateWinMax = KnobOf("plate_window_ms").MaxWindow();
inline constexpr Bound MotionThresholdBound = KnobOf("motion_threshold").ScoreBound();
inline constexpr Bound MotionMinAreaBound = KnobOf("motion_min_area_frac").ScoreBound();
inline constexpr Duration MotionWindowMin = KnobOf("motion_stationary_window_ms").MinWindow();
inline constexpr Duration MotionWindowMax = KnobOf("motion_stationary_window_ms").MaxWindow();

// The longest reason an operator may give for a change of a camera's knobs:
// it is stored with the row and shown with it, so it stays a short note.
inline constexpr std::size_t kMaxReasonBytes = 200;
// The most of a platform recommendation's rationale that is kept and shown;
// a longer one is cut at a character boundary.
inline constexpr std::size_t kMaxRationaleBytes = 1024;

// A count of milliseconds as a duration, saturated at the limits of the
// nanosecond count instead of wrapping (so a huge window clamps to its
// maximum, not to whatever the wrapped count happens to be).
Duration MillisToDuration(int64_t ms);
// A JSON integer as a count of milliseconds, saturated at the signed 64-bit
// range; false (and `out` unchanged) when the value is not an integer.
bool ReadWholeMillis(const nlohmann::json& v, int64_t& out);
// The knobs the platform payload does not carry, copied from `from`.
void KeepUnexchanged(Tuning& t, const Tuning& from);

// The one way consumers obtain a camera's knobs. Never fails: an unknown
// camera gets the default set. Safe to call from many threads at once.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual Tuning For(std::string_view device_id) const = 0;
};

Tuning Defaults();
Tuning Clamp(const Tuning& t);

// Conversions; all clamp. A payload carries only the exchanged knobs: the
// others come from Defaults() (FromPayload) or from `base` (OverPayload).
// A stored motion knob of 0 (a row from before they were stored) reads as
// its default.
Tuning FromStored(const StoredTuning& s);
Tuning FromPayload(const TuningPayload& p);
Tuning OverPayload(const Tuning& base, const TuningPayload& p);

// The reverse direction: thresholds widened to double, windows truncated to
// whole milliseconds. The knob columns are set; the other columns of the
// row are left empty.
StoredTuning ToStored(const Tuning& t);
TuningPayload ToPayload(const Tuning& t);
// Only the knob columns of `t` into `row`; the other columns stay.
void SetStoredKnobs(StoredTuning& row, const Tuning& t);

// The nine knobs as a JSON object text, keys in table order, thresholds in
// their shortest 32-bit form, windows in whole milliseconds.
std::string EncodeKnobs(const Tuning& t);

// JSON of a payload: all six keys are always written. Decoding ignores
// unknown keys and leaves missing ones at zero; a body that is not a JSON
// object, or a key of the wrong type, is an error.
std::string EncodePayload(const TuningPayload& p);
Result<TuningPayload> DecodePayload(std::string_view json);

}  // namespace fp::tuning
