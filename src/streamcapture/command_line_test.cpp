#include "streamcapture/command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "streamcapture/frame.h"
#include "streamcapture/process.h"
#include "testing/cameras.h"
#include "testing/http_double.h"
#include "testing/tempdir.h"

namespace fp::streamcapture {
namespace {

using Args = std::vector<std::string>;

Config WithStream(const std::string& name, const std::string& url) {
  Config c;
  c.Streams[name] = StreamConfig{url, 0};
  return c;
}

TaskConfig Task(double fps, std::optional<Rect> roi = std::nullopt, double motion = 0, const std::string& src = "main") {
  TaskConfig t;
  t.Source = src;
  t.FPS = fps;
  t.ROI = roi;
  t.MotionThreshold = motion;
  t.JPEGQuality = 85;
  return t;
}

TEST(CommandLine, TrimFloat) {
  EXPECT_EQ(TrimFloat(15), "15");
  EXPECT_EQ(TrimFloat(2.5), "2.5");
  EXPECT_EQ(TrimFloat(0.1), "0.1");
  EXPECT_EQ(TrimFloat(30), "30");
}

TEST(CommandLine, OutputSize) {
  struct C {
    int w, h, max;
    std::optional<Rect> crop;
    int ow, oh;
  } cases[] = {
      {1920, 1080, 640, {}, 640, 360},   {1920, 1080, 1920, {}, 1920, 1080},
      {1920, 1080, 0, {}, 1920, 1080},   {1280, 720, 1000, {}, 1000, 562},
      {645, 363, 320, {}, 320, 180},     {1280, 720, 0, Rect{0.25, 0.5, 0.5, 0.5}, 640, 360},
  };
  for (const auto& c : cases) {
    auto g = ComputeOutputSize(c.w, c.h, c.max, c.crop ? &*c.crop : nullptr);
    EXPECT_EQ(g.Width, c.ow) << c.w << "x" << c.h << " max " << c.max;
    EXPECT_EQ(g.Height, c.oh) << c.w << "x" << c.h << " max " << c.max;
  }
}

TEST(CommandLine, RTSPArgumentsInOrder) {
  Config c = WithStream("main", "rtsps://u:p@cam:322/s");
  c.RTSP.TLSSkipVerify = true;
  c.ExtraFFmpegArgs = {"-probesize", "5000000", "-fflags", "+genpts"};
  c.Tasks["plate"] = Task(15);
  c.Tasks["vehicle"] = Task(3);
  auto cmd = BuildFFmpegArgs("main", c, ProbeResult{1280, 720, 0});
  ASSERT_TRUE(cmd) << cmd.error().Text();
  Args want{"-nostdin", "-hide_banner", "-nostats", "-loglevel", "warning", "-progress", "pipe:3", "-stats_period", "1",
            "-hwaccel", "auto", "-rtsp_transport", "tcp", "-timeout", "5000000", "-tls_verify", "0", "-probesize",
            "5000000", "-fflags", "+genpts", "-protocol_whitelist", "rtsp,rtsps,rtp,srtp,udp,tcp,tls",
            "-format_whitelist", "rtsp", "-i", "rtsps://u:p@cam:322/s", "-an", "-vf", "fps=15,scale=1280:720", "-r", "15", "-f", "rawvideo", "-pix_fmt", "bgr24",
            "pipe:1"};
  EXPECT_EQ(cmd->Args, want);
  EXPECT_EQ(cmd->Size.Width, 1280);
  EXPECT_FALSE(cmd->Cropped);

  auto probe = BuildProbeArgs("main", c);
  ASSERT_TRUE(probe);
  Args pwant{"-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp", "-timeout", "5000000", "-tls_verify", "0",
             "-probesize", "5000000", "-fflags", "+genpts", "-protocol_whitelist", "rtsp,rtsps,rtp,srtp,udp,tcp,tls",
             "-format_whitelist", "rtsp", "-show_streams", "-of", "default", "-i", "rtsps://u:p@cam:322/s"};
  EXPECT_EQ(*probe, pwant);
}

TEST(CommandLine, HTTPGetsReadTimeoutAndNoRTSPOptions) {
  Config c = WithStream("sub", "http://cam/video.mjpg");
  c.RTSP.TLSSkipVerify = true;  // no TLS: no -tls_verify
  auto probe = BuildProbeArgs("sub", c);
  ASSERT_TRUE(probe);
  Args want{"-hide_banner", "-loglevel", "error", "-rw_timeout", "10000000", "-protocol_whitelist",
            "http,https,tcp,tls,crypto", "-format_whitelist",
            "mpjpeg,mjpeg,jpeg_pipe,mpegts,mov,matroska,flv,live_flv,hls,h264,hevc,avi,asf", "-show_streams", "-of",
            "default", "-i", "http://cam/video.mjpg"};
  EXPECT_EQ(*probe, want);
  // Only the snapshot uses the stream: one frame a second.
  auto cmd = BuildFFmpegArgs("sub", c, ProbeResult{640, 480, 0});
  ASSERT_TRUE(cmd) << cmd.error().Text();
  auto r = std::find(cmd->Args.begin(), cmd->Args.end(), "-r");
  ASSERT_NE(r, cmd->Args.end());
  EXPECT_EQ(*(r + 1), "1");
}

TEST(CommandLine, SingleTaskCropsAndFiltersScenes) {
  Config c = WithStream("main", "rtsp://cam/1");
  c.Tasks["plate"] = Task(15, Rect{0.25, 0.5, 0.5, 0.5}, 0.1);
  c.Snapshot.Source = "sub";
  auto cmd = BuildFFmpegArgs("main", c, ProbeResult{1280, 720, 0});
  ASSERT_TRUE(cmd) << cmd.error().Text();
  auto vf = std::find(cmd->Args.begin(), cmd->Args.end(), "-vf");
  ASSERT_NE(vf, cmd->Args.end());
  EXPECT_EQ(*(vf + 1), "scale=1280:720,crop=640:360:320:360:exact=1,select='eq(n,0)+gt(scene,0.1)'");
  EXPECT_EQ(*(vf + 2), "-fps_mode");
  EXPECT_EQ(*(vf + 3), "vfr");
  EXPECT_EQ(cmd->Size.Width, 640);
  EXPECT_EQ(cmd->Size.Height, 360);
  EXPECT_TRUE(cmd->Cropped);
  EXPECT_TRUE(cmd->SceneFilter);
  EXPECT_EQ(cmd->Region, (Rect{0.25, 0.5, 0.5, 0.5}));
  // After the frames' output, the video copied to a null one: its time
  // tells the watchdog that the input still flows.
  auto out = std::find(cmd->Args.begin(), cmd->Args.end(), "pipe:1");
  ASSERT_NE(out, cmd->Args.end());
  EXPECT_EQ(Args(out + 1, cmd->Args.end()), (Args{"-map", "0:v:0", "-c:v", "copy", "-f", "null", "-"}));

  // A second task on the stream: each subscriber crops and tests itself.
  c.Tasks["vehicle"] = Task(2.5);
  auto two = BuildFFmpegArgs("main", c, ProbeResult{1280, 720, 0});
  ASSERT_TRUE(two);
  vf = std::find(two->Args.begin(), two->Args.end(), "-vf");
  EXPECT_EQ(*(vf + 1), "fps=15,scale=1280:720");
  EXPECT_EQ(two->Size.Width, 1280);
  EXPECT_FALSE(two->SceneFilter);
  EXPECT_EQ(two->Region, (Rect{0, 0, 1, 1}));
  EXPECT_EQ(two->Args.back(), "pipe:1");  // no second output without the filter
  auto r = std::find(two->Args.begin(), two->Args.end(), "-r");
  EXPECT_EQ(*(r + 1), "15");
}

// The output rate is applied first, so ffmpeg converts only the frames it
// delivers; with the scene filter it is left to "-r" (see above).
TEST(CommandLine, RateFilterComesFirstWithoutTheSceneFilter) {
  struct Case {
    std::string name;
    std::map<std::string, TaskConfig> tasks;
    std::string snapshot;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"two tasks", {{"plate", Task(15)}, {"vehicle", Task(3)}}, "sub", "fps=15,scale=1280:720"},
      {"one task with a region",
       {{"plate", Task(2.5, Rect{0.25, 0.5, 0.5, 0.5})}},
       "sub",
       "fps=2.5,scale=1280:720,crop=640:360:320:360:exact=1"},
      {"snapshot only", {}, "main", "fps=1,scale=1280:720"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = WithStream("main", "rtsp://cam/1");
    cfg.Tasks = c.tasks;
    cfg.Snapshot.Source = c.snapshot;
    auto cmd = BuildFFmpegArgs("main", cfg, ProbeResult{1280, 720, 0});
    ASSERT_TRUE(cmd) << cmd.error().Text();
    auto vf = std::find(cmd->Args.begin(), cmd->Args.end(), "-vf");
    ASSERT_NE(vf, cmd->Args.end());
    EXPECT_EQ(*(vf + 1), c.want);
  }
}

TEST(CommandLine, FrameRateIsTheFastestTask) {
  Config c = WithStream("main", "rtsp://cam/1");
  c.Tasks["vehicle"] = Task(2.5);
  c.Tasks["person"] = Task(2);
  auto cmd = BuildFFmpegArgs("main", c, ProbeResult{640, 480, 0});
  ASSERT_TRUE(cmd);
  EXPECT_DOUBLE_EQ(cmd->FPS, 2.5);
  c.Tasks["face"] = Task(3);
  EXPECT_DOUBLE_EQ(BuildFFmpegArgs("main", c, ProbeResult{640, 480, 0})->FPS, 3);
}

TEST(CommandLine, Errors) {
  Config c = WithStream("main", "rtsp://cam/1");
  c.Snapshot.Source = "sub";
  EXPECT_EQ(BuildFFmpegArgs("sub", c, ProbeResult{1, 1, 0}).error().Text(), R"(stream "sub" not configured)");
  EXPECT_EQ(BuildProbeArgs("sub", c).error().Text(), R"(stream "sub" not configured)");
  EXPECT_EQ(BuildFFmpegArgs("main", c, ProbeResult{1, 1, 0}).error().Text(),
            R"(no enabled task or snapshot uses stream "main")");
}

// A URL that is not a camera's never reaches a command line: the error
// names why, and the extra arguments cannot widen the white-lists, which
// stand right before "-i".
TEST(CommandLine, RefusedURLsBuildNoCommandLine) {
  const std::pair<const char*, std::string> cases[] = {
      {"file", "file:///etc/passwd"},
      {"bare_path", "/etc/passwd"},
      {"tcp_listener", "tcp://0.0.0.0:9000?listen=1"},
      {"udp_listener", "udp://0.0.0.0:9000"},
      {"srt_listener", "srt://0.0.0.0:9000?mode=listener"},
      {"http_listen", "http://0.0.0.0:8080/?listen=1"},
      {"leading_dash", "-report"},
      {"crlf", "http://cam/a\r\nX-Evil: 1"},
      {"control_byte", "rtsp://cam/\x01s"},
  };
  for (const auto& [name, url] : cases) {
    SCOPED_TRACE(name);
    Config c = WithStream("main", url);
    c.Tasks["vehicle"] = Task(3);
    auto probe = BuildProbeArgs("main", c);
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error().Text().rfind("stream url ", 0), 0u) << probe.error().Text();
    EXPECT_FALSE(BuildFFmpegArgs("main", c, ProbeResult{640, 480, 0}));
  }
  Config c = WithStream("main", "http://cam/v.mjpg");
  c.Tasks["vehicle"] = Task(3);
  auto cmd = BuildFFmpegArgs("main", c, ProbeResult{640, 480, 0});
  ASSERT_TRUE(cmd);
  auto i = std::find(cmd->Args.begin(), cmd->Args.end(), "-i");
  ASSERT_NE(i, cmd->Args.end());
  ASSERT_GE(i - cmd->Args.begin(), 4);
  EXPECT_EQ(*(i - 4), "-protocol_whitelist");
  EXPECT_EQ(*(i - 2), "-format_whitelist");
  EXPECT_EQ(*(i + 1), "http://cam/v.mjpg");
}

// An HTTP "camera" that serves a text file or a playlist of local files:
// ffprobe and ffmpeg refuse to read it as video, so no text becomes a
// frame or a snapshot.
TEST(CommandLine, RealFFmpegRefusesNonVideoOverHTTP) {
  auto web = fp::testing::HttpDouble::Start();
  ASSERT_TRUE(web) << web.error().Text();
  // Enough lines that an unrestricted ffmpeg renders them as a video.
  std::string text;
  for (int i = 0; i < 200; ++i) text += fmt::format("line {} root:x:0:0:root:/root:/bin/bash token-{}\n", i, i);
  (*web)->Script("GET", "/secret.txt", {fp::testing::Reply{.Body = text, .ContentType = "text/plain"}});
  (*web)->Script("GET", "/list.ffconcat",
                 {fp::testing::Reply{.Body = "ffconcat version 1.0\nfile /etc/passwd\n", .ContentType = "text/plain"}});
  (*web)->Script("GET", "/list.m3u8",
                 {fp::testing::Reply{.Body = "#EXTM3U\n#EXTINF:1,\nfile:///etc/passwd\n",
                                     .ContentType = "application/vnd.apple.mpegurl"}});
  for (const char* path : {"/secret.txt", "/list.ffconcat", "/list.m3u8"}) {
    SCOPED_TRACE(path);
    Config cfg = WithStream("main", (*web)->BaseURL() + path);
    cfg.Tasks["vehicle"] = Task(3);
    auto probe = ProbeStream(Context::Background(), "main", cfg);
    EXPECT_FALSE(probe);
    auto cmd = BuildFFmpegArgs("main", cfg, ProbeResult{320, 240, 0});
    ASSERT_TRUE(cmd) << cmd.error().Text();
    std::vector<std::string> argv{"ffmpeg"};
    for (const auto& a : cmd->Args) argv.push_back(a == "pipe:3" ? "pipe:2" : a);
    auto out = RunProgram(Context::Background(), argv, std::chrono::seconds(30), 64u << 20);
    EXPECT_FALSE(out);
    if (out) {
      EXPECT_EQ(out->Stdout.size(), 0u);
    }
  }
}

TEST(ParseProbeOutput, Blocks) {
  struct C {
    const char* text;
    int w, h;
    int64_t br;
  } ok[] = {
      {"[STREAM]\ncodec_type=video\nwidth=1280\nheight=720\nbit_rate=4000000\n[/STREAM]\n", 1280, 720, 4000000},
      {"[STREAM]\ncodec_type=video\nwidth=640\nbit_rate=N/A\n[/STREAM]\n[STREAM]\ncodec_type=video\nwidth=320\n"
       "height=240\nbit_rate=N/A\n[/STREAM]\n",
       320, 240, 0},
      {"[STREAM]\ncodec_type=audio\nbit_rate=64000\n[/STREAM]\n[STREAM]\n  codec_type=video \n width=8 \nheight=6\n"
       "[/STREAM]",
       8, 6, 0},
      // Values before the codec_type line do not count.
      {"[STREAM]\nwidth=999\ncodec_type=video\nheight=10\nwidth=20\n[/STREAM]\n", 20, 10, 0},
  };
  for (const auto& c : ok) {
    auto r = ParseProbeOutput(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->Width, c.w);
    EXPECT_EQ(r->Height, c.h);
    EXPECT_EQ(r->BitRate, c.br);
  }
  for (const char* bad : {"", "[STREAM]\ncodec_type=audio\nwidth=1\nheight=1\n[/STREAM]\n",
                          "[STREAM]\nwidth=1\nheight=1\ncodec_type=video\n[/STREAM]\n"}) {
    auto r = ParseProbeOutput(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "ffprobe: no video stream with width/height found");
  }
}

TEST(ProbeStream, FailureMasksCredentials) {
  // Nothing listens on port 1 of the loopback address.
  for (const char* password : {"s3cr3t", "s3 cr3t", "s3@cr:3t", "s3%20cr3t", "s3 @cr3t"}) {
    SCOPED_TRACE(password);
    Config c = WithStream("main", std::string("rtsp://admin:") + password + "@127.0.0.1:1/stream");
    c.RTSP.ConnectTimeoutMS = 1000;
    auto r = ProbeStream(Context::Background(), "main", c);
    ASSERT_FALSE(r);
    const std::string text = r.error().Text();
    EXPECT_EQ(text.rfind("ffprobe rtsp://***:***@127.0.0.1:1/stream: exit status 1", 0), 0u) << text;
    EXPECT_EQ(text.find("s3"), std::string::npos) << text;
    EXPECT_EQ(text.find("cr3t"), std::string::npos) << text;
    EXPECT_EQ(text.find("admin"), std::string::npos) << text;
  }
}

// The two clips the tests that run the installed ffmpeg read: 1280 x 720
// and the odd size 645 x 363.
struct Clips {
  std::string wide, odd;
};
void MakeClips(const fp::testing::TempDir& dir, double seconds, Clips& out) {
  out = Clips{dir.file("wide.mkv"), dir.file("odd.mkv")};
  ASSERT_TRUE(fp::testing::GenerateClip(out.wide, 1280, 720, 10, seconds));
  ASSERT_TRUE(fp::testing::GenerateClip(out.odd, 645, 363, 10, seconds));
}

// The ffmpeg command line as a test runs it: the progress reports, whose
// pipe belongs to the captor's runner, go to standard error.
std::vector<std::string> TestArgv(const FFmpegCommand& cmd) {
  std::vector<std::string> argv{"ffmpeg"};
  for (const auto& a : cmd.Args) argv.push_back(a == "pipe:3" ? "pipe:2" : a);
  return argv;
}

// Every filter chain the builder makes, run through the installed ffmpeg:
// the bytes on the pipe are a whole number of frames of the size the reader
// expects. Also checks that each allowed extra option is accepted by both
// ffprobe and ffmpeg.
TEST(CommandLine, RealFFmpegAgreesOnFrameSize) {
  fp::testing::TempDir dir;
  Clips clips;
  ASSERT_NO_FATAL_FAILURE(MakeClips(dir, 0.5, clips));
  const std::string &wide = clips.wide, &odd = clips.odd;
  struct C {
    std::string clip;
    int maxWidth;
    std::vector<std::pair<std::string, TaskConfig>> tasks;
    std::vector<std::string> extra;
  };
  std::vector<C> cases = {
      {wide, 0, {{"vehicle", Task(10)}}, {}},
      {wide, 640, {{"vehicle", Task(10)}, {"plate", Task(5)}}, {"-probesize", "5000000", "-analyzeduration", "1000000"}},
      {wide, 1000, {{"plate", Task(10, Rect{0.1, 0.13, 0.33, 0.41})}}, {"-fflags", "+genpts+discardcorrupt"}},
      {wide, 0, {{"plate", Task(10, Rect{0.25, 0.5, 0.5, 0.5}, 0.01)}}, {"-max_delay", "500000", "-fpsprobesize", "5"}},
      {odd, 320, {{"person", Task(10, Rect{0.5, 0.5, 0.5, 0.5})}}, {"-use_wallclock_as_timestamps", "0"}},
      {odd, 0, {{"face", Task(10, Rect{0.3, 0.3, 0.7, 0.7}, 0.2)}}, {"-probesize", "100000"}},
      {odd, 640, {}, {"-analyzeduration", "500000"}},
  };
  for (const auto& c : cases) {
    Config cfg = WithStream("main", c.clip);
    cfg.Streams["main"].LocalFileForTests = true;
    cfg.Streams["main"].MaxWidth = c.maxWidth;
    cfg.Snapshot.Source = "main";
    cfg.ExtraFFmpegArgs = c.extra;
    ASSERT_TRUE(ValidateExtraFFmpegArgs(c.extra));
    for (const auto& [n, t] : c.tasks) cfg.Tasks[n] = t;
    auto probe = ProbeStream(Context::Background(), "main", cfg);
    ASSERT_TRUE(probe) << probe.error().Text();
    auto cmd = BuildFFmpegArgs("main", cfg, *probe);
    ASSERT_TRUE(cmd) << cmd.error().Text();
    auto out = RunProgram(Context::Background(), TestArgv(*cmd), std::chrono::seconds(30), 256u << 20);
    ASSERT_TRUE(out) << out.error().Text();
    const std::size_t frame = static_cast<std::size_t>(cmd->Size.Width) * cmd->Size.Height * 3;
    EXPECT_GT(out->Stdout.size(), 0u) << *(std::find(cmd->Args.begin(), cmd->Args.end(), "-vf") + 1);
    EXPECT_EQ(out->Stdout.size() % frame, 0u)
        << "size " << cmd->Size.Width << "x" << cmd->Size.Height << " bytes " << out->Stdout.size();
  }
}

// The first frame the command line of cfg puts on the pipe, with the
// command line.
std::pair<FFmpegCommand, std::string> FirstFrame(const Config& cfg) {
  auto probe = ProbeStream(Context::Background(), "main", cfg);
  EXPECT_TRUE(probe) << probe.error().Text();
  if (!probe) return {};
  auto cmd = BuildFFmpegArgs("main", cfg, *probe);
  EXPECT_TRUE(cmd) << cmd.error().Text();
  if (!cmd) return {};
  std::vector<std::string> argv = TestArgv(*cmd);
  argv.insert(std::find(argv.begin(), argv.end(), "pipe:1"), {"-frames:v", "1"});
  auto out = RunProgram(Context::Background(), argv, std::chrono::seconds(30), 64u << 20);
  EXPECT_TRUE(out) << out.error().Text();
  if (!out) return {};
  return {*cmd, out->Stdout};
}

// Mean of the absolute byte differences between a view and a packed frame
// of its size.
double MeanDiff(const Frame& view, const std::string& packed) {
  double sum = 0;
  for (int y = 0; y < view.Height; ++y) {
    for (int x = 0; x < view.Width * 3; ++x) {
      const int a = view.BGR[static_cast<std::size_t>(y) * view.RowStride() + x];
      const int b = static_cast<std::uint8_t>(packed[static_cast<std::size_t>(y) * view.Width * 3 + x]);
      sum += std::abs(a - b);
    }
  }
  return sum / (3.0 * view.Width * view.Height);
}

// The frames of a command line that crops show exactly what their Region
// says: the first frame equals, byte for byte, the view at that Region of
// the same frame read whole (scaled alike), and not the view one pixel
// beside it.
TEST(CommandLine, RealFFmpegCutsWhatTheRegionSays) {
  fp::testing::TempDir dir;
  Clips clips;
  ASSERT_NO_FATAL_FAILURE(MakeClips(dir, 0.3, clips));
  const std::string &wide = clips.wide, &odd = clips.odd;
  struct C {
    std::string name;
    std::string clip;
    int maxWidth;
    Rect roi;
    double motion;
  };
  const std::vector<C> cases = {
      {"halves", wide, 0, Rect{0.25, 0.5, 0.5, 0.5}, 0},
      {"scaled_uneven_fractions", wide, 1000, Rect{0.1, 0.13, 0.33, 0.41}, 0},
      {"odd_size_scaled", odd, 320, Rect{0.5, 0.5, 0.5, 0.5}, 0},
      {"odd_size_scene_filter", odd, 0, Rect{0.3, 0.3, 0.7, 0.7}, 0.2},
      {"odd_offsets_to_the_edge", odd, 0, Rect{0.333f, 0.011f, 0.667f, 0.989f}, 0},
  };
  FramePool pool;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = WithStream("main", c.clip);
    cfg.Streams["main"].LocalFileForTests = true;
    cfg.Streams["main"].MaxWidth = c.maxWidth;
    cfg.Snapshot.Source = "sub";
    cfg.Tasks["plate"] = Task(10);
    auto [whole, wholeBytes] = FirstFrame(cfg);
    ASSERT_FALSE(whole.Cropped);
    EXPECT_EQ(whole.Region, (Rect{0, 0, 1, 1}));
    cfg.Tasks["plate"] = Task(10, c.roi, c.motion);
    auto [cut, cutBytes] = FirstFrame(cfg);
    ASSERT_TRUE(cut.Cropped);
    ASSERT_EQ(wholeBytes.size(), static_cast<std::size_t>(whole.Size.Width) * whole.Size.Height * 3);
    ASSERT_EQ(cutBytes.size(), static_cast<std::size_t>(cut.Size.Width) * cut.Size.Height * 3);

    FrameRef f = pool.Get(whole.Size.Width, whole.Size.Height);
    std::copy(wholeBytes.begin(), wholeBytes.end(), f->BGR.begin());
    FrameRef view = f->CropView(cut.Region);
    ASSERT_TRUE(view);
    ASSERT_EQ(view->Width, cut.Size.Width);
    ASSERT_EQ(view->Height, cut.Size.Height);
    EXPECT_EQ(view->Region, cut.Region);
    const double same = MeanDiff(*view, cutBytes);
    // Byte for byte: the crop works on the converted picture.
    EXPECT_EQ(same, 0.0) << "the cut-out is not the picture's part its Region names";
    // One pixel to the right (or left at the right edge) and one down (or
    // up): a picture with detail differs.
    const float dx = (cut.Region.X + cut.Region.W < 0.999f ? 1.0f : -1.0f) / whole.Size.Width;
    const float dy = (cut.Region.Y + cut.Region.H < 0.999f ? 1.0f : -1.0f) / whole.Size.Height;
    for (const Rect& beside : {Rect{cut.Region.X + dx, cut.Region.Y, cut.Region.W, cut.Region.H},
                               Rect{cut.Region.X, cut.Region.Y + dy, cut.Region.W, cut.Region.H}}) {
      FrameRef off = f->CropView(beside);
      ASSERT_TRUE(off);
      if (off->Width != cut.Size.Width || off->Height != cut.Size.Height) continue;
      EXPECT_GT(MeanDiff(*off, cutBytes), 0.1);
    }
  }
}

