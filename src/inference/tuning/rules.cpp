/*
 * Adjusts a camera's tuning from aggregated statistics using small threshold rules.
 * RuleBasedPolicy::Evaluate runs the rules over the stats of each default detector that has any,
 * sums the deltas of those that fired, and passes the total to Apply, which limits each knob's
 * step and then clamps the result. A rule that doesn't fire returns an empty RuleResult, and the
 * free Evaluate recognises it by its empty name.
 */
#include "inference/tuning/rules.h"

#include <cmath>

namespace fp::tuning {
namespace {

using std::chrono::milliseconds;

// The threshold a detector's score rules move; null for an unknown detector.
float* ThresholdField(Delta& d, const std::string& detector) {
  if (detector == "coco") return &d.CocoThreshold;
  if (detector == "plate") return &d.PlateThreshold;
  if (detector == "face" || detector == "scrfd") return &d.SCRFDThreshold;
  return nullptr;
}

RuleResult Fired(const char* name, const char* description, Delta d) {
  return RuleResult{name, description, d};
}

float CapStep(float current, float desired) {
  if (current == 0) return desired;
  const float max_step = std::fabs(current) * 0.15f;
  const float step = desired - current;
  if (step > max_step) return current + max_step;
  if (step < -max_step) return current - max_step;
  return desired;
}

// The same 15% limit for windows: 1000 ms plus 500 ms becomes 1150 ms. The cast cuts the allowed
// step to whole ticks of Duration.
Duration CapStepDur(Duration current, Duration desired) {
  if (current.count() == 0) return desired;
  const Duration max_step{static_cast<int64_t>(static_cast<double>(current.count()) * 0.15)};
  const Duration step = desired - current;
  if (step > max_step) return current + max_step;
  if (step < -max_step) return current - max_step;
  return desired;
}

}  // namespace

Delta Delta::Add(const Delta& o) const {
  Delta r;
  r.CocoThreshold = CocoThreshold + o.CocoThreshold;
  r.PlateThreshold = PlateThreshold + o.PlateThreshold;
  r.SCRFDThreshold = SCRFDThreshold + o.SCRFDThreshold;
  r.StackerIoU = StackerIoU + o.StackerIoU;
  r.StackerWindow = StackerWindow + o.StackerWindow;
  r.PlateWindow = PlateWindow + o.PlateWindow;
  return r;
}

bool Delta::IsZero() const {
  return CocoThreshold == 0 && PlateThreshold == 0 && SCRFDThreshold == 0 && StackerIoU == 0 &&
         StackerWindow.count() == 0 && PlateWindow.count() == 0;
}

// The conditions are written as negated comparisons, so a NaN statistic leaves the rule unfired.
// For an unknown detector the rule still fires and reports its name, only with a zero delta.
RuleResult HighInvalidRate(const RuleInputs& in) {
  if (!(in.InvalidRate > 0.2)) return {};
  Delta d;
  if (float* f = ThresholdField(d, in.Detector)) *f = 0.03f;
  return Fired("high_invalid_rate", "invalid_rate > 20%: raise detector threshold", d);
}

// Needs 50 samples so that a median from a handful of detections can't lower the threshold. If
// high_invalid_rate fires for the same detector, the two steps of 0.03 cancel out.
RuleResult LowP50Score(const RuleInputs& in) {
  if (!(in.SampleCount >= 50 && in.ScoreP50 < 0.35)) return {};
  Delta d;
  if (float* f = ThresholdField(d, in.Detector)) *f = -0.03f;
  return Fired("low_p50_score", "score_p50 < 0.35: lower detector threshold", d);
}

// Plate detections have a window of their own; other detectors widen the stacker window. LowFPS
// picks its target the same way, so both firing asks for 1000 ms before the cap.
RuleResult HighDedupRate(const RuleInputs& in) {
  if (!(in.DedupRate > 0.3)) return {};
  Delta d;
  (in.Detector == "plate" ? d.PlateWindow : d.StackerWindow) = milliseconds(500);
  return Fired("high_dedup_rate", "dedup_rate > 30%: widen stacker window", d);
}

RuleResult HighMotionIoU(const RuleInputs& in) {
  if (!(in.MotionP50IoU > 0.7)) return {};
  Delta d;
  d.StackerIoU = 0.05f;
  return Fired("high_motion_iou", "motion_p50_iou > 0.7: raise stacker IoU", d);
}

RuleResult LowFPS(const RuleInputs& in) {
  // An observed rate of 0 doesn't fire.
  if (!(in.FPSObserved > 0 && in.FPSObserved < 5)) return {};
  Delta d;
  (in.Detector == "plate" ? d.PlateWindow : d.StackerWindow) = milliseconds(500);
  return Fired("low_fps", "fps_observed < 5: widen stacker window", d);
}

// Moves both windows whatever the detector, so it adds up when several detectors' stats meet the
// condition.
RuleResult HighMotionSpeed(const RuleInputs& in) {
  if (!(in.MotionSpeedP95 >= 0.40)) return {};
  Delta d;
  d.StackerWindow = milliseconds(-300);
  d.PlateWindow = milliseconds(-200);
  d.StackerIoU = -0.02f;
  return Fired("high_motion_speed",
               "motion_speed_p95 \xe2\x89\xa5 0.40 frame/s: shorten stacker window + lower IoU floor", d);
}

RuleResult LowMotionSpeed(const RuleInputs& in) {
  if (!(in.SampleCount >= 50 && in.MotionSpeedP95 > 0 && in.MotionSpeedP95 < 0.05)) return {};
  Delta d;
  d.StackerWindow = milliseconds(400);
  d.PlateWindow = milliseconds(300);
  return Fired("low_motion_speed", "motion_speed_p95 < 0.05 frame/s: widen stacker window for slow scene", d);
}

std::vector<Rule> DefaultRules() {
  return {HighInvalidRate, LowP50Score, HighDedupRate, HighMotionIoU, LowFPS, HighMotionSpeed, LowMotionSpeed};
}

std::vector<RuleResult> Evaluate(const RuleInputs& in, const std::vector<Rule>& rules) {
  static const std::vector<Rule> kDefaults = DefaultRules();
  // An empty rule list means the default rules, not "no rules".
  const auto& use = rules.empty() ? kDefaults : rules;
  std::vector<RuleResult> out;
  for (const auto& rule : use) {
    RuleResult r = rule(in);
    if (!r.Name.empty()) out.push_back(std::move(r));
  }
  return out;
}

// The cap applies to the summed delta, so however many rules fire, they move a knob by at most 15%
// of a non-zero value. Clamp runs last and may move it further if it lies outside the allowed
// range.
Tuning Apply(const Tuning& current, const Delta& d) {
  Tuning next = current;
  next.CocoThreshold = CapStep(current.CocoThreshold, current.CocoThreshold + d.CocoThreshold);
  next.PlateThreshold = CapStep(current.PlateThreshold, current.PlateThreshold + d.PlateThreshold);
  next.SCRFDThreshold = CapStep(current.SCRFDThreshold, current.SCRFDThreshold + d.SCRFDThreshold);
  next.StackerIoU = CapStep(current.StackerIoU, current.StackerIoU + d.StackerIoU);
  next.StackerWindow = CapStepDur(current.StackerWindow, current.StackerWindow + d.StackerWindow);
  next.PlateWindow = CapStepDur(current.PlateWindow, current.PlateWindow + d.PlateWindow);
  return Clamp(next);
}

RuleBasedPolicy::RuleBasedPolicy(std::vector<Rule> rules) : Rules(std::move(rules)) {}

PolicyResult RuleBasedPolicy::Evaluate(const Context&, const std::string&, const Tuning& current,
                                       const AggregatedStats& stats, SysTime) {
  Delta sum;
  PolicyResult res;
  for (const auto& det : DefaultDetectors()) {
    auto it = stats.find(det);
    if (it == stats.end()) continue;
    // The qualified name is needed: inside this method a plain Evaluate would find the member and
    // hide the free function.
    for (auto& r : tuning::Evaluate(it->second, Rules)) {
      sum = sum.Add(r.Delta);
      res.Fired.push_back(std::move(r.Name));
    }
  }
  // With no stats or no fired rule the sum is zero, so Next is just the clamped current tuning; Ok
  // is still true, and an empty Fired list shows that no rule fired.
  res.Next = Apply(current, sum);
  res.Ok = true;
  return res;
}

std::shared_ptr<RuleBasedPolicy> NewRuleBasedPolicy(std::vector<Rule> rules) {
  return std::make_shared<RuleBasedPolicy>(std::move(rules));
}

}  // namespace fp::tuning
