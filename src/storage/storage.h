#pragma once
// The open state.db: one shared handle (a pool of at most 8 connections),
// the slow-query log it reports to, and the settings read back after
// opening.
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "storage/db.h"
#include "storage/slow_query_log.h"

namespace fp::storage {

struct AppliedPragmas {
  std::string JournalMode;  // "journal_mode"
  int64_t Synchronous = 0;  // "synchronous"
  int64_t CacheSize = 0;    // "cache_size"
  int64_t TempStore = 0;    // "temp_store"
  int64_t MmapSize = 0;     // "mmap_size"
};

// {"journal_mode":"wal","synchronous":1,"cache_size":-32000,"temp_store":2,"mmap_size":268435456}
std::string AppliedPragmasJSON(const AppliedPragmas& p);

struct OpenOptions {
  // Absent: no statement is timed.
  std::shared_ptr<storage::SlowQueryLog> SlowQueryLog;
};

class Storage {
 public:
  Storage(storage::DB db, std::shared_ptr<storage::SlowQueryLog> log, AppliedPragmas pragmas)
      : db_(std::move(db)), log_(std::move(log)), pragmas_(std::move(pragmas)) {}
  ~Storage() { (void)db_.Close(); }
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // The shared handle; copies share the pool.
  storage::DB& DB() { return db_; }
  Status Close() { return db_.Close(); }
  const AppliedPragmas& Pragmas() const { return pragmas_; }
  const std::shared_ptr<storage::SlowQueryLog>& SlowLog() const { return log_; }

 private:
  storage::DB db_;
  std::shared_ptr<storage::SlowQueryLog> log_;
  AppliedPragmas pragmas_;
};

// Opens, configures, verifies and migrates the database at path. Errors:
// "open sqlite: %w", "ping sqlite: %w", "apply pragma %q: %w",
// "verify pragmas: %w", "migrations up: %w".
Result<std::unique_ptr<Storage>> OpenWith(const Context& ctx, const std::string& path, OpenOptions opts);

}  // namespace fp::storage
