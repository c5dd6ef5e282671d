#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cmath>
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

TEST(Error, WithReadsSentinelThenDetailOrTheDetailAloneAndIsTheSentinel) {
  static const Error kTransient = Error::Sentinel("eventupload: transient (5xx/network/429)");
  static const Error kNotFound = Error::Sentinel("camera tuning: not found");
  Error e = kTransient.With("status 503");
  EXPECT_EQ(e.Text(), "eventupload: transient (5xx/network/429): status 503");
  EXPECT_TRUE(Is(Wrap("outer", e), kTransient));
  Error alone = kTransient.With("eventupload: retry after 2m0s", Error::Reads::kDetailOnly);
  EXPECT_EQ(alone.Text(), "eventupload: retry after 2m0s");
  EXPECT_EQ(Wrap("outer", alone).Text(), "outer: eventupload: retry after 2m0s");
  EXPECT_TRUE(Is(Wrap("outer", alone), kTransient));
  // The detail's own sentinels stay reachable.
  Error nested = kTransient.With(Wrap("lookup", kNotFound));
  EXPECT_EQ(nested.Text(), "eventupload: transient (5xx/network/429): lookup: camera tuning: not found");
  EXPECT_TRUE(Is(nested, kTransient));
  EXPECT_TRUE(Is(nested, kNotFound));
  // A plain error with a detail stays plain.
  EXPECT_FALSE(Is(Error("x").With("y"), kTransient));
  EXPECT_EQ(Error("x").With("y").Text(), "x: y");
}

namespace {
FP_DEFINE_SENTINEL(ErrCoreTestGone, "coretest: gone")
}  // namespace

TEST(Error, DefinedSentinelIsOneObjectThatIsFinds) {
  EXPECT_EQ(&ErrCoreTestGone(), &ErrCoreTestGone());
  EXPECT_EQ(ErrCoreTestGone().Text(), "coretest: gone");
  EXPECT_TRUE(Is(Wrap("outer", ErrCoreTestGone().With("id 7")), ErrCoreTestGone()));
  EXPECT_FALSE(Is(Error("coretest: gone"), ErrCoreTestGone()));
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
  Error caused = kTransient.With(Error::WithValue("cindral 503: busy", Problem{503}));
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

// A wall clock stepped back (or forward) by an hour changes neither when a
// sleep ends nor the ticker's cadence; only time passing does.
TEST(ManualClock, WallStepsLeaveSleepsAndTickerCadenceAlone) {
  struct Case {
    const char* name;
    Duration step;
  };
  for (const Case& c : {Case{"back an hour", -1h}, Case{"forward an hour", 1h}}) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<ManualClock>();
    const auto wall0 = clock->Now();
    const auto mono0 = clock->Steady();
    Ticker tick(clock, 10s);
    std::atomic<int> ticks{0};
    auto [ctx, cancel] = Context::Background().WithCancel();
    std::thread t([&, ctx = ctx] {
      while (tick.Wait(ctx)) ticks.fetch_add(1);
    });
    ASSERT_TRUE(clock->WaitForSleepers(1));
    clock->StepWall(c.step);
    EXPECT_EQ(clock->Now(), wall0 + std::chrono::duration_cast<SysTime::duration>(c.step));
    EXPECT_EQ(clock->Steady(), mono0);
    EXPECT_EQ(ticks.load(), 0);  // a forward step does not fire the tick early
    for (int i = 1; i <= 3; ++i) {
      clock->Advance(10s);
      const auto end = std::chrono::steady_clock::now() + 10s;
      while (!(ticks.load() == i && clock->Sleepers() == 1) && std::chrono::steady_clock::now() < end) {
        std::this_thread::yield();
      }
      ASSERT_EQ(ticks.load(), i);
    }
    cancel();
    t.join();
    // A plain sleep ends after its monotonic time, whatever the wall says.
    std::atomic<bool> woke{false};
    std::thread s([&] { woke = clock->Sleep(Context::Background(), 5s); });
    ASSERT_TRUE(clock->WaitForSleepers(1));
    clock->Set(clock->Now() - 2h);  // backward Set is a step too
    clock->Advance(4s);
    EXPECT_FALSE(woke);
    clock->Advance(1s);
    s.join();
    EXPECT_TRUE(woke);
  }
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
  EXPECT_EQ(q.Dropped(), 0u);  // a refusal is the caller's to count
  auto dropped = q.PushDropOldest(4);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(*dropped, 1);
  EXPECT_EQ(q.Dropped(), 1u);
  EXPECT_EQ(*q.TryPop(), 2);
  EXPECT_EQ(*q.TryPop(), 4);
  EXPECT_FALSE(q.TryPop());
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread t([&] { cancel(); });
  EXPECT_FALSE(q.Pop(ctx));
  t.join();
}

