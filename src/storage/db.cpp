/*
 * Runs SQL on a bounded pool of SQLite connections. A statement on DB goes through OnLeased, which
 * takes a Conn from Acquire, runs one of the Run functions and hands the connection back through
 * ReleaseConn; Begin takes one the same way but leaves it with the Tx until commit or rollback.
 * PoolState is shared by DB copies and open transactions and its counters are guarded by mu, while
 * a Conn is used without a lock by whoever holds it. A context is set on the connection while it
 * steps, and a progress handler polls it to interrupt the statement.
 */
#include "storage/db.h"

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "storage/slow_query_log.h"

namespace fp::storage {

// The result holds a view of s, not a copy, so the text behind s must live until the statement has
// run.
Arg NullIfEmpty(std::string_view s) { return s.empty() ? Arg(nullptr) : Arg(s); }

FP_DEFINE_SENTINEL(ErrNoRows, "sql: no rows in result set")
FP_DEFINE_SENTINEL(ErrClosed, "sql: database is closed")
FP_DEFINE_SENTINEL(ErrTxDone, "sql: transaction has already been committed or rolled back")

// ---------------------------------------------------------------- Row

int64_t Row::Int(int col) const { return sqlite3_column_int64(s_, col); }
double Row::Double(int col) const { return sqlite3_column_double(s_, col); }
// Ask this before reading the column as another type: once SQLite has converted a value, the type
// it reports for that column is undefined.
bool Row::IsNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
std::string Row::Text(int col) const {
  // The text is fetched before its length, because this call may convert the value to UTF-8 and
  // sqlite3_column_bytes then counts the converted bytes. NULL comes back as an empty string.
  const unsigned char* p = sqlite3_column_text(s_, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(s_, col)));
}

// ---------------------------------------------------------------- Conn

// One SQLite connection with its statement cache. Only the thread that
// holds it from the pool touches it.
class Conn {
 public:
  ~Conn() {
    // Statements go before the connection: sqlite3_close_v2 would otherwise keep the connection
    // alive until the last of them is finalized.
    for (auto& [_, c] : cache_) sqlite3_finalize(c.stmt);
    if (db_ != nullptr) sqlite3_close_v2(db_);
  }

  static Result<std::unique_ptr<Conn>> Open(const std::string& uri, const std::vector<std::string>& pragmas,
                                            std::shared_ptr<SlowQueryLog> log) {
    auto c = std::unique_ptr<Conn>(new Conn());
    c->log_ = std::move(log);
    // NOMUTEX turns off SQLite's own lock on the connection, so correctness rests on one thread at
    // a time holding it.
    int rc = sqlite3_open_v2(uri.c_str(), &c->db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      std::string msg = c->db_ ? sqlite3_errmsg(c->db_) : sqlite3_errstr(rc);
      return Fail(msg);
    }
    // Set before the first pragma so that opening beside a writer waits
    // rather than failing at once.
    sqlite3_busy_timeout(c->db_, 5000);
    // Progress is called about every 1000 virtual machine steps. It gets the bare address of the
    // Conn, which stays the same when the unique_ptr is moved or released.
    sqlite3_progress_handler(c->db_, 1000, &Conn::Progress, c.get());
    for (const auto& p : pragmas) {
      char* err = nullptr;
      if (sqlite3_exec(c->db_, p.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errmsg(c->db_);
        sqlite3_free(err);
        return Fail(msg);
      }
    }
    return c;
  }

  sqlite3* db() const { return db_; }
  SlowQueryLog* log() const { return log_.get(); }
  void SetContext(const Context* ctx) { ctx_ = ctx; }
  Error LastError() const { return Error(sqlite3_errmsg(db_)); }

  // A prepared statement borrowed from the cache (or a one-off when the
  // cached one is already in use further up the stack).
  class Stmt {
   public:
    Stmt() = default;
    Stmt(Stmt&& o) noexcept : s_(o.s_), busy_(o.busy_), owned_(o.owned_) { o.s_ = nullptr; }
    Stmt& operator=(Stmt&&) = delete;
    ~Stmt() {
      if (s_ == nullptr) return;
      if (owned_) {
        sqlite3_finalize(s_);
      } else {
        // The reset ends a read that was left midway, and clearing the bindings drops pointers to
        // the caller's text. The busy flag falls last, when the statement is ready for reuse.
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
        *busy_ = false;
      }
    }
    sqlite3_stmt* get() const { return s_; }

   private:
    friend class Conn;
    sqlite3_stmt* s_ = nullptr;
    bool* busy_ = nullptr;
    bool owned_ = false;
  };

  // A cached statement that is free is marked busy and lent; SQL not seen before is compiled and
  // cached while there is room; otherwise a one-off is compiled, which ~Stmt finalizes. Only the
  // first statement in sql is compiled, as no tail is asked for.
  Result<Stmt> Prepare(std::string_view sql) {
    auto it = cache_.find(sql);
    Stmt st;
    if (it != cache_.end() && !it->second.busy) {
      it->second.busy = true;
      st.s_ = it->second.stmt;
      st.busy_ = &it->second.busy;
      return st;
    }
    sqlite3_stmt* s = nullptr;
    const bool cacheable = it == cache_.end() && cache_.size() < kMaxCached;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), cacheable ? SQLITE_PREPARE_PERSISTENT : 0,
                                &s, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(s);
      return Fail(LastError());
    }
    if (s == nullptr) return Fail("empty statement");
    if (cacheable) {
      // The address of the busy flag survives later inserts: a rehash of unordered_map moves no
      // elements, and nothing is erased before the Conn goes.
      auto [ins, _] = cache_.emplace(std::string(sql), Cached{s, true});
      st.s_ = s;
      st.busy_ = &ins->second.busy;
    } else {
      st.s_ = s;
      st.owned_ = true;
    }
    return st;
  }

  // The error of a failed step: the context's own error when the statement
  // was interrupted because the context ended.
  Error StepError(int rc, const Context& ctx) const {
    // Both conditions count: another failure that happens to come after the context ended is still
    // reported in SQLite's words.
    if (rc == SQLITE_INTERRUPT && ctx.Done()) return ctx.Err().error();
    return LastError();
  }

 private:
  Conn() = default;
  static int Progress(void* p) {
    auto* c = static_cast<Conn*>(p);
    return (c->ctx_ != nullptr && c->ctx_->Done()) ? 1 : 0;
  }

  struct Cached {
    sqlite3_stmt* stmt;
    bool busy;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  static constexpr std::size_t kMaxCached = 256;

  sqlite3* db_ = nullptr;
  std::shared_ptr<SlowQueryLog> log_;
  const Context* ctx_ = nullptr;
  std::unordered_map<std::string, Cached, Hash, std::equal_to<>> cache_;
};

