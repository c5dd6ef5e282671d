/*
 * Exercises pending-event expiry and the blob clean-up against a real event store, a fake clock
 * and a temporary blob tree. Most tests follow one path: create rows and directories with chosen
 * ages, run a pass, then check row columns, files on disk, audit entries and captured log lines
 * together. Ages are taken relative to the fake clock, so boundaries such as seven days plus one
 * second are exact. The two loop tests run the task on another thread and must see it asleep on
 * the clock before they advance time. The last test calls the directory remover directly with
 * paths that try to leave the base.
 */
#include "eventupload/aging.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "core/timefmt.h"
#include "eventupload/test_support.h"
#include "storage/storage.h"
#include "testing/audit_recorder.h"
#include "testing/background_run.h"
#include "testing/cameras.h"

namespace fp::eventupload {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testsupport::kT0;
constexpr Duration kDay = 24h;

using fp::testing::Eventually;

// Fixture whose option builders wire the aging and clean-up code to the same store, clock, log
// capture and audit recorder. A test can therefore build options several times and still read all
// the output in one place.
class AgingTest : public testsupport::EventStoreTest {
 protected:
  // Puts one file into the event's directory, so removal has to empty it first. The returned path
  // is relative to the blob base, the form the blob_dir column holds.
  std::string MakeBlob(const std::string& id) {
    std::string rel = MakeBlobDir(id);
    std::ofstream(fs::path(base_) / rel / "snapshot.jpg") << "jpeg";
    return rel;
  }

  // A sent event whose send time is `age` before now.
  void AddSent(const std::string& id, Duration age, const std::string& blob) {
    // The event is captured an hour before it is sent, so the row's times stay in a plausible
    // order. It is inserted first and then switched to sent by SQL, which avoids going through a
    // claim.
    AddEvent(id, clock_->Now() - age - 1h, blob);
    auto st = store_->DB().Exec(ctx_, "UPDATE events SET status = 'sent', sent_at = ? WHERE id = ?",
                                {FormatDBTime(clock_->Now() - age), id});
    ASSERT_TRUE(st) << st.error().Text();
  }
  AgingOptions Opts() {
    AgingOptions o;
    o.Events = repo_;
    // JSON at debug level lets the tests count exact fragments such as "count":4, and guarantees
    // that no record is dropped for its level.
    o.Logger = logging::Logger(logging::Level::Debug, logging::Format::JSON, logs_);
    o.Audit = audits_.Func();
    o.BlobGC = BlobDirRemover(base_);
    o.Clock = clock_;
    return o;
  }
  BlobGCOpts GCOpts() {
    BlobGCOpts o;
    o.Repo = EventsBlobGCRepo(repo_);
    o.BlobBaseDir = base_;
    o.Logger = logging::Logger(logging::Level::Debug, logging::Format::JSON, logs_);
    o.Audit = audits_.Func();
    o.Clock = clock_;
    return o;
  }

