#pragma once
// The shared database handle: a pool of at most 8 SQLite connections of our
// own. Every statement takes bound parameters only; prepared statements are
// kept per connection and reused. A statement whose context ends is
// interrupted. Transactions keep one connection from begin to the end.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace fp::storage {

class SlowQueryLog;

// One bound parameter. Lvalue strings are bound without a copy and must
// outlive the call; rvalue strings are kept by the argument.
class Arg {
 public:
  Arg() : v_(nullptr) {}
  Arg(std::nullptr_t) : v_(nullptr) {}
  Arg(bool b) : v_(int64_t{b ? 1 : 0}) {}
  Arg(int i) : v_(int64_t{i}) {}
  Arg(long i) : v_(int64_t{i}) {}
  Arg(long long i) : v_(int64_t{i}) {}
  Arg(unsigned u) : v_(int64_t{u}) {}
  Arg(double d) : v_(d) {}
  Arg(const char* s) : v_(std::string_view(s)) {}
  Arg(std::string_view s) : v_(s) {}
  Arg(const std::string& s) : v_(std::string_view(s)) {}
  Arg(std::string&& s) : v_(std::move(s)) {}

  using Value = std::variant<std::nullptr_t, int64_t, double, std::string_view, std::string>;
  const Value& value() const { return v_; }

 private:
  Value v_;
};
using Args = std::vector<Arg>;

// NULL for empty text. Defined out of line: inlined into a braced list of
// arguments, GCC 12 at -O3 takes the string alternative of the temporary's
// variant for uninitialised when it is destroyed (-Wmaybe-uninitialized, a
// false positive: the branch that builds it is never taken).
Arg NullIfEmpty(std::string_view s);

// One result row while the cursor stands on it.
class Row {
 public:
  explicit Row(sqlite3_stmt* s) : s_(s) {}
  int64_t Int(int col) const;
  double Double(int col) const;
  std::string Text(int col) const;
  bool IsNull(int col) const;
  bool Bool(int col) const { return Int(col) != 0; }

  // Reads the columns, from the first on and in order, into the places
  // given: pointers to integers, floating point numbers, bool or std::string, or
  // a column reader of the caller's (anything with
  // `Status Read(const Row&, int col) const`). Stops at the first reader
  // that fails and returns its error.
  template <class... Dst>
  Status Scan(const Dst&... dst) const {
    int col = 0;
    Status st;
    (void)((st = ScanColumn(col++, dst)) && ...);
    return st;
  }

 private:
  template <class D>
  Status ScanColumn(int col, const D& dst) const {
    if constexpr (std::is_pointer_v<D>) {
      using T = std::remove_pointer_t<D>;
      if constexpr (std::is_same_v<T, bool>) {
        *dst = Bool(col);
      } else if constexpr (std::is_integral_v<T>) {
        *dst = static_cast<T>(Int(col));
      } else if constexpr (std::is_floating_point_v<T>) {
        *dst = static_cast<T>(Double(col));
      } else {
        static_assert(std::is_same_v<T, std::string>, "no column reader for this type");
        *dst = Text(col);
      }
      return Ok();
    } else {
      return dst.Read(*this, col);
    }
  }

  sqlite3_stmt* s_;
};

// Return an error to stop reading; it is handed back as it is.
using RowFunc = std::function<Status(const Row&)>;

struct ExecResult {
  int64_t RowsAffected = 0;
  int64_t LastInsertID = 0;
};

// "sql: no rows in result set": what a one-row read reports when it finds
// nothing.
const Error& ErrNoRows();
// "sql: database is closed".
const Error& ErrClosed();
// "sql: transaction has already been committed or rolled back".
const Error& ErrTxDone();

struct PoolStats {
  int MaxOpen = 0;
  int Open = 0;
  int InUse = 0;
  int Idle = 0;
  int Waiting = 0;       // callers waiting for a free connection now
  int64_t WaitCount = 0; // callers that had to wait, since open
};

struct PoolState;
class Conn;

// What both the handle and a transaction run statements with.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const Args& args = {}) = 0;
  // Calls fn for every row; fn's error ends the read and is returned as is.
  virtual Status Query(const Context& ctx, std::string_view sql, const Args& args, const RowFunc& fn) = 0;
  // Reads the first row only; ErrNoRows when there is none.
  virtual Status QueryRow(const Context& ctx, std::string_view sql, const Args& args, const RowFunc& fn) = 0;
};

