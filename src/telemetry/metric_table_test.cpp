/*
 * Registers a table of four rows against a registry that already holds one of the names, with the
 * default logger swapped for a capturing one. It then checks which names were registered, what
 * their collectors read and what was logged.
 */
#include "telemetry/metric_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "logging/logger.h"

namespace fp::telemetry {
namespace {

struct Counts {
  std::atomic<int64_t> Seen{0};
};

// The refused rows, the first by its taken name and the third by its zero period, each stand
// before a valid one, which shows that a refusal does not end the loop.
const MetricRow<const Counts> kRows[] = {
    {{"agent.taken", 5}, [](const Counts& c, const Context&) { return OneCounter(c.Seen.load()); }},
    {{"agent.seen_total", 10}, [](const Counts& c, const Context&) { return OneCounter(c.Seen.load()); }},
    {{"agent.no_period", 0}, [](const Counts&, const Context&) { return OneGauge(1); }},
    {{"agent.seen_half", 10, true},
     [](const Counts& c, const Context&) { return OneGauge(static_cast<double>(c.Seen.load()) / 2); }},
};

// Every row is registered over the owner it reads; a row the registry
// refuses is logged at warn with its name, once, and the rows after it
// still register.
TEST(MetricTable, RegistersEveryRowAndLogsEachRefusal) {
  Registry reg;
  // The value -1 marks this first definition: reading it back later proves that the table's row
  // did not replace it.
  ASSERT_TRUE(reg.Register({"agent.taken", std::chrono::seconds(1), [](const Context&) { return OneGauge(-1); }}));
  auto counts = std::make_shared<Counts>();
  auto logs = std::make_shared<logging::CaptureWriter>();
  // The default logger is shared by the process, so it is put back right after the registration,
  // before any check can end the test.
  const logging::Logger before = logging::Default();
  logging::SetDefault(logging::Logger(logging::Level::Info, logging::Format::JSON, logs));
  RegisterRows(reg, kRows, counts);
  logging::SetDefault(before);

  EXPECT_EQ(reg.Names(), (std::vector<std::string>{"agent.seen_half", "agent.seen_total", "agent.taken"}));
  // Set after registering, so the readings 6 and 6 / 2 = 3 show that the collectors read the owner
  // at snapshot time.
  counts->Seen = 6;
  std::map<std::string, double> got;
  for (const auto& m : reg.Snapshot(Context::Background())) got[m.Name] = m.Gauge ? *m.Gauge : *m.Counter;
  EXPECT_EQ(got, (std::map<std::string, double>{{"agent.seen_half", 3}, {"agent.seen_total", 6}, {"agent.taken", -1}}));

  auto lines = logs->Lines();
  ASSERT_EQ(lines.size(), 2u) << logs->Text();
  // Warnings come in table order.
  for (auto [line, name] : {std::pair{lines[0], "agent.taken"}, std::pair{lines[1], "agent.no_period"}}) {
    EXPECT_NE(line.find("\"level\":\"WARN\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"msg\":\"metric not registered\""), std::string::npos) << line;
    EXPECT_NE(line.find(std::string("\"metric\":\"") + name + "\""), std::string::npos) << line;
  }
  EXPECT_NE(lines[0].find("already registered"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace fp::telemetry