  Context ctx_ = Context::Background();
  // Shared ownership: each logger built from the options writes here while the test reads from it.
  std::shared_ptr<logging::CaptureWriter> logs_ = std::make_shared<logging::CaptureWriter>();
  fp::testing::AuditRecorder audits_;
};

TEST_F(AgingTest, ExpiresStalePendingEventsAndDeletesTheirBlobs) {
  std::vector<std::string> blobs;
  for (std::string id : {"aa11e1", "bb22e2", "cc33e3"}) {
    blobs.push_back(MakeBlob(id));
    AddEvent(id, kT0 - 8 * kDay, blobs.back());
  }
  AddEvent("nob10b", kT0 - 8 * kDay);  // expires, nothing to delete
  const std::string fresh = MakeBlob("dd44fresh");
  AddEvent("dd44fresh", kT0 - 1 * kDay, fresh);
  const std::string claimed = MakeBlob("ee55claimed");
  // The oldest row of all, but claimed: age alone must not expire an event that a worker holds,
  // since its files are still needed.
  AddEvent("ee55claimed", kT0 - 30 * kDay, claimed);
  ASSERT_TRUE(store_->DB().Exec(ctx_, "UPDATE events SET status = 'in_flight' WHERE id = 'ee55claimed'", {}));

  auto aging = NewAging(Opts());
  aging->Tick(ctx_);

  for (size_t i = 0; i < blobs.size(); ++i) {
    // The last component of a blob directory is the event id, so the id can be recovered from the
    // path.
    const std::string id = fs::path(blobs[i]).filename().string();
    EXPECT_EQ(Col("status", id), "expired");
    EXPECT_EQ(Col("last_error", id), "aged out");
    EXPECT_FALSE(BlobExists(blobs[i]));
    EXPECT_EQ(Col("blob_dir", id), blobs[i]) << "the column keeps its value";
  }
  EXPECT_EQ(Col("status", "nob10b"), "expired");
  EXPECT_EQ(Col("status", "dd44fresh"), "pending");
  EXPECT_TRUE(BlobExists(fresh));
  EXPECT_EQ(Col("status", "ee55claimed"), "in_flight");
  EXPECT_TRUE(BlobExists(claimed));
  // Three events with files plus the one without; the count follows rows expired, not directories
  // deleted.
  EXPECT_EQ(aging->ExpiredTotal(), 4);
  EXPECT_TRUE(fs::exists(base_));

  auto a = audits_.Entries();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].Kind, "event.expired");
  EXPECT_EQ(a[0].Payload, "{\"count\":4}");
  EXPECT_EQ(logs_->Count("aging: expired pending events"), 1);
  // One record covers the whole pass, however many events expired in it.
  EXPECT_EQ(logs_->Count("\"component\":\"aging\""), 1);
  EXPECT_EQ(logs_->Count("\"count\":4"), 1);

  // A pass with nothing to expire neither audits nor logs.
  aging->Tick(ctx_);
  EXPECT_EQ(audits_.Entries().size(), 1u);
  EXPECT_EQ(logs_->Lines().size(), 1u);
  EXPECT_EQ(aging->ExpiredTotal(), 4);
}

TEST_F(AgingTest, PendingTTLFollowsTheDiskState) {
  struct Case {
    const char* name;
    bool degraded;
    Duration configured;
    Duration age;
    bool expires;
  };
  // The degraded TTL replaces the configured one, even when it is longer. With a 1 h TTL and a
  // degraded disk, a 2 h old event stays pending because 24 h applies; on a healthy disk the same
  // event expires.
  const Case cases[] = {
      {"degraded, default TTL, 25 h old", true, kDefaultPendingTTL, 25h, true},
      {"degraded, 1 h TTL, 25 h old", true, 3600s, 25h, true},
      {"degraded, 1 h TTL, 2 h old", true, 3600s, 2h, false},
      {"healthy, default TTL, 25 h old", false, kDefaultPendingTTL, 25h, false},
      {"healthy, default TTL, 7 d + 1 s old", false, kDefaultPendingTTL, 7 * kDay + 1s, true},
      {"healthy, 1 h TTL, 2 h old", false, 3600s, 2h, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "ev" + std::to_string(n++);
    AddEvent(id, clock_->Now() - c.age);
    // The override captures this variable by reference, so it is declared before the Aging object
    // that calls it and outlives it.
    bool degraded = c.degraded;
    auto o = Opts();
    o.PendingTTL = c.configured;
    o.PendingTTLOverride = DegradedTTLOverride([&] { return degraded; });
    auto aging = NewAging(std::move(o));
    aging->Tick(ctx_);
    EXPECT_EQ(Col("status", id), c.expires ? "expired" : "pending");
    EXPECT_EQ(aging->ExpiredTotal(), c.expires ? 1 : 0);
    // Without this, the 2 h old event left pending by the third case would also expire in the last
    // one, and that pass would count more than 1.
    ASSERT_TRUE(store_->DB().Exec(ctx_, "DELETE FROM events", {}));
  }
}

TEST_F(AgingTest, OverrideAnsweringNoneKeepsTheTTL) {
  AddEvent("ev", kT0 - 2h);
  auto o = Opts();
  o.PendingTTL = 1h;
  // An override that is set but answers none must fall back to PendingTTL: the event is 2 h old
  // against 1 h, so it expires.
  o.PendingTTLOverride = []() -> std::optional<Duration> { return std::nullopt; };
  auto aging = NewAging(std::move(o));
  aging->Tick(ctx_);
  EXPECT_EQ(Col("status", "ev"), "expired");
}

TEST_F(AgingTest, DefaultsApply) {
  auto aging = NewAging(Opts());
  EXPECT_EQ(aging->Every(), 1h);
  EXPECT_EQ(aging->PendingTTL(), 7 * kDay);
}

TEST_F(AgingTest, FailedExpiryIsLoggedAndNothingCounted) {
  AddEvent("ev", kT0 - 8 * kDay);
  auto aging = NewAging(Opts());
  // Closing the store makes the expiry statement fail, which Tick can only report through the log,
  // as it returns nothing.
  ASSERT_TRUE(store_->Close());
  aging->Tick(ctx_);
  EXPECT_EQ(logs_->Count("aging: expire failed"), 1);
  EXPECT_EQ(logs_->Count("\"level\":\"ERROR\""), 1);
  EXPECT_EQ(aging->ExpiredTotal(), 0);
  EXPECT_TRUE(audits_.Entries().empty());
}

TEST_F(AgingTest, RunPassesAtOnceThenEveryPeriodUntilCancelled) {
  AddEvent("first", kT0 - 8 * kDay);
  auto o = Opts();
  o.Every = 10min;
  auto aging = NewAging(std::move(o));
  fp::testing::BackgroundRun run([&](const Context& ctx) { return aging->Run(ctx); }, ctx_);

  ASSERT_TRUE(logs_->WaitFor("aging: expired pending events"));
  // The loop must be asleep before the clock moves. If time advanced first, the loop would start
  // its 10 minute sleep from the new time and the second pass would never come.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_EQ(aging->ExpiredTotal(), 1);

  AddEvent("second", clock_->Now() - 8 * kDay);
  clock_->Advance(10min);
  // The second pass runs on the background thread, so its result is polled for rather than read
  // straight after the advance.
  ASSERT_TRUE(Eventually([&] { return aging->ExpiredTotal() >= 2; }));
  EXPECT_EQ(aging->ExpiredTotal(), 2);

  Status result = run.Stop();
  // A Status that tests false holds an error. Run ends only with its context, so cancellation is
  // the expected result.
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), ErrCanceled()));
}

