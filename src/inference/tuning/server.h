#pragma once
// Tuning recommended by the management platform. The hourly
// Recommendations task asks the platform for every camera's recommendation
// and keeps the answer as the camera's server cache row; the
// ServerAwareProvider, which the detectors and the motion gate read their
// knobs from, hands out that recommendation instead of the camera's own
// knobs while it is fresh, not dismissed, and the camera has too few
// statistics of its own to tune itself.
//
// The provider answers from memory: the rows and the sparseness verdicts
// are loaded at start, after each poll and on every invalidation of a
// camera, never on the frame path, so a slow database can neither stall a
// detector nor make a camera's knobs change from one job to the next.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/audit.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "httptransport/http.h"
#include "inference/tuning/autotuner.h"
#include "inference/tuning/bandit.h"
#include "inference/tuning/provider.h"
#include "inference/tuning/stats.h"
#include "inference/tuning/tuning.h"
#include "logging/logger.h"
#include "storage/repositories/tuning.h"

namespace fp::tuning {

// One camera's cached recommendation (whole Unix seconds in the store);
// RecommendedJSON holds a TuningPayload.
using ServerCacheRow = repositories::CameraTuningServerRow;

class ServerCache {
 public:
  virtual ~ServerCache() = default;
  // Nothing, without error, for a camera without a row.
  virtual Result<std::optional<ServerCacheRow>> Get(const Context& ctx, std::string_view device_id) const = 0;
  // Inserts, or replaces everything but the stored dismissal.
  virtual Status Upsert(const Context& ctx, const ServerCacheRow& row) const = 0;
  virtual Status Dismiss(const Context& ctx, std::string_view device_id, SysTime until) const = 0;
};

struct ArmWarmstart {
  double ArmValue = 0;
  double Alpha = 0;
  double Beta = 0;
};

// The platform's answer to a recommend request.
struct RecommendResponse {
  int64_t SchemaVersion = 0;
  std::string DeviceID;
  std::string ClusterID;
  float ClusterConfidence = 0;
  TuningPayload RecommendedTuning;
  std::map<std::string, ArmWarmstart> RecommendedBanditWarmstart;
  std::string Rationale;
  SysTime ExpiresAt{};  // zero when absent
};

// Errors read "decode: ..." and never quote the body.
Result<RecommendResponse> DecodeRecommendResponse(std::string_view body);

// One authenticated request to the management platform: the agent's
// platform client, which adds the bearer credential, refreshes it when
// refused and maps statuses of 400 and above to errors (the status is in the
// client's ProblemDetails).
using PlatformCall = std::function<Result<httptransport::Response>(const Context&, httptransport::Request)>;

// The agent's edge server id, asked at every call, so an enrolment made
// while the agent runs is used at once; "" while it is not enrolled.
using AgentIDFunc = std::function<std::string()>;
inline std::string AgentIDOf(const AgentIDFunc& id) { return id ? id() : std::string(); }
// The URL of one call, for the agent id of that call.
using AgentURLFunc = std::function<std::string(std::string_view agent_id)>;

// The most bytes of a platform answer the tuning exchange reads.
inline constexpr std::size_t kMaxPlatformBody = std::size_t{1} << 20;
inline constexpr Duration kDefaultRecommendationExpiry = std::chrono::hours(24 * 7);

// url with the query parameter set (replacing any of that name); the query
// is re-encoded with its keys in sorted order.
std::string WithQueryParam(std::string_view url, std::string_view key, std::string_view value);

class ServerAwareProvider;

struct RecommendationsDeps {
  AgentIDFunc AgentID;                    // absent or "": no X-Agent-Id
  std::shared_ptr<const ServerCache> Cache;
  DeviceLister Devices;
  PlatformCall Call;
  AgentURLFunc RecommendURL;              // absent: no poll
  std::optional<logging::Logger> Logger;  // the default logger when absent
  std::shared_ptr<Clock> Now;             // the system clock when absent
  Duration DefaultExpiry = kDefaultRecommendationExpiry;  // positive
  std::function<bool()> SkippedByBreaker;
  AuditFunc Audit;
  // Reloaded at the end of every tick, whatever the tick did.
  ServerAwareProvider* Provider = nullptr;
  // The bandit's posteriors, seeded from the platform's warm start; none:
  // the warm start is not applied.
  std::shared_ptr<const BanditPosteriorStore> Posteriors;
};

class Recommendations {
 public:
  explicit Recommendations(RecommendationsDeps deps);

  // One Tick every period (positive), none at start.
  // Returns the context's error.
  Status Run(const Context& ctx, Duration period);
  void Tick(const Context& ctx);

  // None, without error, when the platform has no recommendation (404).
  Result<std::optional<RecommendResponse>> Fetch(const Context& ctx, std::string_view device_id) const;

 private:
  void Poll(const Context& ctx);

  RecommendationsDeps deps_;
  logging::Logger log_;
  std::shared_ptr<Clock> clock_;
};

ServerCacheRow BuildCacheRow(std::string_view device_id, const RecommendResponse& resp, SysTime now,
                             Duration default_expiry);

// The largest alpha or beta a warm start may bring: the platform's word
// weighs at most this many local epochs.
inline constexpr double kMaxWarmstartWeight = 1000;

// Seeds the camera's bandit posteriors from the platform's warm start: an
// arm of a known knob whose posterior the camera has not learned yet (no
// row, or the flat prior) starts from the platform's alpha and beta; arms
// the camera has learned are left alone. Entries naming no arm of their
// knob, or with an alpha or beta that is not a number in [1, 1000], are
// skipped. Returns how many arms were seeded.
Result<int> ApplyWarmstart(const Context& ctx, const BanditPosteriorStore& store, std::string_view device_id,
                           const std::map<std::string, ArmWarmstart>& warm, SysTime now);

inline constexpr int DefaultSparseThreshold = 6;

class ServerAwareProvider final : public Provider {
 public:
  // local, cache and stats must outlive the provider; cache and stats may be
  // null (the provider then hands out the local knobs).
  ServerAwareProvider(const Provider* local, std::shared_ptr<const ServerCache> cache,
                      std::shared_ptr<const SparsenessChecker> stats);

  // Reloads the row and the verdict of every listed camera, and forgets
  // cameras no longer listed. A failed list keeps everything.
  void Refresh(const Context& ctx);
  // Reloads one camera: the CachedProvider's invalidation hook.
  void Invalidate(const Context& ctx, std::string_view device_id);
  // From memory only; never fails.
  Tuning For(std::string_view device_id) const override;

  int SparseThreshold = DefaultSparseThreshold;      // 6 when not positive
  Duration SparseWindow = std::chrono::hours(24);    // 24 h when not positive
  DeviceLister Devices;                              // for Refresh
  std::shared_ptr<Clock> Now;                        // the system clock when absent
  logging::Logger Logger;

 private:
  struct Entry {
    std::optional<Tuning> Recommended;  // none: no row, or a row that does not parse
    SysTime ExpiresAt{};
    SysTime DismissedUntil{};
    bool Sparse = false;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  bool LocalIsSparse(const Context& ctx, std::string_view device_id) const;
  std::optional<Tuning> ParseRecommended(const ServerCacheRow& row) const;

  const Provider* local_;
  std::shared_ptr<const ServerCache> cache_;
  std::shared_ptr<const SparsenessChecker> stats_;
  ReloadOrder order_;
  mutable std::shared_mutex mu_;  // guards by_device_
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> by_device_;
};

}  // namespace fp::tuning
