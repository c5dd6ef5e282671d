#pragma once
// The bandit routes under /api/cameras/:id/bandit: show the camera's
// policy, Beta posteriors and newest reward epochs; reset the posteriors;
// switch the camera between the "bandit" and the "rules" policy.
#include <memory>
#include <optional>

#include "httpserver/handlers/common.h"
#include "httpserver/handlers/tuning_api.h"
#include "storage/repositories/bandit.h"

namespace fp::handlers {

// The posterior and reward repositories, as these routes read them.
class CameraBanditStore {
 public:
  virtual ~CameraBanditStore() = default;
  virtual Result<std::vector<repositories::BanditPosteriorRow>> Posteriors(const Context& ctx,
                                                                          std::string_view device_id) const = 0;
  virtual Result<std::vector<repositories::BanditRewardRow>> RecentRewards(const Context& ctx,
                                                                          std::string_view device_id,
                                                                          int n) const = 0;
  virtual fp::Status ResetPosteriors(const Context& ctx, std::string_view device_id) const = 0;
};

struct CameraBanditDeps {
  std::shared_ptr<const CameraBanditStore> Bandit;
  std::optional<repositories::CameraTuningRepo> Tuning;  // the policy toggler
  TuningInvalidator Invalidator;                         // may be absent
  // Shared with the tuning routes, so policy and knob writes of one row
  // never interleave.
  std::shared_ptr<TuningWriteLock> WriteLock = std::make_shared<TuningWriteLock>();
};

Handler NewCameraBanditInspect(CameraBanditDeps deps);
Handler NewCameraBanditReset(CameraBanditDeps deps);
Handler NewCameraBanditEnable(CameraBanditDeps deps);
Handler NewCameraBanditDisable(CameraBanditDeps deps);

}  // namespace fp::handlers
