/*
 * These tests drive the event queue against a real SQLite store, with a clock that moves only when
 * a test advances it. The usual path is to insert events through the fixture, claim them, settle
 * each claim as sent, retry or dead, and then read the raw columns with SQL to see what was
 * stored. Some tests write a status or attempt count straight into the table to reach a state
 * without the calls that normally lead there. Two tests put the claim under real contention: one
 * with eight threads, the other with a child process that is killed while it works.
 */
#include "storage/repositories/events.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "core/timefmt.h"
#include "storage/repositories/test_util.h"

namespace fp::repositories {
namespace {

using namespace std::chrono_literals;

// 2025-03-01 12:00:05 UTC
const SysTime kEventsT0 = SysTime{} + std::chrono::seconds(1740830405);
// 2025-03-01 12:00:05.25 UTC: captures around it have sub-second fractions.
const SysTime kNearT0 = kEventsT0 + 250ms;

// The clock starts at kEventsT0 and is shared with the repository, so an expected time text can be
// worked out by hand: 12:00:05 plus whatever the test has advanced.
class Events : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    clock_ = std::make_shared<ManualClock>(kEventsT0);
    repo_ = std::make_unique<EventsRepo>(db(), clock_);
  }
  // The size is fixed at 100 bytes, so an expected byte total is 100 times the number of rows
  // counted. The payload holds the kind, as in {"k":"plate"}, which lets a test tell from the
  // payload which row it got.
  domain::Event Ev(const std::string& id, const std::string& kind, SysTime captured, std::string blob = "") {
    domain::Event e;
    e.ID = id;
    e.DeviceID = "cam-1";
    e.CapturedAt = captured;
    e.Kind = kind;
    e.PayloadJSON = R"({"k":")" + kind + "\"}";
    e.BlobDir = std::move(blob);
    e.BlobBytes = 100;
    e.Status = domain::kEventPending;
    return e;
  }
  // A failed assertion here returns from this helper only; the calling test is marked as failed
  // but runs on.
  void Add(const std::string& id, const std::string& kind, SysTime captured, std::string blob = "") {
    ASSERT_TRUE(repo_->Insert(ctx(), Ev(id, kind, captured, std::move(blob))));
  }
  // An empty string stands for both "nothing due" and a failed claim, and the failure is also
  // recorded. Loops that claim until they get an empty string therefore end in either case.
  std::string Claim() {
    auto c = repo_->ClaimNext(ctx());
    EXPECT_TRUE(c) << (c ? "" : c.error().Text());
    return c && *c ? (*c)->ID : "";
  }
  EventsRepo& repo() { return *repo_; }

  // Kept beside the repository that holds the same clock, so Advance changes what the repository
  // takes as now.
  std::shared_ptr<ManualClock> clock_;
  std::unique_ptr<EventsRepo> repo_;
};

// SQL's SUM and MIN give NULL over no rows, so an empty table is where totals and ages could turn
// into scan errors. Each must come back as a plain zero or an empty container.
TEST_F(Events, EmptyTable) {
  EXPECT_EQ(Claim(), "");
  EXPECT_EQ(*repo().OldestPendingAge(ctx()), Duration(0));
  EXPECT_TRUE(repo().PendingByKind(ctx())->empty());
  auto s = repo().Stats(ctx());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Pending, 0);
  EXPECT_EQ(s->Dead, 0);
  EXPECT_EQ(s->BlobBytes, 0);
  EXPECT_EQ(s->PendingBlobBytes, 0);
  EXPECT_TRUE(repo().ExpireOldPending(ctx(), kEventsT0)->empty());
  EXPECT_EQ(*repo().RecoverInFlight(ctx()), 0);
}