TEST_F(AgingTest, BlobGCRemovesBlobsOfEventsSentAWeekAgo) {
  const std::string young = MakeBlob("aa01young");
  AddSent("aa01young", 6 * kDay, young);
  const std::string week = MakeBlob("bb02week");
  // One second past the retention, against six days for the event above: the pair brackets the
  // seven-day limit.
  AddSent("bb02week", 7 * kDay + 1s, week);
  const std::string old = MakeBlob("cc03old");
  AddSent("cc03old", 30 * kDay, old);
  AddSent("dd04gone", 8 * kDay, "dd/04/dd04gone");  // directory already gone
  const std::string pending = MakeBlob("ee05pending");
  AddEvent("ee05pending", kT0 - 30 * kDay, pending);

  auto removed = RunBlobGC(ctx_, GCOpts());
  ASSERT_TRUE(removed) << removed.error().Text();
  // Counts bb02week, cc03old and dd04gone. A missing directory counts as removed, otherwise its
  // row would remain a candidate on every later pass.
  EXPECT_EQ(*removed, 3);
  EXPECT_TRUE(BlobExists(young));
  EXPECT_EQ(Col("blob_dir", "aa01young"), young);
  for (auto [id, rel] : {std::pair{"bb02week", week}, {"cc03old", old}, {"dd04gone", "dd/04/dd04gone"}}) {
    EXPECT_FALSE(BlobExists(rel)) << id;
    EXPECT_EQ(Col("blob_dir", id), "<null>") << id;
    EXPECT_EQ(Col("status", id), "sent") << id;
  }
  // Thirty days old and still on disk: the clean-up goes by status as well as age, and pending
  // events are left to aging.
  EXPECT_TRUE(BlobExists(pending));
  auto a = audits_.Entries();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].Kind, "eventupload.blob_gc");
  EXPECT_EQ(a[0].Payload, "{\"removed_count\":3}");

  // Nothing left to remove: no audit.
  removed = RunBlobGC(ctx_, GCOpts());
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 0);
  EXPECT_EQ(audits_.Entries().size(), 1u);
}