// ---------------------------------------------------------------- pool

struct PoolState {
  std::string uri;
  DBOptions opts;
  std::vector<std::string> pragmas;

  mutable std::mutex mu;
  std::condition_variable_any cv;
  std::deque<Conn*> idle;
  // While mu is free, open equals in_use plus the size of idle. A connection still being opened
  // counts in both open and in_use.
  int open = 0;
  int in_use = 0;
  int waiting = 0;
  int64_t wait_count = 0;
  bool closed = false;

  ~PoolState() {
    for (Conn* c : idle) delete c;
  }
};

namespace {

// A caller that finds neither an idle connection nor a free slot waits and then starts over, since
// another may have taken what woke it. On success the caller owes one ReleaseConn.
Result<Conn*> Acquire(PoolState& p, const Context& ctx) {
  std::unique_lock lk(p.mu);
  bool counted = false;
  for (;;) {
    if (p.closed) return Fail(ErrClosed());
    if (auto st = ctx.Err(); !st) return Fail(st.error());
    if (!p.idle.empty()) {
      Conn* c = p.idle.back();
      p.idle.pop_back();
      ++p.in_use;
      return c;
    }
    if (p.open < p.opts.MaxOpen) {
      // The slot is taken before the lock is dropped, so others cannot open past the limit
      // meanwhile: with MaxOpen 8 and open at 7 it becomes 8, and the next caller waits. Opening
      // runs unlocked because it may wait on the database file.
      ++p.open;
      ++p.in_use;
      lk.unlock();
      auto c = Conn::Open(p.uri, p.pragmas, p.opts.SlowLog);
      if (!c) {
        lk.lock();
        --p.open;
        --p.in_use;
        p.cv.notify_one();
        return Fail(c.error());
      }
      return c->release();
    }
    if (!counted) {
      ++p.wait_count;
      counted = true;
    }
    ++p.waiting;
    ctx.Wait(p.cv, lk, [&] { return p.closed || !p.idle.empty() || p.open < p.opts.MaxOpen; });
    --p.waiting;
  }
}

void ReleaseConn(PoolState& p, Conn* c) {
  // The context is cleared first: it may be gone soon, and an ended one would interrupt the
  // rollback below.
  c->SetContext(nullptr);
  // A connection handed back inside a transaction (a failed commit or
  // rollback) must not carry it to the next holder.
  if (sqlite3_get_autocommit(c->db()) == 0) sqlite3_exec(c->db(), "ROLLBACK", nullptr, nullptr, nullptr);
  std::unique_lock lk(p.mu);
  --p.in_use;
  if (p.closed) {
    --p.open;
    lk.unlock();
    delete c;
    return;
  }
  p.idle.push_back(c);
  lk.unlock();
  p.cv.notify_one();
}

// Holds a connection for the length of one statement.
class Lease {
 public:
  Lease(PoolState& p, Conn* c) : p_(p), c_(c) {}
  // Runs after the statement of the call has been reset, so the next holder finds the connection
  // at rest.
  ~Lease() { ReleaseConn(p_, c_); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

 private:
  PoolState& p_;
  Conn* c_;
};

Status Bind(sqlite3_stmt* s, const Args& args, const Conn& c) {
  int i = 1;
  for (const Arg& a : args) {
    int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            return sqlite3_bind_null(s, i);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            return sqlite3_bind_int64(s, i, v);
          } else if constexpr (std::is_same_v<T, double>) {
            return sqlite3_bind_double(s, i, v);
          } else {
            // A null data pointer would bind NULL: empty text stays text.
            const char* d = v.empty() ? "" : v.data();
            // SQLITE_STATIC means SQLite copies nothing: args must stay alive and unchanged until
            // ~Stmt clears the bindings.
            return sqlite3_bind_text64(s, i, d, v.size(), SQLITE_STATIC, SQLITE_UTF8);
          }
        },
        a.value());
    if (rc != SQLITE_OK) return Fail(c.LastError());
    ++i;
  }
  return Ok();
}