// The two time columns have different forms: the capture time keeps its fraction and zone, with
// trailing zeros dropped (250 ms is written .25), while created_at is the clock's time in whole
// seconds.
TEST_F(Events, InsertWritesTheRowWithItsTimeTexts) {
  auto e = Ev("e1", "plate", kEventsT0 + 250ms, "e1/blob");
  e.DedupKey = "ABC1D23";
  e.Attempts = 7;  // not used
  e.LastError = "ignored";
  ASSERT_TRUE(repo().Insert(ctx(), e));
  EXPECT_EQ(Text("SELECT captured_at FROM events"), "2025-03-01 12:00:05.25 +0000 UTC");
  EXPECT_EQ(Text("SELECT created_at FROM events"), "2025-03-01 12:00:05");
  EXPECT_EQ(Int("SELECT attempts FROM events"), 0);
  EXPECT_EQ(Text("SELECT last_error FROM events"), "<null>");
  EXPECT_EQ(Text("SELECT dedup_key FROM events"), "ABC1D23");
  // Empty optional texts must be stored as NULL, not as empty strings. The empty status is the
  // exception and becomes "pending".
  auto bare = Ev("e2", "vehicle", kEventsT0);
  bare.Status.clear();
  ASSERT_TRUE(repo().Insert(ctx(), bare));
  EXPECT_EQ(Text("SELECT status FROM events WHERE id = 'e2'"), "pending");
  EXPECT_EQ(Text("SELECT blob_dir FROM events WHERE id = 'e2'"), "<null>");
  EXPECT_EQ(Text("SELECT dedup_key FROM events WHERE id = 'e2'"), "<null>");
  // The id is already taken by the first insert. Searching backwards from position 0 can match
  // only at the start, so this checks that the error begins with the prefix.
  auto dup = repo().Insert(ctx(), e);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text().rfind("events insert: ", 0), 0u);
}

// Kind outranks age: the plate was captured last, yet goes first. "face" and "something" both fall
// into the lowest class, where only age counts, so the one from two hours ago precedes the one
// from one hour ago.
TEST_F(Events, ClaimOrderByKindThenAge) {
  Add("vehicle-1000", "vehicle", kEventsT0);
  Add("plate-1005", "plate", kEventsT0 + 5min);
  Add("face-0900", "face", kEventsT0 - 1h);
  Add("person-new", "person", kEventsT0 + 2min);
  Add("person-old", "person", kEventsT0 + 1min);
  Add("other", "something", kEventsT0 - 2h);
  std::vector<std::string> order;
  for (std::string id; !(id = Claim()).empty();) order.push_back(id);
  const std::vector<std::string> want = {"plate-1005", "vehicle-1000", "person-old", "person-new", "other", "face-0900"};
  EXPECT_EQ(order, want);
}

// The claim reads its next row from the kind-priority index: no sort of the
// backlog, so it stays fast however many events wait.
TEST_F(Events, ClaimWalksThePriorityIndexWithoutSorting) {
  // Column 3 of EXPLAIN QUERY PLAN is the readable description of a step. The statement is only
  // planned, not run, so the two "t" values just fill its placeholders.
  std::string plan;
  auto st = db().Query(ctx(), std::string("EXPLAIN QUERY PLAN ") + kClaimNextSQL, {"t", "t"},
                       [&](const storage::Row& r) {
                         plan += r.Text(3) + "\n";
                         return Ok();
                       });
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_NE(plan.find("idx_events_claim"), std::string::npos) << plan;
  // SQLite reports a sort it must do itself as a temporary B-tree. Finding the index name alone
  // would not be enough, since an index can serve the filter while the order still needs a sort.
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
}

// The claim hands back the attempt count as it stood and stamps last_attempt_at from the clock.
// The second claim finds nothing because the only row is no longer "pending".
TEST_F(Events, ClaimReturnsTheRowAndMarksItInFlight) {
  Add("e1", "plate", kEventsT0 + 250ms, "ab/cd/e1");
  auto c = repo().ClaimNext(ctx());
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->DeviceID, "cam-1");
  EXPECT_EQ((*c)->CapturedAt, kEventsT0 + 250ms);
  EXPECT_EQ((*c)->BlobDir, "ab/cd/e1");
  EXPECT_EQ((*c)->PayloadJSON, R"({"k":"plate"})");
  EXPECT_EQ((*c)->Attempts, 0);
  EXPECT_EQ(Text("SELECT status FROM events"), "in_flight");
  EXPECT_EQ(Text("SELECT last_attempt_at FROM events"), "2025-03-01 12:00:05");
  EXPECT_EQ(Claim(), "");
}

