#pragma once
// A device's capture settings: the JSON object in Device::ConfigJSON,
// parsed, defaulted and validated as a whole.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "streamcapture/frame.h"

namespace fp::streamcapture {

// The longest connect or read time-out a device's settings may ask for:
// ten minutes, far beyond any camera worth waiting for.
inline constexpr int64_t kMaxRTSPTimeoutMS = 600000;

struct RTSPConfig {
  std::string Transport = "tcp";
  bool TLSSkipVerify = false;
  int64_t ConnectTimeoutMS = 5000;
  int64_t ReadTimeoutMS = 10000;
  bool operator==(const RTSPConfig&) const = default;
};

struct StreamConfig {
  std::string URL;  // may carry credentials: MaskURL before showing it
  int MaxWidth = 0;  // pixels; 0 means no scaling (set by the reconciler)
  // Tests only: URL is the path of a local clip file. Nothing that reads
  // settings sets it, so a configured URL always passes ParseStreamURL.
  bool LocalFileForTests = false;
  bool operator==(const StreamConfig&) const = default;
};

struct TaskConfig {
  bool Enabled = true;
  std::string Source;
  double FPS = 0;
  std::optional<Rect> ROI;
  double MotionThreshold = 0;  // 0: off
  int JPEGQuality = 0;
  bool operator==(const TaskConfig&) const = default;
};

struct SnapshotConfig {
  int64_t EverySeconds = 30;
  std::string Source = "sub";
  int JPEGQuality = 85;
  std::chrono::seconds Interval() const { return std::chrono::seconds(EverySeconds); }
  bool operator==(const SnapshotConfig&) const = default;
};

struct Config {
  RTSPConfig RTSP;
  std::map<std::string, StreamConfig> Streams;
  std::map<std::string, TaskConfig> Tasks;  // disabled tasks stay in the map
  SnapshotConfig Snapshot;
  std::vector<std::string> ExtraFFmpegArgs;
  bool operator==(const Config&) const = default;
};

struct TaskDefaults {
  std::string_view Source;
  double FPS;
  int JPEGQuality;
};

// Per-task defaults; nullptr for an unknown task name.
const TaskDefaults* DefaultsFor(std::string_view task);
// The tasks created when the object has no "tasks" member.
const std::vector<std::string>& DefaultTaskNames();

// Parses the settings text (empty reads as "{}"). On failure the error text
// is the first violation found.
Result<Config> ParseDeviceConfig(std::string_view text);

// Checks extra ffmpeg arguments: pairs of an input option from the
// allow-list (options both ffprobe and ffmpeg accept that tune how the
// stream is opened and decoded) and its value. Options that open or write
// other files, add inputs or outputs, or override the protocol list are
// refused with the reason; the error names the argument.
Status ValidateExtraFFmpegArgs(const std::vector<std::string>& args);

}  // namespace fp::streamcapture