// An ingest that refuses every event makes each one dead at once. Dead
// events keep their files for the week sent ones do, counted from their last
// attempt, and then lose them.
TEST_F(AgingTest, BlobGCRemovesBlobsOfDeadEventsAfterTheRetention) {
  // One row of the table: the state an event is put in and whether the first pass should take its
  // files.
  struct Case {
    std::string id;
    std::string status;
    std::optional<Duration> lastAttempt;  // before now; absent: never set
    bool removed;
  };
  const Case cases[] = {
      {"aa01deadyoung", "dead", 6 * kDay, false},
      {"bb02deadweek", "dead", 7 * kDay + 1s, true},
      {"cc03deadold", "dead", 40 * kDay, true},
      {"dd04deadunclaimed", "dead", std::nullopt, true},  // its row's creation time counts
      {"ee05expired", "expired", 40 * kDay, false},      // aging owns these
      {"ff06pending", "pending", 40 * kDay, false},
  };
  // One dies now, the way the upload worker settles a refused event.
  AddEvent("gg07refused", clock_->Now() - 1h, MakeBlob("gg07refused"));
  // The claim happens before the other rows exist, so this event is the only one that can be
  // claimed.
  auto claimed = repo_->ClaimNext(ctx_);
  ASSERT_TRUE(claimed && *claimed);
  ASSERT_EQ((*claimed)->ID, "gg07refused");
  ASSERT_TRUE(repo_->MarkDead(ctx_, "gg07refused", "ingest: 422"));
  // The others' times are set as the worker and the store would have.
  for (const auto& c : cases) {
    AddEvent(c.id, kT0 - 41 * kDay, MakeBlob(c.id));
    // Every row gets a creation time 41 days back. That is what makes dd04deadunclaimed old
    // enough, since it has no attempt time to go by.
    auto st = store_->DB().Exec(
        ctx_, "UPDATE events SET status = ?, last_attempt_at = ?, created_at = ? WHERE id = ?",
        {c.status, c.lastAttempt ? FormatSQLiteTime(clock_->Now() - *c.lastAttempt) : std::string(),
         FormatSQLiteTime(clock_->Now() - 41 * kDay), c.id});
    ASSERT_TRUE(st) << st.error().Text();
  }
  // An absent last attempt was bound as an empty string above; it is turned into NULL here, which
  // is how a row that was never attempted looks.
  ASSERT_TRUE(store_->DB().Exec(ctx_, "UPDATE events SET last_attempt_at = NULL WHERE last_attempt_at = ''", {}));

  auto removed = RunBlobGC(ctx_, GCOpts());
  ASSERT_TRUE(removed) << removed.error().Text();
  // bb02deadweek, cc03deadold and dd04deadunclaimed. The event refused just now has a last attempt
  // at the current time and stays.
  EXPECT_EQ(*removed, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(BlobExists(BlobRel(c.id)), !c.removed);
    EXPECT_EQ(Col("blob_dir", c.id), c.removed ? "<null>" : BlobRel(c.id));
    EXPECT_EQ(Col("status", c.id), c.status);
  }
  EXPECT_TRUE(BlobExists(BlobRel("gg07refused")));
  EXPECT_EQ(audits_.Payloads("eventupload.blob_gc"), (std::vector<std::string>{R"({"removed_count":3})"}));

  // Takes the refused event to 7 days and 1 second since its attempt, and aa01deadyoung from 6
  // days to 13.
  clock_->Advance(7 * kDay + 1s);
  removed = RunBlobGC(ctx_, GCOpts());
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 2);  // the refused one, and the one that was 6 days dead
  EXPECT_FALSE(BlobExists(BlobRel("gg07refused")));
  EXPECT_FALSE(BlobExists(BlobRel("aa01deadyoung")));
  EXPECT_TRUE(BlobExists(BlobRel("ee05expired")));
  EXPECT_TRUE(BlobExists(BlobRel("ff06pending")));
}

