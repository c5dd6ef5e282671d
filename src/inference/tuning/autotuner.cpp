/*
 * Moves each camera's stored knobs from its recent statistics, one periodic pass at a time. Run
 * drives Tick, which walks the camera list and contains each camera's faults in EvaluateDevice. An
 * evaluation loads or creates the row, passes the lock and freeze gates, asks a policy for new
 * knobs, writes the history and only then the row. After a row is created or a knob write is
 * attempted without error, the provider's cached copy is invalidated. The mutex guards the default
 * policy and the freeze counters, which live in memory only and are lost on restart.
 */
#include "inference/tuning/autotuner.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/strings.h"
#include "storage/repositories/tuning.h"

namespace fp::tuning {
namespace {

// Truncates towards zero: 1500.9 ms becomes 1500.
int64_t WholeMs(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Policy and scene profile are left blank, so two rows built here for the same camera and lock
// flag can differ only in their knobs. The change check in EvaluateDeviceUnguarded relies on that.
StoredTuning FromTuning(const std::string& device_id, bool locked, const Tuning& t) {
  StoredTuning s = ToStored(t);
  s.DeviceID = device_id;
  s.Locked = locked;
  s.Policy.clear();
  s.SceneProfile.clear();
  return s;
}

}  // namespace

// Upper bounds are exclusive: 0.05 is already "pedestrian" and 0.6 is "highway". Zero or less
// counts as no measurement.
std::string ClassifyScene(double p95) {
  if (p95 <= 0) return "unknown";
  if (p95 < 0.05) return "parking";
  if (p95 < 0.2) return "pedestrian";
  if (p95 < 0.6) return "avenue";
  return "highway";
}

// The ordered JSON type keeps insertion order, so equal statistics give identical text. Without
// statistics the result is "{}".
std::string InputsJSON(const AggregatedStats& stats) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [name, in] : stats) {  // std::map: sorted keys
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["Detector"] = in.Detector;
    o["SampleCount"] = in.SampleCount;
    o["ScoreP10"] = in.ScoreP10;
    o["ScoreP50"] = in.ScoreP50;
    o["ScoreP95"] = in.ScoreP95;
    o["InvalidRate"] = in.InvalidRate;
    o["DedupRate"] = in.DedupRate;
    o["MotionP50IoU"] = in.MotionP50IoU;
    o["FPSObserved"] = in.FPSObserved;
    o["MotionSpeedP50"] = in.MotionSpeedP50;
    o["MotionSpeedP95"] = in.MotionSpeedP95;
    out[name] = std::move(o);
  }
  return out.dump();
}

std::string SnapshotTuningJSON(const Tuning& t) {
  // Every knob, keys in sorted order; thresholds in their shortest 32-bit
  // form (0.3, not 0.30000001...).
  static const std::vector<const KnobDef*> kSorted = [] {
    // Built once, on the first call; the pointers refer to entries of kKnobs itself, not to
    // copies.
    std::vector<const KnobDef*> v;
    for (const KnobDef& k : kKnobs) v.push_back(&k);
    std::sort(v.begin(), v.end(), [](const KnobDef* a, const KnobDef* b) { return a->Key < b->Key; });
    return v;
  }();
  JsonObject o;
  for (const KnobDef* k : kSorted) {
    // A knob names either a duration member or a float member of Tuning, and IsWindow tells which
    // pointer may be used. A window of 1.5 s is written as 1500.
    if (k->IsWindow()) {
      o.Int(k->Key, WholeMs(t.*k->Window));
    } else {
      o.Raw(k->Key, fmt::format("{}", t.*k->Score));
    }
  }
  return o.Text();
}

// Sorting makes the text independent of the order in which rules fired. Empty names go, duplicates
// stay: {"b", "", "a", "a"} gives "a,a,b".
std::string JoinFired(std::vector<std::string> names) {
  std::erase_if(names, [](const std::string& n) { return n.empty(); });
  std::sort(names.begin(), names.end());
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ",";
    out += names[i];
  }
  return out;
}

std::unique_ptr<AutoTuner> AutoTuner::New(AutoTunerOptions opts) {
  if (!opts.Store || !opts.Stats || !opts.History || !opts.Provider || !opts.Devices) return nullptr;
  return std::unique_ptr<AutoTuner>(new AutoTuner(std::move(opts)));
}

