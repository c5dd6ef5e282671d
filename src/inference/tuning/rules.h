#pragma once
// The rule policy: fixed rules look at one detector's newest statistics and
// propose additive knob changes; the policy sums them over the detectors and
// applies the sum with a per-evaluation step cap, then clamps.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "inference/tuning/stats.h"
#include "inference/tuning/tuning.h"

namespace fp::tuning {

// Detector names in the order every pass visits them.
inline const std::vector<std::string>& DefaultDetectors() {
  static const std::vector<std::string> kNames = {"coco", "plate", "face"};
  return kNames;
}

// What a rule looks at: one detector's newest statistics bucket (the rules
// read its detector name and figures only).
using RuleInputs = StatsBucket;

// Detector name -> its newest statistics; a detector without any is absent.
using AggregatedStats = std::map<std::string, RuleInputs>;

struct Delta {
  float CocoThreshold = 0;
  float PlateThreshold = 0;
  float SCRFDThreshold = 0;
  float StackerIoU = 0;
  Duration StackerWindow{0};
  Duration PlateWindow{0};

  Delta Add(const Delta& o) const;
  bool IsZero() const;
};

struct RuleResult {
  std::string Name;  // empty: the rule did not fire
  std::string Description;
  tuning::Delta Delta;
};

using Rule = std::function<RuleResult(const RuleInputs&)>;

RuleResult HighInvalidRate(const RuleInputs& in);
RuleResult LowP50Score(const RuleInputs& in);
RuleResult HighDedupRate(const RuleInputs& in);
RuleResult HighMotionIoU(const RuleInputs& in);
RuleResult LowFPS(const RuleInputs& in);
RuleResult HighMotionSpeed(const RuleInputs& in);
RuleResult LowMotionSpeed(const RuleInputs& in);

// The seven rules in their fixed order.
std::vector<Rule> DefaultRules();

// Runs the rules (the default ones when empty) in order; returns those that
// fired.
std::vector<RuleResult> Evaluate(const RuleInputs& in, const std::vector<Rule>& rules);

// Applies a delta to the current knobs with a step cap of 15 % of each
// knob's current value, then clamps. Motion knobs are copied unchanged.
Tuning Apply(const Tuning& current, const Delta& d);

struct PolicyResult {
  Tuning Next;
  std::vector<std::string> Fired;
  bool Ok = false;  // false: the caller changes nothing
};

class TuningPolicy {
 public:
  virtual ~TuningPolicy() = default;
  virtual PolicyResult Evaluate(const Context& ctx, const std::string& device_id, const Tuning& current,
                                const AggregatedStats& stats, SysTime now) = 0;
  // The name stored as a camera's policy ("rules", "bandit"); empty for a
  // policy that has no stored name.
  virtual std::string Name() const { return {}; }
};

class RuleBasedPolicy final : public TuningPolicy {
 public:
  explicit RuleBasedPolicy(std::vector<Rule> rules = {});
  PolicyResult Evaluate(const Context& ctx, const std::string& device_id, const Tuning& current,
                        const AggregatedStats& stats, SysTime now) override;
  std::string Name() const override { return "rules"; }

  std::vector<Rule> Rules;
};

std::shared_ptr<RuleBasedPolicy> NewRuleBasedPolicy(std::vector<Rule> rules = {});

}  // namespace fp::tuning
