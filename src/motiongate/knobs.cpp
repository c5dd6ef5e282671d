/*
 * Looks up a device's knobs afresh on each call, keeping no copy, and turns both a null store and
 * an unknown device into all-zero knobs.
 */
#include "motiongate/knobs.h"

namespace fp::motiongate {

namespace {
class repoKnobProvider final : public KnobProvider {
 public:
  explicit repoKnobProvider(std::shared_ptr<KnobStore> s) : store_(std::move(s)) {}
  Knobs KnobsFor(std::string_view deviceID) override {
    if (!store_) return {};
    return store_->Get(deviceID).value_or(Knobs{});
  }

 private:
  std::shared_ptr<KnobStore> store_;
};
}  // namespace

std::shared_ptr<KnobProvider> NewRepoKnobProvider(std::shared_ptr<KnobStore> store) {
  return std::make_shared<repoKnobProvider>(std::move(store));
}

}  // namespace fp::motiongate
