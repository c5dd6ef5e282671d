#include "streamcapture/command_line.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/streamurl.h"
#include "core/strings.h"
#include "core/urlmask.h"
#include "streamcapture/process.h"

namespace fp::streamcapture {

namespace {

const StreamConfig* FindStream(const std::string& stream, const Config& cfg) {
  auto it = cfg.Streams.find(stream);
  return it == cfg.Streams.end() ? nullptr : &it->second;
}

// The stream's URL, checked, and the options that tell ffprobe and ffmpeg
// how to open it. The white-lists come after the extra arguments, right
// before "-i", so that nothing can widen them.
Result<std::vector<std::string>> InputOptions(const Config& cfg, const StreamConfig& sc) {
  std::vector<std::string> a;
  if (sc.LocalFileForTests) {
    a.insert(a.end(), cfg.ExtraFFmpegArgs.begin(), cfg.ExtraFFmpegArgs.end());
    a.insert(a.end(), {"-protocol_whitelist", "file"});
    return a;
  }
  auto url = ParseStreamURL(sc.URL);
  if (!url) return Fail(url.error());
  if (url->IsRTSP()) {
    a.insert(a.end(), {"-rtsp_transport", cfg.RTSP.Transport, "-timeout", std::to_string(cfg.RTSP.ConnectTimeoutMS * 1000)});
  }
  if (url->IsHTTP()) {
    a.insert(a.end(), {"-rw_timeout", std::to_string(cfg.RTSP.ReadTimeoutMS * 1000)});
  }
  if (cfg.RTSP.TLSSkipVerify && url->IsTLS()) a.insert(a.end(), {"-tls_verify", "0"});
  a.insert(a.end(), cfg.ExtraFFmpegArgs.begin(), cfg.ExtraFFmpegArgs.end());
  a.insert(a.end(), {"-protocol_whitelist", FFmpegProtocolWhitelist(*url), "-format_whitelist", FFmpegFormatWhitelist(*url)});
  return a;
}

int ParseIntOrZero(std::string_view s) {
  int v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return 0;
  return v;
}

int64_t ParseInt64OrZero(std::string_view s) {
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return 0;
  return v;
}

}  // namespace

std::string TrimFloat(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) {
    return fmt::format("{}", static_cast<int64_t>(v));
  }
  return fmt::format("{}", v);
}

std::vector<std::string> SelectedTasks(const std::string& stream, const Config& cfg) {
  std::vector<std::string> out;
  for (const auto& [name, t] : cfg.Tasks) {
    if (t.Enabled && t.Source == stream) out.push_back(name);
  }
  return out;
}

Result<std::vector<std::string>> BuildProbeArgs(const std::string& stream, const Config& cfg) {
  const StreamConfig* sc = FindStream(stream, cfg);
  if (sc == nullptr) return Fail(fmt::format("stream {} not configured", Quote(stream)));
  auto input = InputOptions(cfg, *sc);
  if (!input) return Fail(input.error());
  std::vector<std::string> a{"-hide_banner", "-loglevel", "error"};
  a.insert(a.end(), input->begin(), input->end());
  a.insert(a.end(), {"-show_streams", "-of", "default", "-i", sc->URL});
  return a;
}

Result<ProbeResult> ParseProbeOutput(std::string_view text) {
  bool inBlock = false, video = false;
  ProbeResult cur;
  for (const auto& raw : Split(text, '\n')) {
    std::string line = TrimSpace(raw);
    if (line == "[STREAM]") {
      inBlock = true;
      video = false;
      cur = ProbeResult{};
      continue;
    }
    if (!inBlock) continue;
    if (line == "[/STREAM]") {
      if (video && cur.Width > 0 && cur.Height > 0) return cur;
      inBlock = false;
      continue;
    }
    std::string_view l(line);
    if (l.starts_with("codec_type=")) {
      video = l.substr(11) == "video";
    } else if (!video) {
      continue;
    } else if (l.starts_with("width=")) {
      cur.Width = ParseIntOrZero(l.substr(6));
    } else if (l.starts_with("height=")) {
      cur.Height = ParseIntOrZero(l.substr(7));
    } else if (l.starts_with("bit_rate=")) {
      cur.BitRate = ParseInt64OrZero(l.substr(9));
    }
  }
  return Fail("ffprobe: no video stream with width/height found");
}

Result<ProbeResult> ProbeStream(const Context& ctx, const std::string& stream, const Config& cfg) {
  auto args = BuildProbeArgs(stream, cfg);
  if (!args) return Fail(args.error());
  const std::string& url = cfg.Streams.at(stream).URL;
  std::vector<std::string> argv{"ffprobe"};
  argv.insert(argv.end(), args->begin(), args->end());
  auto timeout = std::chrono::milliseconds(cfg.RTSP.ConnectTimeoutMS + cfg.RTSP.ReadTimeoutMS) + std::chrono::seconds(5);
  auto out = RunProgram(ctx, argv, timeout);
  if (!out) return FailWrap("ffprobe " + MaskURL(url), out.error());
  return ParseProbeOutput(out->Stdout);
}

