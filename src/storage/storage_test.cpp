/*
 * Runs the storage layer against real SQLite files in temporary directories, from opening and
 * migrating up to closing while a statement is still running. The fixture tests open a fresh
 * database per test and reach the pool through its shared handle; the failure tests call OpenWith
 * directly and look at which step the error names. Concurrency tests poll the pool's counters to
 * learn that another thread has reached a given state before they act on it. The slow-query tests
 * cover both the log attached to a database and the log on its own.
 */
#include "storage/storage.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "testing/tempdir.h"

namespace fp::storage {
namespace {

using namespace std::chrono_literals;

// The recursion has no end of its own and only the inner LIMIT of 2000000000 rows bounds it, so
// the statement far outlasts the tests and is ended by its context. A shorter query could finish
// by itself and hide a missing interruption.
constexpr const char* kLongCTE =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
    "SELECT count(*) FROM (SELECT x FROM c LIMIT 2000000000)";

// Reports a failed open without stopping the caller and then returns null, so callers must assert
// the pointer before using it. A null log means that no statement is timed.
std::unique_ptr<Storage> MustOpen(const std::string& path, std::shared_ptr<SlowQueryLog> log = nullptr) {
  auto s = OpenWith(Context::Background(), path, OpenOptions{std::move(log)});
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
  return s ? std::move(*s) : nullptr;
}

// Polls until the condition holds or the limit has passed. The condition is tested before the
// clock, so one that already holds succeeds even with a limit of zero. Callers assert the result,
// because a timeout is only reported as false.
template <typename Pred>
bool WaitFor(Pred p, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!p()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Names of the schema objects of one type, as a set, so the order of the rows does not matter.
// Names beginning with "sqlite_" are SQLite's own, such as the automatic indexes behind UNIQUE
// constraints, and would otherwise turn up in the comparisons.
std::set<std::string> Names(DB& db, const char* type) {
  std::set<std::string> out;
  auto st = db.Query(Context::Background(),
                     "SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%'", {type},
                     [&](const Row& r) {
                       out.insert(r.Text(0));
                       return Ok();
                     });
  EXPECT_TRUE(st.has_value());
  return out;
}

// A freshly opened state.db in a directory of its own.
class Opened : public ::testing::Test {
 protected:
  void SetUp() override {
    s = MustOpen(dir.file("state.db"));
    // A fatal failure in SetUp keeps the test body from running, so the tests may use s without
    // checking it.
    ASSERT_TRUE(s);
  }
  // Declared before s, so it is destroyed after it: the database is closed while its directory
  // object still exists.
  testing::TempDir dir;
  std::unique_ptr<Storage> s;
};
using StorageOpened = Opened;
using DBOpened = Opened;

// The exact lists below belong to the migrations: one that adds a table or index must also extend
// the matching set, and each new version raises the expected row count and the last version
// number.
TEST_F(StorageOpened, FreshDatabaseHasTheWholeSchemaAndSettings) {
  auto& db = s->DB();
  // These values were read back from SQLite at opening, not copied from the request. A negative
  // cache_size counts KiB, so -32000 is about 32 MB; synchronous 1 is NORMAL and temp_store 2 is
  // MEMORY; 268435456 bytes are 256 MiB.
  EXPECT_EQ(AppliedPragmasJSON(s->Pragmas()),
            R"({"journal_mode":"wal","synchronous":1,"cache_size":-32000,"temp_store":2,"mmap_size":268435456})");

  std::vector<int64_t> versions;
  ASSERT_TRUE(db.Query(Context::Background(), "SELECT version_id, is_applied FROM schema_migrations ORDER BY id", {},
                       [&](const Row& r) {
                         EXPECT_EQ(r.Int(1), 1);
                         versions.push_back(r.Int(0));
                         return Ok();
                       }));
  // Version 0 has a row too, so versions 0 to 24 make 25 rows. The check is fatal because the loop
  // below indexes up to 24.
  ASSERT_EQ(versions.size(), 25u);
  for (int i = 0; i <= 24; ++i) EXPECT_EQ(versions[static_cast<std::size_t>(i)], i);

  // Comparing whole sets catches a table that should not be there as well as one that is missing.
  EXPECT_EQ(Names(db, "table"),
            (std::set<std::string>{"audit_log", "camera_bandit_applied", "camera_bandit_posteriors", "camera_bandit_rewards",
                                   "camera_motion_mask_suggestions", "camera_motion_masks", "camera_observation_stats",
                                   "camera_quality_events", "camera_tuning", "camera_tuning_history",
                                   "camera_tuning_server", "config", "devices", "entities", "entity_observations",
                                   "events", "health_samples", "host_capabilities", "host_tags", "identity",
                                   "schema_migrations", "speedtest_results", "sync_state"}));
  EXPECT_EQ(Names(db, "index"),
            (std::set<std::string>{"idx_audit_kind_occurred", "idx_cbr_device_epoch", "idx_cos_device_at",
                                   "idx_cqe_device_at", "idx_cth_device_at", "idx_cts_expires_at", "idx_devices_enabled",
                                   "idx_entities_device_last_seen", "idx_entities_event", "idx_entities_kind_last_seen",
                                   "idx_entity_obs_role", "idx_events_claim", "idx_events_dedup", "idx_events_device",
                                   "idx_events_drainable", "idx_events_status", "idx_health_sampled_at",
                                   "idx_speedtest_at"}));
  // The partial indexes keep their conditions.
  std::string sql;
  // sqlite_master keeps the text of the CREATE statement. The name check above would still pass if
  // the index had lost its WHERE clause, so the text itself is searched.
  ASSERT_TRUE(db.QueryRow(Context::Background(), "SELECT sql FROM sqlite_master WHERE name = ?",
                          {"idx_events_drainable"}, [&](const Row& r) {
                            sql = r.Text(0);
                            return Ok();
                          }));
  EXPECT_NE(sql.find("WHERE status = 'pending'"), std::string::npos);

  // Every connection of the pool reports the same settings.
  std::string mode;
  ASSERT_TRUE(db.QueryRow(Context::Background(), "PRAGMA journal_mode", {}, [&](const Row& r) {
    mode = r.Text(0);
    return Ok();
  }));
  EXPECT_EQ(mode, "wal");

  // Checked while the database is open, because SQLite normally removes the -wal and -shm files
  // when the last connection closes. The mask 0777 drops the file type bits from st_mode and
  // leaves the permissions.
  for (const char* f : {"state.db", "state.db-wal", "state.db-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.file(f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
}

// A row with id 2 must be refused by both tables; only the refusal counts here, not the wording of
// the error.
TEST_F(StorageOpened, SchemaConstraints) {
  auto& db = s->DB();
  auto ctx = Context::Background();
  EXPECT_FALSE(db.Exec(ctx, "INSERT INTO host_capabilities (id, payload_json) VALUES (2, '{}')"));
  EXPECT_FALSE(db.Exec(ctx,
                       "INSERT INTO identity (id, edge_server_id, name, workspace_id, refresh_token, cindral_base_url, "
                       "ferrand_base_url) VALUES (2, 'e', 'n', 'w', 'k', 'c', 'f')"));
  ASSERT_TRUE(db.Exec(ctx,
                      "INSERT INTO entities (id, device_id, kind, first_seen, last_seen, payload_json) "
                      "VALUES ('e1', 'd', 'vehicle', 'a', 'b', '{}')"));
  ASSERT_TRUE(db.Exec(ctx,
                      "INSERT INTO entity_observations (entity_id, role, source, observed_at, bbox_x, bbox_y, bbox_w, "
                      "bbox_h, score) VALUES ('e1', 'plate', 's', 'a', 0, 0, 1, 1, 0.9)"));
  // Deleting the entity must take its observation along. SQLite carries out a cascading foreign
  // key only on connections where foreign_keys is on, so this depends on the connection's settings
  // as well as on the schema.
  ASSERT_TRUE(db.Exec(ctx, "DELETE FROM entities WHERE id = 'e1'"));
  auto n = QueryInt(db, ctx, "count observations", "SELECT count(*) FROM entity_observations");
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 0);
}

TEST(Storage, GarbageFileFailsToOpen) {
  testing::TempDir dir;
  {
    std::ofstream f(dir.file("state.db"), std::ios::binary);
    // The fixed seed gives the same bytes on every run, so the outcome cannot vary with the random
    // data.
    std::mt19937 rng(7);
    for (int i = 0; i < 16384; ++i) f.put(static_cast<char>(rng()));
  }
  auto s = OpenWith(Context::Background(), dir.file("state.db"), {});
  ASSERT_FALSE(s);
  // PrepareFile opens an existing file without truncating it, and opening a SQLite handle does not
  // yet validate the content. The garbage is therefore noticed at the ping, and the prefix pins
  // that step. rfind with position 0 tests only the start of the text.
  EXPECT_EQ(s.error().Text().rfind("ping sqlite: ", 0), 0u) << s.error().Text();
}

TEST(Storage, MissingDirectoryFailsToOpen) {
  testing::TempDir dir;
  // O_CREAT creates the file but not the directories above it, so PrepareFile fails and the error
  // carries the prefix of the opening step, before SQLite is involved.
  auto s = OpenWith(Context::Background(), dir.file("no/such/state.db"), {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text().rfind("open sqlite: ", 0), 0u) << s.error().Text();
}

TEST_F(DBOpened, OneRowReadReportsNotFoundAndBindsParameters) {
  auto& db = s->DB();
  auto ctx = Context::Background();
  auto st = db.QueryRow(ctx, "SELECT value FROM config WHERE key = ?", {"missing"}, [](const Row&) { return Ok(); });
  ASSERT_FALSE(st);
  // A missing row is an error that callers can tell apart from a real failure by its identity,
  // without comparing text.
  EXPECT_TRUE(Is(st.error(), ErrNoRows()));

  // Hostile text stays a value.
  const std::string evil = "x'); DROP TABLE config; --";
  for (int i = 0; i < 3; ++i) {  // the same statement again reuses the prepared one
    // REPLACE lets the same key be written three times and still leaves one row, which the counts
    // of 1 further down rely on.
    ASSERT_TRUE(db.Exec(ctx, "INSERT OR REPLACE INTO config (key, value) VALUES (?, ?)", {evil, std::string("")}));
  }
  // Both start values differ from the expected ones, so a callback that never ran would fail the
  // checks.
  std::string v = "unset";
  bool null = true;
  ASSERT_TRUE(db.QueryRow(ctx, "SELECT value FROM config WHERE key = ?", {evil}, [&](const Row& r) {
    v = r.Text(0);
    null = r.IsNull(0);
    return Ok();
  }));
  EXPECT_EQ(v, "");
  EXPECT_FALSE(null);  // empty text is bound as text, not NULL

  // The same statement used again while its first use is still reading.
  auto tx = db.Begin(ctx);
  ASSERT_TRUE(tx);
  int outer = 0;
  // The transaction keeps both reads on one connection, where the identical text meets its own
  // prepared statement in mid-read. If the inner read reset and shared that statement, the outer
  // one would lose its place.
  ASSERT_TRUE(tx->Query(ctx, "SELECT key FROM config", {}, [&](const Row&) {
    ++outer;
    int inner = 0;
    EXPECT_TRUE(tx->Query(ctx, "SELECT key FROM config", {}, [&](const Row&) {
      ++inner;
      return Ok();
    }));
    EXPECT_EQ(inner, 1);
    return Ok();
  }));
  EXPECT_EQ(outer, 1);
  ASSERT_TRUE(tx->Commit());
  // A transaction can be finished once; a second commit is reported as an error.
  EXPECT_FALSE(tx->Commit());
}

TEST_F(DBOpened, TransactionRollsBackWhenDropped) {
  auto& db = s->DB();
  auto ctx = Context::Background();
  {
    // The transaction goes out of scope without a commit, and its destructor has to undo the
    // insert.
    auto tx = db.Begin(ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(ctx, "INSERT INTO config (key, value) VALUES ('a', 'b')"));
  }
  auto n = QueryInt(db, ctx, "count config", "SELECT count(*) FROM config");
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 0);
  // The rollback must also hand the connection back, or dropped transactions would gradually use
  // up the pool.
  EXPECT_EQ(db.Stats().InUse, 0);
}

TEST_F(DBOpened, NinthTransactionWaitsForAFreeConnection) {
  auto& db = s->DB();
  auto ctx = Context::Background();
  std::vector<Tx> held;
  for (int i = 0; i < 8; ++i) {
    // A deferred transaction takes no lock at BEGIN, so eight can be open side by side. With a
    // write lock taken at the start, the second would block on the database and the pool's limit
    // would never be reached.
    auto tx = db.Begin(ctx, TxMode::Deferred);
    ASSERT_TRUE(tx) << tx.error().Text();
    ASSERT_TRUE(tx->Exec(ctx, "SELECT count(*) FROM events"));
    held.push_back(std::move(*tx));
  }
  // Eight is the MaxOpen that OpenWith sets.
  EXPECT_EQ(db.Stats().Open, 8);
  std::atomic<bool> got{false};
  std::jthread ninth([&] {
    auto tx = db.Begin(ctx, TxMode::Deferred);
    EXPECT_TRUE(tx);
    got = true;
  });
  // The waiting counter shows that the ninth thread has really queued. Without this, got could be
  // false merely because the thread had not started yet.
  ASSERT_TRUE(WaitFor([&] { return db.Stats().Waiting == 1; }));
  EXPECT_FALSE(got.load());
  // Committing frees one connection although the finished transaction stays in the vector. The
  // other seven remain held, which the second half of the test builds on.
  ASSERT_TRUE(held.back().Commit());
  ASSERT_TRUE(WaitFor([&] { return got.load(); }));
  // Joined before the counters are read, so the ninth transaction has been dropped and its
  // connection is free again.
  ninth.join();
  EXPECT_EQ(db.Stats().Open, 8);
  // Waiting is the present number of waiters, while WaitCount adds up past waits and so still
  // shows this one.
  EXPECT_GE(db.Stats().WaitCount, 1);

  // A waiter whose context ends gives up with the context's error.
  auto w = ctx.WithCancel();
  // Seven connections are held and one is free. The first Begin takes that one, so the second has
  // to wait, and only the second uses the context that gets cancelled.
  std::jthread tenth([&] {
    for (int i = 0; i < 1; ++i) {
      auto tx = db.Begin(ctx, TxMode::Deferred);  // takes the free one
      ASSERT_TRUE(tx);
      auto again = db.Begin(w.ctx, TxMode::Deferred);
      ASSERT_FALSE(again);
      EXPECT_TRUE(Is(again.error(), ErrCanceled()));
    }
  });
  // Cancelling only once the waiter has queued shows that a wait in progress is broken off, not
  // that an already cancelled context is refused at the start.
  ASSERT_TRUE(WaitFor([&] { return db.Stats().Waiting == 1; }));
  w.cancel();
  tenth.join();
}

TEST_F(DBOpened, RunningStatementIsInterruptedWhenItsContextEnds) {
  auto& db = s->DB();
  auto c = Context::Background().WithCancel();
  // Written by the thread and read only after the join, so it needs no lock.
  Status result = Ok();
  std::jthread t([&] { result = db.QueryRow(c.ctx, kLongCTE, {}, [](const Row&) { return Ok(); }); });
  // One connection in use means that the thread has got past the wait for a connection before the
  // cancel arrives.
  ASSERT_TRUE(WaitFor([&] { return db.Stats().InUse == 1; }));
  c.cancel();
  t.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), ErrCanceled())) << result.error().Text();
  // The connection is usable again.
  EXPECT_TRUE(db.Exec(Context::Background(), "SELECT 1"));

