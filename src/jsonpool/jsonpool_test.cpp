/*
 * Pins the exact text Marshal produces and the way its buffers return to the pool. The tests of
 * the output go through the process-wide pool, while those that check Idle build a Pool of their
 * own, so the count reflects only their own calls.
 */
#include "jsonpool/jsonpool.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace fp::jsonpool {
namespace {

TEST(Marshal, SortedKeysEscapesAndNoNewline) {
  std::map<std::string, int> m{{"b", 1}, {"a", 2}};
  auto out = Marshal(m);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, R"({"a":2,"b":1})");

  auto s = Marshal(std::string("a<b"));
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, R"("a\u003cb")");

  nlohmann::json j = {{"k<&>", "x > y & z"}, {"n", nullptr}, {"list", {1, 2.5, true}}, {"nl", "a\nb\"c"}};
  auto t = Marshal(j);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, R"({"k\u003c\u0026\u003e":"x \u003e y \u0026 z","list":[1,2.5,true],"n":null,"nl":"a\nb\"c"})");
  EXPECT_EQ(nlohmann::json::parse(*t)["k<&>"], "x > y & z");
}

TEST(Marshal, InvalidUTF8IsReplacedNotFatal) {
  auto out = Marshal(std::string("ok\xff"));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "\"ok\xEF\xBF\xBD\"");
}

// Its conversion throws, so the failure comes from the assignment in the Marshal template.
struct NoJSON {};
void to_json(nlohmann::json&, const NoJSON&) { throw std::runtime_error("cannot encode"); }

TEST(Marshal, EncodingErrorReturnsBufferAndError) {
  Pool p;
  auto bad = p.Marshal(NoJSON{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "jsonpool: encode: cannot encode");
  auto ok = p.Marshal(nlohmann::json(1));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "1");
  // The failed call never reached Take, so the one idle buffer is what the successful call gave
  // back.
  EXPECT_EQ(p.Idle(), 1u);
}

TEST(Pool, ConcurrentCallersGetTheirOwnResults) {
  Pool p;
  std::vector<std::thread> ts;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        nlohmann::json j = {{"t", t}, {"i", i}, {"s", std::string(static_cast<std::size_t>(i % 50), 'x')}};
        auto out = p.Marshal(j);
        if (!out || nlohmann::json::parse(*out) != j) ++bad;
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(bad.load(), 0);
  // A buffer is made only when none is idle, and a thread holds one at a time, so four threads
  // leave at most four.
  EXPECT_LE(p.Idle(), 4u);
  EXPECT_GE(p.Idle(), 1u);
}

}  // namespace
}  // namespace fp::jsonpool