OutputGeometry ComputeOutputSize(int width, int height, int maxWidth, const Rect* crop) {
  OutputGeometry g{width, height};
  if (maxWidth > 0 && width > maxWidth) {
    int h = static_cast<int>(std::floor(static_cast<double>(height) * maxWidth / width + 0.5));
    if (h % 2 == 1) h -= 1;
    if (h > 0) g = OutputGeometry{maxWidth, h};
  }
  if (crop != nullptr) {
    int w = static_cast<int>(std::floor(g.Width * domain::Fraction(crop->W)));
    int h = static_cast<int>(std::floor(g.Height * domain::Fraction(crop->H)));
    g = OutputGeometry{std::clamp(w, 1, std::max(g.Width, 1)), std::clamp(h, 1, std::max(g.Height, 1))};
  }
  return g;
}

Result<FFmpegCommand> BuildFFmpegArgs(const std::string& stream, const Config& cfg, const ProbeResult& probe) {
  const StreamConfig* sc = FindStream(stream, cfg);
  if (sc == nullptr) return Fail(fmt::format("stream {} not configured", Quote(stream)));
  const auto tasks = SelectedTasks(stream, cfg);
  const bool snapshot = cfg.Snapshot.Source == stream && !sc->URL.empty();
  if (tasks.empty() && !snapshot) return Fail(fmt::format("no enabled task or snapshot uses stream {}", Quote(stream)));
  if (probe.Width <= 0 || probe.Height <= 0) return Fail("no picture size to build the command line for");
  auto input = InputOptions(cfg, *sc);
  if (!input) return Fail(input.error());

  FFmpegCommand cmd;
  cmd.FPS = 1;
  if (!tasks.empty()) {
    cmd.FPS = 0;
    for (const auto& n : tasks) cmd.FPS = std::max(cmd.FPS, cfg.Tasks.at(n).FPS);
  }
  const TaskConfig* single = tasks.size() == 1 ? &cfg.Tasks.at(tasks.front()) : nullptr;

  // Scaled size first; the crop works on it.
  const OutputGeometry scaled = ComputeOutputSize(probe.Width, probe.Height, sc->MaxWidth, nullptr);
  const bool scene = single != nullptr && single->MotionThreshold > 0;
  std::vector<std::string> filters;
  // Frames the output rate would drop are dropped before any filter, so
  // ffmpeg scales and converts to BGR only the frames it delivers (a camera
  // at 25 fps read at 15 loses 10 conversions a second). Not with the scene
  // filter: it compares each frame with the one before it and leaves gaps
  // that a constant-rate filter would fill with copies.
  if (!scene) filters.push_back("fps=" + TrimFloat(cmd.FPS));
  // The scale is always given literally: should the camera change its
  // resolution mid-stream, the frames on the pipe keep the size the reader
  // expects.
  filters.push_back(fmt::format("scale={}:{}", scaled.Width, scaled.Height));
  cmd.Size = scaled;
  if (single != nullptr && single->ROI) {
    const Rect& r = *single->ROI;
    cmd.Size = ComputeOutputSize(scaled.Width, scaled.Height, 0, &r);
    int x = static_cast<int>(std::floor(scaled.Width * domain::Fraction(r.X)));
    int y = static_cast<int>(std::floor(scaled.Height * domain::Fraction(r.Y)));
    x = std::clamp(x, 0, scaled.Width - cmd.Size.Width);
    y = std::clamp(y, 0, scaled.Height - cmd.Size.Height);
    filters.push_back(fmt::format("crop={}:{}:{}:{}:exact=1", cmd.Size.Width, cmd.Size.Height, x, y));
    cmd.Cropped = true;
    const double sw = scaled.Width, sh = scaled.Height;
    cmd.Region = Rect{static_cast<float>(x / sw), static_cast<float>(y / sh), static_cast<float>(cmd.Size.Width / sw),
                      static_cast<float>(cmd.Size.Height / sh)};
  }
  if (scene) {
    // The first frame always passes, so that ffmpeg starts its output (and
    // its progress reports) even when the scene never changes.
    filters.push_back(fmt::format("select='eq(n,0)+gt(scene,{})'", TrimFloat(single->MotionThreshold)));
    cmd.SceneFilter = true;
  }

  auto& a = cmd.Args;
  a = {"-nostdin", "-hide_banner", "-nostats", "-loglevel", "warning", "-progress", "pipe:3", "-stats_period", "1",
       "-hwaccel", "auto"};
  a.insert(a.end(), input->begin(), input->end());
  a.insert(a.end(), {"-i", sc->URL, "-an"});
  std::string chain;
  for (const auto& f : filters) {
    if (!chain.empty()) chain += ",";
    chain += f;
  }
  a.insert(a.end(), {"-vf", chain});
  if (cmd.SceneFilter) a.insert(a.end(), {"-fps_mode", "vfr"});
  a.insert(a.end(), {"-r", TrimFloat(cmd.FPS), "-f", "rawvideo", "-pix_fmt", "bgr24", "pipe:1"});
  if (cmd.SceneFilter) {
    // The video's packets, copied to a null output, carry the input's own
    // time into the progress reports: the stall watchdog tells a still
    // scene (time moves, no frame) from a camera that sends nothing.
    a.insert(a.end(), {"-map", "0:v:0", "-c:v", "copy", "-f", "null", "-"});
  }
  return cmd;
}

}  // namespace fp::streamcapture