TEST_F(Events, RetryWaitsForItsTimeOnTheInjectedClock) {
  Add("e1", "plate", kEventsT0);
  ASSERT_EQ(Claim(), "e1");
  // Starting from 2 rather than 0 shows that the retry adds one to the stored count instead of
  // setting it.
  ASSERT_TRUE(db().Exec(ctx(), "UPDATE events SET attempts = 2"));
  ASSERT_TRUE(repo().MarkPendingRetry(ctx(), "e1", 10s, "x"));
  EXPECT_EQ(Int("SELECT attempts FROM events"), 3);
  EXPECT_EQ(Text("SELECT last_error FROM events"), "x");
  EXPECT_EQ(Text("SELECT status FROM events"), "pending");
  EXPECT_EQ(Text("SELECT next_retry_at FROM events"), "2025-03-01 12:00:15 +0000 UTC");
  EXPECT_EQ(Claim(), "");
  // The due time is inclusive. The retry is due at 12:00:15, so one nanosecond before that the row
  // must stay hidden, and at exactly that time it must be claimable.
  clock_->Advance(10s - 1ns);
  EXPECT_EQ(Claim(), "");
  clock_->Advance(1ns);
  auto c = repo().ClaimNext(ctx());
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->Attempts, 3);
  // Sending clears the error of the earlier attempt but does not count as another attempt, so the
  // count stays at 3.
  ASSERT_TRUE(repo().MarkSent(ctx(), "e1"));
  EXPECT_EQ(Int("SELECT attempts FROM events"), 3);
  EXPECT_EQ(Text("SELECT last_error FROM events"), "<null>");
  EXPECT_EQ(Text("SELECT status FROM events"), "sent");
  EXPECT_EQ(Text("SELECT sent_at FROM events"), "2025-03-01 12:00:15");
}

TEST_F(Events, RecoverInFlightMakesRowsClaimableAtOnceWithAttemptsUnchanged) {
  Add("e1", "plate", kEventsT0);
  Add("e2", "plate", kEventsT0 + 1s);
  ASSERT_EQ(Claim(), "e1");
  ASSERT_TRUE(db().Exec(ctx(), "UPDATE events SET attempts = 4 WHERE id = 'e1'"));
  // A retry scheduled later than now does not make its row claimable.
  ASSERT_EQ(Claim(), "e2");
  // This puts e2 back to "pending" with a retry at 13:00:05. Recovery must then count only e1, and
  // must leave e2's wait alone, which the last empty claim confirms.
  ASSERT_TRUE(repo().MarkPendingRetry(ctx(), "e2", 1h, "later"));
  EXPECT_EQ(*repo().RecoverInFlight(ctx()), 1);
  // The retry time becomes the current time, which the claim's inclusive comparison accepts
  // without the clock moving.
  EXPECT_EQ(Text("SELECT next_retry_at FROM events WHERE id = 'e1'"), "2025-03-01 12:00:05");
  auto c = repo().ClaimNext(ctx());
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->ID, "e1");
  EXPECT_EQ((*c)->Attempts, 4);
  EXPECT_EQ(Claim(), "");
}

