/*
 * Checks the depth bound from both sides, the partial build of ParseShallow, and error texts that
 * keep the input out. The parameterised suite runs the three bounded parsers over generated arrays
 * on either side of kMaxDepth; the other tests use handwritten text, with Nested supplying the
 * very deep members.
 */
#include "jsonpool/parse.h"

#include <gtest/gtest.h>

#include <string>

namespace fp::jsonpool {
namespace {

// n arrays, one inside the other, around a number.
std::string Nested(int n) { return std::string(n, '[') + "1" + std::string(n, ']'); }

struct DepthCase {
  std::string name;
  int depth;
  bool accepted;
};

class ParseDepth : public ::testing::TestWithParam<DepthCase> {};

TEST_P(ParseDepth, RefusesDocumentsDeeperThanTheBoundBeforeParsing) {
  const auto& c = GetParam();
  const std::string text = Nested(c.depth);
  // An accepted text is measured exactly. Past the bound the scan stops at the first excess
  // bracket, so 65 levels and 200000 levels both give 65.
  EXPECT_EQ(NestingDepth(text), c.accepted ? c.depth : kMaxDepth + 1);
  auto j = Parse(text);
  auto o = ParseOrdered(text);
  // The trailing word would make Parse fail; ParseFirst stops before it, so its value must still
  // equal the one Parse built.
  auto f = ParseFirst(text + " trailing");
  if (c.accepted) {
    ASSERT_TRUE(j) << j.error().Text();
    ASSERT_TRUE(o) << o.error().Text();
    ASSERT_TRUE(f) << f.error().Text();
    // What recurses over an accepted value is safe to call.
    EXPECT_EQ(j->dump(), text);
    EXPECT_EQ(o->dump(), text);
    EXPECT_EQ(*f, *j);
  } else {
    const std::string want = "JSON nested deeper than " + std::to_string(kMaxDepth) + " levels";
    ASSERT_FALSE(j);
    EXPECT_EQ(j.error().Text(), want);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().Text(), want);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().Text(), want);
  }
}

INSTANTIATE_TEST_SUITE_P(Depths, ParseDepth,
                         ::testing::Values(DepthCase{"one", 1, true}, DepthCase{"just_under", kMaxDepth - 1, true},
                                           DepthCase{"at_bound", kMaxDepth, true},
                                           DepthCase{"just_over", kMaxDepth + 1, false},
                                           DepthCase{"two_hundred_thousand", 200000, false}),
                         [](const auto& info) { return info.param.name; });

TEST(ParseDepth, BracketsInsideStringsDoNotCount) {
  // The escaped quote in the middle must not end the string: if it did, the 1000 braces after it
  // would count as nesting.
  const std::string deep_text = "\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"";
  EXPECT_EQ(NestingDepth("{\"k\":" + deep_text + "}"), 1);
  auto j = Parse("{\"k\":" + deep_text + "}");
  ASSERT_TRUE(j) << j.error().Text();
  // An escaped backslash ends before the quote, which then closes the string.
  EXPECT_EQ(NestingDepth(R"(["a\\",[[]]])"), 3);
  // Objects and arrays count alike.
  EXPECT_EQ(NestingDepth(R"({"a":[{"b":[]}]})"), 4);
  EXPECT_EQ(NestingDepth(""), 0);
}

// Only the outer levels are built: a member nested past them, however
// deep, is read past and dropped; what is kept reads as parsed.
TEST(ParseShallow, BuildsOnlyTheOuterLevels) {
  const struct {
    const char* name;
    std::string text, want;
  } cases[] = {
      {"shallow document whole", R"({"a":[1,{"b":2}]})", R"({"a":[1,{"b":2}]})"},
      {"deep member dropped", R"({"a":1,"n":)" + Nested(200000) + "}", R"({"a":1,"n":[[]]})"},
      {"deep array item dropped", "[1," + Nested(200000) + ",2]", "[1,[[]],2]"},
      {"container at the bound read as discarded", R"([[{"x":[1],"y":2}]])", R"([[{"x":<discarded>,"y":2}]])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With three levels kept, the object or array around Nested(200000) is the first, two of the
    // nested arrays are the second and third, and the next one is dropped, which leaves [[]].
    auto j = ParseShallow(c.text, 3);
    ASSERT_TRUE(j) << j.error().Text();
    EXPECT_LE(NestingDepth(j->dump()), 3);
    // The comparison is on text because a discarded member dumps as <discarded>, which is not JSON
    // and could not be parsed back.
    EXPECT_EQ(j->dump(), c.want);
  }
  auto bad = ParseShallow(R"({"token":"secret-123" oops})", 3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("invalid JSON at byte ", 0), 0u) << bad.error().Text();
  // Only the depth rule is relaxed: a second value after the first is still an error.
  EXPECT_FALSE(ParseShallow("[1] [2]", 3));
}

TEST(ParseErrors, NameTheByteNotTheInput) {
  auto bad = Parse(R"({"token":"secret-123" oops})");
  ASSERT_FALSE(bad);
  // A match at position 0 makes this a prefix test, leaving the byte number open.
  EXPECT_EQ(bad.error().Text().rfind("invalid JSON at byte ", 0), 0u) << bad.error().Text();
  EXPECT_EQ(bad.error().Text().find("secret"), std::string::npos);
  // Empty text holds no value, so it is an error rather than null.
  EXPECT_FALSE(Parse(""));
  EXPECT_FALSE(Parse("[1] [2]"));
  auto first = ParseFirst("[1] [2]");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->dump(), "[1]");
}

}  // namespace
}  // namespace fp::jsonpool