TEST(BoundedQueue, PopWakesForAPushAndAClosedQueueDropsNothing) {
  BoundedQueue<int> q(1);
  std::optional<int> got;
  std::thread t([&] { got = q.Pop(Context::Background()); });
  EXPECT_FALSE(q.PushDropOldest(7));
  t.join();
  EXPECT_EQ(got, 7);
  q.Close();
  auto back = q.PushDropOldest(8);
  EXPECT_EQ(back, 8);  // handed back, not queued
  EXPECT_EQ(q.Dropped(), 0u);
  EXPECT_FALSE(q.Pop(Context::Background()));  // closed and empty: no wait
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
  // Documents built by appending: GCC 12 at -O3 misreads `"lit" + temporary`
  // as an overlapping copy (-Wrestrict, a known false positive).
  auto wrap = [](std::string_view open, const std::string& quoted, std::string_view close) {
    std::string doc(open);
    doc += quoted;
    doc += close;
    return doc;
  };
  for (const auto& c : cases) {
    std::string doc = wrap("{\"v\":", JsonQuote(c), "}");
    auto parsed = nlohmann::json::parse(doc, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << doc;
  }
  EXPECT_EQ(nlohmann::json::parse(wrap("[", JsonQuote("ok ñ"), "]"))[0], "ok ñ");
}

TEST(JsonObject, KeepsInsertionOrderAndEachMemberKind) {
  EXPECT_EQ(JsonObject().Text(), "{}");
  EXPECT_TRUE(JsonObject().Empty());
  EXPECT_EQ(JsonArray().Text(), "[]");
  const std::string doc = JsonObject()
                              .Str("z_text", "a\"b")
                              .Int("count", -3)
                              .Int("big", uint64_t{18446744073709551615u})
                              .Bool("ok", true)
                              .Bool("no", false)
                              .Double("ratio", 0.1)
                              .Fixed("mbps", 2.0 / 3.0, 2)
                              .General("threshold", 0.123456, 4)
                              .Raw("list", JsonArray().Str("x").Int(7).Raw("{}").Text())
                              .Raw("inner", JsonObject().Int("a", 1).Text())
                              .Text();
  EXPECT_EQ(doc,
            "{\"z_text\":\"a\\\"b\",\"count\":-3,\"big\":18446744073709551615,\"ok\":true,\"no\":false,"
            "\"ratio\":0.1,\"mbps\":0.67,\"threshold\":0.1235,\"list\":[\"x\",7,{}],\"inner\":{\"a\":1}}");
  EXPECT_FALSE(nlohmann::json::parse(doc, nullptr, false).is_discarded());
  EXPECT_EQ(JsonStrings(std::vector<std::string>{"b", "a"}), "[\"b\",\"a\"]");
}

TEST(JsonObject, DoublesPrintAsTheirFormat) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  const Case cases[] = {
      {"shortest", JsonObject().Double("v", 1e-05).Text(), "{\"v\":1e-05}"},
      {"shortest whole", JsonObject().Double("v", 25.0).Text(), "{\"v\":25}"},
      {"fixed 0", JsonObject().Fixed("v", 79.5, 0).Text(), "{\"v\":80}"},
      {"fixed 1", JsonObject().Fixed("v", 12.345, 1).Text(), "{\"v\":12.3}"},
      {"general 4 large", JsonObject().General("v", 123456.0, 4).Text(), "{\"v\":1.235e+05}"},
      {"nan", JsonObject().Fixed("v", std::nan(""), 2).Text(), "{\"v\":null}"},
      {"inf", JsonObject().Double("v", HUGE_VAL).Text(), "{\"v\":null}"},
      {"-inf", JsonObject().General("v", -HUGE_VAL, 4).Text(), "{\"v\":null}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(JsonObject, EscapesControlCharactersInKeysAndTexts) {
  static constexpr char kRaw[] = "tab\tnl\ncr\rbell\x07nul\0esc\x1b";
  const std::string raw(kRaw, sizeof kRaw - 1);
  const std::string doc = JsonObject().Str(raw, raw).Text();
  for (char c : doc) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << doc;
  EXPECT_NE(doc.find("\\u0007"), std::string::npos) << doc;
  EXPECT_NE(doc.find("\\u0000"), std::string::npos) << doc;
  auto parsed = nlohmann::json::parse(doc, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << doc;
  EXPECT_EQ(parsed[raw], raw);
}

TEST(Format, NumbersAndTruncation) {
  EXPECT_EQ(FormatG4(25.0), "25");
  EXPECT_EQ(FormatG4(0.123456), "0.1235");
  EXPECT_EQ(FormatF2(2.5), "2.50");
  EXPECT_EQ(FormatFloat(0.5), "0.5");
  EXPECT_EQ(TruncateUTF8("aé", 2), "a");
  EXPECT_EQ(TruncateUTF8("abc", 5), "abc");
}

TEST(WithinOneEdit, Cases) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"ABC1234", "ABC1234", true},
      {"ABC1234", "ABC1284", true},   // replaced
      {"ABC1234", "ABC124", true},    // deleted
      {"ABC124", "ABC1234", true},    // inserted
      {"ABC1234", "XBC1234", true},   // at the start
      {"ABC1234", "ABC1235", true},   // at the end
      {"ABC1234", "ABD1284", false},  // two replaced
      {"ABC1234", "BC12345", false},  // one deleted, one inserted
      {"ABC1234", "ABC12", false},
      {"", "AB", false},
      {"ABC1234", "abc1234", false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(WithinOneEdit(tc.a, tc.b), tc.want) << tc.a << " / " << tc.b;
    EXPECT_EQ(WithinOneEdit(tc.b, tc.a), tc.want) << tc.b << " / " << tc.a;
  }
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

TEST(TimeFmt, RefusesDatesAndOffsetsThatDoNotExistAndInstantsOutOfRange) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"last representable year", "2262-04-10T00:00:00Z", true},
      {"first representable year", "1677-09-22T00:00:00Z", true},
      {"leap day", "2024-02-29T00:00:00Z", true},
      {"end of a long month", "2026-12-31T23:59:59Z", true},
      {"largest offset", "2026-06-01T00:00:00+23:59", true},
      {"year 9999", "9999-12-31T23:59:59Z", false},
      {"year 1000", "1000-01-01T00:00:00Z", false},
      {"year 9999 in the agent form", "9999-12-31 23:59:59 +0000 UTC", false},
      {"day 31 of a short month", "2026-04-31T00:00:00Z", false},
      {"day 31 of February", "2026-02-31T00:00:00Z", false},
      {"leap day of a common year", "2026-02-29T00:00:00Z", false},
      {"leap day of a century", "2100-02-29T00:00:00Z", false},
      {"offset hours out of range", "2026-06-01T00:00:00+99:00", false},
      {"offset minutes out of range", "2026-06-01T00:00:00+01:99", false},
      {"offset +99:99", "2026-06-01T00:00:00+99:99", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto t = ParseDBTime(k.text);
    EXPECT_EQ(t.has_value(), k.ok);
    // What parses reads back as the same instant.
    if (t) {
      EXPECT_EQ(ParseDBTime(FormatRFC3339(*t)), t);
    }
  }
  EXPECT_EQ(ParseDBTime("2024-02-29T12:00:00+02:00"), ParseDBTime("2024-02-29T10:00:00Z"));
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
