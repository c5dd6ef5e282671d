#pragma once
// Every setting outside the eight core settings, read once at start-up
// from the environment, a value saved in the settings file winning for a
// setting of the registry (SettingsEnv). An unreadable value silently gives its default
// (the member's initial value below). A setting marked positive takes its
// default for a configured 0 or less as it is read, so no consumer decodes
// it again; the others are kept as read, and the accessor methods apply the
// fallbacks stated there.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/env.h"

namespace fp::config {

struct StartupSettings {
  // The CPU count at process start (affinity mask and thread defaults).
  int CPUCount = 1;

  // Core, store and guards.
  int64_t SSEWriteTimeoutMS = 5000;             // positive
  int64_t SlowQueryThresholdMS = 100;           // positive
  std::string ChaosEnabled;  // raw; the harness turns on only for "true" in any case
  int64_t WALCheckpointIntervalSeconds = 3600;  // positive
  int64_t DBIntegrityIntervalSeconds = 86400;   // positive
  int64_t MaxHeapPercent = 70;                  // positive
  int64_t SelfCPUPct = 85;
  int64_t SelfRSSPct = 70;
  int64_t SelfSustainSeconds = 30;
  int64_t ClockSkewThresholdSeconds = 5;        // positive
  std::string PprofListen;
  // Host names the console answers to beyond its built-in ones.
  std::vector<std::string> HTTPAllowedHosts;
  bool InferenceDisabled = false;

  // Video ingest and motion gate.
  bool CameraAdmissionEnabled = true;
  int64_t CameraCapacityCPUHighPct = 85;
  int64_t CameraCapacityCPULowPct = 70;
  int64_t CameraCapacityDwellSeconds = 30;
  bool AdaptiveFPS = true;
  int64_t FramePoolMaxInflight = 32;
  int64_t CaptureMaxWidth = 0;
  int64_t FFmpegStallTimeoutSeconds = 30;
  // Positive, the three.
  int64_t CameraProbeOnlineIntervalSeconds = 300;
  int64_t CameraProbeOfflineIntervalSeconds = 30;
  int64_t CameraQualitySampleIntervalSeconds = 10;
  bool MotionGate = false;
  double MotionGateThreshold = 25;  // positive
  int64_t MotionGateMaxRegions = 4;
  double MotionGateBudgetEPS = 0;
  int64_t MotionGateStationaryIntervalS = 2;
  bool MotionHeatmapEnabled = false;
  int64_t MotionHeatmapGrid = 16;       // positive
  int64_t MotionHeatmapIntervalS = 300;  // positive
  int64_t MotionHeatmapMinMotion = 50;
  double MotionHeatmapMaxDetectRatio = 0.02;
  int64_t MotionHeatmapMinCells = 3;
  int64_t MotionHeatmapMaxPolygons = 5;
  double MotionHeatmapDecay = 0.8;

  // Inference and entities.
  std::string ModelsDir = "/opt/tovik/models";
  std::string YoloModel = "yolo11m-coco";
  std::string FaceEmbeddingModel = "arcface-mobilefacenet-112x112";
  std::vector<std::string> InferenceProviders;  // empty: automatic choice
  int64_t ONNXIntraThreads = 0;  // above 0: threads of each model session
  int64_t ONNXInterThreads = 1;
  int64_t InferenceWorkersYoloCoco = 0;  // above 0: workers of "coco-detection"
  int64_t InferenceWorkersPlateDet = 0;
  int64_t InferenceWorkersPlateOCR = 0;
  int64_t InferenceWorkersFaceDet = 0;
  bool InferenceCPUAffinity = false;
  float MinConfidence = 0.9f;
  int64_t EventDedupWindowSeconds = 60;  // positive
  bool CascadeGating = true;
  bool PlatePerVehicle = true;
  bool StackerEmitAlongsideEntity = false;
  float FrameWidthMeters = 10;
  int64_t EntityTTLSeconds = 3;        // not positive: the entity manager's default (EntityTTL)
  int64_t EntityMaxAgeSeconds = 30;    // not positive: the entity manager's default (EntityMaxAge)

