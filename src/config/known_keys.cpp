/*
 * Holds the registry of known settings as one table in code, with the type, default text, group,
 * allowed values and value check of each. Build assembles the rows, attaches explicit checks to
 * some, and then gives the remaining integer rows a duration check where the name's suffix calls
 * for one. KnownKeys builds the table once and hands the same vector to every caller, and
 * LookupKnown searches it by name. Nothing here reads the environment; the rows only describe
 * settings.
 */
#include "config/known_keys.h"

#include "config/config.h"

namespace fp::config {
namespace {

// Turns one table line into a KnownKey, so the rows in Build can be written by position. The two
// flags stand side by side and have the same type, so the compiler will not notice if they are
// swapped: restart comes first, then shown. The strings are taken by value and moved on. Check is
// not set here; Checked or the loop at the end of Build fills it in.
KnownKey Row(std::string name, KeyType type, std::string def, std::string group, std::vector<std::string> allowed,
             bool restart, bool shown, std::string description) {
  KnownKey k;
  k.Name = std::move(name);
  k.Type = type;
  k.Default = std::move(def);
  k.Group = std::move(group);
  k.Enum = std::move(allowed);
  k.Restart = restart;
  // The parameter and the field have different names: the true or false written as "shown" in a
  // row is found under Superficial.
  k.Superficial = shown;
  k.Description = std::move(description);
  return k;
}

// Wraps a Row call to attach a check the name alone cannot give, such as one for a listen address
// or a number with a fraction. It works on its own copy and returns it, so it can stand directly
// in the table. A check set this way survives the suffix pass in Build.
KnownKey Checked(ValueCheck check, KnownKey k) {
  k.Check = check;
  return k;
}

// The check of a duration setting, by the unit its name gives: "_SECONDS"
// and "_S" whole seconds, "_MS" milliseconds; none for any other name.
ValueCheck DurationCheck(std::string_view name) {
  // Both suffixes are needed, since "_SECONDS" ends in "DS" and not in "_S". Neither test catches
  // "_MS", so their order does not matter. The underscore counts as well:
  // PELLWORTH_MOTIONGATE_MAX_REGIONS ends in a plain "S" and gets no check.
  if (name.ends_with("_SECONDS") || name.ends_with("_S")) return CheckSeconds;
  if (name.ends_with("_MS")) return CheckMilliseconds;
  return nullptr;
}

// Makes the whole table, in the order in which callers will walk it. It builds a new vector on
// each call, so KnownKeys is the way to reach the registry.
std::vector<KnownKey> Build() {
  // Copied into a std::string so that the descriptions can be joined with +. The default of
  // PELLWORTH_CINDRAL_BASE_URL uses the same variable, which keeps the default and the text about
  // it from drifting apart. The staging URL appears only in descriptions.
  const std::string prod(kProductionBaseURL);
  const std::string staging(kStagingBaseURL);
  // Shared by the switches that are enumerations of two words. They differ from the KeyTypeBool
  // rows, whose defaults are "true" or "false", and their readers may differ too: env_test.cpp
  // shows "OFF" turning PELLWORTH_MOTIONGATE on but PELLWORTH_CASCADE_GATING off.
  const std::vector<std::string> onoff{"on", "off"};
  // Defaults are text, even for numbers, and should agree with what the readers fall back to:
  // PELLWORTH_MAX_HEAP_PERCENT says "70" here and env_test.cpp expects 70 of the reader. A default
  // may also be a marker, as with PELLWORTH_MOTIONGATE_THRESHOLD, where "0" leads to 25. Settings
  // that may have a fraction, such as "0.8", are KeyTypeText with CheckNumber. Enumerations list
  // their allowed words; the other rows pass an empty list.
  std::vector<KnownKey> rows{
      Checked(CheckListenAddress, Row("PELLWORTH_HTTP_LISTEN", KeyTypeText, "0.0.0.0:8088", "Network", {}, true, true,
          "Listen address for the local HTTP server.")),
      Row("PELLWORTH_HTTP_ALLOWED_HOSTS", KeyTypeCSV, "", "Network", {}, true, false,
          "Host names the local HTTP server answers to besides IP addresses, localhost and this machine's own "
          "name (comma-separated). Requests naming any other host are refused."),
      Row("PELLWORTH_DEBUG", KeyTypeBool, "false", "Network", {}, true, true,
          "Routes all upstream traffic to the staging environment (" + staging + ") instead of production (" + prod +
              "). For lab and test rigs only."),
      Row("PELLWORTH_CINDRAL_BASE_URL", KeyTypeURL, prod, "Network", {}, true, true,
          "Upstream base URL for the control plane, events, telemetry and over-the-air updates. Defaults to " + prod +
              " (" + staging + " when PELLWORTH_DEBUG is true); override only for special deployments."),
      Checked(CheckPingTargets, Row("PELLWORTH_PING_TARGETS", KeyTypeCSV, "1.1.1.1,1.0.0.1,8.8.8.8,8.8.4.4",
                                    "Network", {}, false, true,
          "Connectivity probe targets (host or host:port) used by the FSM.")),
      Row("PELLWORTH_SPEEDTEST_SERVER_LIST_URL", KeyTypeURL, "", "Network", {}, true, true,
          "URL of the speed-test servers: a JSON array of objects with \"url\" (the server's base URL, "
          "answering /latency, /download and /upload), \"name\", \"country\" and \"sponsor\"; the first is "
          "used. Empty: no speed test runs and event uploads have no bandwidth budget."),
      Row("PELLWORTH_DATA_DIR", KeyTypePath, "/var/lib/tovik-agent", "Storage", {}, true, true,
          "Root directory for the SQLite DB, blob store, config.env, and buffers."),
      Row("PELLWORTH_WAL_CHECKPOINT_INTERVAL_SECONDS", KeyTypeInt, "3600", "Storage", {}, true, false,
          "Seconds between WAL checkpoints of the local database."),
      Row("PELLWORTH_DB_INTEGRITY_INTERVAL_SECONDS", KeyTypeInt, "86400", "Storage", {}, true, false,
          "Seconds between integrity checks of the local database."),
      Row("PELLWORTH_MAX_HEAP_PERCENT", KeyTypeInt, "70", "Storage", {}, true, false,
          "Memory ceiling of the agent as a percentage of machine memory."),
      Row("PELLWORTH_SSE_WRITE_TIMEOUT_MS", KeyTypeInt, "5000", "Network", {}, false, false,
          "Write deadline in milliseconds for server-sent events of the console."),
      Row("PELLWORTH_LOG_LEVEL", KeyTypeEnum, "info", "Logging", {"debug", "info", "warn", "error"}, false, true,
          "Minimum log level."),
      Row("PELLWORTH_LOG_FORMAT", KeyTypeEnum, "json", "Logging", {"json", "text"}, true, true, "Log encoding."),
      Checked(CheckListenAddress, Row("PELLWORTH_PPROF_LISTEN", KeyTypeText, "", "Logging", {}, true, true,
          "Bind address for pprof endpoint (e.g. 127.0.0.1:6060). Empty disables. A bare \":port\" binds "
          "127.0.0.1 only; a named host or address (0.0.0.0 included) is bound as given, and no login guards the "
          "endpoint.")),
      Row("PELLWORTH_SLOW_QUERY_THRESHOLD_MS", KeyTypeInt, "100", "Logging", {}, true, false,
          "Database queries slower than this many milliseconds are recorded."),
      Row("PELLWORTH_INFERENCE_DISABLED", KeyTypeBool, "false", "Inference", {}, true, false,
          "Turns the inference subsystem off; captured frames are dropped unanalysed."),
      Row("PELLWORTH_EVENT_DEDUP_WINDOW_SECONDS", KeyTypeInt, "60", "Inference", {}, false, false,
          "Window in seconds within which a repeated event is skipped."),
      Row("PELLWORTH_FACE_EMBEDDING_MODEL", KeyTypeText, "arcface-mobilefacenet-112x112", "Inference", {}, true, false,
          "Name of the face-embedding model."),
      Row("PELLWORTH_INFERENCE_PROVIDERS", KeyTypeCSV, "", "Inference", {}, true, false,
          "Preferred execution providers in order; empty chooses automatically."),
      Row("PELLWORTH_YOLO_MODEL", KeyTypeEnum, "yolo11m-coco", "Inference",
          {"yolo11n-coco", "yolo11s-coco", "yolo11m-coco"}, true, false, "Name of the object-detector model."),
      Row("PELLWORTH_CASCADE_GATING", KeyTypeEnum, "on", "Inference", onoff, false, false,
          "Runs plate and face models only where a vehicle or person was seen."),
      Row("PELLWORTH_CAPTURE_MAX_WIDTH", KeyTypeInt, "0", "Inference", {}, true, false,
          "Default maximum width of captured streams; 0 keeps the source width."),
      Row("PELLWORTH_FRAME_POOL_MAX_INFLIGHT", KeyTypeInt, "32", "Inference", {}, true, false,
          "Frames in flight in the shared frame pool."),
      Row("PELLWORTH_ADAPTIVE_FPS", KeyTypeEnum, "on", "Inference", onoff, true, false,
          "Lowers the frame rate under CPU pressure."),
      Row("PELLWORTH_MOTIONGATE", KeyTypeEnum, "off", "Inference", onoff, true, false,
          "Forwards only motion regions of vehicle frames to inference."),
      Row("PELLWORTH_MOTIONGATE_MAX_REGIONS", KeyTypeInt, "4", "Inference", {}, true, false,
          "Motion regions planned per frame."),
      Checked(CheckNumber, Row("PELLWORTH_MOTIONGATE_THRESHOLD", KeyTypeText, "0", "Inference", {}, true, false,
          "Difference threshold of the motion detector; 0 uses the built-in value.")),
      Row("PELLWORTH_MOTIONGATE_STATIONARY_INTERVAL_S", KeyTypeInt, "2", "Inference", {}, true, false,
          "Seconds between re-checks of stationary regions; below 1 disables them."),
      Checked(CheckNumber, Row("PELLWORTH_MOTIONGATE_BUDGET_EPS", KeyTypeText, "0", "Inference", {}, true, false,
          "Region budget per second of the motion gate; 0 means no budget.")),
      Checked(CheckNumber, Row("PELLWORTH_MOTION_HEATMAP_DECAY", KeyTypeText, "0.8", "Inference", {}, false, false,
          "Decay factor applied to the motion heat map after each derivation pass.")),
      Row("PELLWORTH_MOTION_HEATMAP_ENABLED", KeyTypeEnum, "off", "Inference", onoff, false, false,
          "Collects a motion heat map and derives mask suggestions."),
      Row("PELLWORTH_MOTION_HEATMAP_GRID", KeyTypeInt, "16", "Inference", {}, false, false,
          "Grid cells per side of the motion heat map."),
      Row("PELLWORTH_MOTION_HEATMAP_INTERVAL_S", KeyTypeInt, "300", "Inference", {}, false, false,
          "Seconds between mask-suggestion derivations."),
      Checked(CheckNumber, Row("PELLWORTH_MOTION_HEATMAP_MAX_DETECT_RATIO", KeyTypeText, "0.02", "Inference", {},
                               false, false,
          "Highest detection ratio of a cell that may be suggested as masked.")),
      Row("PELLWORTH_MOTION_HEATMAP_MAX_POLYGONS", KeyTypeInt, "5", "Inference", {}, false, false,
          "Most polygons in one mask suggestion."),
      Row("PELLWORTH_MOTION_HEATMAP_MIN_CELLS", KeyTypeInt, "3", "Inference", {}, false, false,
          "Fewest cells of a suggested polygon."),
      Row("PELLWORTH_MOTION_HEATMAP_MIN_MOTION", KeyTypeInt, "50", "Inference", {}, false, false,
          "Motion frames needed before masks are derived."),
      Row("PELLWORTH_FFMPEG_STALL_TIMEOUT_SECONDS", KeyTypeInt, "30", "Cameras", {}, true, false,
          "Seconds without a frame before a capture process is killed."),
      Row("PELLWORTH_INFERENCE_CPU_AFFINITY", KeyTypeEnum, "off", "Inference", onoff, true, false,
          "Pins inference workers to the host's CPUs."),
      Row("PELLWORTH_TUNING_POLICY", KeyTypeEnum, "rules", "Tuning", {"rules", "bandit"}, true, false,
          "Default auto-tuning policy."),
      Checked(CheckNumber, Row("PELLWORTH_BANDIT_REBOOT_DECAY", KeyTypeText, "0.7", "Tuning", {}, true, false,
          "Decay applied once to the bandit posteriors at start.")),
      Row("PELLWORTH_SERVER_TUNING_UPLOAD", KeyTypeBool, "false", "Tuning", {}, false, false,
          "Uploads tuning statistics to the management platform."),
      Row("PELLWORTH_SERVER_TUNING_UPLOAD_URL", KeyTypeURL, "", "Tuning", {}, false, false,
          "Upload URL of tuning statistics; empty derives it from the base URL."),
      Row("PELLWORTH_SERVER_TUNING_RECOMMEND_URL", KeyTypeURL, "", "Tuning", {}, false, false,
          "URL of tuning recommendations; empty derives it from the base URL."),
      Row("PELLWORTH_UPLOAD_MAX_CONCURRENCY", KeyTypeInt, "4", "Eventupload", {}, true, false,
          "Concurrent event uploads."),
      Row("PELLWORTH_CLOCK_SKEW_THRESHOLD_SECONDS", KeyTypeInt, "5", "Runtime", {}, true, false,
          "Clock jump in seconds that is reported."),
      Row("PELLWORTH_CHAOS_ENABLED", KeyTypeBool, "false", "Runtime", {}, true, false,
          "Turns on failure injection from chaos.yaml."),
      Row("PELLWORTH_CAMERA_ADMISSION_ENABLED", KeyTypeBool, "true", "Resources", {}, false, false,
          "Refuses new cameras while the host CPU is saturated."),
      Row("PELLWORTH_CAMERA_CAPACITY_CPU_HIGH_PCT", KeyTypeInt, "85", "Resources", {}, false, false,
          "Host CPU percentage above which new cameras are refused."),
      Row("PELLWORTH_CAMERA_CAPACITY_CPU_LOW_PCT", KeyTypeInt, "70", "Resources", {}, false, false,
          "Host CPU percentage below which new cameras are admitted again."),
      Row("PELLWORTH_CAMERA_CAPACITY_DWELL_SECONDS", KeyTypeInt, "30", "Resources", {}, false, false,
          "Seconds the CPU must stay past a mark before the admission gate changes."),
      Row("PELLWORTH_SELF_CPU_PCT", KeyTypeInt, "85", "Resources", {}, false, false,
          "Agent CPU percentage of the host that the self-monitor reports."),
      Row("PELLWORTH_SELF_RSS_PCT", KeyTypeInt, "70", "Resources", {}, false, false,
          "Agent resident-memory percentage of the host that the self-monitor reports."),
      Row("PELLWORTH_SELF_SUSTAIN_SECONDS", KeyTypeInt, "30", "Resources", {}, false, false,
          "Seconds a self-monitor threshold must be exceeded before it is reported."),
      Row("PELLWORTH_HEARTBEAT_INTERVAL_SECONDS", KeyTypeInt, "60", "Heartbeat", {}, false, true,
          "Cadence for the heartbeat POST to Cindral."),
      Checked(CheckNumber, Row("PELLWORTH_FRAME_WIDTH_METERS", KeyTypeText, "10", "Calibration", {}, true, true,
          "Real-world width (meters) of the camera FoV at target depth. Drives km/h conversion on the live timeline "
          "and event payload. Typical: traffic lane ≈ 10–15 m, parking lot wide-angle ≈ 25–40 m, highway "
          "perspective ≈ 50 m+. Restart required for the conversion to pick up the new value on persisted events.")),
      Row("PELLWORTH_CAMERA_PROBE_ONLINE_INTERVAL_SECONDS", KeyTypeInt, "300", "Cameras", {}, false, false,
          "Seconds between reachability probes of an online camera."),
      Row("PELLWORTH_CAMERA_PROBE_OFFLINE_INTERVAL_SECONDS", KeyTypeInt, "30", "Cameras", {}, false, false,
          "Seconds between reachability probes of an offline camera."),
      Row("PELLWORTH_CAMERA_QUALITY_SAMPLE_INTERVAL_SECONDS", KeyTypeInt, "10", "Cameras", {}, false, false,
          "Seconds between frame-quality samples of a camera."),
  };
  // Every duration row is bounded as its reader bounds it.
  for (auto& k : rows) {
    // Takes the row by reference, so the check lands in the table and not in a copy.
    // PELLWORTH_SSE_WRITE_TIMEOUT_MS gets CheckMilliseconds this way, while
    // PELLWORTH_UPLOAD_MAX_CONCURRENCY matches no suffix and keeps nullptr. The null test protects
    // checks set through Checked. A new duration setting therefore has to be KeyTypeInt and carry
    // one of the suffixes, or it gets no bound from here.
    if (k.Type == KeyTypeInt && k.Check == nullptr) k.Check = DurationCheck(k.Name);
  }
  return rows;
}

}  // namespace

// The table is built on the first call and kept until the program ends, so references into it stay
// valid and later calls cost nothing. Initialisation of a local static is thread-safe in C++, so
// the first calls may come from several threads, and the vector is const afterwards.
const std::vector<KnownKey>& KnownKeys() {
  static const std::vector<KnownKey> keys = Build();
  return keys;
}

// Goes through the rows in order and compares the full name, with case. The row is returned as a
// copy, so a caller may change it without touching the registry.
std::pair<KnownKey, bool> LookupKnown(std::string_view name) {
  for (const auto& k : KnownKeys()) {
    if (k.Name == name) return {k, true};
  }
  // An unknown name gives a default-constructed key, which by itself does not say that nothing was
  // found; callers have to look at the flag first.
  return {KnownKey{}, false};
}

}  // namespace fp::config
