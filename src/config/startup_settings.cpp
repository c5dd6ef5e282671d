/*
 * Builds one StartupSettings value from the settings file and the environment. The struct starts
 * with its members' initial values, and each is then passed through a reader that keeps it,
 * replaces it, or falls back to it. Which Read helper a line uses fixes the rule for that setting:
 * kept as read, reset to the default when not positive, or bounded as a duration count. Members
 * kept as read get their meaning later, in the accessors, where a zero or negative value may stand
 * for "off" or "use the default". The functions at the end derive URLs and a host and port from
 * text given by the caller.
 */
#include "config/startup_settings.h"

#include <sched.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include "core/platform_url.h"
#include "core/strings.h"

namespace fp::config {

using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// A setting read over its member: the member's initial value is the
// setting's default, so each default is stated once, in the header.
void Read(const Env& env, std::string_view key, int64_t& v) { v = EnvInt(env, key, v); }
void Read(const Env& env, std::string_view key, double& v) { v = EnvFloat(env, key, v); }
// The default goes through double and back; every float is exactly a double, so an untouched
// default returns unchanged.
void Read(const Env& env, std::string_view key, float& v) { v = static_cast<float>(EnvFloat(env, key, v)); }
void Read(const Env& env, std::string_view key, bool& v) { v = EnvBool(env, key, v); }
void Read(const Env& env, std::string_view key, std::string& v) { v = EnvOr(env, key, v); }
// Used for AutoupdateTick alone, the one member held as chrono seconds. It goes through
// EnvDuration, not the count reader below, and applies no positive rule of its own.
void Read(const Env& env, std::string_view key, seconds& v) { v = EnvDuration(env, key, v); }
// A setting that must be positive: a configured 0 or less (or a value that
// is no number at all) is its default, so no consumer decodes it again.
template <typename T>
void ReadPositive(const Env& env, std::string_view key, T& v) {
  // Read overwrites v, so the default has to be copied first.
  const T def = v;
  Read(env, key, v);
  // The negated test also catches a NaN in a floating-point setting, which "v <= 0" would let
  // through. With MaxHeapPercent at its initial 70, a configured -5 is read into v and then put
  // back to 70.
  if (!(v > 0)) v = def;
}
// A duration setting, a count of unit: a value past the bound of every
// duration setting is its default, so no consumer's clock arithmetic
// overflows. The positive ones take their default for 0 or less as well.
void ReadDuration(const Env& env, std::string_view key, DurationUnit unit, int64_t& v) {
  // v goes in as the default and comes out as the count. The unit goes along because the bound on
  // a count depends on it.
  v = EnvDurationCount(env, key, unit, v);
}
// Zero and negative counts pass through here, for settings that give them a meaning:
// FFmpegStallTimeoutSeconds at -1 means no watchdog.
void ReadSeconds(const Env& env, std::string_view key, int64_t& v) { ReadDuration(env, key, DurationUnit::kSeconds, v); }
void ReadPositiveDuration(const Env& env, std::string_view key, DurationUnit unit, int64_t& v) {
  // Same order as in ReadPositive: the default is saved before the read replaces it. A heartbeat
  // interval configured as 0 or -5 therefore ends as 60.
  const int64_t def = v;
  ReadDuration(env, key, unit, v);
  if (v <= 0) v = def;
}
void ReadPositiveSeconds(const Env& env, std::string_view key, int64_t& v) {
  ReadPositiveDuration(env, key, DurationUnit::kSeconds, v);
}
void ReadPositiveMillis(const Env& env, std::string_view key, int64_t& v) {
  ReadPositiveDuration(env, key, DurationUnit::kMilliseconds, v);
}

}  // namespace

