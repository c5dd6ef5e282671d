/*
 * Runs one object, plate or face pass over a captured frame and hands the results to the hooks.
 * Each pass takes the job's frame, looks up its model and session by name, runs inference, audits
 * a failed run and reports the detections that remain. The object pass stores its vehicle and
 * person boxes through CachePut; the plate and face passes first ask a recency gate, then read
 * those boxes back through CacheGet for the same device, time and view. The runner changes none of
 * its own members after construction, so concurrent calls share only what the models and hooks
 * reach.
 */
#include "inference/detect_runner.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/strings.h"
#include "inference/detection_cache.h"
#include "inference/face_detect.h"
#include "inference/face_embed.h"
#include "inference/plate_detect.h"
#include "jsonpool/jsonpool.h"

namespace fp::inference {

namespace {

// A 32-bit float as JSON writes it: its shortest decimal form.
nlohmann::json Float32(float v) {
  // JSON has no NaN or infinity, so a non-finite value is written as 0.
  if (!std::isfinite(v)) return 0.0;
  // Widening 0.95f straight to double would print about 0.949999988; going through the text "0.95"
  // gives the double that prints as 0.95.
  return std::stod(fmt::format("{}", v));
}

// A kind without a list matches no class, and a class id may be listed under several kinds.
bool Listed(const DetectorEntry& e, const char* kind, int cls) {
  auto it = e.KindClassMap.find(kind);
  return it != e.KindClassMap.end() && std::find(it->second.begin(), it->second.end(), cls) != it->second.end();
}

void AuditFailure(const AuditFunc& audit, std::string_view model, const Error& err) {
  Audit(audit, "inference.inference_failed",
        JsonObject().Str("model", model).Str("error", err.Text()).Text());
}

}  // namespace

// The JSON object sorts its own keys, so the order of the assignments below does not affect the
// text.
std::string DetectionPayload(const Rect& box, const std::optional<std::string>& className,
                             std::string_view model, std::string_view version, std::string_view provider,
                             float score) {
  nlohmann::json j = nlohmann::json::object();
  j["bbox"] = {{"X", Float32(box.X)}, {"Y", Float32(box.Y)}, {"W", Float32(box.W)}, {"H", Float32(box.H)}};
  // An empty name still writes "class":""; only nullopt leaves the key out.
  if (className) j["class"] = *className;
  j["model"] = {{"name", std::string(model)}, {"version", std::string(version)}, {"provider", std::string(provider)}};
  j["score"] = Float32(score);
  // If marshalling fails the event still carries a valid, empty JSON object.
  auto out = jsonpool::Marshal(j);
  return out ? *out : std::string("{}");
}

DetectorRunners::DetectorRunners(DetectorOptions opts, DetectorModels models, DetectorHooks hooks)
    : opts_(std::move(opts)), models_(std::move(models)), hooks_(std::move(hooks)) {}

// Exactly 0 selects 0.9, so a floor of zero can't be configured. Callers skip the comparison when
// the result is negative, and compare strictly otherwise: a score equal to the floor is dropped.
float DetectorRunners::MinConfidence() const {
  if (opts_.MinConfidence == 0) return 0.9f;
  return opts_.MinConfidence;
}

// With gating on and no recency hook the answer is false, so the pass doesn't run at all.
bool DetectorRunners::CascadeAllows(const DetectorHooks::RecentFunc& recent, std::string_view deviceID,
                                    SysTime t) const {
  if (!opts_.CascadeGating) return true;
  return recent && recent(deviceID, t, opts_.CascadeGateWindow);
}

// Without a provider the struct's own defaults apply: 0.25 for objects, 0.5 for plates and faces.
DetectorThresholds DetectorRunners::ThresholdsFor(std::string_view deviceID) const {
  return hooks_.Thresholds ? hooks_.Thresholds(deviceID) : DetectorThresholds{};
}

void DetectorRunners::Reward(std::string_view deviceID, DetectorSignal kind, SysTime at) const {
  if (hooks_.PushReward) hooks_.PushReward(deviceID, kind, 1.0, at);
}

void DetectorRunners::RunCocoDetection(std::string_view deviceID, std::string_view task,
                                       streamcapture::FrameRef frame, const std::vector<Rect>& regions) {
  const std::string model = opts_.CocoModel.empty() ? kDefaultCocoModel : opts_.CocoModel;
  const DetectorEntry* entry = models_.Entry ? models_.Entry(model) : nullptr;
  TensorRunner* session = models_.Session ? models_.Session(model) : nullptr;
  // An absent model, session or frame ends the pass without an audit record; only a failed run is
  // audited.
  if (entry == nullptr || session == nullptr || !frame) return;
  const float threshold = ThresholdsFor(deviceID).CocoThreshold;
  const Image img = Image::Of(frame.Get());
  auto found = regions.empty() ? RunYOLO(session, img, threshold, *entry)
                               : DetectCocoInRegions(session, img, regions, threshold, *entry, hooks_.Audit);
  if (!found) {
    AuditFailure(hooks_.Audit, model, found.error());
    return;
  }
  const SysTime t = frame->CapturedAt;
  const Rect view = ViewOf(*frame);
  // The cache is filled before the task filter and the confidence floor. A car at 0.3 passes the
  // 0.25 threshold and is cached for the plate pass, although a 0.9 floor keeps it from being
  // emitted.
  if (hooks_.CachePut) {
    std::vector<Rect> vehicles, persons;
    for (const auto& d : *found) {
      if (Listed(*entry, "vehicle", d.Class)) vehicles.push_back(d.BBox);
      if (Listed(*entry, "person", d.Class)) persons.push_back(d.BBox);
    }
    hooks_.CachePut(deviceID, t, view, vehicles, persons);
  }
  auto taskIt = entry->KindClassMap.find(std::string(task));
  // A task with no class list emits nothing, but its frame has already been cached above.
  if (taskIt == entry->KindClassMap.end()) return;
  const float minConf = MinConfidence();
  const std::string provider = session->Provider();
  for (const auto& d : *found) {
    if (std::find(taskIt->second.begin(), taskIt->second.end(), d.Class) == taskIt->second.end()) continue;
    if (minConf >= 0 && !(d.Score > minConf)) continue;
    // A class id outside ClassNames gets an empty name instead of an out-of-range read.
    const std::string className =
        d.Class >= 0 && d.Class < static_cast<int>(entry->ClassNames.size()) ? entry->ClassNames[d.Class] : "";
    EmitInput in;
    in.DeviceID = std::string(deviceID);
    in.Kind = std::string(task);
    in.CapturedAt = t;
    in.PayloadJSON = DetectionPayload(d.BBox, className, model, entry->Version, provider, d.Score);
    // The snapshot is packed row by row, because a frame that is a view of a larger one has a
    // stride wider than its own pixels.
    in.Snapshot = ToPicture(PackBGR(img));
    in.Crops.push_back(NamedCrop{std::string(task), ToPicture(CropBGR(img, d.BBox))});
    in.PrimaryBBox = d.BBox;
    in.View = view;

    // Entities and stationary regions gather boxes of every task's view:
    // they are compared in the whole picture.
    const Rect whole = ViewToPicture(view, d.BBox);
    // Speed stays 0 when the task has no observer.
    float speed = 0;
    if (task == "vehicle" && hooks_.ObserveVehicle) {
      speed = hooks_.ObserveVehicle(deviceID, className, t, whole, d.Score, CropBGR(img, d.BBox));
    } else if (task == "person" && hooks_.ObservePerson) {
      speed = hooks_.ObservePerson(deviceID, CropBGR(img, d.BBox), whole, d.Score, t);
    }
    if (hooks_.ObserveDetection) hooks_.ObserveDetection(deviceID, whole, t);
    StackOutcome st;
    // This is the last use of the event: it is moved into the stacker, so all of its fields must
    // be filled before here.
    if (hooks_.Stack) st = hooks_.Stack(deviceID, task, d.BBox, d.Score, std::move(in));
    if (st.Matched) Reward(deviceID, DetectorSignal::TemporalConsistency, t);
    if (hooks_.PushSample) {
      // The IoU is meaningful only for a match; -1 marks the rest.
      hooks_.PushSample(deviceID, "coco",
                        DetectorSample{t, d.Score, false, false, st.Matched ? st.IoU : -1.0f, speed});
    }
    Reward(deviceID, DetectorSignal::Emitted, t);
  }
}

// Unlike the other two passes, this one applies no MinConfidence floor: each plate
// DetectPlatesPerVehicle returns goes on to reading or sampling.
void DetectorRunners::RunPlateDetection(std::string_view deviceID, streamcapture::FrameRef frame) {
  if (!frame) return;
  const SysTime t = frame->CapturedAt;
  if (!CascadeAllows(hooks_.HasRecentVehicle, deviceID, t)) return;
  const DetectorEntry* entry = models_.Entry ? models_.Entry(kPlateDetectorModel) : nullptr;
  if (entry == nullptr) return;
  // A missing session fails the pass below and is audited for every job.
  TensorRunner* session = models_.Session ? models_.Session(kPlateDetectorModel) : nullptr;
  const float threshold = ThresholdsFor(deviceID).PlateThreshold;
  std::optional<FrameBoxes> cached;
  // The lookup is skipped when per-vehicle search is disabled. A missing record becomes a null
  // vehicle list in the call below.
  if (!opts_.PlatePerVehicleDisabled && hooks_.CacheGet) cached = hooks_.CacheGet(deviceID, t, ViewOf(*frame));
  auto plates = DetectPlatesPerVehicle(Image::Of(frame.Get()), session, threshold, *entry,
                                       cached ? &cached->Vehicles : nullptr, opts_.PlatePerVehicleDisabled);
  if (!plates) {
    AuditFailure(hooks_.Audit, kPlateDetectorModel, plates.error());
    return;
  }
  for (const auto& p : *plates) {
    // With a reading step the sample travels with the reading job, which
    // marks it (an invalid or repeated plate) and pays it however it ends.
    if (hooks_.PushPlateOCR) {
      // Share gives each reading job its own reference, so three plates leave three holders of the
      // frame after this function drops its own.
      hooks_.PushPlateOCR(deviceID, frame.Share(), p.BBox, p.Score);
    } else if (hooks_.PushSample) {
      hooks_.PushSample(deviceID, "plate", DetectorSample{t, p.Score, false, false, -1, 0});
    }
  }
}

void DetectorRunners::RunFaceDetection(std::string_view deviceID, streamcapture::FrameRef frame) {
  if (!frame) return;
  const SysTime t = frame->CapturedAt;
  if (!CascadeAllows(hooks_.HasRecentPerson, deviceID, t)) return;
  const DetectorEntry* entry = models_.Entry ? models_.Entry(kFaceDetectorModel) : nullptr;
  TensorRunner* session = models_.Session ? models_.Session(kFaceDetectorModel) : nullptr;
  if (entry == nullptr || session == nullptr) return;
  const Image img = Image::Of(frame.Get());
  auto outs = RunSCRFDSession(session, img, *entry);
  if (!outs) {
    AuditFailure(hooks_.Audit, kFaceDetectorModel, outs.error());
    return;
  }
  const int S = SCRFDSide(*entry);
  // Decoding works in pixels of the S by S letterboxed input; the second step maps the faces back
  // to the frame, which is why it needs the frame's size.
  auto faces = UnletterboxFaces(DecodeSCRFD(*outs, S, ThresholdsFor(deviceID).SCRFDThreshold), S, frame->Width,
                                frame->Height);
  const Rect view = ViewOf(*frame);
  std::vector<Rect> persons;
  if (hooks_.CacheGet) {
    if (auto rec = hooks_.CacheGet(deviceID, t, view)) persons = std::move(rec->Persons);
  }
  const float minConf = MinConfidence();
  const std::string provider = session->Provider();
  TensorRunner* embedSession = nullptr;
  // Kept as a copy, so it is a valid, default entry even when no embedding model is configured or
  // found.
  DetectorEntry embedEntry;
  if (!opts_.FaceEmbeddingModel.empty() && models_.Session) {
    embedSession = models_.Session(opts_.FaceEmbeddingModel);
    if (const DetectorEntry* e = models_.Entry ? models_.Entry(opts_.FaceEmbeddingModel) : nullptr) embedEntry = *e;
  }
  for (const auto& f : faces) {
    if (minConf >= 0 && !(f.Score > minConf)) continue;
    const int parent = FindParentIndex(persons, f.BBox);
    const Rect personBox = parent >= 0 ? persons[parent] : InflateBBox(f.BBox, 5);
    EmitInput in;
    in.DeviceID = std::string(deviceID);
    in.Kind = "face";
    in.CapturedAt = t;
    in.PayloadJSON = DetectionPayload(f.BBox, std::nullopt, kFaceDetectorModel, entry->Version, provider, f.Score);
    RawFrame faceCrop = CropBGR(img, f.BBox);
    std::vector<float> embedding;
    // The result can be an error or an empty optional. Both leave the embedding empty and the face
    // is still emitted, without an audit record.
    if (auto emb = RunFaceEmbedding(embedSession, faceCrop, embedEntry); emb && emb->has_value()) {
      embedding = std::move(**emb);
    }
    in.Snapshot = ToPicture(PackBGR(img));
    in.Crops.push_back(NamedCrop{"face", ToPicture(faceCrop)});
    in.Crops.push_back(NamedCrop{"person", ToPicture(CropBGR(img, personBox))});
    in.PrimaryBBox = f.BBox;
    in.View = view;
    in.FaceEmbedding = embedding;
    // The crop is moved away here, so the embedding and the event's picture must be made from it
    // first. The embedding is copied into the event because this hook reads it too.
    if (hooks_.ObserveFace) {
      hooks_.ObserveFace(deviceID, embedding, t, ViewToPicture(view, f.BBox), f.Score, f.Landmarks,
                         std::move(faceCrop));
    }
    StackOutcome st;
    if (hooks_.Stack) st = hooks_.Stack(deviceID, "face", f.BBox, f.Score, std::move(in));
    if (st.Matched) Reward(deviceID, DetectorSignal::TemporalConsistency, t);
    if (hooks_.PushSample) {
      hooks_.PushSample(deviceID, "face", DetectorSample{t, f.Score, false, false, st.Matched ? st.IoU : -1.0f, 0});
    }
    Reward(deviceID, DetectorSignal::Emitted, t);
  }
}

}  // namespace fp::inference
