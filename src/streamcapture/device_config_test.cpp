#include "streamcapture/device_config.h"

#include <gtest/gtest.h>

namespace fp::streamcapture {
namespace {

TEST(ParseDeviceConfig, EmptyGivesDefaults) {
  for (const char* text : {"", "  ", "{}", "null"}) {
    auto c = ParseDeviceConfig(text);
    ASSERT_TRUE(c) << text << ": " << c.error().Text();
    EXPECT_EQ(c->RTSP.Transport, "tcp");
    EXPECT_EQ(c->RTSP.ConnectTimeoutMS, 5000);
    EXPECT_EQ(c->RTSP.ReadTimeoutMS, 10000);
    EXPECT_FALSE(c->RTSP.TLSSkipVerify);
    EXPECT_TRUE(c->Streams.empty());
    EXPECT_TRUE(c->Tasks.empty());
    EXPECT_EQ(c->Snapshot.EverySeconds, 30);
    EXPECT_EQ(c->Snapshot.Source, "sub");
    EXPECT_EQ(c->Snapshot.JPEGQuality, 85);
    EXPECT_EQ(c->Snapshot.Interval(), std::chrono::seconds(30));
  }
}

TEST(ParseDeviceConfig, DefaultTasksOnTheOnlyStream) {
  auto c = ParseDeviceConfig(R"({"streams":{"main":{"url":"rtsp://cam/1"}}})");
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_EQ(c->Tasks.size(), 4u);
  EXPECT_EQ(c->Tasks["vehicle"].Source, "main");
  EXPECT_EQ(c->Tasks["vehicle"].FPS, 3);
  EXPECT_EQ(c->Tasks["vehicle"].JPEGQuality, 85);
  EXPECT_EQ(c->Tasks["plate"].FPS, 15);
  EXPECT_EQ(c->Tasks["plate"].JPEGQuality, 95);
  EXPECT_EQ(c->Tasks["person"].Source, "main");
  EXPECT_EQ(c->Tasks["face"].FPS, 2);
  EXPECT_EQ(c->Snapshot.Source, "main");

  auto s = ParseDeviceConfig(R"({"streams":{"sub":{"url":"rtsp://cam/2"}}})");
  ASSERT_TRUE(s);
  for (const auto& [n, t] : s->Tasks) EXPECT_EQ(t.Source, "sub") << n;
  EXPECT_EQ(s->Snapshot.Source, "sub");
}

TEST(ParseDeviceConfig, EmptyTasksObjectAndEmptyTask) {
  auto c = ParseDeviceConfig(R"({"streams":{"main":{"url":"a"},"sub":{"url":"b"}},"tasks":{}})");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Tasks.empty());
  auto t = ParseDeviceConfig(R"({"streams":{"main":{"url":"a"}},"tasks":{"plate":{}}})");
  ASSERT_TRUE(t);
  ASSERT_EQ(t->Tasks.size(), 1u);
  EXPECT_TRUE(t->Tasks["plate"].Enabled);
  EXPECT_EQ(t->Tasks["plate"].FPS, 15);
  EXPECT_EQ(t->Tasks["plate"].Source, "main");
}

TEST(ParseDeviceConfig, KeysIgnoreCaseValuesDoNot) {
  auto c = ParseDeviceConfig(
      R"({"RTSP":{"Transport":"udp","TLS_Skip_Verify":true},"Streams":{"main":{"URL":"rtsp://x"}},)"
      R"("Tasks":{"plate":{"FPS":5,"ROI":{"X":0.1,"Y":0.2,"W":0.3,"H":0.4}}},"unknown":1})");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->RTSP.Transport, "udp");
  EXPECT_TRUE(c->RTSP.TLSSkipVerify);
  EXPECT_EQ(c->Tasks["plate"].FPS, 5);
  ASSERT_TRUE(c->Tasks["plate"].ROI);
  EXPECT_EQ(*c->Tasks["plate"].ROI, (Rect{0.1, 0.2, 0.3, 0.4}));
}

struct Case {
  const char* json;
  const char* error;  // nullptr: accepted
};

class Rules : public ::testing::TestWithParam<Case> {};

TEST_P(Rules, Apply) {
  auto c = ParseDeviceConfig(GetParam().json);
  if (GetParam().error == nullptr) {
    EXPECT_TRUE(c) << GetParam().json << ": " << c.error().Text();
  } else {
    ASSERT_FALSE(c) << GetParam().json;
    EXPECT_EQ(c.error().Text(), GetParam().error);
  }
}

#define MAIN R"("streams":{"main":{"url":"rtsp://cam"}})"

// Settings with a member nested past what is read.
const std::string kDeepSettings = R"({"rtsp":{"k":)" + std::string(100, '[') + std::string(100, ']') + "}}";

INSTANTIATE_TEST_SUITE_P(
    Table, Rules,
    ::testing::Values(
        Case{R"({"rtsp":{"transport":"TCP"}})", R"(rtsp.transport must be tcp|udp, got "TCP")"},
        Case{R"({"rtsp":{"transport":""}})", nullptr},
        Case{R"({"rtsp":{"connect_timeout_ms":0}})", nullptr},
        Case{R"({"rtsp":{"connect_timeout_ms":-1}})", nullptr},
        Case{R"({"rtsp":{"connect_timeout_ms":99}})", "rtsp.connect_timeout_ms must be >= 100"},
        Case{R"({"rtsp":{"read_timeout_ms":999}})", "rtsp.read_timeout_ms must be >= 1000"},
        Case{R"({"rtsp":{"connect_timeout_ms":600000,"read_timeout_ms":600000}})", nullptr},
        Case{R"({"rtsp":{"connect_timeout_ms":600001}})", "rtsp.connect_timeout_ms must be <= 600000"},
        Case{R"({"rtsp":{"read_timeout_ms":600001}})", "rtsp.read_timeout_ms must be <= 600000"},
        // Large enough that the microseconds of ffmpeg's command line, or
        // the sum of the probe's time-out, would overflow.
        Case{R"({"rtsp":{"connect_timeout_ms":9223372036854775807}})", "rtsp.connect_timeout_ms must be <= 600000"},
        Case{R"({"rtsp":{"read_timeout_ms":9223372036854775}})", "rtsp.read_timeout_ms must be <= 600000"},
        Case{kDeepSettings.c_str(), "config_json: JSON nested deeper than 64 levels"},
        Case{R"({"streams":{"third":{"url":"x"}}})", "streams.third: unknown stream name (use main or sub)"},
        Case{R"({"streams":{"sub":{"url":""}}})", "streams.sub.url: required when stream is defined"},
        Case{R"({"streams":{"sub":null}})", "streams.sub.url: required when stream is defined"},
        Case{"{" MAIN R"(,"tasks":{"cat":{}}})", "tasks.cat: unknown task (use plate/vehicle/person/face)"},
        Case{"{" MAIN R"(,"tasks":{"plate":{"fps":0}}})", nullptr},
        Case{"{" MAIN R"(,"tasks":{"plate":{"fps":0.1}}})", nullptr},
        Case{"{" MAIN R"(,"tasks":{"plate":{"fps":30}}})", nullptr},
        Case{"{" MAIN R"(,"tasks":{"plate":{"fps":-1}}})", "tasks.plate.fps must be in [0.1,30]"},
        Case{"{" MAIN R"(,"tasks":{"plate":{"fps":30.5}}})", "tasks.plate.fps must be in [0.1,30]"},
        Case{"{" MAIN R"(,"tasks":{"plate":{"motion_threshold":-0.5}}})", nullptr},
        Case{"{" MAIN R"(,"tasks":{"plate":{"motion_threshold":1}}})", nullptr},
        Case{"{" MAIN R"(,"tasks":{"plate":{"motion_threshold":1.5}}})", "tasks.plate.motion_threshold must be in [0,1]"},
        Case{"{" MAIN R"(,"tasks":{"plate":{"jpeg_quality":0}}})", nullptr},
        Case{"{" MAIN R"(,"tasks":{"plate":{"jpeg_quality":-3}}})", nullptr},
        Case{"{" MAIN R"(,"tasks":{"plate":{"jpeg_quality":100}}})", nullptr},
        Case{"{" MAIN R"(,"tasks":{"plate":{"jpeg_quality":101}}})", "tasks.plate.jpeg_quality must be in [1,100]"},
        Case{"{" MAIN R"(,"tasks":{"plate":{"roi":{"x":0.5,"y":0,"w":0.5001,"h":1}}}})", nullptr},
        Case{"{" MAIN R"(,"tasks":{"plate":{"roi":{"x":0.5,"y":0,"w":0.5002,"h":1}}}})", "tasks.plate.roi out of bounds"},
        Case{"{" MAIN R"(,"tasks":{"plate":{"roi":{"x":0,"y":0,"w":0,"h":1}}}})", "tasks.plate.roi out of bounds"},
        Case{"{" MAIN R"(,"tasks":{"plate":{"enabled":false,"fps":99}}})", "tasks.plate.fps must be in [0.1,30]"},
        Case{"{" MAIN R"(,"tasks":{"plate":{"enabled":false,"source":"sub"}}})", nullptr},
        Case{"{" MAIN R"(,"tasks":{"plate":{"source":"sub"}}})", R"(tasks.plate.source="sub" references undefined stream)"},
        Case{R"({"streams":{"sub":{"url":"x"}},"tasks":{"plate":{}}})",
             R"(tasks.plate.source="main" references undefined stream)"},
        Case{R"({"snapshot":{"every_seconds":4}})", "snapshot.every_seconds must be >= 5"},
        Case{R"({"snapshot":{"every_seconds":0}})", nullptr},
        Case{R"({"snapshot":{"jpeg_quality":101}})", "snapshot.jpeg_quality must be in [1,100]"},
        Case{R"({"rtsp":{"transport":5}})", "config_json: rtsp.transport: expected a string"},
        Case{R"({"rtsp":{"connect_timeout_ms":5000.5}})", "config_json: rtsp.connect_timeout_ms: expected an integer"},
        Case{R"({"tasks":"x"})", "config_json: tasks: expected an object"},
        Case{R"({"extra_ffmpeg_args":["-probesize","32000","-fflags","+genpts+discardcorrupt"]})", nullptr},
        Case{R"({"extra_ffmpeg_args":["-user_agent","cam/1.0 [x]","-rtsp_flags","prefer_tcp"]})", nullptr},
        Case{R"({"extra_ffmpeg_args":["-i","file:///etc/passwd"]})",
             R"(extra_ffmpeg_args: option "-i" is refused: it adds another input)"},
        Case{R"({"extra_ffmpeg_args":["-protocol_whitelist","file,rtsp"]})",
             R"(extra_ffmpeg_args: option "-protocol_whitelist" is refused: the agent sets the protocols a stream may use)"},
        Case{R"({"extra_ffmpeg_args":["-report"]})", R"(extra_ffmpeg_args: option "-report" is refused: it writes files)"},
        Case{R"({"extra_ffmpeg_args":["-probesize"]})", R"(extra_ffmpeg_args: option "-probesize" has no value)"},
        Case{R"({"extra_ffmpeg_args":["-probesize","-1"]})", R"(extra_ffmpeg_args: bad value "-1" for -probesize)"},
        Case{R"({"extra_ffmpeg_args":["-rtsp_flags","listen"]})", R"(extra_ffmpeg_args: bad value "listen" for -rtsp_flags)"},
        Case{R"({"extra_ffmpeg_args":[1]})", "config_json: extra_ffmpeg_args: expected a list of strings"}));

// The extra arguments a camera integration uses pass; whatever opens or
// writes other files or inputs is refused, and the message names it.
struct ArgsCase {
  const char* name;
  std::vector<std::string> args;
  const char* error;  // nullptr: accepted
};

class ExtraArgs : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(ExtraArgs, Validate) {
  const ArgsCase& c = GetParam();
  auto st = ValidateExtraFFmpegArgs(c.args);
  if (c.error == nullptr) {
    EXPECT_TRUE(st) << st.error().Text();
  } else {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExtraArgs,
    ::testing::Values(
        ArgsCase{"rtsp_flags", {"-rtsp_flags", "prefer_tcp"}, nullptr},
        ArgsCase{"fflags", {"-fflags", "nobuffer+genpts+discardcorrupt"}, nullptr},
        ArgsCase{"flags_low_delay", {"-flags", "low_delay"}, nullptr},
        ArgsCase{"flags_plus", {"-flags", "+low_delay+output_corrupt"}, nullptr},
        ArgsCase{"analyzeduration", {"-analyzeduration", "1000000"}, nullptr},
        ArgsCase{"probesize_suffix", {"-probesize", "5M"}, nullptr},
        ArgsCase{"probesize_kib", {"-probesize", "32KiB"}, nullptr},
        ArgsCase{"max_delay", {"-max_delay", "500000"}, nullptr},
        ArgsCase{"reorder_queue_size", {"-reorder_queue_size", "0"}, nullptr},
        ArgsCase{"buffer_size", {"-buffer_size", "1048576"}, nullptr},
        ArgsCase{"allowed_media_types", {"-allowed_media_types", "video"}, nullptr},
        ArgsCase{"user_agent", {"-user_agent", "Mozilla/5.0 (cam; v2)"}, nullptr},
        ArgsCase{"wallclock", {"-use_wallclock_as_timestamps", "1"}, nullptr},
        ArgsCase{"avioflags", {"-avioflags", "direct"}, nullptr},
        ArgsCase{"headers", {"-headers", "X-Token: abc\r\nAccept: */*\r\n"}, nullptr},
        ArgsCase{"several",
                 {"-rtsp_flags", "prefer_tcp", "-fflags", "nobuffer", "-flags", "low_delay", "-avioflags", "direct"},
                 nullptr},
        ArgsCase{"input", {"-i", "/etc/passwd"}, R"(extra_ffmpeg_args: option "-i" is refused: it adds another input)"},
        ArgsCase{"format", {"-f", "lavfi"}, R"(extra_ffmpeg_args: option "-f" is refused: it changes how the input is opened)"},
        ArgsCase{"overwrite", {"-y"}, R"(extra_ffmpeg_args: option "-y" is refused: it overwrites output files)"},
        ArgsCase{"output_name", {"-probesize", "32", "/tmp/out.mkv"},
                 R"(extra_ffmpeg_args: argument "/tmp/out.mkv" is refused: not an option (output names are refused))"},
        ArgsCase{"vf", {"-vf", "movie=/etc/passwd"}, R"(extra_ffmpeg_args: option "-vf" is refused: filters can read files)"},
        ArgsCase{"filter_script", {"-filter_script:v", "/tmp/f.txt"},
                 R"(extra_ffmpeg_args: option "-filter_script:v" is refused: filters can read files)"},
        ArgsCase{"filter_complex", {"-filter_complex", "x"},
                 R"(extra_ffmpeg_args: option "-filter_complex" is refused: filters can read files)"},
        ArgsCase{"dump_attachment", {"-dump_attachment:t", "out.ttf"},
                 R"(extra_ffmpeg_args: option "-dump_attachment:t" is refused: it writes files)"},
        ArgsCase{"protocol_whitelist", {"-protocol_whitelist", "file,http"},
                 R"(extra_ffmpeg_args: option "-protocol_whitelist" is refused: the agent sets the protocols a stream may use)"},
        ArgsCase{"ca_file", {"-ca_file", "/etc/shadow"}, R"(extra_ffmpeg_args: option "-ca_file" is refused: it reads a file)"},
        ArgsCase{"rtsp_listen", {"-rtsp_flags", "listen"}, R"(extra_ffmpeg_args: bad value "listen" for -rtsp_flags)"},
        ArgsCase{"unknown_word", {"-fflags", "+genpts+evil"}, R"(extra_ffmpeg_args: bad value "+genpts+evil" for -fflags)"},
        ArgsCase{"bad_size", {"-probesize", "5X"}, R"(extra_ffmpeg_args: bad value "5X" for -probesize)"},
        ArgsCase{"text_value_not_echoed", {"-user_agent", "secret\nline"}, "extra_ffmpeg_args: bad value for -user_agent"},
        ArgsCase{"unknown_option", {"-map", "0"}, R"(extra_ffmpeg_args: option "-map" is not allowed)"},
        ArgsCase{"missing_value", {"-flags"}, R"(extra_ffmpeg_args: option "-flags" has no value)"}),
    [](const ::testing::TestParamInfo<ArgsCase>& i) { return std::string(i.param.name); });

TEST(ParseDeviceConfig, MalformedJSON) {
  auto c = ParseDeviceConfig("{");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text().rfind("config_json: ", 0), 0u) << c.error().Text();
  EXPECT_FALSE(ParseDeviceConfig("[1]"));
}

TEST(ParseDeviceConfig, LastDuplicateWinsAndNullIsAbsent) {
  auto c = ParseDeviceConfig(R"({"rtsp":{"transport":"udp","TRANSPORT":null},"snapshot":null})");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->RTSP.Transport, "tcp");
  auto d = ParseDeviceConfig(R"({"rtsp":{"transport":"tcp","Transport":"udp"}})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->RTSP.Transport, "udp");
}

TEST(ParseDeviceConfig, SnapshotSourceFollowsDefinedStream) {
  auto c = ParseDeviceConfig(R"({"streams":{"main":{"url":"a"}},"snapshot":{"source":"sub","every_seconds":10}})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Snapshot.Source, "main");
  EXPECT_EQ(c->Snapshot.EverySeconds, 10);
}

}  // namespace
}  // namespace fp::streamcapture