// opts_ is declared first in the class and so is initialised first; the other initialisers read
// from it, not from the moved-from argument.
AutoTuner::AutoTuner(AutoTunerOptions opts)
    : opts_(std::move(opts)),
      logger_(opts_.Logger ? *opts_.Logger : logging::Default()),
      clock_(OrSystem(opts_.Clock)),
      period_(opts_.Period),
      policy_(opts_.Policy ? opts_.Policy : NewRuleBasedPolicy(opts_.Rules)) {}

// Returns an owning copy, so a policy replaced during an evaluation lives until that evaluation
// ends.
std::shared_ptr<TuningPolicy> AutoTuner::Policy() const {
  std::lock_guard lock(mu_);
  return policy_;
}

// Null is ignored because the evaluation calls the policy without checking it.
void AutoTuner::SetPolicy(std::shared_ptr<TuningPolicy> p) {
  if (!p) return;
  std::lock_guard lock(mu_);
  policy_ = std::move(p);
}

Status AutoTuner::Run(const Context& ctx) {
  // A failed prune is only logged; the loop starts regardless.
  if (auto r = opts_.History->PruneToLast(ctx, HistoryPruneKeep); !r) {
    logger_.Warn("history prune failed at startup", {{"error", r.error()}});
  }
  Ticker ticker(clock_, period_);
  while (ticker.Wait(ctx)) Tick(ctx);
  return ctx.Err();
}

void AutoTuner::Tick(const Context& ctx) {
  // Cameras whose knobs could not be reloaded after a change run on their
  // last good knobs until this reads them again.
  opts_.Provider->RetryFailed(ctx);
  auto ids = opts_.Devices(ctx);
  if (!ids) {
    logger_.Warn("autotuner: device list failed", {{"error", ids.error()}});
    // Without a list the whole pass ends, including its prune; the next period tries again.
    return;
  }
  for (const auto& id : *ids) {
    // Cancellation is checked between cameras, so one already being evaluated is not cut short
    // here.
    if (ctx.Done()) break;
    EvaluateDevice(ctx, id);
  }
  if (auto r = opts_.History->PruneToLast(ctx, HistoryPruneKeep); !r) {
    logger_.Warn("autotuner: history prune failed", {{"error", r.error()}});
  }
}

// Turns an exception into a log entry and a history row marked "auto_failed:", so one camera's
// fault does not stop the others from being evaluated.
void AutoTuner::EvaluateDevice(const Context& ctx, const std::string& device_id) {
  std::string fault;
  try {
    EvaluateDeviceUnguarded(ctx, device_id);
    return;
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown fault";
  }
  logger_.Error("autotuner: device evaluation panicked", {{"device", device_id}, {"recover", fault}});
  (void)opts_.History->Insert(ctx, HistoryRow{0, device_id, clock_->Now(), "{}", "{}", "{}", "auto_failed:" + fault});
}