// Candidates the clean-up refuses (paths out of the events directory, links
// planted where a blob directory should be) stay candidates, but a pass
// reads on past them: a full batch of them holds nothing back.
TEST_F(AgingTest, BlobGCReadsOnPastRefusedCandidates) {
  const fs::path outside = dir_.path() / "precious";
  fs::create_directories(outside / "inner");
  std::ofstream(outside / "keep.jpg") << "keep";
  // Oldest first: three refused for every batch of two, then the good ones.
  const std::vector<std::string> refused = {"../../precious", "aa/01/aa01planted", "bb/02/bb02planted",
                                            "ln/03/cc03behind", "/abs/dd04"};
  // The planted links cover different positions: a directory link and a file link as the last
  // component, then a directory link as the first one, with the rest of the path behind it.
  fs::create_directories(fs::path(base_) / "aa" / "01");
  fs::create_symlink(outside, fs::path(base_) / "aa" / "01" / "aa01planted");
  fs::create_directories(fs::path(base_) / "bb" / "02");
  fs::create_symlink(outside / "keep.jpg", fs::path(base_) / "bb" / "02" / "bb02planted");
  fs::create_symlink(outside, fs::path(base_) / "ln");
  for (std::size_t i = 0; i < refused.size(); ++i) {
    // Each row is one second younger than the one before, which fixes the order in which
    // candidates are read.
    AddSent("r" + std::to_string(i), 30 * kDay - std::chrono::seconds(i), refused[i]);
  }
  const std::vector<std::string> good = {MakeBlob("ee05good"), MakeBlob("ff06good"), MakeBlob("gg07good")};
  // Links inside a blob directory go with it; their targets stay.
  fs::create_symlink(outside, fs::path(base_) / good[0] / "crops");
  fs::create_symlink(outside / "keep.jpg", fs::path(base_) / good[0] / "crop-0.jpg");
  for (std::size_t i = 0; i < good.size(); ++i) {
    // Ten days younger than the refused rows, so all of these sort behind them.
    AddSent(fs::path(good[i]).filename().string(), 20 * kDay - std::chrono::seconds(i), good[i]);
  }
  auto o = GCOpts();
  // Smaller than the five refused rows. If the limit capped rows read instead of directories
  // removed, a pass would stop inside the refused ones and remove nothing.
  o.BatchLimit = 2;
  auto removed = RunBlobGC(ctx_, o);
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_EQ(*removed, 2);  // the batch's worth, all behind the refused
  EXPECT_FALSE(BlobExists(good[0]));
  EXPECT_FALSE(BlobExists(good[1]));
  EXPECT_TRUE(BlobExists(good[2]));
  removed = RunBlobGC(ctx_, o);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1);
  EXPECT_FALSE(BlobExists(good[2]));
  for (std::size_t i = 0; i < refused.size(); ++i) {
    EXPECT_EQ(Col("blob_dir", "r" + std::to_string(i)), refused[i]) << "a refused row keeps its column";
  }
  // Refused rows are tried again on each pass: two passes over five rows give ten records.
  EXPECT_EQ(logs_->Count("blob gc remove failed"), 2 * static_cast<int>(refused.size()));
  EXPECT_TRUE(fs::exists(outside / "keep.jpg"));
  EXPECT_TRUE(fs::exists(outside / "inner"));
  EXPECT_TRUE(fs::is_symlink(fs::path(base_) / "aa" / "01" / "aa01planted"));
}

TEST_F(AgingTest, BlobGCKeepsTheColumnWhenRemovalIsRefused) {
  const fs::path outside = dir_.path() / "precious";
  fs::create_directories(outside);
  AddSent("bad", 8 * kDay, "../../precious");
  auto removed = RunBlobGC(ctx_, GCOpts());
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 0);
  EXPECT_TRUE(fs::exists(outside));
  // The column has to survive a refusal: clearing it would lose the only record of where the files
  // are said to be.
  EXPECT_EQ(Col("blob_dir", "bad"), "../../precious");
  EXPECT_EQ(logs_->Count("blob gc remove failed"), 1);
  EXPECT_EQ(logs_->Count("\"event_id\":\"bad\""), 1);
  EXPECT_TRUE(audits_.Entries().empty());
}

TEST_F(AgingTest, BlobGCListFailureIsWrapped) {
  ASSERT_TRUE(store_->Close());
  auto removed = RunBlobGC(ctx_, GCOpts());
  ASSERT_FALSE(removed);
  // The prefix separates a failure to list candidates, which ends the pass with an error, from a
  // failed removal, which is only logged.
  EXPECT_TRUE(removed.error().Text().starts_with("blob gc list: ")) << removed.error().Text();
}