class Tx final : public Executor {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) = delete;
  ~Tx() override;  // rolls back when neither committed nor rolled back

  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const Args& args = {}) override;
  Status Query(const Context& ctx, std::string_view sql, const Args& args, const RowFunc& fn) override;
  Status QueryRow(const Context& ctx, std::string_view sql, const Args& args, const RowFunc& fn) override;
  // Runs several statements without parameters (schema scripts).
  Status ExecScript(const Context& ctx, std::string_view sql);
  Status Commit();
  Status Rollback();

 private:
  friend class DB;
  Tx(std::shared_ptr<PoolState> pool, Conn* conn);
  void Release();
  std::shared_ptr<PoolState> pool_;
  Conn* conn_ = nullptr;
};

enum class TxMode { Immediate, Deferred };

struct DBOptions {
  int MaxOpen = 8;
  std::shared_ptr<SlowQueryLog> SlowLog;  // absent: statements are not timed
  // Run on every new connection after the base settings (journal_mode WAL,
  // synchronous NORMAL, foreign_keys ON, busy_timeout 5000).
  std::vector<std::string> ExtraPragmas;
};

// A copyable handle on one shared pool; copies share it.
class DB final : public Executor {
 public:
  DB() = default;
  // Builds the pool over a SQLite URI; no connection is opened yet.
  static Result<DB> Open(std::string uri, DBOptions opts);

  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const Args& args = {}) override;
  Status Query(const Context& ctx, std::string_view sql, const Args& args, const RowFunc& fn) override;
  Status QueryRow(const Context& ctx, std::string_view sql, const Args& args, const RowFunc& fn) override;
  // Writers take Immediate (BEGIN IMMEDIATE: the write lock is taken at
  // once, so the transaction never fails on a lock upgrade later).
  Result<Tx> Begin(const Context& ctx, TxMode mode = TxMode::Immediate);
  // Opens a connection if none is idle and checks it answers.
  Status Ping(const Context& ctx);
  // Stops new work, closes idle connections now and busy ones as soon as
  // their holder returns them. Safe while other threads hold connections.
  Status Close();
  PoolStats Stats() const;
  bool Valid() const { return pool_ != nullptr; }

 private:
  explicit DB(std::shared_ptr<PoolState> p) : pool_(std::move(p)) {}
  std::shared_ptr<PoolState> pool_;
};

// The statement helpers the repositories share. Each names what it does
// (`what`, "audit insert"), and a failure reads "<what>: <cause>".

// Runs a statement for its effect.
Status ExecAs(Executor& db, const Context& ctx, std::string_view what, std::string_view sql, const Args& args = {});
// Runs a statement and gives the number of rows it changed.
Result<int64_t> ExecChanges(Executor& db, const Context& ctx, std::string_view what, std::string_view sql,
                            const Args& args = {});
// Runs an insert and gives the new row's id.
Result<int64_t> ExecInsert(Executor& db, const Context& ctx, std::string_view what, std::string_view sql,
                           const Args& args = {});
// The first column of the first row as an integer (a count, a sum).
Result<int64_t> QueryInt(Executor& db, const Context& ctx, std::string_view what, std::string_view sql,
                         const Args& args = {});

// Every row, each read into a T by scan (`Status(const Row&, T&)`). A
// failed query is wrapped in what; an error of scan's own comes back as it
// is, so that a row that cannot be read says so in its own words.
template <class T, class ScanFn>
Result<std::vector<T>> QueryAll(Executor& db, const Context& ctx, std::string_view what, std::string_view sql,
                                const Args& args, ScanFn&& scan) {
  std::vector<T> out;
  bool scan_failed = false;
  auto st = db.Query(ctx, sql, args, [&](const Row& r) -> Status {
    T item{};
    if (auto s = scan(r, item); !s) {
      scan_failed = true;
      return s;
    }
    out.push_back(std::move(item));
    return Ok();
  });
  if (!st) {
    if (scan_failed) return Fail(st.error());
    return FailWrap(std::string(what), st.error());
  }
  return out;
}

// The first row read into a T by scan, or nothing when there is no row.
// Every error, scan's own too, is wrapped in what.
template <class T, class ScanFn>
Result<std::optional<T>> QueryOne(Executor& db, const Context& ctx, std::string_view what, std::string_view sql,
                                  const Args& args, ScanFn&& scan) {
  T item{};
  auto st = db.QueryRow(ctx, sql, args, [&](const Row& r) { return scan(r, item); });
  if (!st) {
    if (Is(st.error(), ErrNoRows())) return std::optional<T>();
    return FailWrap(std::string(what), st.error());
  }
  return std::optional<T>(std::move(item));
}

}  // namespace fp::storage
