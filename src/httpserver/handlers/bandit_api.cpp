/*
 * Builds the HTTP handlers that show a camera's learned bandit state, clear it, and switch the
 * camera between two policies. Each one goes through one wrapper that takes the device id from the
 * path, so the bodies deal with storage alone. Enable and disable are one routine with a different
 * policy word; it changes the tuning row under a lock shared with other writers, then tells the
 * invalidator. A storage failure is answered with 500 and the error's text, except for the policy
 * lookup in the inspect view.
 */
#include "httpserver/handlers/bandit_api.h"

#include <map>

namespace fp::handlers {
namespace {

constexpr int kRewardsShown = 30;

// Answers 400 before body runs when the path gave no id. The result becomes a std::function, so
// body and all it captures must be copyable.
template <typename F>
Handler WithDeviceID(F body) {
  return [body = std::move(body)](const httplib::Request& req, httplib::Response& res) {
    std::string id = PathParam(req);
    if (id.empty()) return WriteError(res, 400, "device id required");
    body(id, res);
  };
}

Handler SetPolicy(CameraBanditDeps deps, std::string policy) {
  return WithDeviceID([deps, policy](const std::string& id, httplib::Response& res) {
    const Context& ctx = Context::Background();
    std::string reason = "policy:" + policy;
    {
      // Held over the read and the write, so no other holder of this lock can create or change the
      // row between them.
      std::lock_guard lk(deps.WriteLock->Mu);
      auto row = deps.Tuning->Get(ctx, id);
      // Not found is an expected answer here: it leads to the insert below. Other errors stop the
      // request before anything is written.
      if (!row && !Is(row.error(), repositories::ErrCameraTuningNotFound())) {
        return WriteError(res, 500, row.error().Text());
      }
      if (!row) {
        // A camera without a row gets a full default row, with the policy and reason set before it
        // is stored.
        auto r = DefaultsRow(id);
        r.Policy = policy;
        r.UpdatedReason = reason;
        if (auto st = deps.Tuning->Upsert(ctx, r); !st) return WriteError(res, 500, st.error().Text());
      } else if (auto st = deps.Tuning->SetPolicy(ctx, id, policy, reason); !st) {
        return WriteError(res, 500, st.error().Text());
      }
    }
    // Runs after the block has released the lock and only once the write succeeded, so the
    // callback may take the lock itself.
    if (deps.Invalidator) deps.Invalidator(ctx, id);
    OJSON j = OJSON::object();
    j["device_id"] = id;
    j["policy"] = policy;
    WriteJSON(res, 200, j);
  });
}

}  // namespace

Handler NewCameraBanditInspect(CameraBanditDeps deps) {
  return WithDeviceID([deps](const std::string& id, httplib::Response& res) {
    const Context& ctx = Context::Background();
    auto posts = deps.Bandit->Posteriors(ctx, id);
    if (!posts) return WriteError(res, 500, posts.error().Text());
    // Knob names in sorted order, as a map is written.
    std::map<std::string, OJSON> by_knob;
    for (const auto& p : *posts) {
      OJSON arm = OJSON::object();
      arm["arm_value"] = p.ArmValue;
      arm["alpha"] = p.Alpha;
      arm["beta"] = p.Beta;
      double sum = p.Alpha + p.Beta;
      // Mean of a Beta distribution: alpha 3 and beta 1 give 0.75. With both at zero the division
      // has no value, so the even chance 0.5 is shown.
      arm["mean"] = sum == 0 ? 0.5 : p.Alpha / sum;
      arm["updated_at"] = TimeText(p.UpdatedAt);
      auto& arms = by_knob[p.Knob];
      // The map creates a missing entry as JSON null; it becomes an array before the first arm is
      // added.
      if (arms.is_null()) arms = OJSON::array();
      arms.push_back(std::move(arm));
    }
    auto rewards = deps.Bandit->RecentRewards(ctx, id, kRewardsShown);
    if (!rewards) return WriteError(res, 500, rewards.error().Text());
    OJSON list = OJSON::array();
    for (const auto& r : *rewards) {
      OJSON e = OJSON::object();
      e["id"] = r.ID;
      e["epoch_start"] = TimeText(r.EpochStart);
      e["epoch_end"] = TimeText(r.EpochEnd);
      e["reward"] = r.Reward;
      e["success"] = r.Success;
      e["knob_values_json"] = r.KnobValuesJSON;
      e["sub_signals_json"] = r.SubSignalsJSON;
      list.push_back(std::move(e));
    }
    std::string policy = "rules";
    // A missing row, an empty policy and a failed read all leave "rules" in the answer.
    if (auto row = deps.Tuning->Get(ctx, id); row && !row->Policy.empty()) policy = row->Policy;
    OJSON j = OJSON::object();
    j["device_id"] = id;
    j["policy"] = policy;
    // Starts as an object, so a camera without posteriors shows {} and not null.
    OJSON sorted = OJSON::object();
    for (auto& [k, v] : by_knob) sorted[k] = std::move(v);
    j["posteriors"] = std::move(sorted);
    j["rewards"] = std::move(list);
    WriteJSON(res, 200, j);
  });
}

// Calls the bandit store alone: no tuning row is written and the invalidator is not run.
Handler NewCameraBanditReset(CameraBanditDeps deps) {
  return WithDeviceID([deps](const std::string& id, httplib::Response& res) {
    if (auto st = deps.Bandit->ResetPosteriors(Context::Background(), id); !st) {
      return WriteError(res, 500, st.error().Text());
    }
    WriteStatus(res, 204);
  });
}

Handler NewCameraBanditEnable(CameraBanditDeps deps) { return SetPolicy(std::move(deps), "bandit"); }
Handler NewCameraBanditDisable(CameraBanditDeps deps) { return SetPolicy(std::move(deps), "rules"); }

}  // namespace fp::handlers