  // A context that runs out of time must give its own error, distinct from the one for a cancelled
  // context. The 20 ms are far too short for the query to complete.
  auto d = Context::Background().WithTimeout(20ms);
  auto r = db.Exec(d.ctx, kLongCTE);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded())) << r.error().Text();
}

TEST_F(DBOpened, CloseWhileAnotherThreadRunsAStatement) {
  // It shares the pool with the handle inside Storage, so its counters and errors remain
  // observable after the Storage is gone.
  DB db = s->DB();  // a copy, as a repository holds it
  auto c = Context::Background().WithCancel();
  Status result = Ok();
  std::jthread t([&] { result = db.QueryRow(c.ctx, kLongCTE, {}, [](const Row&) { return Ok(); }); });
  ASSERT_TRUE(WaitFor([&] { return db.Stats().InUse == 1; }));
  // Close has to succeed while the statement is in flight. The reset then destroys the Storage,
  // whose destructor closes the same handle a second time.
  ASSERT_TRUE(s->Close());
  s.reset();
  auto after = db.Exec(Context::Background(), "SELECT 1");
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), ErrClosed()));
  // Makes sure that the statement ends even if closing alone has not stopped it, so that the join
  // cannot hang.
  c.cancel();
  t.join();
  EXPECT_FALSE(result);
  // The connection that was busy at the time of the close must be gone as well once its statement
  // has ended, not kept in the pool.
  EXPECT_EQ(db.Stats().Open, 0);
}

