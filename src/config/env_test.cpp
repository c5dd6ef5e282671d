/*
 * Pins down how environment text turns into typed settings. The first tests call single readers
 * such as EnvBool and EnvDuration on one value at a time; most later ones go through
 * ReadStartupSettings and look at the stored fields and at the accessors that decode them.
 * Environments are built in memory with Env::FromMap, so the tests need no particular order. One
 * test also walks KnownKeys() to hold the registry's checks to the same duration bounds as the
 * readers.
 */
#include "config/env.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <set>

#include "config/known_keys.h"
#include "config/startup_settings.h"

namespace fp::config {
namespace {

using std::chrono::seconds;

// Builds an environment with at most one variable. Null gives an empty map, so table rows can tell
// an unset variable (nullptr) from one set to the empty string, and no null pointer reaches the
// map.
Env One(const char* key, const char* value) {
  if (value == nullptr) return Env::FromMap({});
  return Env::FromMap({{key, value}});
}

// One input and what each reader should make of it. The columns stand side by side because the
// readers disagree on the same text: "on" is false for envBool but true for debugRule, and "0"
// turns on both exact-word switches.
struct Case {
  const char* value;  // nullptr: unset
  bool envBool;       // default false
  bool debugRule;     // ParseBool
  bool offByDefault;  // switch "off" by default (e.g. PELLWORTH_MOTIONGATE)
  bool onByDefault;   // switch "on" by default (e.g. PELLWORTH_ADAPTIVE_FPS)
  bool offAnyCase;    // on unless "off" in any case (PELLWORTH_CASCADE_GATING)
  bool onAnyCase;     // on only for "on" in any case (PELLWORTH_INFERENCE_CPU_AFFINITY)
  int64_t envInt;     // default 60
  double envFloat;    // default 0.5
  int64_t duration;   // default 60 s
};

TEST(Readers, ValueRulesTable) {
  // "1e3" is 1000 as a float but falls back to 60 as an integer. The numeric readers accept "+7"
  // but not " 7", so they do not trim, whereas ParseBool does: " on " is true there.
  const Case cases[] = {
      {nullptr, false, false, false, true, true, false, 60, 0.5, 60},
      {"", false, false, false, true, true, false, 60, 0.5, 60},
      {"Yes", true, true, true, true, true, false, 60, 0.5, 60},
      {"on", false, true, true, true, true, true, 60, 0.5, 60},
      {" on ", false, true, true, true, true, false, 60, 0.5, 60},
      {"ON", false, true, true, true, true, true, 60, 0.5, 60},
      {"OFF", false, false, true, true, false, false, 60, 0.5, 60},
      {"off", false, false, false, false, false, false, 60, 0.5, 60},
      {"1", true, true, true, true, true, false, 1, 1, 1},
      {"TRUE", true, true, true, true, true, false, 60, 0.5, 60},
      {"2.5", false, false, true, true, true, false, 60, 2.5, 60},
      {"-5", false, false, true, true, true, false, -5, -5, 60},
      {"0", false, false, true, true, true, false, 0, 0, 60},
      {"+7", false, false, true, true, true, false, 7, 7, 7},
      {" 7", false, false, true, true, true, false, 60, 0.5, 60},
      {"1e3", false, false, true, true, true, false, 60, 1000, 60},
      {"99999999999999999999", false, false, true, true, true, false, 60, 1e20, 60},
      // Read as numbers by the parser underneath, but meant by no setting.
      {"inf", false, false, true, true, true, false, 60, 0.5, 60},
      {"nan", false, false, true, true, true, false, 60, 0.5, 60},
  };
  const char* k = "PELLWORTH_X";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? std::string("value \"") + c.value + "\"" : std::string("unset"));
    Env env = One(k, c.value);
    EXPECT_EQ(EnvBool(env, k, false), c.envBool);
    EXPECT_EQ(ParseBool(c.value ? c.value : ""), c.debugRule);
    // Only the exact lower-case word counts here: "off" leaves the switch off, while "OFF" turns
    // it on, in this reader and in the next. Unset and empty give the default.
    EXPECT_EQ(SwitchOffByDefault(env, k), c.offByDefault);
    EXPECT_EQ(SwitchOnByDefault(env, k), c.onByDefault);
    // EnvWordIs answers whether the value is the last word given, so the negation turns "is off"
    // into "the switch is on". Case is ignored but blanks are not: " on " does not match on the
    // next line.
    EXPECT_EQ(!EnvWordIs(env, k, "on", "off"), c.offAnyCase);
    EXPECT_EQ(EnvWordIs(env, k, "off", "on"), c.onAnyCase);
    EXPECT_EQ(EnvInt(env, k, 60), c.envInt);
    EXPECT_DOUBLE_EQ(EnvFloat(env, k, 0.5), c.envFloat);
    // Unlike EnvInt, which returns 0 and -5 as written, EnvDuration gives its default of 60 s for
    // both.
    EXPECT_EQ(EnvDuration(env, k, seconds(60)), seconds(c.duration));
  }
}

