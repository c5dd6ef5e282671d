#include "inference/plate_reading.h"

#include "inference/parent.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/strings.h"
#include "jsonpool/jsonpool.h"

namespace fp::inference {

namespace {

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char ToUpperASCII(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

char LetterToDigit(char c) {
  switch (c) {
    case 'O': return '0';
    case 'I': return '1';
    case 'B': return '8';
    case 'S': return '5';
    case 'Z': return '2';
    case 'G': return '6';
    default: return c;
  }
}

char DigitToLetter(char c) {
  switch (c) {
    case '0': return 'O';
    case '1': return 'I';
    case '8': return 'B';
    case '5': return 'S';
    case '2': return 'Z';
    case '6': return 'G';
    default: return c;
  }
}


// Releases the job's frame once, whichever way the job ends.
struct ReleaseOnce {
  std::function<void()>& release;
  ~ReleaseOnce() {
    if (release) {
      auto f = std::move(release);
      release = nullptr;
      f();
    }
  }
};

}  // namespace

nlohmann::json JSONNumber(float f) {
  if (std::isfinite(f) && f == std::trunc(f) && std::fabs(f) < 1e15f) return static_cast<int64_t>(f);
  std::string s = fmt::format("{}", f);
  return std::strtod(s.c_str(), nullptr);
}

bool MatchesMercosul(std::string_view s) {
  return s.size() == 7 && IsUpper(s[0]) && IsUpper(s[1]) && IsUpper(s[2]) && IsDigit(s[3]) && IsUpper(s[4]) &&
         IsDigit(s[5]) && IsDigit(s[6]);
}

bool MatchesPreMercosul(std::string_view s) {
  return s.size() == 7 && IsUpper(s[0]) && IsUpper(s[1]) && IsUpper(s[2]) && IsDigit(s[3]) && IsDigit(s[4]) &&
         IsDigit(s[5]) && IsDigit(s[6]);
}

std::string NormalisePlate(std::string_view text) {
  std::string s(text);
  if (s.size() != 7) return s;
  for (int i : {3, 5, 6}) s[i] = LetterToDigit(s[i]);
  for (int i : {0, 1, 2, 4}) s[i] = DigitToLetter(s[i]);
  return s;
}

PlateValidation ValidatePlate(std::string_view text, bool normalise) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c == '-' || c == ' ') continue;
    s.push_back(ToUpperASCII(c));
  }
  if (normalise) s = NormalisePlate(s);
  if (MatchesMercosul(s)) return {true, kFormatMercosul};
  if (MatchesPreMercosul(s)) return {true, kFormatPreMercosul};
  return {false, ""};
}

Rect PaddedPlateBBox(const Rect& box, float margin) {
  Rect r{box.X - margin * box.W, box.Y - margin * box.H, box.W * (1 + 2 * margin), box.H * (1 + 2 * margin)};
  if (r.X < 0) {
    r.W += r.X;
    r.X = 0;
  }
  if (r.Y < 0) {
    r.H += r.Y;
    r.Y = 0;
  }
  if (r.X + r.W > 1) r.W = 1 - r.X;
  if (r.Y + r.H > 1) r.H = 1 - r.Y;
  return r;
}

std::string PlatePayloadJSON(const PlatePayload& p) {
  nlohmann::json j = {
      {"format", p.Format},
      {"mercosul_valid", p.MercosulValid},
      {"models", {{"detector_provider", p.DetectorProvider}, {"ocr_provider", p.OCRProvider}}},
      {"ocr_score", JSONNumber(p.OCRScore)},
      {"ocr_text", p.OCRText},
      {"plate_bbox", {{"X", JSONNumber(p.PlateBBox.X)}, {"Y", JSONNumber(p.PlateBBox.Y)}, {"W", JSONNumber(p.PlateBBox.W)}, {"H", JSONNumber(p.PlateBBox.H)}}},
      {"plate_score", JSONNumber(p.PlateScore)},
  };
  // The pooled writer replaces invalid UTF-8 instead of failing; an
  // encoding failure beyond that cannot happen with these value types.
  return jsonpool::Marshal(j).value_or("{}");
}


