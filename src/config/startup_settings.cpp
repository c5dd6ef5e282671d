#include "config/startup_settings.h"

#include <sched.h>

#include <algorithm>
#include <cctype>

#include "core/strings.h"

namespace fp::config {

using std::chrono::milliseconds;
using std::chrono::seconds;

StartupSettings ReadStartupSettings(const Env& env, int cpu_count) {
  StartupSettings s;
  s.CPUCount = std::max(1, cpu_count);

  s.SSEWriteTimeoutMS = EnvInt(env, "PELLWORTH_SSE_WRITE_TIMEOUT_MS", 5000);
  s.SlowQueryThresholdMS = EnvInt(env, "PELLWORTH_SLOW_QUERY_THRESHOLD_MS", 100);
  s.ChaosEnabled = EnvOr(env, "PELLWORTH_CHAOS_ENABLED", "");
  s.WALCheckpointIntervalSeconds = EnvInt(env, "PELLWORTH_WAL_CHECKPOINT_INTERVAL_SECONDS", 3600);
  s.DBIntegrityIntervalSeconds = EnvInt(env, "PELLWORTH_DB_INTEGRITY_INTERVAL_SECONDS", 86400);
  s.MaxHeapPercent = EnvInt(env, "PELLWORTH_MAX_HEAP_PERCENT", 70);
  s.SelfCPUPct = EnvInt(env, "PELLWORTH_SELF_CPU_PCT", 85);
  s.SelfRSSPct = EnvInt(env, "PELLWORTH_SELF_RSS_PCT", 70);
  s.SelfSustainSeconds = EnvInt(env, "PELLWORTH_SELF_SUSTAIN_SECONDS", 30);
  s.ClockSkewThresholdSeconds = EnvInt(env, "PELLWORTH_CLOCK_SKEW_THRESHOLD_SECONDS", 5);
  s.PprofListen = EnvOr(env, "PELLWORTH_PPROF_LISTEN", "");
  s.InferenceDisabled = EnvBool(env, "PELLWORTH_INFERENCE_DISABLED", false);

  s.CameraAdmissionEnabled = EnvBool(env, "PELLWORTH_CAMERA_ADMISSION_ENABLED", true);
  s.CameraCapacityCPUHighPct = EnvInt(env, "PELLWORTH_CAMERA_CAPACITY_CPU_HIGH_PCT", 85);
  s.CameraCapacityCPULowPct = EnvInt(env, "PELLWORTH_CAMERA_CAPACITY_CPU_LOW_PCT", 70);
  s.CameraCapacityDwellSeconds = EnvInt(env, "PELLWORTH_CAMERA_CAPACITY_DWELL_SECONDS", 30);
  s.AdaptiveFPS = SwitchOnByDefault(env, "PELLWORTH_ADAPTIVE_FPS");
  s.FramePoolMaxInflight = EnvInt(env, "PELLWORTH_FRAME_POOL_MAX_INFLIGHT", 32);
  s.CaptureMaxWidth = EnvInt(env, "PELLWORTH_CAPTURE_MAX_WIDTH", 0);
  s.FFmpegStallTimeoutSeconds = EnvInt(env, "PELLWORTH_FFMPEG_STALL_TIMEOUT_SECONDS", 30);
  s.CameraProbeOnlineIntervalSeconds = EnvInt(env, "PELLWORTH_CAMERA_PROBE_ONLINE_INTERVAL_SECONDS", 300);
  s.CameraProbeOfflineIntervalSeconds = EnvInt(env, "PELLWORTH_CAMERA_PROBE_OFFLINE_INTERVAL_SECONDS", 30);
  s.CameraQualitySampleIntervalSeconds = EnvInt(env, "PELLWORTH_CAMERA_QUALITY_SAMPLE_INTERVAL_SECONDS", 10);
  s.MotionGate = SwitchOffByDefault(env, "PELLWORTH_MOTIONGATE");
  s.MotionGateThreshold = EnvFloat(env, "PELLWORTH_MOTIONGATE_THRESHOLD", 0);
  s.MotionGateMaxRegions = EnvInt(env, "PELLWORTH_MOTIONGATE_MAX_REGIONS", 4);
  s.MotionGateBudgetEPS = EnvFloat(env, "PELLWORTH_MOTIONGATE_BUDGET_EPS", 0);
  s.MotionGateStationaryIntervalS = EnvInt(env, "PELLWORTH_MOTIONGATE_STATIONARY_INTERVAL_S", 2);
  s.MotionHeatmapEnabled = SwitchOffByDefault(env, "PELLWORTH_MOTION_HEATMAP_ENABLED");
  s.MotionHeatmapGrid = EnvInt(env, "PELLWORTH_MOTION_HEATMAP_GRID", 16);
  s.MotionHeatmapIntervalS = EnvInt(env, "PELLWORTH_MOTION_HEATMAP_INTERVAL_S", 300);
  s.MotionHeatmapMinMotion = EnvInt(env, "PELLWORTH_MOTION_HEATMAP_MIN_MOTION", 50);
  s.MotionHeatmapMaxDetectRatio = EnvFloat(env, "PELLWORTH_MOTION_HEATMAP_MAX_DETECT_RATIO", 0.02);
  s.MotionHeatmapMinCells = EnvInt(env, "PELLWORTH_MOTION_HEATMAP_MIN_CELLS", 3);
  s.MotionHeatmapMaxPolygons = EnvInt(env, "PELLWORTH_MOTION_HEATMAP_MAX_POLYGONS", 5);
  s.MotionHeatmapDecay = EnvFloat(env, "PELLWORTH_MOTION_HEATMAP_DECAY", 0.8);

  s.ModelsDir = EnvOr(env, "PELLWORTH_MODELS_DIR", "/opt/tovik/models");
  s.YoloModel = EnvOr(env, "PELLWORTH_YOLO_MODEL", "yolo11m-coco");
  s.FaceEmbeddingModel = EnvOr(env, "PELLWORTH_FACE_EMBEDDING_MODEL", "arcface-mobilefacenet-112x112");
  s.InferenceProviders = ParseProviders(env.Lookup("PELLWORTH_INFERENCE_PROVIDERS").value_or(""));
  s.ONNXIntraThreads = EnvInt(env, "PELLWORTH_ONNX_INTRA_THREADS", std::clamp(s.CPUCount, 1, 4));
  s.ONNXInterThreads = EnvInt(env, "PELLWORTH_ONNX_INTER_THREADS", 1);
  s.InferenceWorkersYoloCoco = EnvInt(env, "PELLWORTH_INFERENCE_WORKERS_YOLO_COCO", 0);
  s.InferenceWorkersPlateDet = EnvInt(env, "PELLWORTH_INFERENCE_WORKERS_PLATE_DET", 0);
  s.InferenceWorkersPlateOCR = EnvInt(env, "PELLWORTH_INFERENCE_WORKERS_PLATE_OCR", 0);
  s.InferenceWorkersFaceDet = EnvInt(env, "PELLWORTH_INFERENCE_WORKERS_FACE_DET", 0);
  s.InferenceCPUAffinity = EnvWordIs(env, "PELLWORTH_INFERENCE_CPU_AFFINITY", "off", "on");
  s.MinConfidence = static_cast<float>(EnvFloat(env, "PELLWORTH_MIN_CONFIDENCE", 0.9));
  s.EventDedupWindowSeconds = EnvInt(env, "PELLWORTH_EVENT_DEDUP_WINDOW_SECONDS", 60);
  s.CascadeGating = !EnvWordIs(env, "PELLWORTH_CASCADE_GATING", "on", "off");
  s.PlatePerVehicle = !EnvWordIs(env, "PELLWORTH_PLATE_PER_VEHICLE", "on", "off");
  s.StackerEmitAlongsideEntity = EnvWordIs(env, "PELLWORTH_STACKER_EMIT_ALONGSIDE_ENTITY", "off", "on");
  s.FrameWidthMeters = static_cast<float>(EnvFloat(env, "PELLWORTH_FRAME_WIDTH_METERS", 10));
  s.EntityTTLSeconds = EnvInt(env, "PELLWORTH_ENTITY_TTL_SECONDS", 3);
  s.EntityMaxAgeSeconds = EnvInt(env, "PELLWORTH_ENTITY_MAX_AGE_SECONDS", 30);

  s.TuningPolicy = ToLower(EnvOr(env, "PELLWORTH_TUNING_POLICY", "rules"));
  s.BanditRebootDecay = EnvFloat(env, "PELLWORTH_BANDIT_REBOOT_DECAY", 0.7);
  s.ServerTuningUpload = EnvBool(env, "PELLWORTH_SERVER_TUNING_UPLOAD", false);
  s.ServerTuningUploadURL = EnvOr(env, "PELLWORTH_SERVER_TUNING_UPLOAD_URL", "");
  s.ServerTuningRecommendURL = EnvOr(env, "PELLWORTH_SERVER_TUNING_RECOMMEND_URL", "");

  if (env.NonEmpty("PELLWORTH_UPLOAD_RATE_LIMIT_EPS")) {
    s.UploadRateLimitEPS = EnvInt(env, "PELLWORTH_UPLOAD_RATE_LIMIT_EPS", 50);
  }
  s.UploadRateLimitBurst = EnvInt(env, "PELLWORTH_UPLOAD_RATE_LIMIT_BURST", 100);
  s.UploadMaxConcurrency = EnvInt(env, "PELLWORTH_UPLOAD_MAX_CONCURRENCY", 4);
  s.EventAgingIntervalSeconds = EnvInt(env, "PELLWORTH_EVENT_AGING_INTERVAL_SECONDS", 3600);
  s.EventAgingTTLSeconds = EnvInt(env, "PELLWORTH_EVENT_AGING_TTL_SECONDS", 604800);
  s.TelemetryEnabled = EnvBool(env, "PELLWORTH_TELEMETRY_ENABLED", true);
  s.HeartbeatIntervalSeconds = EnvInt(env, "PELLWORTH_HEARTBEAT_INTERVAL_SECONDS", 60);
  s.AutoupdateTick = EnvDuration(env, "PELLWORTH_AUTOUPDATE_TICK_SECONDS", seconds(60));
  s.UpdaterDockerScript = EnvOr(env, "PELLWORTH_UPDATER_DOCKER_SCRIPT", "");
  s.UpdaterMenderCmd = EnvOr(env, "PELLWORTH_UPDATER_MENDER_CMD", "");
  s.UpdaterAptCmd = EnvOr(env, "PELLWORTH_UPDATER_APT_CMD", "");
  s.UpdateWindow = EnvOr(env, "PELLWORTH_UPDATE_WINDOW", "");
  s.UpdateTimezone = EnvOr(env, "PELLWORTH_UPDATE_TIMEZONE", "");
  s.SpeedtestServerListURL = EnvOr(env, "PELLWORTH_SPEEDTEST_SERVER_LIST_URL", "");
  return s;
}

StartupSettings ReadStartupSettings() { return ReadStartupSettings(Env::Process(), ProcessCPUCount()); }

int ProcessCPUCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return 1;
}