TEST(Readers, EmptyCountsAsUnsetForDefaults) {
  Env env = Env::FromMap({{"A", ""}, {"B", "x"}});
  EXPECT_EQ(EnvOr(env, "A", "def"), "def");
  EXPECT_EQ(EnvOr(env, "B", "def"), "x");
  EXPECT_EQ(EnvOr(env, "C", "def"), "def");
  // A default of true is needed to see the rule: with false, as in the table above, an empty value
  // read as false would look the same.
  EXPECT_TRUE(EnvBool(env, "A", true));
  // Lookup still tells set-but-empty from unset; NonEmpty does not, and agrees with the defaults
  // above.
  ASSERT_TRUE(env.Lookup("A").has_value());
  EXPECT_FALSE(env.NonEmpty("A").has_value());
}

// The list is split at commas, pieces are trimmed and lower-cased, empty ones dropped and the
// order kept. In the last line five pieces become three, since the blank and the empty one go.
TEST(Readers, ParseProviders) {
  EXPECT_TRUE(ParseProviders("").empty());
  EXPECT_TRUE(ParseProviders("   ").empty());
  EXPECT_EQ(ParseProviders(" CUDA , ,TensorRT,, cpu "), (std::vector<std::string>{"cuda", "tensorrt", "cpu"}));
}

TEST(StartupSettings, AllowedHostsAreAListOfNames) {
  EXPECT_TRUE(ReadStartupSettings(Env::FromMap({}), 1).HTTPAllowedHosts.empty());
  auto s = ReadStartupSettings(Env::FromMap({{"PELLWORTH_HTTP_ALLOWED_HOSTS", " console.lan, ,edge-7.site "}}), 1);
  EXPECT_EQ(s.HTTPAllowedHosts, (std::vector<std::string>{"console.lan", "edge-7.site"}));
}

TEST(StartupSettings, DefaultsFromEmptyEnvironment) {
  auto s = ReadStartupSettings(Env::FromMap({}), 8);
  EXPECT_EQ(s.SSEWriteTimeout(), std::chrono::milliseconds(5000));
  // Left to the inference service, which sizes them with its pools.
  EXPECT_EQ(s.ONNXIntraThreads, 0);
  // The 8 passed as second argument does not show up in the unset thread count above, and an
  // explicit 3 comes through as written.
  EXPECT_EQ(ReadStartupSettings(Env::FromMap({{"PELLWORTH_ONNX_INTRA_THREADS", "3"}}), 8).ONNXIntraThreads, 3);
  EXPECT_TRUE(s.AdaptiveFPS);
  EXPECT_FALSE(s.MotionGate);
  EXPECT_TRUE(s.CascadeGating);
  EXPECT_TRUE(s.PlatePerVehicle);
  EXPECT_FALSE(s.StackerEmitAlongsideEntity);
  EXPECT_TRUE(s.CameraAdmissionEnabled);
  EXPECT_TRUE(s.TelemetryEnabled);
  EXPECT_FLOAT_EQ(s.MinConfidence, 0.9f);
  EXPECT_EQ(s.ModelsDir, "/opt/tovik/models");
  EXPECT_EQ(s.TuningPolicy, "rules");
  EXPECT_FALSE(s.UploadRateLimitEPS.has_value());
  EXPECT_EQ(s.AutoupdateTick, seconds(60));
  EXPECT_EQ(s.EventAgingTTL(), seconds(604800));
  EXPECT_TRUE(s.BanditRebootDecayApplies());
  EXPECT_EQ(s.TuningUploadURL("https://p", "a1"), "https://p/v1/sensors/edge-servers/a1/tuning/upload");
  EXPECT_EQ(s.TuningRecommendURL("https://p", "a1"), "https://p/v1/sensors/edge-servers/a1/tuning/recommend");
}