// Works from its arguments alone, so it can be given any environment and CPU count. Each variable
// fills its own member and no line depends on an earlier one.
StartupSettings ReadStartupSettings(const Env& env, int cpu_count) {
  StartupSettings s;
  // A count of 0 or less becomes 1, the same floor ProcessCPUCount keeps.
  s.CPUCount = std::max(1, cpu_count);

  ReadPositiveMillis(env, "PELLWORTH_SSE_WRITE_TIMEOUT_MS", s.SSEWriteTimeoutMS);
  ReadPositiveMillis(env, "PELLWORTH_SLOW_QUERY_THRESHOLD_MS", s.SlowQueryThresholdMS);
  Read(env, "PELLWORTH_CHAOS_ENABLED", s.ChaosEnabled);
  ReadPositiveSeconds(env, "PELLWORTH_WAL_CHECKPOINT_INTERVAL_SECONDS", s.WALCheckpointIntervalSeconds);
  ReadPositiveSeconds(env, "PELLWORTH_DB_INTEGRITY_INTERVAL_SECONDS", s.DBIntegrityIntervalSeconds);
  ReadPositive(env, "PELLWORTH_MAX_HEAP_PERCENT", s.MaxHeapPercent);
  Read(env, "PELLWORTH_SELF_CPU_PCT", s.SelfCPUPct);
  Read(env, "PELLWORTH_SELF_RSS_PCT", s.SelfRSSPct);
  ReadSeconds(env, "PELLWORTH_SELF_SUSTAIN_SECONDS", s.SelfSustainSeconds);
  ReadPositiveSeconds(env, "PELLWORTH_CLOCK_SKEW_THRESHOLD_SECONDS", s.ClockSkewThresholdSeconds);
  Read(env, "PELLWORTH_PPROF_LISTEN", s.PprofListen);
  // Blank pieces are dropped, so an unset variable leaves the list empty and "a, ,b" gives two
  // names. Order, case and duplicates are kept.
  for (const auto& name : Split(EnvOr(env, "PELLWORTH_HTTP_ALLOWED_HOSTS", ""), ',')) {
    if (std::string n = TrimSpace(name); !n.empty()) s.HTTPAllowedHosts.push_back(std::move(n));
  }
  Read(env, "PELLWORTH_INFERENCE_DISABLED", s.InferenceDisabled);

  Read(env, "PELLWORTH_CAMERA_ADMISSION_ENABLED", s.CameraAdmissionEnabled);
  Read(env, "PELLWORTH_CAMERA_CAPACITY_CPU_HIGH_PCT", s.CameraCapacityCPUHighPct);
  Read(env, "PELLWORTH_CAMERA_CAPACITY_CPU_LOW_PCT", s.CameraCapacityCPULowPct);
  ReadSeconds(env, "PELLWORTH_CAMERA_CAPACITY_DWELL_SECONDS", s.CameraCapacityDwellSeconds);
  // The switch helpers are not handed the member, so its initial value plays no part here.
  // Changing such a default means changing this call together with the header.
  s.AdaptiveFPS = SwitchOnByDefault(env, "PELLWORTH_ADAPTIVE_FPS");
  Read(env, "PELLWORTH_FRAME_POOL_MAX_INFLIGHT", s.FramePoolMaxInflight);
  Read(env, "PELLWORTH_CAPTURE_MAX_WIDTH", s.CaptureMaxWidth);
  // Kept as read because below 0 and 0 mean different things to FFmpegStallTimeout.
  ReadSeconds(env, "PELLWORTH_FFMPEG_STALL_TIMEOUT_SECONDS", s.FFmpegStallTimeoutSeconds);
  ReadPositiveSeconds(env, "PELLWORTH_CAMERA_PROBE_ONLINE_INTERVAL_SECONDS", s.CameraProbeOnlineIntervalSeconds);
  ReadPositiveSeconds(env, "PELLWORTH_CAMERA_PROBE_OFFLINE_INTERVAL_SECONDS", s.CameraProbeOfflineIntervalSeconds);
  ReadPositiveSeconds(env, "PELLWORTH_CAMERA_QUALITY_SAMPLE_INTERVAL_SECONDS", s.CameraQualitySampleIntervalSeconds);
  s.MotionGate = SwitchOffByDefault(env, "PELLWORTH_MOTIONGATE");
  ReadPositive(env, "PELLWORTH_MOTIONGATE_THRESHOLD", s.MotionGateThreshold);
  Read(env, "PELLWORTH_MOTIONGATE_MAX_REGIONS", s.MotionGateMaxRegions);
  Read(env, "PELLWORTH_MOTIONGATE_BUDGET_EPS", s.MotionGateBudgetEPS);
  // A 0 must survive the read: StationaryTrackerOn takes anything below 1 as off.
  ReadSeconds(env, "PELLWORTH_MOTIONGATE_STATIONARY_INTERVAL_S", s.MotionGateStationaryIntervalS);
  s.MotionHeatmapEnabled = SwitchOffByDefault(env, "PELLWORTH_MOTION_HEATMAP_ENABLED");
  ReadPositive(env, "PELLWORTH_MOTION_HEATMAP_GRID", s.MotionHeatmapGrid);
  ReadPositiveSeconds(env, "PELLWORTH_MOTION_HEATMAP_INTERVAL_S", s.MotionHeatmapIntervalS);
  Read(env, "PELLWORTH_MOTION_HEATMAP_MIN_MOTION", s.MotionHeatmapMinMotion);
  Read(env, "PELLWORTH_MOTION_HEATMAP_MAX_DETECT_RATIO", s.MotionHeatmapMaxDetectRatio);
  Read(env, "PELLWORTH_MOTION_HEATMAP_MIN_CELLS", s.MotionHeatmapMinCells);
  Read(env, "PELLWORTH_MOTION_HEATMAP_MAX_POLYGONS", s.MotionHeatmapMaxPolygons);
  Read(env, "PELLWORTH_MOTION_HEATMAP_DECAY", s.MotionHeatmapDecay);

  Read(env, "PELLWORTH_MODELS_DIR", s.ModelsDir);
  Read(env, "PELLWORTH_YOLO_MODEL", s.YoloModel);
  Read(env, "PELLWORTH_FACE_EMBEDDING_MODEL", s.FaceEmbeddingModel);
  // An unset variable and an empty one reach ParseProviders alike, as empty text.
  s.InferenceProviders = ParseProviders(env.Lookup("PELLWORTH_INFERENCE_PROVIDERS").value_or(""));
  // 0: the inference service sizes the sessions' threads for the usable
  // CPUs and its worker pools together.
  Read(env, "PELLWORTH_ONNX_INTRA_THREADS", s.ONNXIntraThreads);
  Read(env, "PELLWORTH_ONNX_INTER_THREADS", s.ONNXInterThreads);
  Read(env, "PELLWORTH_INFERENCE_WORKERS_YOLO_COCO", s.InferenceWorkersYoloCoco);
  Read(env, "PELLWORTH_INFERENCE_WORKERS_PLATE_DET", s.InferenceWorkersPlateDet);
  Read(env, "PELLWORTH_INFERENCE_WORKERS_PLATE_OCR", s.InferenceWorkersPlateOCR);
  Read(env, "PELLWORTH_INFERENCE_WORKERS_FACE_DET", s.InferenceWorkersFaceDet);
  // The default word comes before the word tested: unset reads as "off", which is not "on", so the
  // result is false.
  s.InferenceCPUAffinity = EnvWordIs(env, "PELLWORTH_INFERENCE_CPU_AFFINITY", "off", "on");
  Read(env, "PELLWORTH_MIN_CONFIDENCE", s.MinConfidence);
  ReadPositiveSeconds(env, "PELLWORTH_EVENT_DEDUP_WINDOW_SECONDS", s.EventDedupWindowSeconds);
  // Tested for "off" and negated, so an unset variable leaves the gating on, in line with the
  // header's default.
  s.CascadeGating = !EnvWordIs(env, "PELLWORTH_CASCADE_GATING", "on", "off");
  s.PlatePerVehicle = !EnvWordIs(env, "PELLWORTH_PLATE_PER_VEHICLE", "on", "off");
  s.StackerEmitAlongsideEntity = EnvWordIs(env, "PELLWORTH_STACKER_EMIT_ALONGSIDE_ENTITY", "off", "on");
  Read(env, "PELLWORTH_FRAME_WIDTH_METERS", s.FrameWidthMeters);
  ReadSeconds(env, "PELLWORTH_ENTITY_TTL_SECONDS", s.EntityTTLSeconds);
  ReadSeconds(env, "PELLWORTH_ENTITY_MAX_AGE_SECONDS", s.EntityMaxAgeSeconds);

  // Lower-cased because BanditPolicySelected compares exactly; "Bandit" would otherwise not select
  // the bandit policy.
  s.TuningPolicy = ToLower(EnvOr(env, "PELLWORTH_TUNING_POLICY", "rules"));
  Read(env, "PELLWORTH_BANDIT_REBOOT_DECAY", s.BanditRebootDecay);
  Read(env, "PELLWORTH_SERVER_TUNING_UPLOAD", s.ServerTuningUpload);
  Read(env, "PELLWORTH_SERVER_TUNING_UPLOAD_URL", s.ServerTuningUploadURL);
  Read(env, "PELLWORTH_SERVER_TUNING_RECOMMEND_URL", s.ServerTuningRecommendURL);

  // Being set matters here, not just the value: the member stays empty, meaning an adaptive rate,
  // unless the variable has text. Text that is no number still counts as set and pins the rate at
  // 50.
  if (env.NonEmpty("PELLWORTH_UPLOAD_RATE_LIMIT_EPS")) {
    s.UploadRateLimitEPS = EnvInt(env, "PELLWORTH_UPLOAD_RATE_LIMIT_EPS", 50);
  }
  Read(env, "PELLWORTH_UPLOAD_RATE_LIMIT_BURST", s.UploadRateLimitBurst);
  ReadPositive(env, "PELLWORTH_UPLOAD_MAX_CONCURRENCY", s.UploadMaxConcurrency);
  // A negative time-to-live would expire every pending event at once.
  ReadPositiveSeconds(env, "PELLWORTH_EVENT_AGING_INTERVAL_SECONDS", s.EventAgingIntervalSeconds);
  ReadPositiveSeconds(env, "PELLWORTH_EVENT_AGING_TTL_SECONDS", s.EventAgingTTLSeconds);
  Read(env, "PELLWORTH_TELEMETRY_ENABLED", s.TelemetryEnabled);
  ReadPositiveSeconds(env, "PELLWORTH_HEARTBEAT_INTERVAL_SECONDS", s.HeartbeatIntervalSeconds);
  Read(env, "PELLWORTH_AUTOUPDATE_TICK_SECONDS", s.AutoupdateTick);
  Read(env, "PELLWORTH_UPDATER_DOCKER_SCRIPT", s.UpdaterDockerScript);
  Read(env, "PELLWORTH_UPDATER_MENDER_CMD", s.UpdaterMenderCmd);
  Read(env, "PELLWORTH_UPDATER_APT_CMD", s.UpdaterAptCmd);
  Read(env, "PELLWORTH_UPDATE_WINDOW", s.UpdateWindow);
  Read(env, "PELLWORTH_UPDATE_TIMEZONE", s.UpdateTimezone);
  Read(env, "PELLWORTH_SPEEDTEST_SERVER_LIST_URL", s.SpeedtestServerListURL);
  return s;
}