// Send times run one second apart, (1200 - i) seconds after 10:00:00: e1200 has 10:00:00, e0701
// has 10:08:19 and is the 500th oldest, and e0700 is the first left for the next pass. No
// directories are created, so each removal succeeds as already gone.
TEST_F(AgingTest, BlobGCTakesFiveHundredOldestPerPass) {
  // 1,200 sent events a month old, e0001 sent last, e1200 first.
  auto st = store_->DB().Exec(ctx_,
                              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
                              "INSERT INTO events (id, device_id, captured_at, kind, payload_json, blob_dir, status, "
                              "sent_at) SELECT printf('e%04d', i), 'cam-1', '2025-01-01 00:00:00 +0000 UTC', "
                              "'vehicle', '{}', printf('e0/%04d/e%04d', i, i), 'sent', "
                              "printf('2025-02-01 10:%02d:%02d +0000 UTC', (1200 - i) / 60, (1200 - i) % 60) FROM n",
                              {});
  ASSERT_TRUE(st) << st.error().Text();
  auto removed = RunBlobGC(ctx_, GCOpts());
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 500);
  EXPECT_EQ(Col("blob_dir", "e1200"), "<null>");
  EXPECT_EQ(Col("blob_dir", "e0701"), "<null>");
  EXPECT_EQ(Col("blob_dir", "e0700"), "e0/0700/e0700");
  removed = RunBlobGC(ctx_, GCOpts());
  EXPECT_EQ(*removed, 500);
  EXPECT_EQ(Col("blob_dir", "e0201"), "<null>");
  EXPECT_EQ(Col("blob_dir", "e0200"), "e0/0200/e0200");
  removed = RunBlobGC(ctx_, GCOpts());
  // What is left of 1,200 after two full batches of 500.
  EXPECT_EQ(*removed, 200);
}

TEST_F(AgingTest, BlobGCDailyPassesAtOnceThenEveryDay) {
  const std::string a = MakeBlob("aa01first");
  AddSent("aa01first", 8 * kDay, a);
  const std::string b = MakeBlob("bb02second");
  // Sent 6 days and 1 hour ago: too young for the pass at the start, 7 days and 1 hour old by the
  // next one.
  AddSent("bb02second", 6 * kDay + 1h, b);
  fp::testing::BackgroundRun run([&](const Context& ctx) { return RunBlobGCDaily(ctx, GCOpts()); }, ctx_);
  // A sleeping loop has finished its first pass, so the two checks below need no polling.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_FALSE(BlobExists(a));
  EXPECT_TRUE(BlobExists(b));
  clock_->Advance(23h);
  // After 23 h the loop is still in the same sleep. The second event is exactly seven days old by
  // now, so it is the period that holds it back here.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_TRUE(BlobExists(b));
  clock_->Advance(1h);
  // Directory and column change in separate steps, so the poll waits for both before the run is
  // stopped.
  EXPECT_TRUE(Eventually([&] { return !BlobExists(b) && Col("blob_dir", "bb02second") == "<null>"; }));
  Status result = run.Stop();
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), ErrCanceled()));
}

TEST_F(AgingTest, RemovalNeverLeavesTheEventsDirectory) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside / "ab" / "cd" / "victim");
  std::ofstream(outside / "keep.txt") << "keep";
  fs::create_directories(fs::path(base_) / "zz" / "yy");
  fs::create_symlink(outside, fs::path(base_) / "zz" / "yy" / "linked");  // last component
  fs::create_symlink(outside, fs::path(base_) / "ln");                   // middle component

  struct Case {
    std::string dir;
    bool ok;
  };
  // "." and "ab/.." would both resolve to the base itself, and so delete every event's files. The
  // last case is valid but was never created, which counts as success.
  const Case cases[] = {
      {"", false},
      {".", false},
      {"ab/..", false},
      {"../outside", false},
      {"ab/cd/../../../outside", false},
      {outside.string(), false},
      {"zz/yy/linked", false},
      {"ln/ab/cd/victim", false},
      {"never/made/here", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(static_cast<bool>(RemoveBlobDir(base_, c.dir)), c.ok);
    // The wrapper gets the same paths, since it drops the error: it must neither throw nor remove
    // anything for a refused one.
    BlobDirRemover(base_)(c.dir);
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    EXPECT_TRUE(fs::exists(outside / "ab" / "cd" / "victim"));
    EXPECT_TRUE(fs::exists(base_));
  }
  const std::string rel = MakeBlob("ab12good");
  EXPECT_TRUE(RemoveBlobDir(base_, rel));
  EXPECT_FALSE(BlobExists(rel));
  // Only the last component is removed; the parent directories stay, as other events may share
  // them.
  EXPECT_TRUE(fs::exists(fs::path(base_) / "ab" / "12"));
}

}  // namespace
}  // namespace fp::eventupload
