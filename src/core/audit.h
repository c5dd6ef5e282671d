#pragma once
// The audit function every component is given: (kind, payload JSON text).
// The process-wide one publishes on the audit bus and never blocks; an
// empty function means "no audit".
#include <functional>
#include <string_view>

namespace fp {

using AuditFunc = std::function<void(std::string_view kind, std::string_view payload)>;

inline void Audit(const AuditFunc& f, std::string_view kind, std::string_view payload = "{}") {
  if (f) f(kind, payload);
}

}  // namespace fp
