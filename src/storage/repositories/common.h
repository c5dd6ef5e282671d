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

// st as it is, or its error wrapped in what: "audit scan: <cause>".
inline Status WrapFailure(std::string_view what, Status st) {
  if (st) return st;
  return FailWrap(std::string(what), st.error());
}

// Inserts one row whose arguments come from a check of the row (the batch
// writers' rows are checked so): a refused row's error comes back as it is,
// a failed insert reads "<what>: <cause>". Gives the new row's id.
inline Result<int64_t> InsertChecked(storage::Executor& db, const Context& ctx, std::string_view what,
                                     std::string_view sql, const Result<storage::Args>& args) {
  if (!args) return Fail(args.error());
  return storage::ExecInsert(db, ctx, what, sql, *args);
}

// Column readers for storage::Row::Scan.

// A time stored as Unix seconds.
struct UnixTime {
  SysTime* t;
  Status Read(const storage::Row& r, int col) const {
    *t = FromUnixSeconds(r.Int(col));
    return Ok();
  }
};

// A time stored as Unix seconds, where 0 or less means never: the zero
// time.
struct UnixTimeOrZero {
  SysTime* t;
  Status Read(const storage::Row& r, int col) const {
    const int64_t s = r.Int(col);
    *t = s > 0 ? FromUnixSeconds(s) : SysTime{};
    return Ok();
  }
};

// A DATETIME column, as ReadTime reads it.
struct DBTime {
  SysTime* t;
  Status Read(const storage::Row& r, int col) const {
    auto v = ReadTime(r, col);
    if (!v) return Fail(v.error());
    *t = *v;
    return Ok();
  }
};

}  // namespace fp::repositories
