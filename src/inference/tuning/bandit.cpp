/*
 * Picks a camera's knob values by drawing from learned success chances. An evaluation loads the
 * recent rewards, credits the newest one to the arms it ran with unless that was done before, and
 * then either leaves early (warm-up, bad rewards, a failed read) or draws an arm for each knob
 * that is not frozen. Crediting comes before the posteriors are read, so the draw already reflects
 * the newest reward. Freeze counts and applied marks live in memory between calls under one mutex,
 * which is not held during store calls. The sampling helpers build on each other: uniform bits
 * give normals, normals give gammas, and two gammas give a beta draw.
 */
#include "inference/tuning/bandit.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <nlohmann/json.hpp>

namespace fp::tuning {

// ---- random source ----

uint64_t PCG::Uint64() {
  // Standard C++ has no 128-bit integer; the __extension__ prefix keeps pedantic builds from
  // warning about this one.
  __extension__ using u128 = unsigned __int128;
  // There are no 128-bit literals, so each constant is put together from its high and low halves.
  constexpr u128 kMul = (u128{2549297995355413924ULL} << 64) | u128{4865540595714422341ULL};
  constexpr u128 kInc = (u128{6364136223846793005ULL} << 64) | u128{1442695040888963407ULL};
  u128 state = (u128{hi_} << 64) | u128{lo_};
  // The product wraps modulo 2^128, which the generator relies on; unsigned arithmetic makes that
  // well defined.
  state = state * kMul + kInc;
  hi_ = static_cast<uint64_t>(state >> 64);
  lo_ = static_cast<uint64_t>(state);
  // DXSM output permutation.
  constexpr uint64_t kCheapMul = 0xda942042e4dd58b5ULL;
  uint64_t hi = hi_;
  hi ^= hi >> 32;
  hi *= kCheapMul;
  hi ^= hi >> 48;
  // Setting the lowest bit makes the multiplier odd and therefore invertible modulo 2^64, so this
  // step loses no bits. An even multiplier would.
  hi *= (lo_ | 1);
  return hi;
}

// Keeps 53 bits, as many as a double holds exactly, and scales them by 2^-53. The largest result
// is 1 - 2^-53, so 1 itself is never returned.
double PCG::Uniform() { return static_cast<double>(Uint64() & ((uint64_t{1} << 53) - 1)) * 0x1p-53; }

double PCG::Normal() {
  // Box-Muller; 1 - u lies in (0, 1], so the logarithm is finite.
  const double u1 = 1.0 - Uniform();
  // Each normal uses exactly two uniforms. The second normal the method could yield is dropped, so
  // nothing is carried between calls and the seed alone fixes the sequence.
  const double u2 = Uniform();
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

double SampleGamma(RandomSource& rng, double shape) {
  // Written as a negation so that NaN is caught here too.
  if (!(shape > 0)) return 0;
  // The rejection method below needs a shape of at least 1. A smaller one is drawn at shape + 1
  // and scaled by u^(1/shape), for shape 0.5 by u squared; the recursion goes one level deep.
  if (shape < 1) {
    const double g = SampleGamma(rng, shape + 1);
    double u = rng.Uniform();
    // A u of 0 would make the whole draw 0, and two such gammas would leave a beta draw without a
    // ratio.
    if (u == 0) u = 1e-12;
    return g * std::pow(u, 1.0 / shape);
  }
  // Marsaglia and Tsang's method: a cubed, shifted normal is accepted or rejected. For shape 1, d
  // is 0.667 and c is 0.408, so an x below about -2.45 makes v negative and is drawn again.
  const double d = shape - 1.0 / 3.0;
  const double c = 1.0 / std::sqrt(9.0 * d);
  for (;;) {
    const double x = rng.Normal();
    double v = 1 + c * x;
    if (v <= 0) continue;
    const double u = rng.Uniform();
    v = v * v * v;
    // A cheap bound that accepts without computing logarithms; the exact test follows when it does
    // not hold.
    if (u < 1 - 0.0331 * x * x * x * x) return d * v;
    if (std::log(u) < 0.5 * x * x + d * (1 - v + std::log(v))) return d * v;
  }
}

// ---- knobs and arms ----

const std::vector<std::string>& AllKnobs() {
  // Built once, on the first call, in the order of kKnobs. The reference stays valid afterwards,
  // and the initialisation is thread-safe.
  static const std::vector<std::string> kKeys = [] {
    std::vector<std::string> keys;
    for (const KnobDef& k : kKnobs) keys.emplace_back(k.Key);
    return keys;
  }();
  return kKeys;
}

std::span<const double> ArmsFor(std::string_view knob) {
  const KnobDef* k = FindKnob(knob);
  return k ? k->ArmValues() : std::span<const double>{};
}

double CurrentArm(const Tuning& t, std::string_view knob) {
  const KnobDef* k = FindKnob(knob);
  if (!k) return 0;
  if (k->IsWindow()) {
    // The cast drops any fraction: 1500.3 ms reads as 1500.
    return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(t.*k->Window).count());
  }
  return static_cast<double>(t.*k->Score);
}

void ApplyArmToTuning(Tuning& t, std::string_view knob, double arm) {
  const KnobDef* k = FindKnob(knob);
  if (!k) return;
  if (k->IsWindow()) {
    t.*k->Window = std::chrono::milliseconds(static_cast<int64_t>(arm));
  } else {
    // The float is seldom equal to the arm: 0.35 reads back as 0.34999999. Current values are
    // therefore matched to arms by distance, not by equality.
    t.*k->Score = static_cast<float>(arm);
  }
}

int NearestArmIndex(double value, std::span<const double> arms) {
  int best = -1;
  double best_diff = 0;
  for (size_t i = 0; i < arms.size(); ++i) {
    const double diff = std::fabs(arms[i] - value);
    // The first arm is always taken as a start, so a value that is NaN, for which later
    // comparisons are false, yields index 0.
    if (best < 0 || diff < best_diff) {
      best = static_cast<int>(i);
      best_diff = diff;
    }
  }
  return best;
}

double NearestArm(std::string_view knob, double value) {
  const auto& arms = ArmsFor(knob);
  const int i = NearestArmIndex(value, arms);
  return i < 0 ? value : arms[static_cast<size_t>(i)];
}

// ---- posteriors ----

double BetaPosterior::Mean() const {
  const double s = Alpha + Beta;
  // Without any weight there is nothing to divide by, so the mean is that of a flat posterior.
  return s == 0 ? 0.5 : Alpha / s;
}

double BetaPosterior::Sample(RandomSource& rng) const {
  // The share of one gamma draw in the sum of two is a beta draw. Alpha is drawn first; swapping
  // the two would change the choices a given seed produces.
  const double a = SampleGamma(rng, Alpha);
  const double b = SampleGamma(rng, Beta);
  return a + b == 0 ? 0.5 : a / (a + b);
}

void BetaPosterior::Update(bool success) {
  // From the flat start of 1 and 1, one success gives 2 and 1 and lifts the mean from 0.5 to
  // 0.667.
  if (success) {
    Alpha += 1;
  } else {
    Beta += 1;
  }
}

std::map<std::string, std::vector<BanditPosteriorRecord>> GroupPosteriors(
    std::vector<BanditPosteriorRecord> rows) {
  std::map<std::string, std::vector<BanditPosteriorRecord>> out;
  // The map looks up or copies the key before push_back moves the record, so r.Knob is still
  // intact at that point.
  for (auto& r : rows) out[r.Knob].push_back(std::move(r));
  for (auto& [k, v] : out) {
    // Stable, so records with the same arm value keep their input order and FindArm returns the
    // earlier one.
    std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.ArmValue < b.ArmValue; });
  }
  return out;
}

