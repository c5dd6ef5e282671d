/*
 * Exercises the capability service against a real SQLite file and a small made-up host tree, so
 * that expected documents can be written out literally. The repo double counts writes and can be
 * told to fail, which lets tests check what survives a failed store and wait for work done on
 * another thread. The periodic test moves a manual clock step by step instead of sleeping. One
 * last test runs with default detector options on the machine itself.
 */
#include "capabilities/service.h"

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "domain/capability_json.h"
#include "testing/audit_recorder.h"
#include "testing/tempdir.h"

namespace fp::capabilities {
namespace {

namespace fs = std::filesystem;
using fp::testing::TempDir;

// The document store over a real SQLite file with the host_capabilities
// table as the schema defines it.
class SqliteRepo final : public Repo {
 public:
  explicit SqliteRepo(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open");
    Exec(
        "CREATE TABLE IF NOT EXISTS host_capabilities ("
        " id INTEGER PRIMARY KEY CHECK (id = 1),"
        " detected_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,"
        " payload_json TEXT NOT NULL)");
  }
  ~SqliteRepo() override { sqlite3_close(db_); }

  // No row is a success with empty text, which Snapshot turns into ErrNotDetected; only a step
  // result other than ROW or DONE is an error.
  Result<std::string> Get(const Context&) override {
    std::lock_guard lock(mu_);
    if (fail_get_) return Fail("capabilities get: database is locked");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, "SELECT payload_json FROM host_capabilities WHERE id = 1", -1, &st, nullptr);
    std::string out;
    int rc = sqlite3_step(st);
    // Copied into a string here because the column pointer is no longer valid once the statement
    // is finalized.
    if (rc == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Fail(std::string("capabilities get: ") + sqlite3_errmsg(db_));
    return out;
  }

  Status Set(const Context&, std::string_view doc) override {
    std::lock_guard lock(mu_);
    // Counted before the failure check, so WaitAttempts also sees writes that are made to fail,
    // while sets_ grows only after a completed one.
    ++attempts_;
    cv_.notify_all();
    if (fail_set_) return Fail("capabilities set: disk I/O error");
    sqlite3_stmt* st = nullptr;
    // The id is fixed at 1, so a second write takes the conflict branch and replaces the row.
    // detected_at is set there by hand because the column default applies to inserts only.
    sqlite3_prepare_v2(db_,
                       "INSERT INTO host_capabilities (id, payload_json) VALUES (1, ?)"
                       " ON CONFLICT(id) DO UPDATE SET payload_json = excluded.payload_json,"
                       " detected_at = CURRENT_TIMESTAMP",
                       -1, &st, nullptr);
    // The length is passed explicitly since a string_view need not end in a null byte;
    // SQLITE_TRANSIENT makes SQLite keep its own copy.
    sqlite3_bind_text(st, 1, doc.data(), static_cast<int>(doc.size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return Fail(std::string("capabilities set: ") + sqlite3_errmsg(db_));
    ++sets_;
    cv_.notify_all();
    return Ok();
  }

  void Exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      // The message belongs to SQLite's allocator, so it is copied and then released before the
      // throw.
      std::string e = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(e);
    }
  }
  void FailSet(bool f) {
    std::lock_guard lock(mu_);
    fail_set_ = f;
  }
  void FailGet(bool f) {
    std::lock_guard lock(mu_);
    fail_get_ = f;
  }
  int Sets() {
    std::lock_guard lock(mu_);
    return sets_;
  }
  // Waits up to ten seconds and returns false on timeout. Testing for at least n means a write
  // that finished before the call counts too.
  bool WaitSets(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return sets_ >= n; });
  }
  bool WaitAttempts(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return attempts_ >= n; });
  }

 private:
  sqlite3* db_ = nullptr;
  // Guards the flags and counters below, which the test thread and the refresh thread both touch;
  // Get and Set also hold it while using the connection.
  std::mutex mu_;
  std::condition_variable cv_;
  bool fail_set_ = false;
  bool fail_get_ = false;
  int sets_ = 0;
  int attempts_ = 0;
};

// Gives each test its own database, host tree and audit recorder. opts_ is a template that tests
// may alter before building a Service, which takes its options by value.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = std::make_shared<SqliteRepo>(dir_.file("state.db"));
    fs::path r = dir_.path() / "root";
    fs::create_directories(r / "proc/sys/kernel");
    fs::create_directories(r / "etc");
    std::ofstream(r / "proc/sys/kernel/hostname") << "edge-7\n";
    std::ofstream(r / "etc/machine-id") << "abc123\n";
    // Reported in MiB, rounded down: 16314532 / 1024 = 15932.16, hence the 15932 expected for
    // ram_mb.
    std::ofstream(r / "proc/meminfo") << "MemTotal: 16314532 kB\n";
    std::ofstream(r / ".dockerenv") << "";
    opts_.Repo = repo_;
    opts_.Audit = audit_.Func();
    opts_.AgentVersion = "1.2.3";
    opts_.BuildCommit = "abcdef0";
    opts_.BuildTime = "2026-12-15T20:00:00Z";
    opts_.Detectors.Root = r.string();
    // A library name meant not to load: Nvml::Open then returns null, and the GPU list is expected
    // to be empty.
    opts_.Detectors.NvmlLibrary = "libnvidia-ml-absent.so.1";
    // One loopback and one ordinary interface, so the expected network list, holding eth0 alone,
    // shows that loopback is dropped. The address bytes 2, 0xfc, 0, 0, 0, 1 read as
    // 02:fc:00:00:00:01.
    opts_.Detectors.ListInterfaces = [] {
      return Result<std::vector<detectors::Interface>>(std::vector<detectors::Interface>{
          {"lo", true, true, {}, 65536, {{127, 0, 0, 1}}},
          {"eth0", true, false, {2, 0xfc, 0, 0, 0, 1}, 1400, {{10, 0, 0, 5}}},
      });
    };
  }

  TempDir dir_;
  std::shared_ptr<SqliteRepo> repo_;
  fp::testing::AuditRecorder audit_;
  Options opts_;
};