// Only this overload touches the process itself, for its environment and its CPU mask.
StartupSettings ReadStartupSettings(const Config& cfg) {
  return ReadStartupSettings(SettingsEnv(cfg.EnvFile(), Env::Process()), ProcessCPUCount());
}

// Counts the CPUs in the affinity mask rather than those installed, so a process pinned to 2 of 8
// CPUs gets 2. A failed call or an empty mask gives 1.
int ProcessCPUCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return 1;
}


// Three cases: -1 gives no value, 0 gives 30 s and 45 gives 45 s. A caller must take the absent
// value as "no watchdog", not as "use a default".
std::optional<seconds> StartupSettings::FFmpegStallTimeout() const {
  if (FFmpegStallTimeoutSeconds < 0) return std::nullopt;
  return FFmpegStallTimeoutSeconds > 0 ? seconds(FFmpegStallTimeoutSeconds) : seconds(30);
}

// Absent here means the opposite of FFmpegStallTimeout's: the caller leaves the entity manager's
// setting alone instead of passing 0 s.
std::optional<seconds> StartupSettings::EntityTTL() const {
  if (EntityTTLSeconds <= 0) return std::nullopt;
  return seconds(EntityTTLSeconds);
}

std::optional<seconds> StartupSettings::EntityMaxAge() const {
  if (EntityMaxAgeSeconds <= 0) return std::nullopt;
  return seconds(EntityMaxAgeSeconds);
}

