#pragma once
// An owner's registered metrics as a test reads them: what it registered
// against what it lists, and the samples its rows give now. Header only:
// the test links the owner, which brings the registry.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/metric_spec.h"
#include "telemetry/registry.h"

namespace fp::testing {

// Holds that reg has exactly the listed metrics, each with its period, and
// that the list names none twice.
inline void ExpectRegistersWhatItLists(const telemetry::Registry& reg,
                                       const std::vector<telemetry::MetricSpec>& specs) {
  std::map<std::string, int64_t> listed, registered;
  for (const auto& s : specs) EXPECT_TRUE(listed.emplace(std::string(s.Name), s.PeriodSeconds).second) << s.Name;
  reg.Each([&registered](const telemetry::MetricDef& d) {
    registered.emplace(d.Name, std::chrono::duration_cast<std::chrono::seconds>(d.Interval).count());
  });
  EXPECT_EQ(registered, listed);
}

// The samples of a registry at one moment.
class MetricReadings {
 public:
  explicit MetricReadings(const telemetry::Registry& reg) : all_(reg.Snapshot(Context::Background())) {}

  std::vector<telemetry::MetricSnapshot> Of(std::string_view name) const {
    std::vector<telemetry::MetricSnapshot> out;
    for (const auto& m : all_) {
      if (m.Name == name) out.push_back(m);
    }
    return out;
  }

  // The value of name's one sample, which must be a gauge (a counter):
  // a failure, and NaN (-1), otherwise.
  double Gauge(std::string_view name) const {
    auto one = One(name);
    if (one && one->Gauge) return *one->Gauge;
    if (one) ADD_FAILURE() << name << ": not a gauge";
    return std::nan("");
  }
  int64_t Counter(std::string_view name) const {
    auto one = One(name);
    if (one && one->Counter) return *one->Counter;
    if (one) ADD_FAILURE() << name << ": not a counter";
    return -1;
  }

 private:
  std::optional<telemetry::MetricSnapshot> One(std::string_view name) const {
    auto of = Of(name);
    if (of.size() == 1) return of[0];
    ADD_FAILURE() << name << ": " << of.size() << " samples";
    return std::nullopt;
  }

  std::vector<telemetry::MetricSnapshot> all_;
};

}  // namespace fp::testing
