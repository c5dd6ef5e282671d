#pragma once
// The one form in which an option record refuses a value it cannot run
// with (a zero interval spins its ticker, a zero capacity makes a queue of
// one, a zero divisor crashes): checked where the record is built, the
// error naming the record's field. Defaults stay in the records'
// initialisers; a configured 0 is mapped where settings are read.
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/error.h"

namespace fp {

// "<component>: <field> must be positive" unless value > 0 (a NaN is not).
template <typename T>
Status RequirePositive(std::string_view component, std::string_view field, T value) {
  if (value > T{}) return Ok();
  return Fail(std::string(component) + ": " + std::string(field) + " must be positive");
}

// The first failed check, else success.
inline Status FirstFailure(std::initializer_list<Status> checks) {
  for (const auto& st : checks) {
    if (!st) return st;
  }
  return Ok();
}

}  // namespace fp
