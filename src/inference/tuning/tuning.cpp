#include "inference/tuning/tuning.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/strings.h"
#include "fmt/format.h"

namespace fp::tuning {

namespace {

using std::chrono::milliseconds;

float clampF(float v, Bound b) {
  if (v < b.Min) return b.Min;
  if (v > b.Max) return b.Max;
  return v;
}

Duration clampDur(Duration v, Duration lo, Duration hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

Tuning fromSix(float coco, float plate, float scrfd, float iou, int64_t stacker_ms, int64_t plate_ms) {
  const Tuning d = Defaults();
  Tuning t;
  t.CocoThreshold = coco;
  t.PlateThreshold = plate;
  t.SCRFDThreshold = scrfd;
  t.StackerIoU = iou;
  t.StackerWindow = milliseconds(stacker_ms);
  t.PlateWindow = milliseconds(plate_ms);
  t.MotionThreshold = d.MotionThreshold;
  t.MotionMinAreaFrac = d.MotionMinAreaFrac;
  t.MotionStationaryWindow = d.MotionStationaryWindow;
  return Clamp(t);
}

int64_t wholeMs(Duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); }

// The shortest text that reads back as the same 32-bit float.
std::string floatText(float v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  if (r.ec != std::errc()) r = std::to_chars(buf, buf + sizeof(buf), v);
  return std::string(buf, r.ptr);
}

}  // namespace

Tuning Defaults() {
  Tuning t;
  t.CocoThreshold = 0.25f;
  t.PlateThreshold = 0.5f;
  t.SCRFDThreshold = 0.5f;
  t.StackerIoU = 0.3f;
  t.StackerWindow = milliseconds(1500);
  t.PlateWindow = milliseconds(2000);
  t.MotionThreshold = 25.0f;
  t.MotionMinAreaFrac = 0.0015f;
  t.MotionStationaryWindow = milliseconds(2000);
  return t;
}

Tuning Clamp(const Tuning& in) {
  Tuning t = in;
  t.CocoThreshold = clampF(t.CocoThreshold, CocoBound);
  t.PlateThreshold = clampF(t.PlateThreshold, PlateBound);
  t.SCRFDThreshold = clampF(t.SCRFDThreshold, SCRFDBound);
  t.StackerIoU = clampF(t.StackerIoU, IoUBound);
  t.StackerWindow = clampDur(t.StackerWindow, WindowMin, WindowMax);
  t.PlateWindow = clampDur(t.PlateWindow, PlateWinMin, PlateWinMax);
  t.MotionThreshold = clampF(t.MotionThreshold, MotionThresholdBound);
  t.MotionMinAreaFrac = clampF(t.MotionMinAreaFrac, MotionMinAreaBound);
  t.MotionStationaryWindow = clampDur(t.MotionStationaryWindow, MotionWindowMin, MotionWindowMax);
  return t;
}

Tuning FromStored(const StoredTuning& s) {
  return fromSix(static_cast<float>(s.CocoThreshold), static_cast<float>(s.PlateThreshold),
                 static_cast<float>(s.SCRFDThreshold), static_cast<float>(s.StackerIoU), s.StackerWindowMs,
                 s.PlateWindowMs);
}

Tuning FromPayload(const TuningPayload& p) {
  return fromSix(p.CocoThreshold, p.PlateThreshold, p.SCRFDThreshold, p.StackerIoU, p.StackerWindowMs,
                 p.PlateWindowMs);
}

StoredTuning ToStored(const Tuning& t) {
  StoredTuning s;
  s.CocoThreshold = static_cast<double>(t.CocoThreshold);
  s.PlateThreshold = static_cast<double>(t.PlateThreshold);
  s.SCRFDThreshold = static_cast<double>(t.SCRFDThreshold);
  s.StackerIoU = static_cast<double>(t.StackerIoU);
  s.StackerWindowMs = wholeMs(t.StackerWindow);
  s.PlateWindowMs = wholeMs(t.PlateWindow);
  return s;
}

TuningPayload ToPayload(const Tuning& t) {
  TuningPayload p;
  p.CocoThreshold = t.CocoThreshold;
  p.PlateThreshold = t.PlateThreshold;
  p.SCRFDThreshold = t.SCRFDThreshold;
  p.StackerIoU = t.StackerIoU;
  p.StackerWindowMs = wholeMs(t.StackerWindow);
  p.PlateWindowMs = wholeMs(t.PlateWindow);
  return p;
}

std::string EncodePayload(const TuningPayload& p) {
  return JsonObject()
      .Raw("coco_threshold", floatText(p.CocoThreshold))
      .Raw("plate_threshold", floatText(p.PlateThreshold))
      .Raw("scrfd_threshold", floatText(p.SCRFDThreshold))
      .Raw("stacker_iou", floatText(p.StackerIoU))
      .Int("stacker_window_ms", p.StackerWindowMs)
      .Int("plate_window_ms", p.PlateWindowMs)
      .Text();
}

Result<TuningPayload> DecodePayload(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return Fail("tuning payload: invalid JSON");
  if (!j.is_object()) return Fail("tuning payload: not a JSON object");
  TuningPayload p;
  auto num = [&](const char* key, float& out) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return Ok();
    if (!it->is_number()) return Fail(fmt::format("tuning payload: {} is not a number", key));
    out = static_cast<float>(it->get<double>());
    return Ok();
  };
  auto integer = [&](const char* key, int64_t& out) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return Ok();
    if (!it->is_number_integer()) return Fail(fmt::format("tuning payload: {} is not an integer", key));
    out = it->get<int64_t>();
    return Ok();
  };
  for (Status s : {num("coco_threshold", p.CocoThreshold), num("plate_threshold", p.PlateThreshold),
                   num("scrfd_threshold", p.SCRFDThreshold), num("stacker_iou", p.StackerIoU),
                   integer("stacker_window_ms", p.StackerWindowMs), integer("plate_window_ms", p.PlateWindowMs)}) {
    if (!s) return std::unexpected(s.error());
  }
  return p;
}

}  // namespace fp::tuning