milliseconds StartupSettings::SSEWriteTimeout() const {
  return SSEWriteTimeoutMS > 0 ? milliseconds(SSEWriteTimeoutMS) : milliseconds(5000);
}

milliseconds StartupSettings::SlowQueryThreshold() const {
  return SlowQueryThresholdMS > 0 ? milliseconds(SlowQueryThresholdMS) : milliseconds(100);
}

seconds StartupSettings::CameraQualitySampleInterval() const {
  return CameraQualitySampleIntervalSeconds > 0 ? seconds(CameraQualitySampleIntervalSeconds) : seconds(10);
}

std::optional<seconds> StartupSettings::FFmpegStallTimeout() const {
  if (FFmpegStallTimeoutSeconds < 0) return std::nullopt;
  return FFmpegStallTimeoutSeconds > 0 ? seconds(FFmpegStallTimeoutSeconds) : seconds(30);
}

seconds StartupSettings::EventDedupWindow() const {
  return EventDedupWindowSeconds > 0 ? seconds(EventDedupWindowSeconds) : seconds(60);
}

std::optional<seconds> StartupSettings::EntityTTL() const {
  if (EntityTTLSeconds <= 0) return std::nullopt;
  return seconds(EntityTTLSeconds);
}

std::optional<seconds> StartupSettings::EntityMaxAge() const {
  if (EntityMaxAgeSeconds <= 0) return std::nullopt;
  return seconds(EntityMaxAgeSeconds);
}

