/*
 * Runs one JPEG through object, face and plate detection in turn and returns what it found, while
 * pushing the same findings with their crops through the service state. Boxes flow forward:
 * persons from the object stage can become parents of faces, and vehicles, directly or through the
 * cache, parents of plates, so the stage order matters. A stage whose session is absent is
 * skipped; one whose run fails is audited and the later ones go on. One shared lock and one
 * timestamp cover the whole run.
 */
#include <turbojpeg.h>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/strings.h"
#include "core/timefmt.h"
#include "inference/face_detect.h"
#include "inference/object_detect.h"
#include "inference/parent.h"
#include "inference/plate_detect.h"
#include "inference/plate_reading.h"
#include "inference/service.h"
#include "inference/service_state.h"
#include "jsonpool/jsonpool.h"

namespace fp::inference {

namespace {

constexpr const char* kFrom = "probe";

nlohmann::json Box(const Rect& r) { return {{"X", JSONNumber(r.X)}, {"Y", JSONNumber(r.Y)}, {"W", JSONNumber(r.W)}, {"H", JSONNumber(r.H)}}; }

std::string Marshal(const nlohmann::json& j) { return jsonpool::Marshal(j).value_or("{}"); }

ProbeDetection Record(std::string kind, const Rect& box, float score, const std::string& at) {
  ProbeDetection d;
  d.Kind = std::move(kind);
  d.X = box.X;
  d.Y = box.Y;
  d.W = box.W;
  d.H = box.H;
  d.Score = score;
  d.At = at;
  return d;
}

bool Listed(const DetectorEntry& e, const char* kind, int cls) {
  auto it = e.KindClassMap.find(kind);
  if (it == e.KindClassMap.end()) return false;
  for (int c : it->second) {
    if (c == cls) return true;
  }
  return false;
}

size_t UpperLen(std::string_view text) { return TrimSpace(text).size(); }

}  // namespace

// The handle is released on each path after its creation, and error text is copied out before
// tjDestroy because it may live inside the handle.
Result<RawFrame> DecodeJPEGToFrame(std::string_view jpeg) {
  tjhandle h = tjInitDecompress();
  if (h == nullptr) return Fail("jpeg decode: " + std::string(tjGetErrorStr()));
  auto* src = reinterpret_cast<const unsigned char*>(jpeg.data());
  int w = 0, hgt = 0, sub = 0, cs = 0;
  if (tjDecompressHeader3(h, src, static_cast<unsigned long>(jpeg.size()), &w, &hgt, &sub, &cs) != 0) {
    std::string err = tjGetErrorStr2(h);
    tjDestroy(h);
    return Fail("jpeg decode: " + err);
  }
  if (w <= 0 || hgt <= 0) {
    tjDestroy(h);
    return Fail("jpeg decode: empty image");
  }
  RawFrame f;
  f.Width = w;
  f.Height = hgt;
  // The cast comes first so that the product is computed in size_t: 30000 x 30000 x 3 is
  // 2,700,000,000, beyond a 32-bit int.
  f.BGR.resize(static_cast<size_t>(w) * hgt * 3);
  // A pitch of 3 * w means rows without padding, which matches the buffer size above. TurboJPEG
  // also returns nonzero for warnings, such as a truncated image, so those frames are refused too.
  if (tjDecompress2(h, src, static_cast<unsigned long>(jpeg.size()), f.BGR.data(), w, 3 * w, hgt, TJPF_BGR, 0) != 0) {
    std::string err = tjGetErrorStr2(h);
    tjDestroy(h);
    return Fail("jpeg decode: " + err);
  }
  tjDestroy(h);
  return f;
}

// Passing the this pointer shares no ownership, so the service must outlive the returned object.
// The inference:: prefix is needed because inside the class the bare name means this method.
std::shared_ptr<ProbeInferer> Service::ProbeInferer(std::string deviceID) {
  return std::make_shared<inference::ProbeInferer>(this, std::move(deviceID));
}

// The context is not consulted, so cancelling it does not stop a run. ProbeDetect reports trouble
// as an empty or shorter list, so no error is returned here.
Result<std::vector<ProbeDetection>> ProbeInferer::Detect(const Context&, std::string_view jpeg) const {
  return svc_->ProbeDetect(deviceID_, jpeg);
}

// An empty result can mean closed sessions, no state or emitter, an undecodable image or simply
// nothing found; the caller can't tell these apart.
std::vector<ProbeDetection> Service::ProbeDetect(const std::string& dev, std::string_view jpeg) {
  std::vector<ProbeDetection> out;
  // Held until return: a thread that wants sessionsMu_ exclusively waits for the whole run, while
  // other probes can share it. It must be taken before sessionsOpen_ is read.
  std::shared_lock open(sessionsMu_);
  auto st = Current();
  if (!sessionsOpen_ || !st || !st->Emitter) return out;
  auto decoded = DecodeJPEGToFrame(jpeg);
  if (!decoded) return out;
  const RawFrame frame = std::move(*decoded);
  const Image img = Image::Of(frame);
  const SysTime t = clock_->Now();
  const std::string at = FormatRFC3339(t);
  const tuning::Tuning knobs = TuningFor(dev);
  const float minConf = MinConfidenceValue();
  auto cache = Cache();
  auto sample = [&](const char* detector, float score) {
    PushSample(dev, detector, DetectorSample{t, score, false, false, -1, 0});
  };
  auto session = [&](const std::string& name) -> SessionPtr {
    auto it = st->Sessions.find(name);
    return it == st->Sessions.end() ? nullptr : it->second;
  };
  auto entry = [&](const std::string& name) -> DetectorEntry {
    auto it = st->Entries.find(name);
    return it == st->Entries.end() ? DetectorEntry{} : it->second;
  };
  auto inputFor = [&](const std::string& kind, const std::string& payload, std::vector<NamedCrop> crops) {
    EmitInput in;
    in.DeviceID = dev;
    in.Kind = kind;
    in.CapturedAt = t;
    in.PayloadJSON = payload;
    in.Snapshot = ToPicture(frame);
    in.Crops = std::move(crops);
    return in;
  };

  // Objects.
  std::vector<Rect> vehicles, persons;
  const std::string coco = CocoModelName();
  if (auto s = session(coco)) {
    const DetectorEntry e = entry(coco);
    auto dets = RunYOLO(s.get(), img, knobs.CocoThreshold, e);
    if (!dets) {
      Audit("inference.inference_failed", JsonObject()
                                                .Str("model", coco)
                                                .Str("error", dets.error().Text())
                                                .Str("from", "probe")
                                                .Text());
    } else {
      // Parent boxes are gathered before the confidence filter. With a CocoThreshold of 0.3 and a
      // minConf of 0.5, a person at 0.4 is not reported but can still be the parent of a face.
      for (const auto& d : *dets) {
        if (Listed(e, "vehicle", d.Class)) vehicles.push_back(d.BBox);
        if (Listed(e, "person", d.Class)) persons.push_back(d.BBox);
      }
      // Stored before the plate stage, which reads the cache with the same device and time. Empty
      // lists are stored as well.
      if (cache) cache->Put(dev, t, vehicles, persons);
      for (const auto& d : *dets) {
        // The negated comparison drops a NaN score too; a score equal to minConf does not pass.
        if (!(d.Score > minConf)) continue;
        // A class listed under both kinds is reported once, as a vehicle, though its box went into
        // both lists above.
        const char* kind = Listed(e, "vehicle", d.Class) ? "vehicle" : Listed(e, "person", d.Class) ? "person" : nullptr;
        if (kind == nullptr) continue;
        sample("coco", d.Score);
        std::string cls = d.Class >= 0 && d.Class < static_cast<int>(e.ClassNames.size()) ? e.ClassNames[d.Class] : "";
        nlohmann::json p = {{"bbox", Box(d.BBox)},
                            {"class", cls},
                            {"from", kFrom},
                            {"model", {{"name", coco}, {"version", e.Version}, {"provider", s->Provider()}}},
                            {"score", JSONNumber(d.Score)}};
        std::vector<NamedCrop> crops;
        crops.push_back(NamedCrop{kind, ToPicture(CropBGR(img, d.BBox))});
        st->Detections->Push(dev, kind, d.BBox, d.Score, inputFor(kind, Marshal(p), std::move(crops)));
        auto rec = Record(kind, d.BBox, d.Score, at);
        rec.Class = cls;
        rec.Crops = {kind};
        out.push_back(std::move(rec));
      }
    }
  }

  // Faces.
  if (auto s = session(kFaceDetectorModel)) {
    const DetectorEntry e = entry(kFaceDetectorModel);
    auto outs = RunSCRFDSession(s.get(), img, e);
    if (!outs) {
      Audit("inference.inference_failed",
            JsonObject()
                .Str("model", "scrfd-10g-bnkps")
                .Str("error", outs.error().Text())
                .Str("from", "probe")
                .Text());
    } else {
      const int side = e.ImgSz;
      // Both calls must get the same side: decoding works in model input coordinates, and the
      // second call maps the boxes back to image pixels.
      auto faces = UnletterboxFaces(DecodeSCRFD(*outs, side, knobs.SCRFDThreshold), side, img.Width, img.Height);
      for (const auto& f : faces) {
        if (!(f.Score > minConf)) continue;
        sample("face", f.Score);
        auto parent = FindParent(persons, f.BBox);
        // When FindParent gives nothing, the crop labelled person is cut from the inflated face
        // box, so it does not prove that a person was detected.
        Rect person = parent ? *parent : InflateBBox(f.BBox, 5);
        nlohmann::json p = {{"bbox", Box(f.BBox)},
                            {"from", kFrom},
                            {"model", {{"name", kFaceDetectorModel}, {"version", e.Version}, {"provider", s->Provider()}}},
                            {"score", JSONNumber(f.Score)}};
        std::vector<NamedCrop> crops;
        crops.push_back(NamedCrop{"face", ToPicture(CropBGR(img, f.BBox))});
        crops.push_back(NamedCrop{"person", ToPicture(CropBGR(img, person))});
        st->Detections->Push(dev, "face", f.BBox, f.Score, inputFor("face", Marshal(p), std::move(crops)));
        auto rec = Record("face", f.BBox, f.Score, at);
        rec.Crops = {"face", "person"};
        out.push_back(std::move(rec));
      }
    }
  }

  // Plates.
  if (auto s = session(kPlateDetectorModel)) {
    const DetectorEntry e = entry(kPlateDetectorModel);
    std::optional<CacheEntry> cached = cache ? cache->Get(dev, t) : std::nullopt;
    // Points into cached, which must stay alive through the call below; null stands for no cache
    // entry.
    const std::vector<Rect>* cachedVehicles = cached ? &cached->Vehicles : nullptr;
    auto plates = DetectPlatesPerVehicle(img, s.get(), knobs.PlateThreshold, e, cachedVehicles,
                                         opts_.PlatePerVehicleDisabled);
    if (!plates) {
      Audit("inference.inference_failed", JsonObject()
                                                .Str("model", "yolov8-plate-detector")
                                                .Str("error", plates.error().Text())
                                                .Str("from", "probe")
                                                .Text());
    } else {
      auto det = session("paddle-ocr-det");
      auto rec = session("paddle-ocr-rec");
      for (const auto& pl : *plates) {
        // Sampled before OCR, so a plate that can't be read still counts. Unlike in the other
        // stages, minConf is not applied to plates.
        sample("plate", pl.Score);
        if (!det || !rec || !st->Charset || st->Charset->empty()) {
          Audit("inference.ocr_unavailable", JsonObject().Str("reason", "det/rec/charset missing").Str("from", "probe").Text());
          continue;
        }
        // The padded crop feeds OCR and later becomes the plate picture, while the reported box
        // stays the unpadded one.
        RawFrame crop = CropBGR(img, PaddedPlateBBox(pl.BBox, kPlateCropMargin));
        if (crop.Empty()) continue;
        OCRPipelineOpts o;
        o.Det = det.get();
        o.Rec = rec.get();
        o.DetModel = entry("paddle-ocr-det");
        o.RecModel = entry("paddle-ocr-rec");
        o.Charset = st->Charset;
        o.DisableTinyPlateUpscale = opts_.OCRTinyUpscaleDisabled;
        auto readings = OcrPipeline(crop.BGR.data(), crop.BGR.size(), crop.Width, crop.Height, o);
        if (!readings) {
          Audit("inference.ocr_failed",
                JsonObject().Str("error", readings.error().Text()).Str("from", "probe").Text());
          continue;
        }
        if (readings->empty()) continue;
        const auto& first = readings->front();
        // The validity goes into the payload and does not filter: a 7-byte text that fails
        // validation is still emitted.
        auto v = ValidatePlate(first.Text, opts_.OCRNormalise);
        // Upper-casing keeps the byte length, so only the trimmed length counts.
        if (UpperLen(first.Text) != 7) continue;
        auto parent = FindParent(vehicles, pl.BBox);
        // This frame's vehicles come first, then the cached ones, then the inflated plate box, so
        // a reading gets a vehicle crop even without a detected vehicle.
        if (!parent && cached) parent = FindParent(cached->Vehicles, pl.BBox);
        Rect vehicle = parent ? *parent : InflateBBox(pl.BBox, 5);
        nlohmann::json p = {{"format", v.Format},
                            {"from", kFrom},
                            {"mercosul_valid", v.Valid},
                            {"models", {{"detector_provider", s->Provider()}, {"ocr_provider", rec->Provider()}}},
                            {"ocr_score", JSONNumber(first.Confidence)},
                            {"ocr_text", first.Text},
                            {"plate_bbox", Box(pl.BBox)},
                            {"plate_score", JSONNumber(pl.Score)}};
        PlateReading r;
        r.DeviceID = dev;
        r.Text = first.Text;
        r.Confidence = first.Confidence;
        r.BBox = pl.BBox;
        r.At = t;
        r.PayloadJSON = Marshal(p);
        r.Snapshot = frame;
        r.Crops.push_back(NamedCrop{"vehicle", ToPicture(CropBGR(img, vehicle))});
        r.Crops.push_back(NamedCrop{"plate", ToPicture(std::move(crop))});
        st->Plates->Push(std::move(r));
        // The record's score is the OCR confidence; the detector's own score is in the payload as
        // plate_score.
        auto record = Record("plate", pl.BBox, first.Confidence, at);
        record.Text = first.Text;
        record.Crops = {"vehicle", "plate"};
        out.push_back(std::move(record));
      }
    }
  }
  return out;
}

}  // namespace fp::inference