TEST_F(Events, ConcurrentClaimersNeverShareAnEvent) {
  constexpr int kEvents = 1000;
  {
    // One transaction holds all the inserts, which avoids a commit for each of the 1000 rows.
    auto tx = db().Begin(ctx());
    ASSERT_TRUE(tx);
    for (int i = 0; i < kEvents; ++i) {
      const char* kinds[] = {"plate", "vehicle", "person", "face"};
      ASSERT_TRUE(tx->Exec(ctx(),
                           "INSERT INTO events (id, device_id, captured_at, kind, payload_json, status) "
                           "VALUES (?, 'cam', ?, ?, '{}', 'pending')",
                           {fmt::format("{:032d}", i), FormatDBTime(kEventsT0 + std::chrono::milliseconds(i)), kinds[i % 4]}));
    }
    ASSERT_TRUE(tx->Commit());
  }
  std::mutex mu;
  std::vector<std::string> got;
  std::atomic<int> errors{0};
  {
    // The threads are joined when this vector leaves its scope, so the checks after the block read
    // the results with no worker still running.
    std::vector<std::jthread> claimers;
    for (int w = 0; w < 8; ++w) {
      claimers.emplace_back([&] {
        for (;;) {
          auto c = repo().ClaimNext(ctx());
          if (!c) {
            ++errors;
            return;
          }
          // No row returns to "pending" in this test, so a claim that finds nothing means the work
          // is used up and the thread may stop.
          if (!*c) return;
          if (!repo().MarkSent(ctx(), (*c)->ID)) ++errors;
          // The lock covers only the shared list. Claiming and marking stay outside it, so the
          // workers really compete in the database.
          std::lock_guard lk(mu);
          got.push_back((*c)->ID);
        }
      });
    }
  }
  EXPECT_EQ(errors.load(), 0);
  // The two sizes work together: 1000 entries show that no event was lost, and 1000 distinct ids
  // show that none was handed out twice.
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kEvents));
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), static_cast<std::size_t>(kEvents));
  EXPECT_EQ(Int("SELECT count(*) FROM events WHERE status = 'sent'"), kEvents);
}

// A worker process that claims rows and is killed with SIGKILL leaves them
// "in_flight"; the next start's recovery returns every one of them.
TEST_F(Events, KilledClaimerLosesAndDuplicatesNothing) {
  constexpr int kEvents = 200;
  std::set<std::string> all;
  for (int i = 0; i < kEvents; ++i) {
    std::string id = fmt::format("{:032x}", i + 1);
    // Every third event is a plate, which gives 67 plates and 133 vehicles, so the claims cross
    // from one priority class to the next.
    Add(id, i % 3 ? "vehicle" : "plate", kEventsT0 + std::chrono::milliseconds(i));
    all.insert(id);
  }
  // The child opens its own store: connections never cross a fork.
  int fds[2];
  // The pipe tells the parent how far the child has got, so the kill follows real progress and not
  // a guessed delay.
  ASSERT_EQ(::pipe(fds), 0);
  const std::string path = dir_.file("state.db");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit on each path, so it never runs the test framework's or the
  // fixture's clean-up, which belong to the parent. Codes 2, 3 and 4 mark a failed open, claim or
  // write; after such an exit WIFSIGNALED is false and the parent's check fails.
  if (pid == 0) {
    ::close(fds[0]);
    auto s = storage::OpenWith(Context::Background(), path, {});
    if (!s) ::_exit(2);
    EventsRepo child((*s)->DB());
    for (;;) {
      auto c = child.ClaimNext(Context::Background());
      if (!c) ::_exit(3);
      if (!*c) break;
      std::string line = (*c)->ID + "\n";
      // The id is written only after its claim has returned, so every line the parent reads stands
      // for a row already "in_flight".
      if (::write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
    }
    ::pause();
    ::_exit(0);
  }
  ::close(fds[1]);
  // Kill it after 50 reported claims, while it is still claiming.
  std::string buf;
  int lines = 0;
  char ch;
  // If the child ends early, read returns 0 and the loop stops instead of hanging. That works only
  // because the parent has closed its own write end first.
  while (lines < 50 && ::read(fds[0], &ch, 1) == 1) {
    if (ch == '\n') ++lines;
  }
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  ::close(fds[0]);

  const int64_t in_flight = Int("SELECT count(*) FROM events WHERE status = 'in_flight'");
  // This is a lower bound, as the child may claim more rows between its fiftieth line and the
  // kill.
  EXPECT_GE(in_flight, 50);
  EXPECT_EQ(*repo().RecoverInFlight(ctx()), in_flight);
  std::vector<std::string> claimed;
  // Rows the child never reached and rows just recovered are drained together, and must add up to
  // exactly the ids inserted.
  for (std::string id; !(id = Claim()).empty();) claimed.push_back(id);
  EXPECT_EQ(claimed.size(), static_cast<std::size_t>(kEvents));
  EXPECT_EQ(std::set<std::string>(claimed.begin(), claimed.end()), all);
}

// The cutoff is one hour before the clock. The in-flight and sent rows are older than both expired
// ones, so only their status can protect them.
TEST_F(Events, ExpireOldPendingOnlyTouchesOldPendingRows) {
  Add("old-pending", "plate", kEventsT0 - 2h, "aa/bb/old");
  Add("old-pending-noblob", "vehicle", kEventsT0 - 3h);
  Add("new-pending", "plate", kEventsT0, "aa/bb/new");
  Add("old-inflight", "plate", kEventsT0 - 4h, "aa/bb/inflight");
  Add("old-sent", "person", kEventsT0 - 5h, "aa/bb/sent");
  ASSERT_TRUE(db().Exec(ctx(), "UPDATE events SET status = 'in_flight' WHERE id = 'old-inflight'"));
  ASSERT_TRUE(db().Exec(ctx(), "UPDATE events SET status = 'sent' WHERE id = 'old-sent'"));
  auto got = repo().ExpireOldPending(ctx(), kEventsT0 - 1h);
  ASSERT_TRUE(got);
  std::map<std::string, std::string> m;
  for (auto& e : *got) m[e.ID] = e.BlobDir;
  // A row without a directory is still reported, with an empty BlobDir, so the caller has to
  // handle entries that have no files to remove.
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"old-pending", "aa/bb/old"}, {"old-pending-noblob", ""}}));
  // The inner query sorts the ids because group_concat by itself promises no order.
  EXPECT_EQ(Text("SELECT group_concat(id) FROM (SELECT id FROM events WHERE status = 'expired' ORDER BY id)"),
            "old-pending,old-pending-noblob");
  EXPECT_EQ(Text("SELECT last_error FROM events WHERE id = 'old-pending'"), "aged out");
  EXPECT_EQ(Text("SELECT status FROM events WHERE id = 'old-inflight'"), "in_flight");
  EXPECT_EQ(Text("SELECT status FROM events WHERE id = 'new-pending'"), "pending");
}