TEST(StartupSettings, RulesOfSingleSettings) {
  auto s = ReadStartupSettings(Env::FromMap({
                                   {"PELLWORTH_MOTIONGATE", "OFF"},
                                   {"PELLWORTH_CASCADE_GATING", "OFF"},
                                   {"PELLWORTH_INFERENCE_DISABLED", "Yes"},
                                   {"PELLWORTH_AUTOUPDATE_TICK_SECONDS", "-5"},
                                   {"PELLWORTH_HEARTBEAT_INTERVAL_SECONDS", "-5"},
                                   {"PELLWORTH_UPLOAD_RATE_LIMIT_EPS", "2.5"},
                                   {"PELLWORTH_TUNING_POLICY", "Bandit"},
                                   {"PELLWORTH_MOTIONGATE_MAX_REGIONS", "0"},
                                   {"PELLWORTH_SSE_WRITE_TIMEOUT_MS", "0"},
                                   {"PELLWORTH_EVENT_AGING_TTL_SECONDS", "-1"},
                                   {"PELLWORTH_MODELS_DIR", ""},
                                   {"PELLWORTH_INFERENCE_PROVIDERS", " CUDA ,,cpu"},
                                   {"PELLWORTH_BANDIT_REBOOT_DECAY", "1.5"},
                               }),
                               4);
  // MotionGate matches the exact word "off", so "OFF" switches it on; CascadeGating ignores case,
  // so the same text switches it off.
  EXPECT_TRUE(s.MotionGate);
  EXPECT_FALSE(s.CascadeGating);
  EXPECT_TRUE(s.InferenceDisabled);
  EXPECT_EQ(s.AutoupdateTick, seconds(60));
  EXPECT_EQ(s.HeartbeatInterval(), seconds(60));
  // ASSERT rather than EXPECT, because the next line dereferences the optional. "2.5" is present
  // but no whole number, and the result is 50, not 2 and not an empty optional.
  ASSERT_TRUE(s.UploadRateLimitEPS.has_value());
  EXPECT_EQ(*s.UploadRateLimitEPS, 50);
  EXPECT_EQ(s.TuningPolicy, "bandit");
  EXPECT_TRUE(s.BanditPolicySelected());
  EXPECT_EQ(s.MotionGateMaxRegions, 0);  // kept as read for the audit entry
  // The field above stays 0 and the accessor raises it to 1, so consumers should take the limit
  // from here.
  EXPECT_EQ(s.MotionGateRegionLimit(), 1);
  EXPECT_EQ(s.SSEWriteTimeout(), std::chrono::milliseconds(5000));
  EXPECT_EQ(s.EventAgingTTL(), seconds(604800));
  EXPECT_EQ(s.ModelsDir, "/opt/tovik/models");
  EXPECT_EQ(s.InferenceProviders, (std::vector<std::string>{"cuda", "cpu"}));
  EXPECT_FALSE(s.BanditRebootDecayApplies());

  // The other side of three rules: an empty rate limit counts as unset, unlike "2.5", which gave
  // 50; an unknown policy is kept but does not select bandit; and this switch does not take "on"
  // for true, though it takes "Yes".
  auto t = ReadStartupSettings(Env::FromMap({{"PELLWORTH_UPLOAD_RATE_LIMIT_EPS", ""},
                                             {"PELLWORTH_TUNING_POLICY", "foo"},
                                             {"PELLWORTH_INFERENCE_DISABLED", "on"}}),
                               4);
  EXPECT_FALSE(t.UploadRateLimitEPS.has_value());
  EXPECT_EQ(t.TuningPolicy, "foo");
  EXPECT_FALSE(t.BanditPolicySelected());
  EXPECT_FALSE(t.InferenceDisabled);
}