void AutoTuner::EvaluateDeviceUnguarded(const Context& ctx, const std::string& device_id) {
  auto got = opts_.Store->Get(ctx, device_id);
  StoredTuning row;
  if (got) {
    row = std::move(*got);
  } else if (Is(got.error(), repositories::ErrCameraTuningNotFound())) {
    auto boot = Bootstrap(ctx, device_id);
    if (!boot) return;
    row = std::move(*boot);
  } else {
    // Any other read error does not prove that the row is missing, so it must not lead to
    // Bootstrap.
    return;
  }
  // Tested before the freeze, so passes over a locked camera do not use up its freeze count.
  if (row.Locked) return;
  if (ConsumeFreeze(device_id)) return;

  const Tuning current = FromStored(row);
  const AggregatedStats inputs = ReadInputs(ctx, device_id);

  if (auto coco = inputs.find("coco"); coco != inputs.end()) {
    const std::string profile = ClassifyScene(coco->second.MotionSpeedP95);
    // An "unknown" result never replaces a stored profile, so a quiet hour does not erase what was
    // learned.
    if (profile != "unknown" && profile != row.SceneProfile) {
      if (auto st = opts_.Store->SetSceneProfile(ctx, device_id, profile); !st) {
        logger_.Warn("autotuner: scene profile persist failed",
                     {{"device", device_id}, {"profile", profile}, {"error", st.error()}});
      } else {
        row.SceneProfile = profile;
        opts_.Provider->Invalidate(ctx, device_id);
      }
    }
  }

  // Read once, so the policy and the history row share the same time.
  const SysTime now = clock_->Now();
  PolicyResult res = PolicyFor(ctx, device_id)->Evaluate(ctx, device_id, current, inputs, now);
  if (!res.Ok) return;
  // Clamped before both the history and the write, so the history records the values that are
  // offered to the store.
  const Tuning next = Clamp(res.Next);
  const std::string fired = JoinFired(res.Fired);

  // Recorded before the change check, so an evaluation that moves nothing still leaves a row. A
  // failed insert does not block the knob write.
  HistoryRow h{0, device_id, now, InputsJSON(inputs), SnapshotTuningJSON(current), SnapshotTuningJSON(next), fired};
  if (auto st = opts_.History->Insert(ctx, h); !st) {
    logger_.Warn("autotuner: history insert failed", {{"device", device_id}, {"error", st.error()}});
  }
  // A result that moves no stored knob (a window between two whole
  // milliseconds) would write an unchanged row, reset the cache to the same
  // values and freeze the camera for nothing.
  const StoredTuning next_row = FromTuning(device_id, row.Locked, next);
  if (next_row == FromTuning(device_id, row.Locked, current)) return;

  // The write re-checks the lock itself: an operator who locked the camera
  // since it was read keeps both the lock and the knobs.
  auto changed = opts_.Store->SetKnobsIfUnlocked(ctx, next_row, "auto:" + fired);
  if (!changed) {
    logger_.Warn("autotuner: upsert failed", {{"device", device_id}, {"error", changed.error()}});
    return;
  }
  // Also done when nothing was written: the row was then locked or removed after it was read, so
  // the cached copy may be stale. Only a real write starts a freeze.
  opts_.Provider->Invalidate(ctx, device_id);
  if (*changed) StartFreeze(device_id);
}

// A camera without a row gets the default knobs under the default policy's
// name, so the policy chosen at start-up is the one that runs it. A row
// created meanwhile (the console) is kept and read instead.
std::optional<StoredTuning> AutoTuner::Bootstrap(const Context& ctx, const std::string& device_id) {
  StoredTuning row = FromTuning(device_id, false, Defaults());
  row.Policy = Policy()->Name();
  auto created = opts_.Store->Create(ctx, row, "auto:bootstrap");
  if (!created) {
    logger_.Warn("autotuner: bootstrap upsert failed", {{"device", device_id}, {"error", created.error()}});
    return std::nullopt;
  }
  opts_.Provider->Invalidate(ctx, device_id);
  // False means another writer created the row first, so that row is read back and used.
  if (*created) return row;
  auto got = opts_.Store->Get(ctx, device_id);
  if (!got) return std::nullopt;
  return std::move(*got);
}

AggregatedStats AutoTuner::ReadInputs(const Context& ctx, const std::string& device_id) {
  AggregatedStats out;
  for (const auto& det : DefaultDetectors()) {
    // Asks for one record from the last hour. A detector whose read fails or finds nothing is left
    // out of the map instead of appearing with zeros.
    auto got = opts_.Stats->Recent(ctx, device_id, det, std::chrono::hours(1), 1);
    if (!got) {
      logger_.Warn("autotuner: stats read failed", {{"device", device_id}, {"detector", det}, {"error", got.error()}});
      continue;
    }
    if (got->empty()) continue;
    RuleInputs in = std::move(got->front());
    in.Detector = det;
    out[det] = std::move(in);
  }
  return out;
}

std::shared_ptr<TuningPolicy> AutoTuner::PolicyFor(const Context& ctx, const std::string& device_id) {
  if (opts_.DevicePolicy) {
    if (auto p = opts_.DevicePolicy(ctx, device_id)) return p;
  }
  return Policy();
}

// Counts down one skipped pass. After a change the count is 2: the next pass leaves 1, the one
// after reaches 0 and erases the entry, and the third evaluates again.
bool AutoTuner::ConsumeFreeze(const std::string& device_id) {
  std::lock_guard lock(mu_);
  auto it = freezes_.find(device_id);
  if (it == freezes_.end() || it->second <= 0) return false;
  if (--it->second == 0) freezes_.erase(it);
  return true;
}

void AutoTuner::StartFreeze(const std::string& device_id) {
  std::lock_guard lock(mu_);
  freezes_[device_id] = HysteresisFreezeEvals;
}

}  // namespace fp::tuning