// A column reader of the caller's: it sees its own column and can refuse it.
struct Refusing {
  // A pointer to the caller's variable, because Read is const and the reader is a temporary inside
  // the Scan call.
  int* seen_col;
  Status Read(const Row&, int col) const {
    *seen_col = col;
    return Fail("column refused");
  }
};

TEST_F(DBOpened, ScanReadsEachColumnInOrderAndStopsAtAFailingReader) {
  auto& db = s->DB();
  auto ctx = Context::Background();
  // One target for each supported kind of number, plus bool and text. 9000000000 does not fit in
  // 32 bits, so a narrowed read would show; 2.5 and 1.25 are exact in binary, so plain equality
  // works.
  std::tuple<int64_t, int, uint32_t, double, float, bool, std::string> got;
  std::string after = "unset";
  int seen = -1;
  auto st = db.QueryRow(ctx, "SELECT 9000000000, -3, 7, 2.5, 1.25, 1, 'caf\xc3\xa9', 'x', 'y'", {}, [&](const Row& r) {
    // Expands the tuple into seven pointers for columns 0 to 6. The refusing reader then gets
    // column 7 and the last string column 8.
    return std::apply([&](auto&... v) { return r.Scan(&v..., Refusing{&seen}, &after); }, got);
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "column refused");
  // Columns read before the failure keep their values: a failed Scan does not undo them.
  EXPECT_EQ(got, std::make_tuple(int64_t{9000000000}, -3, 7u, 2.5, 1.25f, true, std::string("caf\xc3\xa9")));
  EXPECT_EQ(seen, 7);
  EXPECT_EQ(after, "unset");  // nothing is read past the reader that failed
}

TEST_F(DBOpened, StatementHelpersGiveTheirResultsAndNameWhatFailed) {
  auto& db = s->DB();
  auto ctx = Context::Background();
  ASSERT_TRUE(ExecAs(db, ctx, "make", "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL)"));
  auto id = ExecInsert(db, ctx, "insert", "INSERT INTO t (v) VALUES (?)", {"a"});
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 1);
  ASSERT_TRUE(ExecInsert(db, ctx, "insert", "INSERT INTO t (v) VALUES (?)", {"b"}));
  // There is no WHERE clause, so both rows change and the count is 2. The added "!" is what the
  // LIKE below looks for.
  auto changed = ExecChanges(db, ctx, "update", "UPDATE t SET v = v || '!'");
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 2);
  auto n = QueryInt(db, ctx, "count", "SELECT count(*) FROM t WHERE v LIKE ?", {"%!"});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);

  auto scanV = [](const Row& r, std::string& v) { return r.Scan(&v); };
  auto all = QueryAll<std::string>(db, ctx, "all", "SELECT v FROM t ORDER BY id", {}, scanV);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<std::string>{"a!", "b!"}));
  auto one = QueryOne<std::string>(db, ctx, "one", "SELECT v FROM t WHERE id = ?", {2}, scanV);
  ASSERT_TRUE(one && one->has_value());
  EXPECT_EQ(**one, "b!");
  auto none = QueryOne<std::string>(db, ctx, "one", "SELECT v FROM t WHERE id = ?", {3}, scanV);
  // For QueryOne, no matching row is a success that holds an empty optional, unlike QueryInt,
  // which reports it as an error at the end of this test.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // A row the scan refuses: a list hands the scan's own error back, a
  // one-row read names itself first.
  auto refuse = [](const Row&, std::string&) -> Status { return Fail("bad row"); };
  auto bad_all = QueryAll<std::string>(db, ctx, "all", "SELECT v FROM t", {}, refuse);
  ASSERT_FALSE(bad_all);
  EXPECT_EQ(bad_all.error().Text(), "bad row");
  auto bad_one = QueryOne<std::string>(db, ctx, "one", "SELECT v FROM t", {}, refuse);
  ASSERT_FALSE(bad_one);
  EXPECT_EQ(bad_one.error().Text(), "one: bad row");

  // A failing statement reads "<what>: <cause>".
  auto text = [](const auto& r) { return r ? std::string("<ok>") : r.error().Text(); };
  // Each helper gets its own label, so a prefix borrowed from another helper would be noticed. An
  // unexpected success becomes "<ok>", which matches none of the prefixes.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {text(ExecAs(db, ctx, "exec as", "DELETE FROM nope")), "exec as: "},
      {text(ExecChanges(db, ctx, "exec changes", "DELETE FROM nope")), "exec changes: "},
      {text(ExecInsert(db, ctx, "exec insert", "INSERT INTO nope VALUES (1)")), "exec insert: "},
      {text(QueryInt(db, ctx, "query int", "SELECT count(*) FROM nope")), "query int: "},
      {text(QueryAll<std::string>(db, ctx, "query all", "SELECT v FROM nope", {}, scanV)), "query all: "},
      {text(QueryOne<std::string>(db, ctx, "query one", "SELECT v FROM nope", {}, scanV)), "query one: "},
  };
  for (const auto& [got, prefix] : failures) {
    SCOPED_TRACE(prefix);
    EXPECT_EQ(got.rfind(prefix, 0), 0u) << got;
    EXPECT_NE(got.find("no such table: nope"), std::string::npos) << got;
  }
  // WHERE 0 yields no row at all. A count(*) would not do here, since it returns one row even for
  // an empty table.
  auto empty = QueryInt(db, ctx, "first", "SELECT 1 FROM t WHERE 0");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(Is(empty.error(), ErrNoRows()));
  EXPECT_EQ(empty.error().Text(), "first: sql: no rows in result set");
}