// Each duration setting whose 0 or negative value has a meaning of its own
// is decoded once, here, for every consumer.
TEST(StartupSettings, ZeroAndNegativeDurationsDecodedOnce) {
  // An empty optional means the value stands for no duration at all. The columns part at 0 and
  // below: a stall timeout of 0 becomes the 30 s default and a negative one gives nothing, the
  // entity ages give nothing for either, and the dedup window falls back to 60 s for either.
  struct Case {
    const char* name;
    std::string value;
    std::optional<seconds> stall, ttl;
    seconds dedup;
  };
  const Case cases[] = {
      {"negative", "-1", std::nullopt, std::nullopt, seconds(60)},
      {"zero", "0", seconds(30), std::nullopt, seconds(60)},
      {"positive", "45", seconds(45), seconds(45), seconds(45)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ReadStartupSettings(Env::FromMap({{"PELLWORTH_FFMPEG_STALL_TIMEOUT_SECONDS", c.value},
                                               {"PELLWORTH_ENTITY_TTL_SECONDS", c.value},
                                               {"PELLWORTH_ENTITY_MAX_AGE_SECONDS", c.value},
                                               {"PELLWORTH_EVENT_DEDUP_WINDOW_SECONDS", c.value}}),
                                 4);
    EXPECT_EQ(s.FFmpegStallTimeout(), c.stall);
    EXPECT_EQ(s.EntityTTL(), c.ttl);
    EXPECT_EQ(s.EntityMaxAge(), c.ttl);
    EXPECT_EQ(s.EventDedupWindow(), c.dedup);
  }
  // Unset has to be tried apart from the table: the two ages default to 3 s and 30 s, which the
  // shared ttl column could not express.
  auto d = ReadStartupSettings(Env::FromMap({}), 4);
  EXPECT_EQ(d.FFmpegStallTimeout(), seconds(30));
  EXPECT_EQ(d.EntityTTL(), seconds(3));
  EXPECT_EQ(d.EntityMaxAge(), seconds(30));
  EXPECT_EQ(d.EventDedupWindow(), seconds(60));
}

// Settings that must be positive: a configured 0 or less is the default, so
// no consumer decodes it again. The defaults are those the agent runs with.
TEST(StartupSettings, NotPositiveIsTheDefault) {
  // The pointer to member lets one loop check many fields. It fits only fields of type int64_t, so
  // the motion threshold, which can have a fraction, is tested separately below.
  struct Setting {
    const char* key;
    int64_t StartupSettings::*member;
    int64_t def;
  };
  const Setting settings[] = {
      {"PELLWORTH_SSE_WRITE_TIMEOUT_MS", &StartupSettings::SSEWriteTimeoutMS, 5000},
      {"PELLWORTH_SLOW_QUERY_THRESHOLD_MS", &StartupSettings::SlowQueryThresholdMS, 100},
      {"PELLWORTH_WAL_CHECKPOINT_INTERVAL_SECONDS", &StartupSettings::WALCheckpointIntervalSeconds, 3600},
      {"PELLWORTH_DB_INTEGRITY_INTERVAL_SECONDS", &StartupSettings::DBIntegrityIntervalSeconds, 86400},
      {"PELLWORTH_MAX_HEAP_PERCENT", &StartupSettings::MaxHeapPercent, 70},
      {"PELLWORTH_CLOCK_SKEW_THRESHOLD_SECONDS", &StartupSettings::ClockSkewThresholdSeconds, 5},
      {"PELLWORTH_CAMERA_PROBE_ONLINE_INTERVAL_SECONDS", &StartupSettings::CameraProbeOnlineIntervalSeconds, 300},
      {"PELLWORTH_CAMERA_PROBE_OFFLINE_INTERVAL_SECONDS", &StartupSettings::CameraProbeOfflineIntervalSeconds, 30},
      {"PELLWORTH_CAMERA_QUALITY_SAMPLE_INTERVAL_SECONDS", &StartupSettings::CameraQualitySampleIntervalSeconds, 10},
      {"PELLWORTH_MOTION_HEATMAP_GRID", &StartupSettings::MotionHeatmapGrid, 16},
      {"PELLWORTH_MOTION_HEATMAP_INTERVAL_S", &StartupSettings::MotionHeatmapIntervalS, 300},
      {"PELLWORTH_EVENT_DEDUP_WINDOW_SECONDS", &StartupSettings::EventDedupWindowSeconds, 60},
      {"PELLWORTH_UPLOAD_MAX_CONCURRENCY", &StartupSettings::UploadMaxConcurrency, 4},
      // A negative time-to-live would expire every pending event at once.
      {"PELLWORTH_EVENT_AGING_INTERVAL_SECONDS", &StartupSettings::EventAgingIntervalSeconds, 3600},
      {"PELLWORTH_EVENT_AGING_TTL_SECONDS", &StartupSettings::EventAgingTTLSeconds, 604800},
      {"PELLWORTH_HEARTBEAT_INTERVAL_SECONDS", &StartupSettings::HeartbeatIntervalSeconds, 60},
  };
  // An empty optional stands for the row's own default. The accepted value 45 equals no default in
  // the table, so a reader that ignored its variable would be caught.
  const std::pair<const char*, std::optional<int64_t>> values[] = {
      {"-3", std::nullopt}, {"0", std::nullopt}, {"x", std::nullopt}, {nullptr, std::nullopt}, {"45", 45}};
  for (const auto& st : settings) {
    for (const auto& [value, want] : values) {
      SCOPED_TRACE(std::string(st.key) + "=" + (value ? value : "(unset)"));
      auto s = ReadStartupSettings(One(st.key, value), 4);
      EXPECT_EQ(s.*st.member, want.value_or(st.def));
    }
  }
  // What the consumers are handed.
  auto d = ReadStartupSettings(One("PELLWORTH_UPLOAD_MAX_CONCURRENCY", "-3"), 4);
  // The accessors are checked apart from the fields because they add the unit: the slow-query
  // count of 100 must come out as 100 ms, not 100 s.
  EXPECT_EQ(d.UploadConcurrency(), 4);
  EXPECT_EQ(d.EventAgingInterval(), seconds(3600));
  EXPECT_EQ(d.EventAgingTTL(), seconds(604800));
  EXPECT_EQ(d.HeartbeatInterval(), seconds(60));
  EXPECT_EQ(d.EventDedupWindow(), seconds(60));
  EXPECT_EQ(d.SlowQueryThreshold(), std::chrono::milliseconds(100));
  EXPECT_EQ(d.CameraQualitySampleInterval(), seconds(10));
  EXPECT_EQ(d.MotionHeatmapGridCells(), 16);
  EXPECT_EQ(d.MotionHeatmapInterval(), seconds(300));
  // The motion threshold, a number with a fraction, the same way.
  for (const auto& [value, want] : {std::pair<const char*, double>{"0", 25}, {"-2.5", 25}, {"12.5", 12.5}}) {
    SCOPED_TRACE(value);
    // Compared as a double, so 12.5 keeps its fraction. The registry lists "0" as this setting's
    // default, which by this rule also means 25.
    EXPECT_DOUBLE_EQ(ReadStartupSettings(One("PELLWORTH_MOTIONGATE_THRESHOLD", value), 4).MotionDiffThreshold(), want);
  }
  EXPECT_DOUBLE_EQ(ReadStartupSettings(Env::FromMap({}), 4).MotionDiffThreshold(), 25);
}

// Every duration setting is bounded where it is read: a count past the
// bound (the largest integer included) is its default, so no consumer's
// nanosecond arithmetic overflows; the bound itself is read as written.
TEST(StartupSettings, EveryDurationIsBoundedWhereItIsRead) {
  struct Setting {
    const char* key;
    int64_t StartupSettings::*member;
    DurationUnit unit;
    int64_t def;
  };
  constexpr auto kS = DurationUnit::kSeconds;
  const Setting settings[] = {
      {"PELLWORTH_SSE_WRITE_TIMEOUT_MS", &StartupSettings::SSEWriteTimeoutMS, DurationUnit::kMilliseconds, 5000},
      {"PELLWORTH_SLOW_QUERY_THRESHOLD_MS", &StartupSettings::SlowQueryThresholdMS, DurationUnit::kMilliseconds, 100},
      {"PELLWORTH_WAL_CHECKPOINT_INTERVAL_SECONDS", &StartupSettings::WALCheckpointIntervalSeconds, kS, 3600},
      {"PELLWORTH_DB_INTEGRITY_INTERVAL_SECONDS", &StartupSettings::DBIntegrityIntervalSeconds, kS, 86400},
      {"PELLWORTH_SELF_SUSTAIN_SECONDS", &StartupSettings::SelfSustainSeconds, kS, 30},
      {"PELLWORTH_CLOCK_SKEW_THRESHOLD_SECONDS", &StartupSettings::ClockSkewThresholdSeconds, kS, 5},
      {"PELLWORTH_CAMERA_CAPACITY_DWELL_SECONDS", &StartupSettings::CameraCapacityDwellSeconds, kS, 30},
      {"PELLWORTH_FFMPEG_STALL_TIMEOUT_SECONDS", &StartupSettings::FFmpegStallTimeoutSeconds, kS, 30},
      {"PELLWORTH_CAMERA_PROBE_ONLINE_INTERVAL_SECONDS", &StartupSettings::CameraProbeOnlineIntervalSeconds, kS, 300},
      {"PELLWORTH_CAMERA_PROBE_OFFLINE_INTERVAL_SECONDS", &StartupSettings::CameraProbeOfflineIntervalSeconds, kS, 30},
      {"PELLWORTH_CAMERA_QUALITY_SAMPLE_INTERVAL_SECONDS", &StartupSettings::CameraQualitySampleIntervalSeconds, kS,
       10},
      {"PELLWORTH_MOTIONGATE_STATIONARY_INTERVAL_S", &StartupSettings::MotionGateStationaryIntervalS, kS, 2},
      {"PELLWORTH_MOTION_HEATMAP_INTERVAL_S", &StartupSettings::MotionHeatmapIntervalS, kS, 300},
      {"PELLWORTH_EVENT_DEDUP_WINDOW_SECONDS", &StartupSettings::EventDedupWindowSeconds, kS, 60},
      {"PELLWORTH_ENTITY_TTL_SECONDS", &StartupSettings::EntityTTLSeconds, kS, 3},
      {"PELLWORTH_ENTITY_MAX_AGE_SECONDS", &StartupSettings::EntityMaxAgeSeconds, kS, 30},
      {"PELLWORTH_EVENT_AGING_INTERVAL_SECONDS", &StartupSettings::EventAgingIntervalSeconds, kS, 3600},
      {"PELLWORTH_EVENT_AGING_TTL_SECONDS", &StartupSettings::EventAgingTTLSeconds, kS, 604800},
      {"PELLWORTH_HEARTBEAT_INTERVAL_SECONDS", &StartupSettings::HeartbeatIntervalSeconds, kS, 60},
  };
  std::set<std::string> covered;
  for (const auto& st : settings) {
    covered.insert(st.key);
    const int64_t bound = MaxDurationCount(st.unit);
    // The bound itself is kept; one past it on either side gives the default, and so do both ends
    // of int64_t. The negative bound is left out because settings disagree on negative counts: a
    // stall timeout of -1 has a meaning of its own, a heartbeat of -5 is the default.
    const std::pair<std::string, int64_t> values[] = {
        {std::to_string(bound), bound},
        {std::to_string(bound + 1), st.def},
        {std::to_string(-bound - 1), st.def},
        {std::to_string(std::numeric_limits<int64_t>::max()), st.def},
        {std::to_string(std::numeric_limits<int64_t>::min()), st.def},
    };
    for (const auto& [value, want] : values) {
      SCOPED_TRACE(std::string(st.key) + "=" + value);
      EXPECT_EQ(ReadStartupSettings(One(st.key, value.c_str()), 4).*st.member, want);
    }
  }
  // AutoupdateTick is already a duration and not an int64_t, so it cannot stand in the table; the
  // same edges are tried by hand.
  EXPECT_EQ(ReadStartupSettings(One("PELLWORTH_AUTOUPDATE_TICK_SECONDS", std::to_string(kMaxSettingDuration.count() + 1).c_str()), 4)
                .AutoupdateTick,
            seconds(60));
  EXPECT_EQ(ReadStartupSettings(One("PELLWORTH_AUTOUPDATE_TICK_SECONDS", std::to_string(kMaxSettingDuration.count()).c_str()), 4)
                .AutoupdateTick,
            kMaxSettingDuration);
  // What a consumer builds from the bound fits a nanosecond count with
  // room to add it to a time point.
  EXPECT_LT(std::chrono::nanoseconds(kMaxSettingDuration).count(), std::numeric_limits<int64_t>::max() / 16);

  // The console checks every duration row of the registry with the same
  // bound, by the unit of its name, and each is read here.
  for (const auto& row : KnownKeys()) {
    // "_SECONDS" ends in "DS", so it needs its own test beside "_S". DurationCheck in
    // known_keys.cpp goes by the same suffixes, and the two have to stay in step.
    const bool ms = row.Name.ends_with("_MS");
    if (!ms && !row.Name.ends_with("_SECONDS") && !row.Name.ends_with("_S")) continue;
    SCOPED_TRACE(row.Name);
    // Checked in one direction only: the table may hold settings without a registry row, such as
    // PELLWORTH_ENTITY_TTL_SECONDS, but a new duration row in the registry fails here until the
    // table has it.
    EXPECT_TRUE(covered.contains(row.Name)) << "a duration setting of the registry missing from the table above";
    const int64_t bound = MaxDurationCount(ms ? DurationUnit::kMilliseconds : DurationUnit::kSeconds);
    EXPECT_TRUE(ValidateValue(std::to_string(bound), row));
    // The negative bound passes the registry's check even for settings whose reader swaps a
    // negative count for the default.
    EXPECT_TRUE(ValidateValue(std::to_string(-bound), row));
    EXPECT_FALSE(ValidateValue(std::to_string(bound + 1), row));
    EXPECT_FALSE(ValidateValue(std::to_string(std::numeric_limits<int64_t>::max()), row));
    EXPECT_FALSE(ValidateValue(std::to_string(std::numeric_limits<int64_t>::min()), row));
  }
}

// The frame width inference converts with, and the console's status shows.
TEST(StartupSettings, FrameWidthReadOrTen) {
  // The whole text has to be a finite number, so "7m" gives 10 and not 7. Zero is kept as written,
  // unlike the settings above that replace it.
  const std::pair<const char*, float> cases[] = {{nullptr, 10}, {"", 10},   {"7.5", 7.5f}, {"0", 0},
                                                 {"7m", 10},    {"wide", 10}, {"inf", 10}};
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value ? value : "(unset)");
    EXPECT_FLOAT_EQ(ReadStartupSettings(One("PELLWORTH_FRAME_WIDTH_METERS", value), 4).FrameWidthMeters, want);
  }
}

