#pragma once
// Per-camera motion knobs from auto-tuning. A zero field means "not set".
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

namespace fp::motiongate {

struct Knobs {
  double Threshold = 0;    // grey-level difference threshold
  double MinAreaFrac = 0;  // minimum region area, fraction of the working image
  std::chrono::nanoseconds StationaryInterval{0};
};

class KnobStore {
 public:
  virtual ~KnobStore() = default;
  // The device's knobs, or nullopt when not found.
  virtual std::optional<Knobs> Get(std::string_view deviceID) = 0;
};

class KnobProvider {
 public:
  virtual ~KnobProvider() = default;
  virtual Knobs KnobsFor(std::string_view deviceID) = 0;
};

// The store's knobs when found, zero knobs otherwise.
std::shared_ptr<KnobProvider> NewRepoKnobProvider(std::shared_ptr<KnobStore> store);

}  // namespace fp::motiongate
