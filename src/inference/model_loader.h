#pragma once
// Loading the models of a manifest: verification, one session per model
// file, and a warm-up run on an all-zero input.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/audit.h"
#include "core/error.h"
#include "inference/manifest.h"
#include "inference/session.h"

namespace fp::inference {

// The model name -> session map of one load.
using SessionMap = std::map<std::string, SessionPtr>;

struct LoadedModels {
  SessionMap Sessions;
  fp::inference::Manifest Manifest;
};

// Reads modelsDir/MANIFEST.json, verifies it, and opens one session per
// model file that is present. An empty provider list means DefaultProviders;
// an empty factory means DefaultSessionFactory. On failure no session stays
// open. Audits "inference.model_skipped_optional" and
// "inference.session_loaded".
Result<LoadedModels> LoadAll(const std::string& modelsDir, SessionFactory factory,
                             std::vector<std::string> providers, int intraOpThreads, int interOpThreads,
                             const AuditFunc& audit);

// What a warm-up run is known by when it takes the process down: the crash
// marker of each model's run (the queue serving it; empty: none), and the
// models left out because such a crash quarantined them.
struct WarmupGuard {
  std::function<std::string(const std::string& model)> Marker;
  std::function<bool(const std::string& marker)> Skip;
};

// Runs every session with a warm-up shape once on zeros, in name order.
// Audits "inference.warmup_started", "inference.warmup_failed" (per failed
// or skipped model) and "inference.warmup_done"; nothing when there are no
// sessions.
void WarmupSessions(const SessionMap& sessions, const Manifest& manifest, const AuditFunc& audit,
                    const WarmupGuard& guard = {});

// The warm-up input of a model the agent knows: (input name, shape), or
// none for any other name.
std::optional<std::pair<std::string, TensorShape>> WarmupShapeFor(const std::string& name, const ManifestModel& entry);

// One run with faults (exceptions) trapped: "warmup panic: <fault>".
Result<TensorMap> RunWithRecover(Session& session, const std::string& inputName, std::vector<float> tensor,
                                 const TensorShape& shape);

}  // namespace fp::inference