TEST_F(ServiceTest, SnapshotBeforeDetectionIsNotDetected) {
  Service s(opts_);
  auto snap = s.Snapshot(Context::Background());
  ASSERT_FALSE(snap);
  EXPECT_TRUE(Is(snap.error(), ErrNotDetected()));
  EXPECT_EQ(snap.error().Text(), "capabilities: not yet detected");
}

TEST_F(ServiceTest, DetectStoresDocumentInKeyOrderAndAudits) {
  Service s(opts_);
  ASSERT_TRUE(s.Detect(Context::Background()));
  auto text = repo_->Get(Context::Background());
  ASSERT_TRUE(text);
  auto j = nlohmann::ordered_json::parse(*text);
  std::vector<std::string> keys;
  // ordered_json keeps keys as they appear in the text, so this compares the stored order; the
  // plain json type would sort them.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"agent", "hostname", "machine_id", "os", "cpu", "ram_mb", "disks", "network",
                                            "gpus", "hwaccels", "container"}));
  EXPECT_EQ(j["agent"].dump(), R"({"version":"1.2.3","build_commit":"abcdef0","build_time":"2026-12-15T20:00:00Z"})");
  EXPECT_EQ(j["hostname"], "edge-7");
  EXPECT_EQ(j["machine_id"], "abc123");
  EXPECT_EQ(j["os"].dump(),
            std::string(R"({"type":"linux","arch":")") + detectors::BuildArch() +
                R"(","kernel":"","distro":"","distro_version":""})");
  // The host tree has no proc/cpuinfo, so model and vendor are empty and both cores and threads
  // are expected to equal the process CPU count.
  int n = detectors::ProcessCPUCount();
  EXPECT_EQ(j["cpu"].dump(), R"({"model":"","vendor":"","cores":)" + std::to_string(n) + R"(,"threads":)" +
                                 std::to_string(n) + R"(,"base_mhz":0})");
  EXPECT_EQ(j["ram_mb"], 15932);
  ASSERT_TRUE(j["disks"].is_array());
  EXPECT_EQ(j["disks"][0]["mount"], "/");
  EXPECT_EQ(j["network"].dump(), R"([{"name":"eth0","ip":"10.0.0.5","mac":"02:fc:00:00:00:01","mtu":1400,"link_up":true}])");
  EXPECT_EQ(j["gpus"].dump(), "[]");
  // Null, unlike the empty array for gpus: the document keeps the two forms apart.
  EXPECT_TRUE(j["hwaccels"].is_null());
  EXPECT_EQ(j["container"].dump(), R"({"in_container":true,"runtime":"docker"})");
  EXPECT_EQ(text->find('\n'), std::string::npos);  // compact

  ASSERT_EQ(audit_.Size(), 1u);
  EXPECT_EQ(audit_.Lines()[0], "capabilities.refreshed {}");

  // The stored document reads back as the same document.
  auto snap = s.Snapshot(Context::Background());
  ASSERT_TRUE(snap) << snap.error().Text();
  // Encoding the decoded payload again must give the same bytes, so no field is lost or reordered
  // on the way through.
  EXPECT_EQ(domain::MarshalCapabilities(*snap), *text);
  EXPECT_EQ(snap->Agent.Version, "1.2.3");
}

TEST_F(ServiceTest, FailedStoreKeepsPreviousDocumentAndSkipsAudit) {
  Service s(opts_);
  ASSERT_TRUE(s.Detect(Context::Background()));
  auto before = repo_->Get(Context::Background());
  repo_->FailSet(true);
  // Changes what a second detection would find, so an unchanged stored text proves that the failed
  // write left the old document, not that both were equal.
  std::ofstream(fs::path(opts_.Detectors.Root) / "proc/sys/kernel/hostname") << "renamed\n";
  auto st = s.Detect(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "capabilities persist: capabilities set: disk I/O error");
  EXPECT_EQ(repo_->Get(Context::Background()).value(), before.value());
  // Still the one record from the first detection, as the audit call comes after a successful Set.
  EXPECT_EQ(audit_.Size(), 1u);
}

