#pragma once
// Opt-in fault injection for test rigs. Start-up loads the scenarios of
// chaos.yaml (a JSON document) only when switched on; components that take
// part call the injector's Maybe at a fixed point with a scenario name and
// the fault to run, and the scenario's probability decides.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/audit.h"
#include "core/chaos_hook.h"
#include "core/error.h"

namespace fp::chaos {

// Scenario names that the agent's components consult.
inline constexpr std::string_view kCindralFailNetwork = "cindralclient.fail_network";
inline constexpr std::string_view kInferenceSessionPanic = "inference.session_panic";
inline constexpr std::string_view kStorageWatchDegraded = "storagewatch.degraded";
inline constexpr std::string_view kEventUploadSlow = "eventupload.upload_slow";

struct Scenario {
  double Probability = 0;  // chance per call, 0 to 1
  std::string Action;      // free text, only reported in the audit
};

struct Config {
  std::map<std::string, Scenario, std::less<>> Scenarios;
};

// The operation a component runs when the harness injects.
using Fault = std::function<void()>;

class Injector {
 public:
  Injector(bool enabled, Config cfg, AuditFunc audit);

  // Runs fault on the caller's thread when the scenario exists and its
  // probability says so; counts and audits "chaos.injected" first.
  void Maybe(std::string_view scenario, const Fault& fault) const;
  bool Enabled() const { return enabled_; }
  std::map<std::string, Scenario, std::less<>> Scenarios() const { return cfg_.Scenarios; }
  // Injections so far of every scenario injected at least once.
  std::map<std::string, int64_t> Snapshot() const;
  int64_t InjectionsTotal(std::string_view scenario) const;

 private:
  bool enabled_;
  Config cfg_;
  AuditFunc audit_;
  // One counter per configured scenario, made at load: the map itself is
  // never written afterwards, so Maybe needs no lock.
  std::map<std::string, std::unique_ptr<std::atomic<int64_t>>, std::less<>> counts_;
};

struct LoadResult {
  std::shared_ptr<chaos::Injector> Injector;  // none when switched off or no file
  std::optional<Error> Err;
};

// Loads the harness: switched on only by "true" in any letter case; a
// missing file means no harness; an invalid one a disabled injector, a
// "chaos.config_invalid" audit and an error.
LoadResult Load(std::string_view enabled, const std::string& path, const AuditFunc& audit);

// The hook to give components: the injector's Maybe, or none when the
// injector is absent or disabled.
ChaosHook HookOf(const std::shared_ptr<Injector>& inj);

// A number in [0, 1) from the system's cryptographic random source: 8 bytes
// read big-endian, the top 53 bits over 2^53. None when the source fails.
std::optional<double> RandomUnit();

}  // namespace fp::chaos