void RunPlateOCR(PlateOCRJob job, const PlateOCRDeps& deps) {
  ReleaseOnce release{job.Release};
  auto reward = [&](PlateRewardSignal sig, double v) {
    if (deps.Reward) deps.Reward(job.DeviceID, job.CapturedAt, sig, v);
  };

  if (!deps.HasRecogniser || !job.PlateBBox) return;
  const Rect plateBox = *job.PlateBBox;
  RawFrame plateCrop = job.Crop ? job.Crop(PaddedPlateBBox(plateBox, kPlateCropMargin)) : RawFrame{};
  if (plateCrop.Empty()) return;
  if (!deps.HasDetector || !deps.HasCharset || !deps.OCR) {
    Audit(deps.Audit, "inference.ocr_unavailable", JsonObject().Str("reason", "det/rec/charset missing").Text());
    return;
  }

  auto results = deps.OCR(plateCrop);
  if (!results) {
    Audit(deps.Audit, "inference.ocr_failed", JsonObject().Str("error", results.error().Text()).Text());
    return;
  }
  if (results->empty()) return;
  const OCRReading& first = results->front();
  PlateValidation v = ValidatePlate(first.Text, deps.Normalise);
  reward(PlateRewardSignal::PlateValidation, v.Valid ? 1.0 : 0.0);
  if (!v.Valid) job.Sample.MarkInvalid();

  // Plates of both formats are 7 characters; anything else is a misread.
  if (TrimSpace(first.Text).size() != 7) {
    job.Sample.MarkInvalid();
    return;
  }

  // The filter keeps repeats from the plate stacker, which would release
  // them as extra plate events; the entity manager sees every reading below,
  // since a later one of the same visit may be the better one.
  const bool fresh =
      !deps.Duplicates || deps.Duplicates->Allow(DedupEntry{job.DeviceID, "plate", plateBox, first.Text, job.CapturedAt});
  PlateVisit visit;
  if (!fresh) {
    reward(PlateRewardSignal::TemporalConsistency, 1.0);
    if (deps.Plates) visit = deps.Plates->Track(job.DeviceID, first.Text, job.CapturedAt);
  } else if (deps.Plates) {
    std::string payload = PlatePayloadJSON(PlatePayload{v.Format, v.Valid, deps.DetectorProvider, deps.OCRProvider,
                                                        first.Confidence, first.Text, plateBox, job.PlateScore});
    std::optional<Rect> vehicle;
    if (deps.Cache) {
      if (auto entry = deps.Cache->Get(job.DeviceID, job.CapturedAt, job.View)) {
        vehicle = FindParent(entry->Vehicles, plateBox);
      }
    }
    const Rect vehicleBox = vehicle ? *vehicle : InflateBBox(plateBox, 5);
    PlateReading r;
    r.DeviceID = job.DeviceID;
    r.Text = first.Text;
    r.Confidence = first.Confidence;
    r.BBox = plateBox;
    r.View = job.View;
    r.At = job.CapturedAt;
    r.PayloadJSON = std::move(payload);
    if (job.Snapshot) r.Snapshot = job.Snapshot();
    r.Crops.push_back(NamedCrop{"vehicle", ToPicture(job.Crop(vehicleBox))});
    r.Crops.push_back(NamedCrop{"plate", ToPicture(plateCrop)});
    visit = deps.Plates->Push(std::move(r));
  }
  // Repeats inside one visit are what a plate task reading every frame
  // sees all the time; only a plate back after its group was released is
  // one the plate window could have merged.
  if (visit.Repeat) job.Sample.MarkDuplicate();

  if (deps.ObservePlate) {
    // The vehicle it joins was found in another task's view: the entity
    // manager compares boxes in the whole picture.
    deps.ObservePlate(PlateObservation{job.DeviceID, first.Text, v.Format, ViewToPicture(job.View, plateBox),
                                       job.PlateScore, first.Confidence, std::move(plateCrop), job.CapturedAt});
  }
  if (fresh) reward(PlateRewardSignal::Emitted, 1.0);
}

}  // namespace fp::inference
