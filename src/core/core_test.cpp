#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/files.h"
#include "core/queue.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "core/urlmask.h"

using namespace std::chrono_literals;

namespace fp {
namespace {

TEST(Error, WrapChainsTextAndKeepsSentinel) {
  static const Error kNotFound = Error::Sentinel("camera tuning: not found");
  Error e = Wrap("outer", Wrap("events claim", kNotFound));
  EXPECT_EQ(e.Text(), "outer: events claim: camera tuning: not found");
  EXPECT_TRUE(Is(e, kNotFound));
  EXPECT_FALSE(Is(e, ErrCanceled()));
  // A plain error with the same text is not the sentinel.
  EXPECT_FALSE(Is(Error("camera tuning: not found"), kNotFound));
}

TEST(Error, TaggedReadsItsOwnTextAndIsTheSentinel) {
  static const Error kTransient = Error::Sentinel("eventupload: transient (5xx/network/429)");
  Error e = Error::Tagged(kTransient, kTransient.Message() + ": status 503");
  EXPECT_EQ(e.Text(), "eventupload: transient (5xx/network/429): status 503");
  EXPECT_TRUE(Is(Wrap("outer", e), kTransient));
  // Tagging a plain error gives a plain error.
  EXPECT_FALSE(Is(Error::Tagged(Error("x"), "y"), kTransient));
}

TEST(Error, AsFindsACarriedValueThroughWraps) {
  struct Problem {
    int Status = 0;
  };
  Error e = Wrap("outer", Wrap("inner", Error::WithValue("cindral 404: gone", Problem{404})));
  EXPECT_EQ(e.Text(), "outer: inner: cindral 404: gone");
  const Problem* p = As<Problem>(e);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Status, 404);
  EXPECT_EQ(As<int>(e), nullptr);             // another type
  EXPECT_EQ(As<Problem>(Error("plain")), nullptr);
  Error copy = e;  // copies share the value
  EXPECT_EQ(As<Problem>(copy)->Status, 404);

  static const Error kTransient = Error::Sentinel("cindral: transient");
  Error caused = kTransient.Caused(Error::WithValue("cindral 503: busy", Problem{503}));
  EXPECT_EQ(caused.Text(), "cindral: transient: cindral 503: busy");
  EXPECT_TRUE(Is(caused, kTransient));
  EXPECT_EQ(As<Problem>(caused)->Status, 503);
  EXPECT_EQ(kTransient.Text(), "cindral: transient");  // the sentinel itself is unchanged
}

TEST(Context, CancelPropagatesToChildrenOnly) {
  auto [parent, cancelParent] = Context::Background().WithCancel();
  auto [child, cancelChild] = parent.WithCancel();
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  auto [child2, c2] = parent.WithCancel();
  cancelParent();
  EXPECT_TRUE(child2.Done());
  EXPECT_TRUE(Is(child2.Err().error(), ErrCanceled()));
  EXPECT_FALSE(Context::Background().Done());
}

TEST(Context, DeadlineEndsWaitsAndReportsDeadline) {
  auto [ctx, cancel] = Context::Background().WithTimeout(20ms);
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  EXPECT_FALSE(ctx.Wait(cv, lk, [] { return false; }));
  ASSERT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(ctx.Err().error(), ErrDeadlineExceeded()));
}

TEST(Context, CancelWakesBlockedWaiter) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::atomic<bool> returned{false};
  std::thread t([&, c = ctx] {
    c.WaitDone();
    returned = true;
  });
  cancel();
  t.join();
  EXPECT_TRUE(returned);
}

TEST(ManualClock, SleepWakesOnAdvanceAndTickerSkipsMissedTicks) {
  auto clock = std::make_shared<ManualClock>();
  auto start = clock->Now();
  std::atomic<bool> woke{false};
  std::thread t([&] {
    woke = clock->Sleep(Context::Background(), 5s);
  });
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(4s);
  EXPECT_FALSE(woke);
  clock->Advance(1s);
  t.join();
  EXPECT_TRUE(woke);

  Ticker tick(clock, 10s);
  std::thread t2([&] {
    clock->WaitForSleepers(1);
    clock->Advance(35s);  // three periods pass at once
  });
  EXPECT_TRUE(tick.Wait(Context::Background()));
  t2.join();
  // The next tick is at start+5s+40s, not a burst of the missed ones.
  std::thread t3([&] {
    clock->WaitForSleepers(1);
    clock->Advance(5s);
  });
  EXPECT_TRUE(tick.Wait(Context::Background()));
  t3.join();
  EXPECT_EQ(clock->Now() - start, 45s);
}

TEST(ManualClock, SleepEndsOnCancel) {
  auto clock = std::make_shared<ManualClock>();
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread t([&] { cancel(); });
  EXPECT_FALSE(clock->Sleep(ctx, 1h));
  t.join();
}