using SteadyClock = std::chrono::steady_clock;

void Record(const Conn& c, std::string_view op, std::string_view sql, SteadyClock::time_point t0) {
  if (SlowQueryLog* log = c.log()) log->Record(op, sql, SteadyClock::now() - t0);
}

Result<ExecResult> RunExec(Conn& c, const Context& ctx, std::string_view sql, const Args& args) {
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  auto st = c.Prepare(sql);
  if (!st) return Fail(st.error());
  if (auto b = Bind(st->get(), args, c); !b) return Fail(b.error());
  c.SetContext(&ctx);
  const bool timed = c.log() != nullptr;
  auto t0 = timed ? SteadyClock::now() : SteadyClock::time_point{};
  int rc;
  while ((rc = sqlite3_step(st->get())) == SQLITE_ROW) {
  }
  if (timed) Record(c, "exec", sql, t0);
  c.SetContext(nullptr);
  if (rc != SQLITE_DONE) return Fail(c.StepError(rc, ctx));
  // Both numbers belong to the connection, so they are read while it is still held. An UPDATE of 3
  // rows gives RowsAffected 3, but its LastInsertID is left from an earlier insert on this
  // connection, or 0.
  return ExecResult{sqlite3_changes64(c.db()), sqlite3_last_insert_rowid(c.db())};
}

// first_only: stop after the first row (the rest of a changing statement
// still runs to its end, so its changes are complete).
Status RunQuery(Conn& c, const Context& ctx, std::string_view sql, const Args& args, const RowFunc& fn, bool first_only,
                bool* got_row) {
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  auto st = c.Prepare(sql);
  if (!st) return Fail(st.error());
  if (auto b = Bind(st->get(), args, c); !b) return Fail(b.error());
  c.SetContext(&ctx);
  struct Unset {
    Conn& c;
    ~Unset() { c.SetContext(nullptr); }
  } unset{c};
  const bool timed = c.log() != nullptr;
  auto t0 = timed ? SteadyClock::now() : SteadyClock::time_point{};
  int rc = sqlite3_step(st->get());
  // Only the first step is timed, so time spent in fn and on later rows stays out of the log.
  if (timed) Record(c, "query", sql, t0);
  *got_row = false;
  while (rc == SQLITE_ROW) {
    if (!*got_row || !first_only) {
      *got_row = true;
      if (auto r = fn(Row(st->get())); !r) return r;
    }
    // A read-only statement can be dropped midway, and ~Stmt resets it. For an UPDATE with
    // RETURNING over 3 rows, fn sees the first and the loop steps past the other 2.
    if (first_only && sqlite3_stmt_readonly(st->get())) return Ok();
    rc = sqlite3_step(st->get());
  }
  if (rc != SQLITE_DONE) return Fail(c.StepError(rc, ctx));
  return Ok();
}

Status RunQueryAll(Conn& c, const Context& ctx, std::string_view sql, const Args& args, const RowFunc& fn) {
  bool got = false;
  return RunQuery(c, ctx, sql, args, fn, false, &got);
}

