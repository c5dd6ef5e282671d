#pragma once
// Host capability service: detects what the host offers, stores it as the
// capability document (one JSON object in the single host_capabilities row)
// and hands the stored document to its readers.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "capabilities/detectors/detectors.h"
#include "core/audit.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "domain/capability.h"

namespace fp::capabilities {

// The document store.
class Repo {
 public:
  virtual ~Repo() = default;
  // The stored document; the empty text when nothing is stored.
  virtual Result<std::string> Get(const Context& ctx) = 0;
  // Replaces the stored document whole.
  virtual Status Set(const Context& ctx, std::string_view doc) = 0;
};

// A Repo over two functions, for binding a store whose Get/Set have the
// same shape (the SQLite capabilities repository) at start-up.
class FuncRepo final : public Repo {
 public:
  using GetFunc = std::function<Result<std::string>(const Context&)>;
  using SetFunc = std::function<Status(const Context&, std::string_view)>;
  FuncRepo(GetFunc get, SetFunc set) : get_(std::move(get)), set_(std::move(set)) {}
  Result<std::string> Get(const Context& ctx) override { return get_(ctx); }
  Status Set(const Context& ctx, std::string_view doc) override { return set_(ctx, doc); }

 private:
  GetFunc get_;
  SetFunc set_;
};

// "capabilities: not yet detected": no document stored yet. Returned
// unwrapped by Snapshot.
const Error& ErrNotDetected();

struct Options {
  std::shared_ptr<capabilities::Repo> Repo;
  // Receives "capabilities.refreshed" after each stored detection; may be
  // absent.
  AuditFunc Audit;
  std::string AgentVersion;
  std::string BuildCommit;
  std::string BuildTime;
  // Period of the refresh task; positive.
  Duration RefreshEvery = std::chrono::hours(1);
  // Drives the refresh ticker; absent means the system clock.
  std::shared_ptr<fp::Clock> Clock;
  // Where the detectors look (file-system root, NVML library, interfaces).
  detectors::Options Detectors;
};

class Service {
 public:
  explicit Service(Options opts);

  // Detects, stores and audits. Detector failures only empty their key; an
  // error means encoding or storing failed and the previous document stays.
  Status Detect(const Context& ctx);

  // The stored document: "capabilities snapshot: %w" on a failed read,
  // ErrNotDetected when none is stored, "capabilities unmarshal: %w" when it
  // does not decode. Callers treat any error as the empty document.
  Result<domain::CapabilityPayload> Snapshot(const Context& ctx) const;

  // The supervised task "capabilities-refresh": Detect at every tick of
  // RefreshEvery (none at the start), results ignored; returns the
  // context's error when it ends.
  Status RunPeriodicRefresh(const Context& ctx);

  const Options& options() const { return opts_; }

 private:
  Options opts_;
};

std::shared_ptr<Service> New(Options opts);

}  // namespace fp::capabilities
