#pragma once
// An owner's metrics as one table, kept in the owner's metrics.cpp: each
// row is the metric as listed (name, period, shape) and the function that
// reads it off the owner. Adding a metric is adding a row. The owner's
// header hands out the rows' MetricSpecs, from which the agent's table of
// every metric and its owner is built, and registers the rows over a
// running instance.
//
// A registration the registry refuses (a name already taken) is logged at
// warn with the metric's name, once, when it happens; the other rows still
// register.
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "telemetry/metric_spec.h"
#include "telemetry/registry.h"

namespace fp::telemetry {

// Owner is const unless a row measures afresh through the owner (a disk
// query, the log file's size, a new thread count).
template <typename Owner>
struct MetricRow {
  MetricSpec Spec;
  std::vector<Sample> (*Collect)(Owner& owner, const Context& ctx);
};

// Registers spec with collect; a refusal is logged at warn.
void RegisterOrWarn(Registry& reg, const MetricSpec& spec, Collector collect);

// The rows' MetricSpecs, in table order.
template <typename Owner, std::size_t N>
std::vector<MetricSpec> SpecsOf(const MetricRow<Owner> (&rows)[N]) {
  std::vector<MetricSpec> out;
  out.reserve(N);
  for (const auto& row : rows) out.push_back(row.Spec);
  return out;
}

// Registers every row, read off owner, which each collector keeps alive.
template <typename Owner, std::size_t N>
void RegisterRows(Registry& reg, const MetricRow<Owner> (&rows)[N],
                  std::type_identity_t<std::shared_ptr<Owner>> owner) {
  for (const auto& row : rows) {
    RegisterOrWarn(reg, row.Spec, [owner, collect = row.Collect](const Context& ctx) { return collect(*owner, ctx); });
  }
}

// An owner the caller keeps alive for as long as the registry: held by
// the collectors without being owned.
template <typename Owner>
std::shared_ptr<Owner> Unowned(Owner& owner) {
  return std::shared_ptr<Owner>(std::shared_ptr<Owner>(), &owner);
}

// The answers of a row with one unlabelled value.
inline std::vector<Sample> OneGauge(double v) { return {GaugeSample(v)}; }
inline std::vector<Sample> OneCounter(int64_t v) { return {CounterSample(v)}; }

}  // namespace fp::telemetry