Status RunQueryRow(Conn& c, const Context& ctx, std::string_view sql, const Args& args, const RowFunc& fn) {
  bool got = false;
  if (auto st = RunQuery(c, ctx, sql, args, fn, true, &got); !st) return st;
  if (!got) return Fail(ErrNoRows());
  return Ok();
}

// Compiles and runs one statement at a time, since a later one may use a table that an earlier one
// creates. The first failure ends the run; undoing the earlier statements is up to the transaction
// around it.
Status RunScript(Conn& c, const Context& ctx, std::string_view sql) {
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  c.SetContext(&ctx);
  struct Unset {
    Conn& c;
    ~Unset() { c.SetContext(nullptr); }
  } unset{c};
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    sqlite3_stmt* s = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(c.db(), p, static_cast<int>(end - p), &s, &tail) != SQLITE_OK) {
      sqlite3_finalize(s);
      return Fail(c.LastError());
    }
    // tail points just past the statement compiled: for "CREATE TABLE a(x); -- end" the first
    // round stops after the semicolon and the second finds only a comment.
    std::string_view text(p, static_cast<std::size_t>(tail - p));
    p = tail;
    if (s == nullptr) continue;  // blanks or comments only
    const bool timed = c.log() != nullptr;
    auto t0 = timed ? SteadyClock::now() : SteadyClock::time_point{};
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    }
    if (timed) Record(c, "exec", text, t0);
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) return Fail(c.StepError(rc, ctx));
  }
  return Ok();
}