TEST(BoundedQueue, RefusesWhenFullAndDropsOldestOnRequest) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  auto dropped = q.PushDropOldest(4);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(*dropped, 1);
  EXPECT_EQ(*q.TryPop(), 2);
  EXPECT_EQ(*q.TryPop(), 4);
  EXPECT_FALSE(q.TryPop());
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread t([&] { cancel(); });
  EXPECT_FALSE(q.Pop(ctx));
  t.join();
}

TEST(Quote, GoStyle) {
  EXPECT_EQ(Quote("a\"b\\c\n"), R"("a\"b\\c\n")");
  EXPECT_EQ(Quote(std::string("x\x01y", 3)), R"("x\x01y")");
  EXPECT_EQ(Quote("\xff"), R"("\xff")");
  EXPECT_EQ(Quote("ñ"), "\"ñ\"");
}

TEST(JsonQuote, AlwaysValidJSON) {
  const std::vector<std::string> cases = {
      "plain", "quote\" back\\", std::string("nul\0ctl\x1f", 8), "\xff\xfe", "cut \xc3", "cut3 \xe2\x82", "ok ñ €", "\x7f",
  };
  for (const auto& c : cases) {
    std::string doc = "{\"v\":" + JsonQuote(c) + "}";
    auto parsed = nlohmann::json::parse(doc, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << doc;
  }
  EXPECT_EQ(nlohmann::json::parse("[" + JsonQuote("ok ñ") + "]")[0], "ok ñ");
}

TEST(Format, NumbersAndTruncation) {
  EXPECT_EQ(FormatG4(25.0), "25");
  EXPECT_EQ(FormatG4(0.123456), "0.1235");
  EXPECT_EQ(FormatF2(2.5), "2.50");
  EXPECT_EQ(FormatFloat(0.5), "0.5");
  EXPECT_EQ(TruncateUTF8("aé", 2), "a");
  EXPECT_EQ(TruncateUTF8("abc", 5), "abc");
}

TEST(NewID, HexOf16RandomBytes) {
  auto a = NewID(), b = NewID();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(TimeFmt, AgentFormRoundTripsAndDatabaseFormParses) {
  auto t = FromUnixSeconds(1700000000) + 123450000ns;
  EXPECT_EQ(FormatDBTime(t), "2023-11-14 22:13:20.12345 +0000 UTC");
  EXPECT_EQ(FormatDBTime(FromUnixSeconds(1700000000)), "2023-11-14 22:13:20 +0000 UTC");
  EXPECT_EQ(ParseDBTime(FormatDBTime(t)), t);
  EXPECT_EQ(ParseDBTime("2023-11-14 22:13:20"), FromUnixSeconds(1700000000));
  EXPECT_EQ(ParseDBTime("2023-11-14T23:13:20+01:00"), FromUnixSeconds(1700000000));
  EXPECT_EQ(ParseDBTime("2023-11-14 23:13:20 +0100 CET"), FromUnixSeconds(1700000000));
  EXPECT_FALSE(ParseDBTime("yesterday"));
  EXPECT_FALSE(ParseDBTime("2023-13-14 22:13:20"));
  // Agent times compare as text in the same order as the instants.
  EXPECT_LT(FormatDBTime(FromUnixSeconds(1700000000)), FormatDBTime(FromUnixSeconds(1700000001)));
}

TEST(Files, AtomicWriteReplacesWholeFileOwnerOnly) {
  auto dir = std::filesystem::temp_directory_path() / ("fp-core-" + NewID());
  std::filesystem::create_directories(dir);
  auto p = (dir / "f.txt").string();
  ASSERT_TRUE(AtomicWriteFile(p, "one"));
  ASSERT_TRUE(AtomicWriteFile(p, "two"));
  EXPECT_EQ(*ReadFile(p), "two");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  EXPECT_FALSE(AtomicWriteFile((dir / "missing" / "x").string(), "y"));
  std::filesystem::remove_all(dir);
}

TEST(Files, PathWithin) {
  EXPECT_TRUE(PathWithin("/data/blobs", "/data/blobs/ab/cd/x"));
  EXPECT_FALSE(PathWithin("/data/blobs", "/data/blobs/../state.db"));
  EXPECT_FALSE(PathWithin("/data/blobs", "/data/other"));
}

TEST(URLMask, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"rtsp://u:pw@cam:554/s", "rtsp://***:***@cam:554/s"},
      {"rtsp://u:p#w?x/y@cam/s", "rtsp://***:***@cam/s"},
      {"rtsp://cam:554/s", "rtsp://cam:554/s"},
      {"user:pw@host", "***:***@host"},
      {"no at sign", "no at sign"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskURL(c.in), c.want) << c.in;
  EXPECT_EQ(MaskURLsInText("[rtsp @ 0x1] rtsp://u:pw#x@10.0.0.1/s: Connection refused"),
            "[rtsp @ 0x1] rtsp://***:***@10.0.0.1/s: Connection refused");
  EXPECT_EQ(MaskURLsInText("a http://h/x b"), "a http://h/x b");
}

}  // namespace
}  // namespace fp
