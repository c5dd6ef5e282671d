/*
 * Turns the text of a scenarios file into an injector and decides, call by call, whether a fault
 * runs. Load passes through the switch, the file read, Parse and a range check, and ends with a
 * live injector, a disabled one plus an error, or none at all. After construction the scenario map
 * and the counter map stay fixed under the same names, and only the counter values change. That is
 * why Maybe, Snapshot and InjectionsTotal can run on several threads without a lock.
 */
#include "chaos/chaos.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/random.h"
#include "core/strings.h"
#include "jsonpool/parse.h"

namespace fp::chaos {
namespace {

// A scenarios file is a few hundred bytes; the harness reads no more than
// this, and only from a regular file (never a device or a FIFO that would
// hold the start).
constexpr std::size_t kMaxChaosFileBytes = 64 * 1024;

std::string TypeName(const nlohmann::json& j) { return j.type_name(); }

// The document's shape: {"scenarios": {name: {"probability": n, "action": s}}};
// unknown keys are ignored and null stands for an absent value.
Result<Config> Parse(const std::string& text) {
  auto parsed = jsonpool::Parse(text);
  if (!parsed) return Fail(parsed.error());
  const nlohmann::json& doc = *parsed;
  Config cfg;
  // A bare null document is an empty config, so Load still returns an enabled injector, one that
  // finds no scenario to run.
  if (doc.is_null()) return cfg;
  if (!doc.is_object()) return Fail(fmt::format("cannot read {} as the chaos config object", TypeName(doc)));
  auto it = doc.find("scenarios");
  if (it == doc.end() || it->is_null()) return cfg;
  if (!it->is_object()) return Fail(fmt::format("\"scenarios\": cannot read {} as an object", TypeName(*it)));
  for (const auto& [name, val] : it->items()) {
    Scenario sc;
    if (!val.is_null()) {
      if (!val.is_object()) {
        return Fail(fmt::format("scenario {}: cannot read {} as an object", Quote(name), TypeName(val)));
      }
      if (auto p = val.find("probability"); p != val.end() && !p->is_null()) {
        if (!p->is_number()) {
          return Fail(fmt::format("scenario {}: \"probability\": cannot read {} as a number", Quote(name), TypeName(*p)));
        }
        // The range is not checked here: 1.5 passes through, and Load refuses it with the
        // scenario's name and value in the audit.
        sc.Probability = p->get<double>();
      }
      if (auto a = val.find("action"); a != val.end() && !a->is_null()) {
        if (!a->is_string()) {
          return Fail(fmt::format("scenario {}: \"action\": cannot read {} as a string", Quote(name), TypeName(*a)));
        }
        sc.Action = a->get<std::string>();
      }
    }
    // A null scenario arrives here with its defaults, probability 0 and no action: it is listed
    // and gets a counter but never fires.
    cfg.Scenarios[name] = std::move(sc);
  }
  return cfg;
}

}  // namespace

Injector::Injector(bool enabled, Config cfg, AuditFunc audit)
    : enabled_(enabled), cfg_(std::move(cfg)), audit_(std::move(audit)) {
  // Walks the member, because the cfg parameter has already been moved from. A counter for every
  // name is what lets Maybe use its lookup unchecked.
  for (const auto& [name, sc] : cfg_.Scenarios) counts_.emplace(name, std::make_unique<std::atomic<int64_t>>(0));
}

void Injector::Maybe(std::string_view scenario, const Fault& fault) const {
  if (!enabled_ || !fault) return;
  auto it = cfg_.Scenarios.find(scenario);
  if (it == cfg_.Scenarios.end()) return;
  double p = it->second.Probability;
  // 0 leaves before the draw and 1 skips it, so a certain scenario fires even when the random
  // source fails.
  if (p <= 0) return;
  if (p < 1) {
    auto draw = RandomUnit();
    // With p 0.25 a draw of 0.2 injects and one of 0.25 does not. A failed draw injects nothing.
    if (!draw || !(p > *draw)) return;
  }
  // Relaxed order is enough: the count guards no other data, and the atomic add alone keeps
  // concurrent increments from being lost.
  counts_.find(scenario)->second->fetch_add(1, std::memory_order_relaxed);
  if (audit_) {
    audit_("chaos.injected",
           JsonObject().Str("scenario", it->first).Str("action", it->second.Action).Text());
  }
  // Comes last because a fault may throw: the count and the audit entry then already stand.
  fault();
}

std::map<std::string, int64_t> Injector::Snapshot() const {
  std::map<std::string, int64_t> out;
  for (const auto& [name, c] : counts_) {
    if (int64_t n = c->load(std::memory_order_relaxed); n > 0) out.emplace(name, n);
  }
  return out;
}

int64_t Injector::InjectionsTotal(std::string_view scenario) const {
  auto it = counts_.find(scenario);
  return it == counts_.end() ? 0 : it->second->load(std::memory_order_relaxed);
}

std::optional<double> RandomUnit() {
  unsigned char b[8];
  if (!FillRandom(b, sizeof b)) return std::nullopt;
  uint64_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  // 53 bits fit a double exactly, so the largest result is 1 - 2^-53; converting all 64 bits could
  // round up to 1. A first byte of 0x80 followed by zeros gives 2^52 / 2^53 = 0.5.
  return static_cast<double>(v >> 11) / static_cast<double>(uint64_t{1} << 53);
}

LoadResult Load(std::string_view enabled, const std::string& path, const AuditFunc& audit) {
  if (!EqualFold(enabled, "true")) return {};
  auto read = ReadRegularFile(path, kMaxChaosFileBytes);
  if (!read) {
    if (Is(read.error(), ErrFileMissing())) return {};
    return {nullptr, Wrap(fmt::format("chaos: read {}", path), read.error())};
  }
  const std::string& text = *read;
  auto disabled = [&] { return std::make_shared<Injector>(false, Config{}, audit); };
  auto cfg = Parse(text);
  if (!cfg) {
    Audit(audit, "chaos.config_invalid",
          JsonObject().Str("path", path).Str("error", cfg.error().Text()).Text());
    return {disabled(), Wrap(fmt::format("chaos: parse {}", path), cfg.error())};
  }
  // The first bad entry in name order ends the load, and the valid ones are dropped with it.
  for (const auto& [name, sc] : cfg->Scenarios) {
    if (name.empty()) {
      Audit(audit, "chaos.config_invalid",
            JsonObject().Str("path", path).Str("error", "empty scenario name").Text());
      return {disabled(), Error("chaos: empty scenario name")};
    }
    if (sc.Probability < 0 || sc.Probability > 1) {
      Audit(audit, "chaos.config_invalid",
            JsonObject()
                .Str("path", path)
                .Str("scenario", name)
                .Str("error", "probability out of [0,1]")
                .Double("probability", sc.Probability)
                .Text());
      return {disabled(), Error(fmt::format("chaos: scenario {} probability {} outside [0,1]", Quote(name),
                                            FormatFloat(sc.Probability)))};
    }
  }
  return {std::make_shared<Injector>(true, std::move(*cfg), audit), std::nullopt};
}

ChaosHook HookOf(const std::shared_ptr<Injector>& inj) {
  if (!inj || !inj->Enabled()) return {};
  // The hook holds a shared_ptr, so the injector lives as long as any copy of the hook.
  return [inj](std::string_view scenario, const Fault& fault) { inj->Maybe(scenario, fault); };
}

}  // namespace fp::chaos