namespace {

const BanditPosteriorRecord* FindArm(const std::map<std::string, std::vector<BanditPosteriorRecord>>& grouped,
                                     const std::string& knob, double arm) {
  auto it = grouped.find(knob);
  if (it == grouped.end()) return nullptr;
  for (const auto& r : it->second) {
    // Exact comparison works because rows are written with values taken from the arm table; it
    // relies on the store returning the same double. A row for a value no longer in the table is
    // never matched.
    if (r.ArmValue == arm) return &r;
  }
  return nullptr;
}

// Expects the newest reward first and trips only when the newest six are all below 0.2. Five of
// 0.1 and one of exactly 0.2 keep it closed, as do fewer than six rewards.
bool SanityGateTripped(const std::vector<BanditRewardRecord>& rewards) {
  if (rewards.size() < static_cast<size_t>(BanditSanityGateWindow)) return false;
  for (int i = 0; i < BanditSanityGateWindow; ++i) {
    // A reward that is not a number counts as below the bar.
    if (rewards[static_cast<size_t>(i)].Reward >= kBanditSanityMaxReward) return false;
  }
  return true;
}

// Indexes a full window without checking the size, so call it only after the gate has tripped.
std::string DegradedPayload(const std::string& device_id, const std::vector<BanditRewardRecord>& rewards) {
  nlohmann::json recent = nlohmann::json::array();
  for (int i = 0; i < BanditSanityGateWindow; ++i) {
    const auto& r = rewards[static_cast<size_t>(i)];
    nlohmann::json e = nlohmann::json::object();
    // JSON has no NaN; such a reward is written as null.
    e["reward"] = std::isfinite(r.Reward) ? nlohmann::json(r.Reward) : nlohmann::json(nullptr);
    e["success"] = r.Success;
    recent.push_back(std::move(e));
  }
  nlohmann::json j = nlohmann::json::object();
  j["device_id"] = device_id;
  j["max_reward"] = kBanditSanityMaxReward;
  j["recent_rewards"] = std::move(recent);
  j["window"] = BanditSanityGateWindow;
  return j.dump();
}

}  // namespace