TEST(SlowQuery, SlowStatementLandsInRingAndAuditOnlyAfterSetAudit) {
  testing::TempDir dir;
  // The 1 ms threshold is low enough for the recursive query below to pass it. Other statements
  // may pass it too, so the checks do not assume that this is the only entry.
  auto log = std::make_shared<SlowQueryLog>(50, 1ms);
  auto s = MustOpen(dir.file("state.db"), log);
  ASSERT_TRUE(s);
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> audits;
  auto ctx = Context::Background();
  // Generates 300000 rows to take measurable time. The line break with tabs exercises whitespace
  // folding, the quotes and multi-byte characters exercise JSON escaping, and the length goes
  // beyond the 200 bytes that a recorded statement keeps.
  const std::string slow =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 300000)\n\t\tSELECT count(*) "
      "/* \"quoted\" \xC3\xA9\xC3\xA9\xC3\xA9 */ FROM c WHERE x > 0 OR x = 'pad pad pad pad pad pad pad pad pad pad "
      "pad pad pad pad pad pad pad pad pad pad pad pad pad pad pad \xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC'";
  int64_t n = 0;
  ASSERT_TRUE(s->DB().QueryRow(ctx, slow, {}, [&](const Row& r) {
    n = r.Int(0);
    return Ok();
  }));
  EXPECT_EQ(n, 300000);
  auto snap = log->Snapshot();
  ASSERT_FALSE(snap.empty());
  // Index 0 is the newest entry, here the query just run.
  EXPECT_EQ(snap[0].Op, "query");
  EXPECT_EQ(snap[0].Stmt.rfind("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 300000) SELECT", 0),
            0u);
  EXPECT_TRUE(audits.empty());

  // The arguments are views, so the callback stores copies as strings that stay valid after it
  // returns.
  log->SetAudit([&](std::string_view kind, std::string_view payload) {
    std::lock_guard lk(mu);
    audits.emplace_back(kind, payload);
  });
  ASSERT_TRUE(s->DB().Exec(ctx, slow));
  std::lock_guard lk(mu);
  ASSERT_FALSE(audits.empty());
  bool found = false;
  for (auto& [kind, payload] : audits) {
    EXPECT_EQ(kind, "db.slow_query");
    auto j = nlohmann::json::parse(payload);  // throws on invalid JSON
    // Other statements may have been slow enough to be audited, so the entry is searched for by
    // its text instead of by position.
    if (j["stmt"].get<std::string>().rfind("WITH RECURSIVE", 0) == 0) {
      found = true;
      EXPECT_EQ(j["op"], "exec");
      EXPECT_GE(j["duration_ms"].get<int64_t>(), 1);
    }
  }
  EXPECT_TRUE(found);
}