std::optional<int> StartupSettings::MotionHeatmapPolygonLimit() const {
  if (MotionHeatmapMaxPolygons <= 0) return std::nullopt;
  // The minimum is taken in 64 bits before narrowing, so 3000000000 becomes 2147483647 instead of
  // wrapping to a negative limit.
  return static_cast<int>(std::min<int64_t>(MotionHeatmapMaxPolygons, std::numeric_limits<int>::max()));
}

int64_t StartupSettings::MotionGateRegionLimit() const { return MotionGateMaxRegions < 1 ? 1 : MotionGateMaxRegions; }


namespace {

// A configured URL is returned as it stands; base, agent and suffix count only when it is empty.
std::string TuningURL(const std::string& configured, std::string_view base, std::string_view agent,
                      std::string_view suffix) {
  if (!configured.empty()) return configured;
  return PlatformAgentURL(base, agent, suffix);
}

// A URL scheme: a letter, then letters, digits, "+", "-" or ".".
std::size_t SchemeEnd(std::string_view s) {
  // The cast keeps isalpha defined for bytes above 127, which are negative where char is signed.
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return std::string_view::npos;
  for (std::size_t i = 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Returns the index of the colon itself. "host:443" matches too, as if "host" were a scheme;
    // FerrandHostPort copes because what follows does not begin with "//".
    if (c == ':') return i;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::string_view::npos;
  }
  return std::string_view::npos;
}

// An IPv6 literal in brackets has colons of its own, so only one right after the closing bracket
// counts. A bracket that is never closed means no port.
bool HasPort(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    return close != std::string_view::npos && close + 1 < host.size() && host[close + 1] == ':';
  }
  return host.find(':') != std::string_view::npos;
}

}  // namespace