// ---- the policy ----

BanditPolicy::BanditPolicy(std::shared_ptr<BanditPosteriorStore> post, std::shared_ptr<BanditRewardStore> rew,
                           std::shared_ptr<TuningPolicy> fallback)
    : Posteriors(std::move(post)),
      Rewards(std::move(rew)),
      Fallback(std::move(fallback)),
      Logger(logging::Default()),
      Rng(std::make_shared<PCG>(kBanditSeedHi, kBanditSeedLo)) {}

std::shared_ptr<BanditPolicy> NewBanditPolicy(std::shared_ptr<BanditPosteriorStore> post,
                                              std::shared_ptr<BanditRewardStore> rew,
                                              std::shared_ptr<TuningPolicy> fallback) {
  return std::make_shared<BanditPolicy>(std::move(post), std::move(rew), std::move(fallback));
}

PolicyResult BanditPolicy::FallbackOr(const Context& ctx, const std::string& device_id, const Tuning& current,
                                      const AggregatedStats& stats, SysTime now) {
  if (Fallback) return Fallback->Evaluate(ctx, device_id, current, stats, now);
  // Ok is false here: no decision was made. Warm-up without a fallback returns the same knobs but
  // reports Ok.
  return PolicyResult{current, {}, false};
}

PolicyResult BanditPolicy::Evaluate(const Context& ctx, const std::string& device_id, const Tuning& current,
                                    const AggregatedStats& stats, SysTime now) {
  if (!Posteriors || !Rewards) return FallbackOr(ctx, device_id, current, stats, now);
  // A zero time means the caller gave none.
  if (now == SysTime{}) now = OrSystem(Now)->Now();

  // The limit has to cover the warm-up count, because the length of this list is what ends the
  // warm-up; 18 covers the default 12 and the gate's window of 6.
  auto rewards = Rewards->RecentByDevice(ctx, device_id, BanditReadRewardsLimit);
  if (!rewards) {
    Logger.Warn("bandit: rewards load failed", {{"device", device_id}, {"error", rewards.error()}});
    return FallbackOr(ctx, device_id, current, stats, now);
  }
  // Done during warm-up too, so the posteriors have already learned when the first arms are drawn.
  // A failure is logged inside and does not stop the evaluation.
  if (!rewards->empty()) ApplyNewest(ctx, device_id, now, rewards->front());

  // Eleven rewards are still warm-up, twelve are not, with the default setting.
  if (rewards->size() < static_cast<size_t>(warmupEpochs())) {
    if (!Fallback) return PolicyResult{current, {"bandit.warmup"}, true};
    PolicyResult r = Fallback->Evaluate(ctx, device_id, current, stats, now);
    if (r.Ok) r.Fired.insert(r.Fired.begin(), "bandit.warmup");
    return r;
  }

  // While the newest six rewards stay bad, each evaluation returns the defaults and writes another
  // audit record. The posteriors are not reset.
  if (SanityGateTripped(*rewards)) {
    fp::Audit(Audit, "bandit.degraded", DegradedPayload(device_id, *rewards));
    return PolicyResult{Defaults(), {"bandit.degraded"}, true};
  }

  auto posteriors = Posteriors->GetAll(ctx, device_id);
  if (!posteriors) {
    Logger.Warn("bandit: posteriors load failed", {{"device", device_id}, {"error", posteriors.error()}});
    return FallbackOr(ctx, device_id, current, stats, now);
  }
  return SelectArms(ctx, device_id, current, *posteriors, now);
}