// Sets no context, so a commit or rollback is not cut short when the caller's context ends.
Status RunPlain(Conn& c, const char* sql) {
  if (sqlite3_exec(c.db(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) return Fail(c.LastError());
  return Ok();
}

// Runs fn on a connection of the pool, held for the length of the call.
template <class Fn>
auto OnLeased(const std::shared_ptr<PoolState>& pool, const Context& ctx, Fn&& fn)
    -> decltype(fn(std::declval<Conn&>())) {
  if (!pool) return Fail(ErrClosed());
  auto c = Acquire(*pool, ctx);
  if (!c) return Fail(c.error());
  Lease l(*pool, *c);
  return fn(**c);
}

}  // namespace

// ---------------------------------------------------------------- DB

Result<DB> DB::Open(std::string uri, DBOptions opts) {
  if (opts.MaxOpen <= 0) opts.MaxOpen = 8;
  auto p = std::make_shared<PoolState>();
  p->uri = std::move(uri);
  p->opts = std::move(opts);
  // These run on every new connection, as foreign_keys and synchronous are settings of a
  // connection, not of the file. The extra ones follow, so they can override.
  p->pragmas = {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON",
                "PRAGMA busy_timeout=5000"};
  for (const auto& x : p->opts.ExtraPragmas) p->pragmas.push_back(x);
  return DB(std::move(p));
}

Result<ExecResult> DB::Exec(const Context& ctx, std::string_view sql, const Args& args) {
  return OnLeased(pool_, ctx, [&](Conn& c) { return RunExec(c, ctx, sql, args); });
}

Status DB::Query(const Context& ctx, std::string_view sql, const Args& args, const RowFunc& fn) {
  return OnLeased(pool_, ctx, [&](Conn& c) { return RunQueryAll(c, ctx, sql, args, fn); });
}

Status DB::QueryRow(const Context& ctx, std::string_view sql, const Args& args, const RowFunc& fn) {
  return OnLeased(pool_, ctx, [&](Conn& c) { return RunQueryRow(c, ctx, sql, args, fn); });
}

Result<Tx> DB::Begin(const Context& ctx, TxMode mode) {
  if (!pool_) return Fail(ErrClosed());
  auto c = Acquire(*pool_, ctx);
  if (!c) return Fail(c.error());
  // Until the Tx is built the connection belongs to this function, so a failed BEGIN has to return
  // it by hand.
  if (auto st = RunPlain(**c, mode == TxMode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN"); !st) {
    ReleaseConn(*pool_, *c);
    return Fail(st.error());
  }
  return Tx(pool_, *c);
}

Status DB::Ping(const Context& ctx) {
  return OnLeased(pool_, ctx, [](Conn& c) { return RunPlain(c, "SELECT 1"); });
}

Status DB::Close() {
  if (!pool_) return Ok();
  std::deque<Conn*> idle;
  {
    std::lock_guard lk(pool_->mu);
    if (pool_->closed) return Ok();
    pool_->closed = true;
    idle.swap(pool_->idle);
    // With 5 open and 3 of them idle, open drops to 2, and those leave the count in ReleaseConn as
    // they come back. Waiters wake and fail with ErrClosed.
    pool_->open -= static_cast<int>(idle.size());
  }
  pool_->cv.notify_all();
  for (Conn* c : idle) delete c;
  return Ok();
}

PoolStats DB::Stats() const {
  PoolStats s;
  if (!pool_) return s;
  std::lock_guard lk(pool_->mu);
  s.MaxOpen = pool_->opts.MaxOpen;
  s.Open = pool_->open;
  s.InUse = pool_->in_use;
  s.Idle = static_cast<int>(pool_->idle.size());
  s.Waiting = pool_->waiting;
  s.WaitCount = pool_->wait_count;
  return s;
}

// ---------------------------------------------------------------- helpers

namespace {
Result<ExecResult> ExecWrapped(Executor& db, const Context& ctx, std::string_view what, std::string_view sql,
                               const Args& args) {
  auto r = db.Exec(ctx, sql, args);
  if (!r) return FailWrap(std::string(what), r.error());
  return r;
}
}  // namespace

Status ExecAs(Executor& db, const Context& ctx, std::string_view what, std::string_view sql, const Args& args) {
  auto r = ExecWrapped(db, ctx, what, sql, args);
  if (!r) return Fail(r.error());
  return Ok();
}

Result<int64_t> ExecChanges(Executor& db, const Context& ctx, std::string_view what, std::string_view sql,
                            const Args& args) {
  auto r = ExecWrapped(db, ctx, what, sql, args);
  if (!r) return Fail(r.error());
  return r->RowsAffected;
}

Result<int64_t> ExecInsert(Executor& db, const Context& ctx, std::string_view what, std::string_view sql,
                           const Args& args) {
  auto r = ExecWrapped(db, ctx, what, sql, args);
  if (!r) return Fail(r.error());
  return r->LastInsertID;
}

Result<int64_t> QueryInt(Executor& db, const Context& ctx, std::string_view what, std::string_view sql,
                         const Args& args) {
  // SUM over no rows yields one NULL row, which reads as 0; a query that gives no row at all is an
  // error, ErrNoRows wrapped in what.
  int64_t n = 0;
  auto st = db.QueryRow(ctx, sql, args, [&](const Row& r) { return r.Scan(&n); });
  if (!st) return FailWrap(std::string(what), st.error());
  return n;
}

// ---------------------------------------------------------------- Tx

Tx::Tx(std::shared_ptr<PoolState> pool, Conn* conn) : pool_(std::move(pool)), conn_(conn) {}
// A null conn_ marks a finished transaction; setting it in o keeps the moved-from object from
// returning the connection a second time.
Tx::Tx(Tx&& o) noexcept : pool_(std::move(o.pool_)), conn_(o.conn_) { o.conn_ = nullptr; }
Tx::~Tx() {
  if (conn_ != nullptr) (void)Rollback();
}

void Tx::Release() {
  ReleaseConn(*pool_, conn_);
  conn_ = nullptr;
}

Result<ExecResult> Tx::Exec(const Context& ctx, std::string_view sql, const Args& args) {
  if (conn_ == nullptr) return Fail(ErrTxDone());
  return RunExec(*conn_, ctx, sql, args);
}

Status Tx::Query(const Context& ctx, std::string_view sql, const Args& args, const RowFunc& fn) {
  if (conn_ == nullptr) return Fail(ErrTxDone());
  return RunQueryAll(*conn_, ctx, sql, args, fn);
}

Status Tx::QueryRow(const Context& ctx, std::string_view sql, const Args& args, const RowFunc& fn) {
  if (conn_ == nullptr) return Fail(ErrTxDone());
  return RunQueryRow(*conn_, ctx, sql, args, fn);
}

Status Tx::ExecScript(const Context& ctx, std::string_view sql) {
  if (conn_ == nullptr) return Fail(ErrTxDone());
  return RunScript(*conn_, ctx, sql);
}

// The transaction is over even when COMMIT fails: a second try on this object gets ErrTxDone.
Status Tx::Commit() {
  if (conn_ == nullptr) return Fail(ErrTxDone());
  Status st = RunPlain(*conn_, "COMMIT");
  Release();  // rolls back what a failed commit left open
  return st;
}

Status Tx::Rollback() {
  if (conn_ == nullptr) return Fail(ErrTxDone());
  Status st = Ok();
  // SQLite rolls back by itself on some errors, such as a full disk. A ROLLBACK would then fail
  // for want of a transaction, so it is skipped.
  if (sqlite3_get_autocommit(conn_->db()) == 0) st = RunPlain(*conn_, "ROLLBACK");
  Release();
  return st;
}

}  // namespace fp::storage