// The input options a camera integration needs, as the installed ffprobe
// and ffmpeg take them on a real RTSP stream: a stream probed with them and
// frames read through the capture command line.
TEST(CommandLine, RealRTSPTakesTheCameraOptions) {
  auto cam = fp::testing::Camera::Start(fp::testing::CameraKind::RTSP);
  ASSERT_TRUE(cam) << cam.error().Text();
  const std::vector<Args> sets = {
      {"-rtsp_flags", "prefer_tcp", "-fflags", "+genpts+discardcorrupt", "-flags", "low_delay", "-avioflags",
       "direct"},
      {"-analyzeduration", "1000000", "-probesize", "5M", "-max_delay", "500000", "-reorder_queue_size", "0",
       "-buffer_size", "1048576"},
      {"-allowed_media_types", "video", "-user_agent", "capture-test/2", "-use_wallclock_as_timestamps", "1",
       "-fflags", "nobuffer"},
  };
  for (const auto& extra : sets) {
    SCOPED_TRACE(extra[0]);
    ASSERT_TRUE(ValidateExtraFFmpegArgs(extra));
    Config cfg = WithStream("main", (*cam)->URL());
    cfg.RTSP.ConnectTimeoutMS = 5000;
    cfg.Tasks["vehicle"] = Task(5);
    cfg.ExtraFFmpegArgs = extra;
    auto probe = ProbeStream(Context::Background(), "main", cfg);
    ASSERT_TRUE(probe) << probe.error().Text();
    auto cmd = BuildFFmpegArgs("main", cfg, *probe);
    ASSERT_TRUE(cmd) << cmd.error().Text();
    std::vector<std::string> argv = TestArgv(*cmd);
    // Two frames are enough to show the options were taken.
    argv.insert(argv.end() - 1, {"-frames:v", "2"});
    auto out = RunProgram(Context::Background(), argv, std::chrono::seconds(30), 64u << 20);
    ASSERT_TRUE(out) << out.error().Text();
    const std::size_t frame = static_cast<std::size_t>(cmd->Size.Width) * cmd->Size.Height * 3;
    EXPECT_EQ(out->Stdout.size(), 2 * frame);
  }
}

}  // namespace
}  // namespace fp::streamcapture
