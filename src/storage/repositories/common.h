#pragma once
// Value conventions shared by the repositories.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "storage/db.h"

namespace fp::repositories {

// Empty JSON is stored as an empty object.
inline std::string_view JsonOrEmpty(std::string_view s) { return s.empty() ? std::string_view("{}") : s; }

// A zero time about to be written means now.
inline SysTime OrNow(SysTime t, const Clock& clock) { return t == SysTime{} ? clock.Now() : t; }

// A DATETIME column read back: either text form; NULL or empty gives the
// zero time. Unreadable text is an error.
inline Result<SysTime> ReadTime(const storage::Row& r, int col) {
  if (r.IsNull(col)) return SysTime{};
  std::string s = r.Text(col);
  if (s.empty()) return SysTime{};
  auto t = ParseDBTime(s);
  if (!t) return Fail(fmt::format("unparseable timestamp {}", Quote(s)));
  return *t;
}

}  // namespace fp::repositories