  // Auto-tuning.
  std::string TuningPolicy = "rules";  // lower-cased as read
  double BanditRebootDecay = 0.7;
  bool ServerTuningUpload = false;
  std::string ServerTuningUploadURL;     // empty: derived from the base URL
  std::string ServerTuningRecommendURL;  // empty: derived from the base URL

  // Cloud links.
  std::optional<int64_t> UploadRateLimitEPS;  // set: pinned rate; none: adaptive
  int64_t UploadRateLimitBurst = 100;
  // Positive, the four.
  int64_t UploadMaxConcurrency = 4;
  int64_t EventAgingIntervalSeconds = 3600;
  int64_t EventAgingTTLSeconds = 604800;
  bool TelemetryEnabled = true;
  int64_t HeartbeatIntervalSeconds = 60;
  std::chrono::seconds AutoupdateTick{60};
  std::string UpdaterDockerScript;
  std::string UpdaterMenderCmd;
  std::string UpdaterAptCmd;
  std::string UpdateWindow;
  std::string UpdateTimezone;
  // Where the speed test fetches its list of test servers; empty: none
  // configured, so every run fails with "no servers available".
  std::string SpeedtestServerListURL;

  // Values in force, as durations, or after each setting's fallback rule.
  std::chrono::milliseconds SSEWriteTimeout() const { return std::chrono::milliseconds(SSEWriteTimeoutMS); }
  std::chrono::milliseconds SlowQueryThreshold() const { return std::chrono::milliseconds(SlowQueryThresholdMS); }
  std::chrono::seconds CameraQualitySampleInterval() const {
    return std::chrono::seconds(CameraQualitySampleIntervalSeconds);
  }
  // Below 0: no stall watchdog (absent); 0: 30 s.
  std::optional<std::chrono::seconds> FFmpegStallTimeout() const;
  std::chrono::seconds EventDedupWindow() const { return std::chrono::seconds(EventDedupWindowSeconds); }
  // Absent when not positive: the entity manager keeps its own default.
  std::optional<std::chrono::seconds> EntityTTL() const;
  std::optional<std::chrono::seconds> EntityMaxAge() const;
  double MotionDiffThreshold() const { return MotionGateThreshold; }
  int64_t MotionGateRegionLimit() const;                  // below 1: 1
  bool StationaryTrackerOn() const { return MotionGateStationaryIntervalS >= 1; }
  bool MotionBudgetOn() const { return MotionGateBudgetEPS > 0; }
  int64_t MotionHeatmapGridCells() const { return MotionHeatmapGrid; }
  std::chrono::seconds MotionHeatmapInterval() const { return std::chrono::seconds(MotionHeatmapIntervalS); }
  // The suggested masks kept of a derivation; absent when not positive:
  // every one.
  std::optional<int> MotionHeatmapPolygonLimit() const;
  bool BanditPolicySelected() const { return TuningPolicy == "bandit"; }
  bool BanditRebootDecayApplies() const { return BanditRebootDecay > 0 && BanditRebootDecay <= 1; }
  int64_t UploadConcurrency() const { return UploadMaxConcurrency; }
  std::chrono::seconds EventAgingInterval() const { return std::chrono::seconds(EventAgingIntervalSeconds); }
  std::chrono::seconds EventAgingTTL() const { return std::chrono::seconds(EventAgingTTLSeconds); }
  std::chrono::seconds HeartbeatInterval() const { return std::chrono::seconds(HeartbeatIntervalSeconds); }
  // The configured URL, else base + "/v1/sensors/edge-servers/" + agent id
  // (escaped) + suffix.
  std::string TuningUploadURL(std::string_view base_url, std::string_view agent_id) const;
  std::string TuningRecommendURL(std::string_view base_url, std::string_view agent_id) const;

  bool operator==(const StartupSettings&) const = default;
};

// Reads every start-up setting from env.
StartupSettings ReadStartupSettings(const Env& env, int cpu_count);
// The same from the settings file cfg was loaded with over the process
// environment, and the CPUs this process may use.
StartupSettings ReadStartupSettings(const Config& cfg);

// CPUs this process may run on (its affinity mask), at least 1.
int ProcessCPUCount();

// Host and port of the telemetry stream from the ingest base URL.
std::string FerrandHostPort(std::string_view base_url);

}  // namespace fp::config