TEST(SlowQuery, RecordingRules) {
  auto log = std::make_shared<SlowQueryLog>(50, 10ms);
  // One nanosecond under the threshold is not recorded, while exactly 10 ms, further down, is: the
  // limit itself counts as slow.
  log->Record("exec", "SELECT 1", 10ms - 1ns);
  EXPECT_EQ(log->Total(), 0);
  EXPECT_TRUE(log->Snapshot().empty());
  log->Record("exec", "\t\tSELECT 1\n\t\tFROM events\r\n", 10ms);
  ASSERT_EQ(log->Snapshot().size(), 1u);
  EXPECT_EQ(log->Snapshot()[0].Stmt, "SELECT 1 FROM events");
  EXPECT_EQ(log->Snapshot()[0].DurationMS, 10);

  // Fifty more records fill the ring and push out the first one. The snapshot runs from q49 down
  // to q0, while the total still counts all 51.
  for (int i = 0; i < 50; ++i) log->Record("query", fmt::format("q{}", i), 11ms);
  auto snap = log->Snapshot();
  ASSERT_EQ(snap.size(), 50u);
  EXPECT_EQ(snap.front().Stmt, "q49");
  EXPECT_EQ(snap.back().Stmt, "q0");
  EXPECT_EQ(log->Total(), 51);

  // A threshold of zero or less is replaced by 100 ms, so it does not turn into recording
  // everything.
  EXPECT_EQ(SlowQueryLog(50, 0ns).Threshold(), Duration(100ms));
  EXPECT_EQ(SlowQueryLog(50, -5ms).Threshold(), Duration(100ms));
}

TEST(SlowQuery, Normalisation) {
  // The limit is 200 bytes, and the three-byte ellipsis comes on top of it. In the third case 199
  // + 2 + 1 bytes make 202; a cut at 200 would split the two-byte character, so the text ends at
  // 199.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(201, 'a'), std::string(200, 'a') + "\xE2\x80\xA6"},
      // A two-byte character across the cut is left out whole.
      {std::string(199, 'a') + "\xC3\xA9" + "b", std::string(199, 'a') + "\xE2\x80\xA6"},
      {"  a \t b  ", "a b"},
      {"a\xC2\xA0" "b", "a\xC2\xA0" "b"},  // other spaces stay
  };
  // The no-break space in the last case is not folded. Its literal is written in two pieces
  // because "b" is a hex digit and would otherwise be read as part of the escape.
  for (const auto& c : cases) EXPECT_EQ(NormalizeStatement(c.in), c.want);
}

}  // namespace
}  // namespace fp::storage
