#pragma once
// The worker functions of the "coco-detection", "plate-detection" and
// "face-detection" queues. Each owns the job's frame, which goes back to the
// pool on every path. Everything they report to goes through
// DetectorHooks, so the service wires the detection cache, the stacker, the
// entity bridge, the stationary tracker and the tuning collectors in.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/audit.h"
#include "core/clock.h"
#include "inference/detection.h"
#include "inference/object_detect.h"
#include "inference/tensor.h"
#include "inference/tuning/stats.h"
#include "streamcapture/frame.h"

namespace fp::inference {

inline constexpr const char* kDefaultCocoModel = "yolo11m-coco";
// How recent a vehicle must be for the plate detector to run on its camera.
inline constexpr Duration kDefaultCascadeGateWindow = std::chrono::seconds(2);

struct DetectorOptions {
  std::string CocoModel;            // empty: "yolo11m-coco"
  float MinConfidence = 0;          // 0: 0.9; negative: no floor
  bool CascadeGating = true;
  Duration CascadeGateWindow = kDefaultCascadeGateWindow;  // positive
  bool PlatePerVehicleDisabled = false;
  std::string FaceEmbeddingModel;   // empty: no embeddings
};

// The detector thresholds of one camera (the tuning provider's record).
struct DetectorThresholds {
  float CocoThreshold = 0.25f;
  float PlateThreshold = 0.5f;
  float SCRFDThreshold = 0.5f;
};

// The boxes the object detector recorded for one frame.
struct FrameBoxes {
  std::vector<Rect> Vehicles;
  std::vector<Rect> Persons;
};

// One detection statistic for auto-tuning: its own record, so what the
// detectors report is exactly what the collector keeps (MotionIoU -1 when
// the detection matched nothing).
using DetectorSample = tuning::Sample;

// Reward signal kinds the detectors push (numbered as auto-tuning numbers them).
enum class DetectorSignal { TemporalConsistency = 1, Emitted = 3 };

struct StackOutcome {
  bool Accepted = false;
  bool Matched = false;
  float IoU = -1;
};

// Models and sessions by name; nullptr when absent. The pointers must stay
// valid while a runner call is in progress.
struct DetectorModels {
  std::function<const DetectorEntry*(std::string_view name)> Entry;
  std::function<TensorRunner*(std::string_view name)> Session;
};

// Every hook may be empty: the runner then skips that step (an empty cache
// reads as "no record").
struct DetectorHooks {
  AuditFunc Audit;
  // Detection cache; view is the part of the capture the frame shows, and
  // the boxes are fractions of it both ways.
  std::function<void(std::string_view deviceID, SysTime frameTime, const Rect& view,
                     const std::vector<Rect>& vehicles, const std::vector<Rect>& persons)>
      CachePut;
  std::function<std::optional<FrameBoxes>(std::string_view deviceID, SysTime frameTime, const Rect& view)> CacheGet;
  // Whether the device showed a vehicle (a person) within window before t.
  using RecentFunc = std::function<bool(std::string_view deviceID, SysTime t, Duration window)>;
  RecentFunc HasRecentVehicle;
  RecentFunc HasRecentPerson;
  // Tuning provider, statistics and rewards.
  std::function<DetectorThresholds(std::string_view deviceID)> Thresholds;
  std::function<void(std::string_view deviceID, std::string_view detector, const DetectorSample&)> PushSample;
  std::function<void(std::string_view deviceID, DetectorSignal kind, double value, SysTime at)> PushReward;
  // Detection stacker (PushWithMotion).
  std::function<StackOutcome(std::string_view deviceID, std::string_view kind, const Rect& box, float score,
                             EmitInput input)>
      Stack;
  // Entity bridge; the two observers return the entity's current speed.
  // These and the stationary tracker get boxes of the whole picture, since
  // they compare boxes found in different tasks' views.
  std::function<float(std::string_view deviceID, std::string_view className, SysTime t, const Rect& box,
                      float score, RawFrame crop)>
      ObserveVehicle;
  std::function<float(std::string_view deviceID, RawFrame crop, const Rect& box, float score, SysTime t)>
      ObservePerson;
  std::function<void(std::string_view deviceID, const std::vector<float>& embedding, SysTime t, const Rect& box,
                     float score, const std::array<float, 10>& landmarks, RawFrame crop)>
      ObserveFace;
  // The motion gate's stationary tracker (whole-picture boxes).
  std::function<void(std::string_view deviceID, const Rect& box, SysTime t)> ObserveDetection;
  // Queues a plate-reading job; owns the frame it is given (a dropped job
  // lets it go).
  std::function<void(std::string_view deviceID, streamcapture::FrameRef frame, const Rect& plateBox, float plateScore)>
      PushPlateOCR;
};

class DetectorRunners {
 public:
  DetectorRunners(DetectorOptions opts, DetectorModels models, DetectorHooks hooks);

  // "vehicle" and "person" frames; regions empty means the whole frame.
  void RunCocoDetection(std::string_view deviceID, std::string_view task, streamcapture::FrameRef frame,
                        const std::vector<Rect>& regions);
  void RunPlateDetection(std::string_view deviceID, streamcapture::FrameRef frame);
  void RunFaceDetection(std::string_view deviceID, streamcapture::FrameRef frame);

  const DetectorOptions& Options() const { return opts_; }

 private:
  float MinConfidence() const;
  // With cascade gating on, a plate or face pass runs only where recent
  // says the earlier stage saw its subject within the cascade window.
  bool CascadeAllows(const DetectorHooks::RecentFunc& recent, std::string_view deviceID, SysTime t) const;
  DetectorThresholds ThresholdsFor(std::string_view deviceID) const;
  void Reward(std::string_view deviceID, DetectorSignal kind, SysTime at) const;

  DetectorOptions opts_;
  DetectorModels models_;
  DetectorHooks hooks_;
};

// The event payload of a detection: {"bbox":{"H","W","X","Y"},"class"?,
// "model":{"name","provider","version"},"score"} with keys sorted; the class
// is written when className holds a value.
std::string DetectionPayload(const Rect& box, const std::optional<std::string>& className,
                             std::string_view model, std::string_view version, std::string_view provider,
                             float score);

}  // namespace fp::inference