std::string StartupSettings::TuningUploadURL(std::string_view base_url, std::string_view agent_id) const {
  return TuningURL(ServerTuningUploadURL, base_url, agent_id, "tuning/upload");
}

std::string StartupSettings::TuningRecommendURL(std::string_view base_url, std::string_view agent_id) const {
  return TuningURL(ServerTuningRecommendURL, base_url, agent_id, "tuning/recommend");
}

// Takes a full URL or a bare host. For a URL whose part after the scheme is "//user@host/v1", the
// authority is "user@host", the host is "host" and the result is "host:443". The port added is 443
// whatever the scheme, and an explicit port is kept.
std::string FerrandHostPort(std::string_view u) {
  if (u.empty()) return "";
  std::string_view rest = u;
  auto se = SchemeEnd(u);
  if (se != std::string_view::npos) rest = u.substr(se + 1);
  if (rest.starts_with("//")) {
    std::string_view auth = rest.substr(2);
    // With none of these characters present the search gives npos, and substr then keeps the whole
    // text.
    auth = auth.substr(0, auth.find_first_of("/?#"));
    // The last "@" ends the user part, since an earlier one may belong to the password.
    if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
    // An empty authority falls through to the plain forms below.
    if (!auth.empty()) return HasPort(auth) ? std::string(auth) : std::string(auth) + ":443";
  }
  // No authority was found, so the input itself is taken as the host: "host" becomes "host:443",
  // while "host:8443" is returned unchanged.
  if (u.find(':') == std::string_view::npos) return std::string(u) + ":443";
  return std::string(u);
}

}  // namespace fp::config
