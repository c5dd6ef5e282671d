#include "inference/owed_sample.h"

#include <utility>

namespace fp::inference {

OwedSample PlateSampleOwed(std::shared_ptr<tuning::StatsCollector> collector, std::string deviceID, SysTime at,
                           float score) {
  if (!collector) return {};
  // Marks start clear: only the reading can tell an invalid or repeated plate.
  return OwedSample([collector = std::move(collector), dev = std::move(deviceID)](
                        const tuning::Sample& s) { collector->Push(dev, "plate", s); },
                    tuning::Sample{at, score, false, false, -1, 0});
}

}  // namespace fp::inference