Result<std::optional<BanditAppliedMark>> BanditPosteriorStore::Applied(const Context&, std::string_view) const {
  return std::optional<BanditAppliedMark>{};
}

Status BanditPosteriorStore::ApplyReward(const Context& ctx, std::string_view,
                                         const std::vector<BanditPosteriorRecord>& rows,
                                         const BanditAppliedMark&) const {
  for (const auto& r : rows) {
    if (auto st = Upsert(ctx, r); !st) return st;
  }
  return Ok();
}

std::optional<BanditAppliedMark> BanditPolicy::MarkFor(const Context& ctx, const std::string& device_id) {
  {
    // The lock ends with this block, so the store is read without holding it.
    std::lock_guard lock(freeze_mu_);
    if (auto it = applied_.find(device_id); it != applied_.end()) return it->second;
  }
  auto stored = Posteriors->Applied(ctx, device_id);
  if (!stored) {
    Logger.Warn("bandit: applied mark load failed", {{"device", device_id}, {"error", stored.error()}});
    return std::nullopt;
  }
  if (*stored) {
    std::lock_guard lock(freeze_mu_);
    // Keeps a mark that another evaluation may have set during the unlocked read, since that one
    // can be newer.
    applied_.try_emplace(device_id, **stored);
  }
  return *stored;
}

void BanditPolicy::ApplyNewest(const Context& ctx, const std::string& device_id, SysTime now,
                               const BanditRewardRecord& newest) {
  // A camera whose signals stopped keeps the same newest reward; it must
  // not be counted again at every evaluation, nor after a restart.
  const BanditAppliedMark mark{newest.EpochStart, newest.ID};
  // Skips an older reward as well as an equal one. With no known mark the reward is counted.
  if (auto seen = MarkFor(ctx, device_id); seen && mark <= *seen) return;
  if (auto st = UpdatePosteriors(ctx, device_id, now, newest); !st) {
    Logger.Warn("bandit: posterior update failed", {{"device", device_id}, {"error", st.error()}});
    return;
  }
  // Remembered only after the store has accepted the update, so a failed one is tried again at the
  // next evaluation.
  std::lock_guard lock(freeze_mu_);
  applied_.insert_or_assign(device_id, mark);
}

Status BanditPolicy::UpdatePosteriors(const Context& ctx, const std::string& device_id, SysTime now,
                                      const BanditRewardRecord& latest) {
  const BanditAppliedMark mark{latest.EpochStart, latest.ID};
  std::map<std::string, double> values;
  if (!latest.KnobValuesJSON.empty() && latest.KnobValuesJSON != "{}") {
    std::string bad;
    try {
      auto j = nlohmann::json::parse(latest.KnobValuesJSON);
      if (j.is_object()) {
        // A value that is not a number throws and lands in the handler below. The reward is then
        // dropped whole, including knobs already read.
        for (auto it = j.begin(); it != j.end(); ++it) values[it.key()] = it.value().get<double>();
      } else {
        bad = "not a JSON object";
      }
    } catch (const nlohmann::json::exception& e) {
      bad = e.what();
    }
    if (!bad.empty()) {
      // Such a reward teaches nothing; it is marked taken all the same, so
      // it is not read again at every evaluation.
      if (Posteriors->ApplyReward(ctx, device_id, {}, mark)) {
        // The caller does not remember a mark when this method fails, so it is done here, and only
        // if the store took it.
        std::lock_guard lock(freeze_mu_);
        applied_.insert_or_assign(device_id, mark);
      }
      return Fail("bandit: knob values: " + bad);
    }
  }
  std::vector<BanditPosteriorRecord> updated;
  if (!values.empty()) {
    auto rows = Posteriors->GetAll(ctx, device_id);
    if (!rows) return std::unexpected(rows.error());
    const auto grouped = GroupPosteriors(std::move(*rows));
    // Walks the known knobs rather than the reward's keys, so unknown keys are ignored.
    for (const auto& knob : AllKnobs()) {
      auto v = values.find(knob);
      if (v == values.end()) continue;
      // The rule policy or an operator can leave a knob between arms; the credit goes to the
      // closest one.
      const double arm = NearestArm(knob, v->second);
      BanditPosteriorRecord rec;
      if (const auto* found = FindArm(grouped, knob, arm)) {
        rec = *found;
      } else {
        rec = BanditPosteriorRecord{device_id, knob, arm, 1, 1, {}};
      }
      BetaPosterior p{rec.Alpha, rec.Beta};
      p.Update(latest.Success);
      rec.Alpha = p.Alpha;
      rec.Beta = p.Beta;
      rec.UpdatedAt = now;
      updated.push_back(std::move(rec));
    }
  }
  // Called even with no rows to write, so that a reward without usable knobs still moves the mark
  // forward.
  return Posteriors->ApplyReward(ctx, device_id, updated, mark);
}

