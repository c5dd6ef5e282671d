/*
 * Drives loggers through a CaptureWriter and checks the captured lines. JSON records are parsed
 * back and compared by field, while text records are matched in part or by pattern, since the time
 * differs on each run.
 */
#include "logging/logger.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

namespace fp::logging {
namespace {

TEST(Logger, LevelFiltersAndJSONShape) {
  auto w = std::make_shared<CaptureWriter>();
  auto l = New("warn", "json", w);
  ASSERT_TRUE(l);
  l->Info("dropped");
  l->Debug("dropped");
  // Warn equals the configured level and passes, because the threshold itself is included.
  l->Component("auditbus").Warn("kept", {{"count", 3}, {"error", fp::Error("boom")}, {"d", std::chrono::milliseconds(2)}});
  l->Error("also kept");
  auto lines = w->Lines();
  ASSERT_EQ(lines.size(), 2u);
  // ordered_json keeps the keys as written; the plain type would sort them and hide the order
  // under test.
  auto j = nlohmann::ordered_json::parse(lines[0]);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "component", "count", "error", "d"}));
  EXPECT_EQ(j["level"], "WARN");
  EXPECT_EQ(j["component"], "auditbus");
  EXPECT_EQ(j["error"], "boom");
  EXPECT_EQ(j["d"], 2000000);
}

TEST(Logger, InvalidNamesFailLevelFirst) {
  auto a = New("Info", "json");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "invalid log level \"Info\"");
  // Both names are wrong here, and only the level is reported.
  auto b = New("loud", "xml");
  EXPECT_EQ(b.error().Text(), "invalid log level \"loud\"");
  auto c = New("info", "xml");
  EXPECT_EQ(c.error().Text(), "invalid log format \"xml\"");
}

TEST(Logger, TextFormatQuotesWhenNeeded) {
  auto w = std::make_shared<CaptureWriter>();
  auto l = New("debug", "text", w);
  l->Info("hello world", {{"k", "a b"}, {"n", 1}, {"d", std::chrono::milliseconds(1500)}});
  auto line = w->Lines().at(0);
  // The match starts at the level, past the changing time. 1500 ms is over a second, so it prints
  // in seconds.
  EXPECT_NE(line.find("level=INFO msg=\"hello world\" k=\"a b\" n=1 d=1.5s"), std::string::npos) << line;
}

TEST(Logger, TextTimeHasMilliseconds) {
  auto w = std::make_shared<CaptureWriter>();
  auto l = New("info", "text", w);
  ASSERT_TRUE(l);
  l->Info("x");
  auto line = w->Lines().at(0);
  // The zone may be Z or an offset, depending on where the test runs.
  EXPECT_TRUE(std::regex_search(line, std::regex(R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=INFO msg=x$)")))
      << line;
}

TEST(Logger, DefaultIsReplaceable) {
  auto w = std::make_shared<CaptureWriter>();
  auto l = New("info", "json", w);
  ASSERT_TRUE(l);
  // The previous default is put back below, so tests that run later in this process do not log
  // into w.
  Logger before = Default();
  SetDefault(*l);
  Default().Component("auditbus").Info("via default", {{"n", 1}});
  SetDefault(before);
  auto lines = w->Lines();
  ASSERT_EQ(lines.size(), 1u);
  auto j = nlohmann::ordered_json::parse(lines[0]);
  EXPECT_EQ(j["msg"], "via default");
  EXPECT_EQ(j.begin().key(), "time");
  EXPECT_EQ(j["component"], "auditbus");
}

}  // namespace
}  // namespace fp::logging