// Five events of 100 bytes each are followed through the queue to show when each of the two byte
// totals falls.
TEST_F(Events, CountsAgesAndPendingBytes) {
  Add("p1", "plate", kEventsT0 - 90s, "b/p1");
  Add("p2", "plate", kEventsT0 - 30s, "b/p2");
  Add("v1", "vehicle", kEventsT0 - 10s, "b/v1");
  Add("s1", "person", kEventsT0 - 20s, "b/s1");
  Add("d1", "face", kEventsT0 - 20s, "b/d1");
  EXPECT_EQ(*repo().OldestPendingAge(ctx()), Duration(90s));
  EXPECT_EQ(*repo().PendingByKind(ctx()), (std::map<std::string, int64_t>{{"face", 1}, {"person", 1}, {"plate", 2}, {"vehicle", 1}}));
  EXPECT_EQ(repo().Stats(ctx())->PendingBlobBytes, 500);
  EXPECT_EQ(repo().Stats(ctx())->BlobBytes, 500);

  // Claim s1 (in flight: still waiting), send it, kill d1: both no longer
  // wait, but their files stay on disk.
  ASSERT_TRUE(db().Exec(ctx(), "UPDATE events SET status = 'in_flight' WHERE id = 's1'"));
  EXPECT_EQ(repo().Stats(ctx())->PendingBlobBytes, 500);
  ASSERT_TRUE(repo().MarkSent(ctx(), "s1"));
  ASSERT_TRUE(repo().MarkDead(ctx(), "d1", "rejected"));
  // Marking an unknown id succeeds and changes nothing, which the dead count of 1 below confirms.
  ASSERT_TRUE(repo().MarkDead(ctx(), "no-such-id", "rejected"));
  auto st = repo().Stats(ctx());
  EXPECT_EQ(st->Pending, 3);
  EXPECT_EQ(st->Dead, 1);
  // p1, p2 and v1 are left waiting, hence 300, while the files of s1 and d1 still count towards
  // the 500 on disk.
  EXPECT_EQ(st->PendingBlobBytes, 300);
  EXPECT_EQ(st->BlobBytes, 500);
  // Aging removes an expired event's files; the clean-up a sent one's.
  ASSERT_TRUE(repo().ExpireOldPending(ctx(), kEventsT0 - 60s));
  // Only p1, captured 90 seconds ago, is past the 60-second cutoff. It leaves both totals at once:
  // 300 to 200 waiting, 500 to 400 on disk.
  EXPECT_EQ(repo().Stats(ctx())->PendingBlobBytes, 200);
  EXPECT_EQ(repo().Stats(ctx())->BlobBytes, 400);
  // s1 was already sent, so clearing its directory lowers only the disk total; p2, v1 and d1 make
  // up the remaining 300.
  ASSERT_TRUE(repo().ClearBlobDir(ctx(), "s1"));
  EXPECT_EQ(repo().Stats(ctx())->BlobBytes, 300);
  EXPECT_EQ(repo().Stats(ctx())->PendingBlobBytes, 200);

  // Windows: sent now counts in the last 10 s; 11 s later it does not.
  EXPECT_EQ(*repo().SentInLastWindow(ctx(), 10s), 1);
  EXPECT_EQ(*repo().SentByKindLastWindow(ctx(), "person", 24h), 1);
  EXPECT_EQ(*repo().SentByKindLastWindow(ctx(), "plate", 24h), 0);
  clock_->Advance(11s);
  EXPECT_EQ(*repo().SentInLastWindow(ctx(), 10s), 0);

  // Capture time stored in the database's own form reads as UTC; an
  // unreadable one is an error.
  ASSERT_TRUE(db().Exec(ctx(), "UPDATE events SET captured_at = '2025-03-01 11:00:16' WHERE id = 'p2'"));
  // The clock has moved 11 seconds to 12:00:16, exactly one hour after the time just written.
  EXPECT_EQ(*repo().OldestPendingAge(ctx()), Duration(1h));
  // The leading zeros make this text sort before v1's 2025 time, so it stands as the oldest
  // pending capture.
  ASSERT_TRUE(db().Exec(ctx(), "UPDATE events SET captured_at = '0000garbage' WHERE id = 'p2'"));
  auto bad = repo().OldestPendingAge(ctx());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "events oldest: unparseable timestamp \"0000garbage\"");
}

