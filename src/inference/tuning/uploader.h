#pragma once
// The tuning statistics upload: when switched on, every period each camera's
// report (what it is tuned to, where that came from, how its detections
// behaved over the window and what the bandit learned) is posted to the
// management platform. A camera whose report fails backs off (1 hour,
// doubling to 4 hours); the report is kept as a pending file and sent again,
// oldest first, after the next report that succeeds. Pending files older
// than the buffer age are dropped, at the latest when the next one is
// written, so a platform that stays down cannot fill the disk.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/audit.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "inference/tuning/autotuner.h"
#include "inference/tuning/bandit.h"
#include "inference/tuning/server.h"
#include "inference/tuning/stats.h"
#include "inference/tuning/tuning.h"
#include "logging/logger.h"

namespace fp::tuning {

inline constexpr int SchemaVersion = 1;
inline constexpr Duration kDefaultUploadWindow = std::chrono::hours(6);
inline constexpr Duration kDefaultMaxBufferAge = std::chrono::hours(24 * 7);
inline constexpr Duration kUploadInitialBackoff = std::chrono::hours(1);
inline constexpr Duration kUploadMaxBackoff = std::chrono::hours(4);

class TuningRecordReader {
 public:
  virtual ~TuningRecordReader() = default;
  // Nothing, without error, for a camera without a row.
  virtual Result<std::optional<StoredTuning>> GetRecord(const Context& ctx, std::string_view device_id) const = 0;
};

struct PosteriorSummary {
  std::vector<double> ArmValues;
  std::vector<double> ArmMeans;
  bool operator==(const PosteriorSummary&) const = default;
};
using PosteriorSummaries = std::map<std::string, PosteriorSummary>;

// Arms of each knob in the records' order, with their posterior means.
PosteriorSummaries BuildPosteriorSummaries(const std::vector<BanditPosteriorRecord>& records);

struct StatsSummary {
  float FPSObservedP50 = 0;
  float FPSObservedP95 = 0;
  float ScoreP10Coco = 0;
  float ScoreP50Coco = 0;
  float ScoreP95Coco = 0;
  float ScoreP10Plate = 0;
  float ScoreP50Plate = 0;
  float MotionP50IoU = 0;
  // The share of valid plate readings in the window's reward epochs; left
  // out of the report when no epoch of the window read a plate.
  std::optional<float> ValidPlateRate;
  float EventsPerHour = 0;
};

// The valid-plate rate of the reward epochs in the window: the mean over
// the epochs that read at least one plate; none when no epoch did.
std::optional<float> ValidPlateRateOf(const std::vector<BanditRewardRecord>& rewards, SysTime from);

StatsSummary SummariseStats(const std::vector<StatsBucket>& coco, const std::vector<StatsBucket>& plate,
                            const std::vector<StatsBucket>& face, int64_t events, float window_hours,
                            std::optional<float> valid_plate_rate);
// p50 and p95 of the buckets' observed frame rates.
std::pair<double, double> FPSPercentiles(const std::vector<StatsBucket>& rows);

struct UploadEnvelope {
  std::string AgentID;
  std::string DeviceID;
  int SchemaVersionValue = SchemaVersion;
  SysTime From{};
  SysTime To{};
  TuningPayload CurrentTuning;
  std::string TuningSource;
  bool Locked = false;
  StatsSummary Stats;
  PosteriorSummaries Posterior;  // left out when empty
};

// "manual", "bandit", "rules" or "default" from a row's update reason.
std::string ClassifySource(std::string_view reason);
UploadEnvelope BuildUploadEnvelope(std::string_view agent_id, std::string_view device_id, SysTime from, SysTime to,
                                   const std::optional<StoredTuning>& current, const StatsSummary& stats,
                                   PosteriorSummaries posterior);
// The JSON posted, keys in their fixed order.
std::string EncodeEnvelope(const UploadEnvelope& e);

// A file-name segment: ASCII letters, digits, "_" and "-" kept, every other
// character (a multi-byte one as a whole) one "_"; "anon" when empty.
std::string SafeFilenameSegment(std::string_view s);
// The pending file of a report: the safe device id, a digest of the exact
// id (two ids that sanitise alike stay apart), the window end in Unix
// seconds.
std::string BufferFilename(std::string_view device_id, SysTime window_end);

using EventsCounter = std::function<Result<int64_t>(const Context&, std::string_view device_id, Duration window)>;
using PosteriorFunc = std::function<Result<PosteriorSummaries>(const Context&, std::string_view device_id)>;

struct UploaderDeps {
  AgentIDFunc AgentID;  // absent: ""
  std::shared_ptr<const TuningRecordReader> TuningStore;
  std::shared_ptr<const StatsReader> Stats;
  std::shared_ptr<const BanditRewardStore> Rewards;  // the valid-plate rate; none: left out
  EventsCounter Events;                              // none: events_per_hour 0
  PosteriorFunc Posterior;
  DeviceLister Devices;
  PlatformCall Call;
  AgentURLFunc UploadURL;  // absent: every post fails
  bool Enabled = false;
  std::string BufferDir;  // empty: nothing is kept
  std::optional<logging::Logger> Logger;
  std::shared_ptr<Clock> Now;
  Duration UploadWindow = kDefaultUploadWindow;  // positive
  Duration MaxBufferAge = kDefaultMaxBufferAge;  // positive
  std::function<bool()> SkippedByBreaker;
  AuditFunc Audit;
};

class Uploader {
 public:
  explicit Uploader(UploaderDeps deps);

  // One Tick every period (positive), none at start.
  // Returns the context's error.
  Status Run(const Context& ctx, Duration period);
  void Tick(const Context& ctx);

  std::optional<UploadEnvelope> BuildEnvelope(const Context& ctx, const std::string& device_id, SysTime now) const;
  Status Post(const Context& ctx, const std::string& body) const;
  void BufferEnvelope(const UploadEnvelope& e) const;
  void FlushBuffered(const Context& ctx) const;

  bool ShouldAttempt(const std::string& device_id, SysTime now) const;
  void RecordFailure(const std::string& device_id, SysTime now);
  void RecordSuccess(const std::string& device_id);

 private:
  void DropStale(SysTime now) const;

  UploaderDeps deps_;
  logging::Logger log_;
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;  // guards next_attempt_ and backoff_
  std::map<std::string, SysTime> next_attempt_;
  std::map<std::string, Duration> backoff_;
};

}  // namespace fp::tuning