PolicyResult BanditPolicy::SelectArms(const Context& ctx, const std::string& device_id, const Tuning& current,
                                      const std::vector<BanditPosteriorRecord>& posteriors, SysTime now) {
  // Starts from the current knobs, so a frozen or unmoved knob keeps its exact value even when
  // that lies between arms.
  PolicyResult res{current, {}, true};
  const auto grouped = GroupPosteriors(posteriors);
  for (const auto& knob : AllKnobs()) {
    const auto& arms = ArmsFor(knob);
    // IsFrozen uses up one count of the freeze, so it must be called just once per knob in an
    // evaluation.
    if (arms.empty() || IsFrozen(device_id, knob)) continue;
    const int cur_idx = NearestArmIndex(CurrentArm(current, knob), arms);

    std::vector<BetaPosterior> post;
    post.reserve(arms.size());
    for (double arm : arms) {
      if (const auto* found = FindArm(grouped, knob, arm)) {
        post.push_back({found->Alpha, found->Beta});
      } else {
        // A missing arm starts flat; a failed write only loses the row.
        (void)Posteriors->Upsert(ctx, BanditPosteriorRecord{device_id, knob, arm, 1, 1, now});
        post.push_back({1, 1});
      }
    }

    int best = 0;
    double best_draw = 0;
    for (size_t i = 0; i < post.size(); ++i) {
      const double draw = post[i].Sample(*Rng);
      // The strict comparison leaves the lower arm in place when two draws are equal.
      if (i == 0 || draw > best_draw) {
        best = static_cast<int>(i);
        best_draw = draw;
      }
    }
    // The result lies between the drawn index and the current one, both in the table, so it needs
    // no further bounds check. From index 1 with a jump of 2, a draw of 5 becomes 3 and a draw of
    // 0 stays 0.
    best = std::clamp(best, cur_idx - maxArmJump(), cur_idx + maxArmJump());
    if (best != cur_idx) {
      ApplyArmToTuning(res.Next, knob, arms[static_cast<size_t>(best)]);
      res.Fired.push_back("bandit." + knob);
      StartFreeze(device_id, knob);
    }
  }
  return res;
}

// Not a plain query: a true answer takes one off the count. With a count of 2 the next two
// evaluations skip the knob and the third draws again.
bool BanditPolicy::IsFrozen(const std::string& device_id, const std::string& knob) {
  std::lock_guard lock(freeze_mu_);
  auto dev = freezes_.find(device_id);
  if (dev == freezes_.end()) return false;
  auto k = dev->second.find(knob);
  if (k == dev->second.end() || k->second <= 0) return false;
  // Spent entries are removed at once, so the maps hold only knobs still frozen.
  if (--k->second == 0) {
    dev->second.erase(k);
    if (dev->second.empty()) freezes_.erase(dev);
  }
  return true;
}

void BanditPolicy::StartFreeze(const std::string& device_id, const std::string& knob) {
  std::lock_guard lock(freeze_mu_);
  freezes_[device_id][knob] = hysteresisEvals();
}

}  // namespace fp::tuning
