#pragma once
// The ffprobe and ffmpeg command lines of a stream, the parsing of the
// probe's answer and the size of the frames ffmpeg writes to the pipe.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "streamcapture/device_config.h"

namespace fp::streamcapture {

struct ProbeResult {
  int Width = 0;
  int Height = 0;
  int64_t BitRate = 0;  // bits per second, 0 when unknown
};

// Asks ffprobe for the stream's picture size and bit rate. Errors read
// "ffprobe <masked url>: <cause>".
Result<ProbeResult> ProbeStream(const Context& ctx, const std::string& stream, const Config& cfg);
// The ffprobe arguments (without the program name). Both command lines
// refuse a stream URL that ParseStreamURL refuses, name it after "-i", and
// limit ffmpeg to the protocols and demuxers of its scheme.
Result<std::vector<std::string>> BuildProbeArgs(const std::string& stream, const Config& cfg);
// Reads ffprobe's "-show_streams -of default" output.
Result<ProbeResult> ParseProbeOutput(std::string_view text);

struct OutputGeometry {
  int Width = 0;
  int Height = 0;
};

struct FFmpegCommand {
  std::vector<std::string> Args;  // without the program name
  double FPS = 1;                 // the output frame rate
  OutputGeometry Size;            // bytes per frame: Size.Width * Size.Height * 3
  bool Cropped = false;           // ffmpeg crops to the single task's region
  bool SceneFilter = false;       // ffmpeg drops unchanged scenes
  // The part of the camera's picture the frames show, as fractions of it:
  // the whole picture, or exactly the whole pixels the crop filter cuts
  // out, so boxes found in them map back onto the picture.
  Rect Region{0, 0, 1, 1};
};

// The capture command line for a probed stream: scaling to MaxWidth and,
// for a stream with a single enabled task, that task's crop and scene
// filter. The geometry is worked out here in whole pixels and given to
// ffmpeg literally, so the reader and ffmpeg agree on the frame size.
Result<FFmpegCommand> BuildFFmpegArgs(const std::string& stream, const Config& cfg, const ProbeResult& probe);

// Output size for a probed size, a maximum width (0: none) and an optional
// crop region.
OutputGeometry ComputeOutputSize(int width, int height, int maxWidth, const Rect* crop);

// "15", "2.5", "0.1": whole numbers without a point, others shortest form.
std::string TrimFloat(double v);

// Enabled tasks whose source is the stream, in name order.
std::vector<std::string> SelectedTasks(const std::string& stream, const Config& cfg);

}  // namespace fp::streamcapture