TEST_F(ServiceTest, SnapshotErrors) {
  Service s(opts_);
  struct Case {
    std::string name, stored;
    bool fail_get;
    std::string want_prefix;
  } cases[] = {
      {"read fails", "", true, "capabilities snapshot: capabilities get: database is locked"},
      {"not JSON", "{not json", false, "capabilities unmarshal: "},
      {"wrong type", R"({"ram_mb":"lots"})", false, "capabilities unmarshal: "},
      {"wrong nested type", R"({"cpu":5})", false, "capabilities unmarshal: "},
      {"not an object", "[1,2]", false, "capabilities unmarshal: "},
  };
  for (const auto& c : cases) {
    // Clears the row left by the preceding case; a case with empty stored text then runs against
    // an empty table.
    repo_->Exec("DELETE FROM host_capabilities");
    if (!c.stored.empty()) repo_->Set(Context::Background(), c.stored).value();
    repo_->FailGet(c.fail_get);
    auto snap = s.Snapshot(Context::Background());
    repo_->FailGet(false);
    ASSERT_FALSE(snap) << c.name;
    EXPECT_TRUE(snap.error().Text().starts_with(c.want_prefix)) << c.name << ": " << snap.error().Text();
    // Matters most for the failed read, where the table is empty too: a store failure must not
    // pass for a host not yet detected.
    EXPECT_FALSE(Is(snap.error(), ErrNotDetected())) << c.name;
  }
}

// A null network decodes to an empty list but null disks to an absent optional; the unknown key
// "extra" is ignored.
TEST_F(ServiceTest, SnapshotToleratesMissingKeysAndNullLists) {
  Service s(opts_);
  repo_->Set(Context::Background(), R"({"hostname":"h","network":null,"gpus":null,"disks":null,"extra":1})").value();
  auto snap = s.Snapshot(Context::Background());
  ASSERT_TRUE(snap) << snap.error().Text();
  EXPECT_EQ(snap->Hostname, "h");
  EXPECT_TRUE(snap->Network.empty());
  EXPECT_FALSE(snap->Disks.has_value());
}

TEST_F(ServiceTest, RefreshEveryDefaultsToOneHour) {
  Service s(opts_);
  EXPECT_EQ(s.options().RefreshEvery, std::chrono::hours(1));
  opts_.RefreshEvery = std::chrono::minutes(5);
  EXPECT_EQ(Service(opts_).options().RefreshEvery, std::chrono::minutes(5));
}

TEST_F(ServiceTest, PeriodicRefreshDetectsAtEachTickOnly) {
  auto clock = std::make_shared<ManualClock>();
  opts_.Clock = clock;
  Service s(opts_);
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Atomic because the test reads it while the refresh thread may still be running; result needs
  // no such care, being read only after the join.
  std::atomic<bool> returned{false};
  Status result;
  std::jthread t([&, ctx = ctx] {
    result = s.RunPeriodicRefresh(ctx);
    returned = true;
  });
  // Time is moved only once the refresh thread is waiting on the clock, so no step can race with
  // its start-up.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(repo_->Sets(), 0);  // nothing detected at the start

  clock->Advance(std::chrono::minutes(59));
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(repo_->Sets(), 0);

  // 59 + 1 minutes complete the first one-hour period, so exactly here the first detection is due.
  clock->Advance(std::chrono::minutes(1));
  ASSERT_TRUE(repo_->WaitSets(1));
  // WaitSets returns while Detect may still be auditing; waiting for the sleeper again ensures
  // that round is over before the next step.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(std::chrono::hours(1));
  ASSERT_TRUE(repo_->WaitSets(2));

  // A failing detection does not end the task.
  repo_->FailSet(true);
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(std::chrono::hours(1));
  // Two stored writes plus this failing one make three attempts; the count of sets stays at 2, so
  // WaitSets could not see it.
  ASSERT_TRUE(repo_->WaitAttempts(3));
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_FALSE(returned);
  EXPECT_EQ(audit_.Size(), 2u);

  // Cancelling wakes the waiting ticker, which ends the loop and hands back the context's own
  // error.
  cancel();
  t.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), ErrCanceled()));
}

// The real host, through the real store: what the platform would receive.
TEST(ServiceHost, DocumentOfThisMachine) {
  TempDir dir;
  auto repo = std::make_shared<SqliteRepo>(dir.file("state.db"));
  Options o;
  o.Repo = repo;
  Service s(o);
  ASSERT_TRUE(s.Detect(Context::Background()));
  auto snap = s.Snapshot(Context::Background());
  ASSERT_TRUE(snap) << snap.error().Text();
  EXPECT_GT(snap->CPU.Threads, 0);
  EXPECT_GT(snap->RAMMB, 0);
  ASSERT_TRUE(snap->Disks.has_value());
  EXPECT_GT((*snap->Disks)[0].TotalMB, 0);
  for (const auto& n : snap->Network) EXPECT_NE(n.Name, "lo");
  // Holds only on a machine where neither GPU detector finds a device.
  EXPECT_TRUE(snap->GPUs.empty());
  auto text = repo->Get(Context::Background()).value();
  EXPECT_NE(text.find(R"("gpus":[],"hwaccels":null)"), std::string::npos) << text;
}

}  // namespace
}  // namespace fp::capabilities