TEST_F(Events, DedupBlobGCAndPayloads) {
  auto e = Ev("e1", "plate", kEventsT0 - 5s, "aa/bb/e1");
  e.DedupKey = "ABC1D23";
  ASSERT_TRUE(repo().Insert(ctx(), e));
  Add("nokey", "plate", kEventsT0);
  // The window is measured from the capture time, five seconds ago: 10 seconds reach it and 4 do
  // not. Had the insert time counted, both would match.
  EXPECT_TRUE(*repo().HasRecentDedup(ctx(), "cam-1", "plate", "ABC1D23", 10s));
  EXPECT_FALSE(*repo().HasRecentDedup(ctx(), "cam-1", "plate", "ABC1D23", 4s));
  EXPECT_FALSE(*repo().HasRecentDedup(ctx(), "cam-1", "vehicle", "ABC1D23", 10s));
  // An empty key matches nothing, even though "nokey" is a recent plate from the same camera
  // stored without a key.
  EXPECT_FALSE(*repo().HasRecentDedup(ctx(), "cam-1", "plate", "", 10s));

  ASSERT_TRUE(repo().MarkSent(ctx(), "e1"));
  EXPECT_TRUE(repo().BlobGCCandidates(ctx(), 1h, 10)->empty());
  clock_->Advance(2h);
  // Two hours after sending, the one-hour retention has passed. The limit of 0 also checks that it
  // means the default count and not an empty list.
  auto gc = repo().BlobGCCandidates(ctx(), 1h, 0);
  ASSERT_TRUE(gc);
  ASSERT_EQ(gc->size(), 1u);
  EXPECT_EQ((*gc)[0].BlobDir, "aa/bb/e1");
  EXPECT_EQ(*repo().BlobDirFor("e1"), "aa/bb/e1");
  ASSERT_TRUE(repo().ClearBlobDir(ctx(), "e1"));
  EXPECT_EQ(*repo().BlobDirFor("e1"), "");
  EXPECT_EQ(*repo().BlobDirFor("missing"), "");
  EXPECT_TRUE(repo().BlobGCCandidates(ctx(), 1h, 10)->empty());

  auto pending = repo().ListPendingForMigration(ctx());
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].ID, "nokey");
  EXPECT_EQ((*pending)[0].Status, "pending");
  ASSERT_TRUE(repo().UpdatePayload(ctx(), "nokey", R"({"v":2})"));
  EXPECT_EQ(Text("SELECT payload_json FROM events WHERE id = 'nokey'"), R"({"v":2})");
  auto miss = repo().UpdatePayload(ctx(), "missing", "{}");
  ASSERT_FALSE(miss);
  EXPECT_TRUE(Is(miss.error(), storage::ErrNoRows()));
  // The exact text matters beside the identity check: it shows that no prefix was added.
  EXPECT_EQ(miss.error().Text(), "sql: no rows in result set");
}

