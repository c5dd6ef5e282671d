#pragma once
// JSON encoding through a pool of reusable output buffers: object keys in
// sorted order, "<", ">" and "&" inside strings written as \u003c, \u003e
// and \u0026, no trailing line feed. The caller owns the returned copy.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"

namespace fp::jsonpool {

class Pool {
 public:
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  Result<std::string> Marshal(const nlohmann::json& value);

  // Any value with a to_json conversion.
  template <typename T>
  Result<std::string> Marshal(const T& value) {
    nlohmann::json j;
    try {
      j = value;
    } catch (const std::exception& e) {
      return Fail(std::string("jsonpool: encode: ") + e.what());
    }
    return Marshal(j);
  }

  // Buffers waiting for reuse (for tests).
  std::size_t Idle() const;

 private:
  std::unique_ptr<std::string> Take();
  void Give(std::unique_ptr<std::string> buf);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<std::string>> free_;
};

// The process-wide pool.
Pool& Default();

template <typename T>
Result<std::string> Marshal(const T& value) {
  return Default().Marshal(value);
}

}  // namespace fp::jsonpool
