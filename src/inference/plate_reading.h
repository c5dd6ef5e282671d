#pragma once
// Plate reading: validation of plate texts against the "mercosul" and
// "pre-mercosul" formats, the plate crop, the plate payload, and the
// worker function of the "plate-ocr" queue, which turns one plate box into
// a validated reading: every 7-character reading for the entity manager,
// which keeps the vehicle's best one, and the de-duplicated ones for the
// plate stacker.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/audit.h"
#include "core/clock.h"
#include "core/error.h"
#include "inference/dedup.h"
#include "inference/detection.h"
#include "inference/detection_cache.h"
#include "inference/owed_sample.h"
#include "inference/stacker.h"

#include <nlohmann/json_fwd.hpp>

namespace fp::inference {

// A single-precision value as the JSON number that prints like its shortest
// float text (0.9f as 0.9, not 0.8999999761581421); whole values are written
// without a fraction (0, not 0.0).
nlohmann::json JSONNumber(float f);

// Margin of the plate crop on every side, as a fraction of the box.
inline constexpr float kPlateCropMargin = 0.12f;
inline constexpr const char* kFormatMercosul = "mercosul";
inline constexpr const char* kFormatPreMercosul = "pre-mercosul";

struct PlateValidation {
  bool Valid = false;
  std::string Format;  // "mercosul", "pre-mercosul" or empty
};

// Upper-cases the text, drops every "-" and " ", normalises look-alike
// characters when asked, then matches "mercosul" (^[A-Z]{3}[0-9][A-Z][0-9]{2}$)
// first and "pre-mercosul" (^[A-Z]{3}[0-9]{4}$) second.
PlateValidation ValidatePlate(std::string_view text, bool normalise);
// Look-alike repair of a 7-byte text: digits at positions 3, 5, 6 and
// letters at 0, 1, 2, 4. Other lengths are returned unchanged.
std::string NormalisePlate(std::string_view text);
bool MatchesMercosul(std::string_view s);
bool MatchesPreMercosul(std::string_view s);

// The box enlarged by the margin on every side and clipped to the frame.
Rect PaddedPlateBBox(const Rect& box, float margin);

struct PlatePayload {
  std::string Format;
  bool MercosulValid = false;
  std::string DetectorProvider;  // empty when the plate detector session is missing
  std::string OCRProvider;
  float OCRScore = 0;
  std::string OCRText;  // exactly as read
  Rect PlateBBox;
  float PlateScore = 0;
};
// JSON object, keys sorted: "format", "mercosul_valid", "models"
// {"detector_provider","ocr_provider"}, "ocr_score", "ocr_text",
// "plate_bbox" {"H","W","X","Y"}, "plate_score".
std::string PlatePayloadJSON(const PlatePayload& p);

// The first (most confident) result of the OCR pipeline.
struct OCRReading {
  std::string Text;
  float Confidence = 0;
};

// Reward signals of plate reading, numbered as the tuning reward kinds.
enum class PlateRewardSignal : int { PlateValidation = 0, TemporalConsistency = 1, Emitted = 3 };

// What the entity bridge is told of a new plate.
struct PlateObservation {
  std::string DeviceID;
  std::string Text;  // as read
  std::string Format;
  Rect BBox;  // a fraction of the whole picture
  float DetectorScore = 0;
  float OCRScore = 0;
  RawFrame Crop;  // the padded plate crop
  SysTime At{};
};

// One "plate-ocr" job: the plate box on one frame, with the frame's
// operations bound in.
struct PlateOCRJob {
  std::string DeviceID;
  SysTime CapturedAt{};
  Rect View{0, 0, 1, 1};  // the part of the capture the frame shows
  std::optional<Rect> PlateBBox;
  float PlateScore = 0;
  // Cuts a box (fractions of the frame) out of the job's frame.
  std::function<RawFrame(const Rect&)> Crop;
  // The whole frame packed row by row.
  std::function<RawFrame()> Snapshot;
  // Drops the job's frame reference; called exactly once.
  std::function<void()> Release;
  // The plate detection's statistics sample, paid when the job ends:
  // invalid when the read fails the plate format, duplicate when the plate
  // is back after the plate stacker released it (see PlateVisit).
  OwedSample Sample;
};

// The service's side of the runner; shared by every job.
struct PlateOCRDeps {
  bool HasRecogniser = false;  // session "paddle-ocr-rec"
  bool HasDetector = false;    // session "paddle-ocr-det"
  bool HasCharset = false;
  std::string DetectorProvider;  // of the plate detector session, empty when missing
  std::string OCRProvider;       // of the recogniser session
  bool Normalise = false;        // OCRNormalise
  // The OCR pipeline over a packed BGR crop, results most confident first.
  std::function<Result<std::vector<OCRReading>>(const RawFrame&)> OCR;
  Dedup* Duplicates = nullptr;
  DetectionCache* Cache = nullptr;
  PlateStacker* Plates = nullptr;
  std::function<void(const PlateObservation&)> ObservePlate;  // the entity bridge
  // Empty when the tuning wiring has no reward collector.
  std::function<void(std::string_view deviceID, SysTime at, PlateRewardSignal, double value)> Reward;
  AuditFunc Audit;
};

// The worker function of "plate-ocr".
void RunPlateOCR(PlateOCRJob job, const PlateOCRDeps& deps);

}  // namespace fp::inference