// Fractions of different length are the hard part: the captures lie at 12:00:04.35, 05.5 and
// 05.95, with the person at 05.49.
TEST_F(Events, FindNearestTakesTheClosestCaptureOfTheCameraAndKind) {
  // Captures around kNearT0 with sub-second fractions, which the stored time
  // text writes without trailing zeros.
  Add("v-early", "vehicle", kNearT0 - 900ms);
  Add("v-exact", "vehicle", kNearT0 + 250ms);
  Add("v-late", "vehicle", kNearT0 + 700ms);
  Add("p-near", "person", kNearT0 + 240ms);
  // Same kind and capture time as v-exact, so only the camera tells the two apart.
  auto other = Ev("v-other-cam", "vehicle", kNearT0 + 250ms);
  other.DeviceID = "cam-2";
  ASSERT_TRUE(repo().Insert(ctx(), other));

  struct Case {
    const char* name;
    const char* device;
    const char* kind;
    SysTime at;
    Duration tolerance;
    const char* want;  // empty: none
  };
  // In the second case the search time is 05.8, so v-late is 150 ms away and v-exact 300 ms. In
  // the last, v-exact is 50 ms from 05.45, inside a tolerance of 100 ms once the sign is dropped.
  const Case cases[] = {
      {"exact capture time", "cam-1", "vehicle", kNearT0 + 250ms, 1s, "v-exact"},
      {"nearest of several in the window", "cam-1", "vehicle", kNearT0 + 550ms, 1s, "v-late"},
      {"before every capture, within tolerance", "cam-1", "vehicle", kNearT0 - 1500ms, 1s, "v-early"},
      {"kind is part of the match", "cam-1", "person", kNearT0 + 250ms, 1s, "p-near"},
      {"camera is part of the match", "cam-2", "vehicle", kNearT0, 1s, "v-other-cam"},
      {"nothing within tolerance", "cam-1", "vehicle", kNearT0 + 3s, 1s, ""},
      {"unknown camera", "cam-9", "vehicle", kNearT0 + 250ms, 1s, ""},
      {"negative tolerance counts as its size", "cam-1", "vehicle", kNearT0 + 200ms, -100ms, "v-exact"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = repo().FindNearest(ctx(), c.device, c.kind, c.at, c.tolerance);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got ? (*got)->ID : "", c.want);
  }
  auto exact = repo().FindNearest(ctx(), "cam-1", "vehicle", kNearT0 + 250ms, 1s);
  ASSERT_TRUE(exact && *exact);
  EXPECT_EQ((*exact)->CapturedAt, kNearT0 + 250ms);
  EXPECT_EQ((*exact)->PayloadJSON, R"({"k":"vehicle"})");
}

TEST_F(Events, FailingStatementCarriesItsPrefix) {
  // With the table renamed, any statement that names it fails, which gives a database error
  // without damaging the file.
  ASSERT_TRUE(db().Exec(ctx(), "ALTER TABLE events RENAME TO events_gone"));
  auto c = repo().ClaimNext(ctx());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text().rfind("events claim: ", 0), 0u) << c.error().Text();
  EXPECT_EQ(repo().RecoverInFlight(ctx()).error().Text().rfind("events recover: ", 0), 0u);
  EXPECT_EQ(repo().Stats(ctx()).error().Text().rfind("events stats: ", 0), 0u);
}

}  // namespace
}  // namespace fp::repositories