double StartupSettings::MotionDiffThreshold() const { return MotionGateThreshold > 0 ? MotionGateThreshold : 25; }

int64_t StartupSettings::MotionGateRegionLimit() const { return MotionGateMaxRegions < 1 ? 1 : MotionGateMaxRegions; }

int64_t StartupSettings::MotionHeatmapGridCells() const { return MotionHeatmapGrid < 1 ? 16 : MotionHeatmapGrid; }

seconds StartupSettings::MotionHeatmapInterval() const {
  return MotionHeatmapIntervalS > 0 ? seconds(MotionHeatmapIntervalS) : seconds(300);
}

int64_t StartupSettings::UploadConcurrency() const { return UploadMaxConcurrency < 1 ? 4 : UploadMaxConcurrency; }

seconds StartupSettings::EventAgingInterval() const {
  return EventAgingIntervalSeconds > 0 ? seconds(EventAgingIntervalSeconds) : seconds(3600);
}

seconds StartupSettings::EventAgingTTL() const {
  return EventAgingTTLSeconds > 0 ? seconds(EventAgingTTLSeconds) : seconds(604800);
}

seconds StartupSettings::HeartbeatInterval() const {
  return HeartbeatIntervalSeconds > 0 ? seconds(HeartbeatIntervalSeconds) : seconds(60);
}

