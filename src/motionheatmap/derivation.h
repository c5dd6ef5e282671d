#pragma once
// The periodic derivation of mask suggestions from the heat map.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "core/audit.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "motionheatmap/heatmap.h"

namespace fp::motionheatmap {

// Where suggestions are stored for the console (the mask-suggestion
// repository, through a start-up adapter).
class SuggestionStore {
 public:
  virtual ~SuggestionStore() = default;
  virtual Status Upsert(const Context& ctx, std::string_view deviceID, std::string_view stream,
                        std::string_view masksJSON, std::string_view statsJSON, int64_t derivedAtUnix) = 0;
};

struct DerivationOptions {
  std::shared_ptr<motionheatmap::Accumulator> Accumulator;
  std::shared_ptr<SuggestionStore> Store;  // optional
  AuditFunc Audit;                         // optional
  std::chrono::nanoseconds Interval{std::chrono::seconds(300)};
  // MinMotion is also the motion frames a camera needs before it is looked at.
  DeriveParams Params{50, 0.02, 3, 5};
  double Decay = 0.8;
  std::shared_ptr<Clock> Now;  // none: system clock
};

class DerivationLoop {
 public:
  explicit DerivationLoop(DerivationOptions o);
  // One pass over every camera, then the decay.
  void RunOnce(const Context& ctx);
  // A pass every Interval, the first one interval after the start; returns
  // the context's error when it ends.
  Status Run(const Context& ctx);

 private:
  DerivationOptions o_;
};

}  // namespace fp::motionheatmap
