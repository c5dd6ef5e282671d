#pragma once
// Small adapters that let one package's concrete types satisfy another
// package's narrow interfaces.
#include <memory>

#include "auditbus/bus.h"
#include "speedtest/service.h"
#include "storage/db.h"
#include "storage/repositories/audit.h"
#include "storage/repositories/health.h"

namespace fp::app {

// The audit bus writes through the audit log repository: a batch in one
// transaction, single rows as the fallback.
class AuditRepoStore final : public auditbus::Store {
 public:
  AuditRepoStore(storage::DB db, repositories::AuditRepo repo) : db_(std::move(db)), repo_(std::move(repo)) {}
  Status Insert(const Context& ctx, std::string_view kind, std::string_view payload) override;
  Status InsertBatch(const Context& ctx, std::span<const auditbus::Entry> entries) override;

 private:
  storage::DB db_;
  repositories::AuditRepo repo_;
};

// Each speed-test result becomes one row of speedtest_results.
class SpeedtestPersister final : public speedtest::Persister {
 public:
  explicit SpeedtestPersister(repositories::SpeedtestRepo repo) : repo_(std::move(repo)) {}
  Status InsertSpeedtest(const Context& ctx, SysTime at, double download_mbps, double upload_mbps, double latency_ms,
                         double jitter_ms, const std::string& server_name, const std::string& server_loc,
                         const std::string& trigger, const std::string& err) override;

 private:
  repositories::SpeedtestRepo repo_;
};

}  // namespace fp::app
