#pragma once
// A metric as the component that reports it lists it: the one place its
// name, period and shape are written. The component registers it with its
// collect function, and the agent's table of every metric and its owner is
// built from the same lists, so a running agent can be held to that table.
#include <string_view>

namespace fp::telemetry {

struct MetricSpec {
  std::string_view Name;
  int PeriodSeconds = 0;
  // One sample per subject (camera, kind, model, scenario, origin, ...),
  // so none while there is no subject.
  bool PerSubject = false;
};

}  // namespace fp::telemetry
