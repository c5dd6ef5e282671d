#pragma once
// Folds repeats of an audit entry that can fire at frame rate. Per key (a
// camera, a task), the first entry goes out and the ones after it within the
// interval are only counted; the count rides on the next entry that goes
// out. Keys are the few cameras and tasks of the agent, so the table is not
// pruned.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/clock.h"

namespace fp::auditbus {

class Limiter {
 public:
  // every at or below 0 lets every entry out. clock absent: the system clock.
  Limiter(Duration every, std::shared_ptr<Clock> clock);
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // When an entry for key goes out now: the number of entries folded into
  // it (held back since the previous one went out). nullopt: this one is
  // folded. Measured on the steady clock, so a wall-clock step neither
  // floods nor silences.
  std::optional<uint64_t> Admit(std::string_view key);

 private:
  // Looks keys up without building a string per entry.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
  };
  struct Slot {
    SteadyTime last{};
    uint64_t folded = 0;
  };

  const Duration every_;
  const std::shared_ptr<Clock> clock_;
  std::mutex mu_;  // guards slots_
  std::unordered_map<std::string, Slot, KeyHash, std::equal_to<>> slots_;
};

}  // namespace fp::auditbus
