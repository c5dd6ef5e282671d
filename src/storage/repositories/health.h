#pragma once
// Connectivity samples and speed-test results.
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "storage/db.h"
#include "storage/repositories/clocked.h"

namespace fp::repositories {

struct HealthSample {
  std::string Target;
  bool Success = false;
  int64_t RTTMs = 0;
};

class HealthRepo : private ClockedRepo {
 public:
  using ClockedRepo::ClockedRepo;
  // rtt_ms is NULL for 0 or less; sampled_at takes the column default.
  Status Insert(const Context& ctx, const HealthSample& s) const;
  // Share of successes over the last 24 hours; 0 with no samples.
  Result<double> OnlineRatio24h(const Context& ctx) const;
  Result<int64_t> TrimOlderThan(const Context& ctx, Duration age) const;
  Result<int64_t> Count(const Context& ctx) const;
};

struct SpeedtestRow {
  int64_t ID = 0;
  SysTime At{};
  double DownloadMbps = 0;
  double UploadMbps = 0;
  double LatencyMs = 0;
  double JitterMs = 0;
  std::string ServerName;
  std::string ServerLoc;
  std::string Trigger;
  std::string Err;
};

class SpeedtestRepo : private ClockedRepo {
 public:
  using ClockedRepo::ClockedRepo;
  // Returns the new row's id.
  Result<int64_t> Insert(const Context& ctx, const SpeedtestRow& r) const;
  // Newest first; a limit of 0 or less gives 50.
  Result<std::vector<SpeedtestRow>> List(const Context& ctx, int limit) const;
};

inline HealthRepo NewHealth(storage::DB db) { return HealthRepo(std::move(db)); }
inline SpeedtestRepo NewSpeedtest(storage::DB db) { return SpeedtestRepo(std::move(db)); }

}  // namespace fp::repositories