namespace {

std::string TuningURL(const std::string& configured, std::string_view base, std::string_view agent,
                      std::string_view suffix) {
  if (!configured.empty()) return configured;
  return std::string(base) + "/v1/sensors/edge-servers/" + std::string(agent) + std::string(suffix);
}

// A URL scheme: a letter, then letters, digits, "+", "-" or ".".
std::size_t SchemeEnd(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return std::string_view::npos;
  for (std::size_t i = 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ':') return i;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::string_view::npos;
  }
  return std::string_view::npos;
}

bool HasPort(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    return close != std::string_view::npos && close + 1 < host.size() && host[close + 1] == ':';
  }
  return host.find(':') != std::string_view::npos;
}

}  // namespace

std::string StartupSettings::TuningUploadURL(std::string_view base_url, std::string_view agent_id) const {
  return TuningURL(ServerTuningUploadURL, base_url, agent_id, "/tuning/upload");
}

std::string StartupSettings::TuningRecommendURL(std::string_view base_url, std::string_view agent_id) const {
  return TuningURL(ServerTuningRecommendURL, base_url, agent_id, "/tuning/recommend");
}

std::string FerrandHostPort(std::string_view u) {
  if (u.empty()) return "";
  std::string_view rest = u;
  auto se = SchemeEnd(u);
  if (se != std::string_view::npos) rest = u.substr(se + 1);
  if (rest.starts_with("//")) {
    std::string_view auth = rest.substr(2);
    auth = auth.substr(0, auth.find_first_of("/?#"));
    if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
    if (!auth.empty()) return HasPort(auth) ? std::string(auth) : std::string(auth) + ":443";
  }
  if (u.find(':') == std::string_view::npos) return std::string(u) + ":443";
  return std::string(u);
}

}  // namespace fp::config