// Where 0 or less is a state of its own, the accessor says so.
TEST(StartupSettings, NotPositiveIsNone) {
  // Unset gives 5, but an explicit 0 or -1 gives an empty optional, so a consumer has to test the
  // result before using it.
  const std::pair<const char*, std::optional<int>> cases[] = {
      {nullptr, 5}, {"2", 2}, {"0", std::nullopt}, {"-1", std::nullopt}};
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value ? value : "(unset)");
    auto s = ReadStartupSettings(One("PELLWORTH_MOTION_HEATMAP_MAX_POLYGONS", value), 4);
    EXPECT_EQ(s.MotionHeatmapPolygonLimit(), want);
  }
}

// Reduces a base URL to host and port: scheme, user info and path fall away, a given port is kept,
// and 443 is added where none is given, even without a scheme. Brackets around an IPv6 host stay,
// which keeps its colons apart from the one before the port. Empty input stays empty rather than
// becoming a bare port.
TEST(FerrandHostPort, Forms) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"https://ingest.example.com", "ingest.example.com:443"},
      {"https://ingest.example.com/base/", "ingest.example.com:443"},
      {"https://ingest.example.com:8443", "ingest.example.com:8443"},
      {"https://user:pw@ingest.example.com", "ingest.example.com:443"},
      {"https://[::1]", "[::1]:443"},
      {"https://[::1]:9000", "[::1]:9000"},
      {"ingest.example.com", "ingest.example.com:443"},
      {"ingest.example.com:9000", "ingest.example.com:9000"},
      {"10.0.0.1:9000", "10.0.0.1:9000"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FerrandHostPort(in), want) << in;
}

}  // namespace
}  // namespace fp::config
