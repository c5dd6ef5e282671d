#include "storage/repositories/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "storage/repositories/events.h"
#include "storage/storage.h"
#include "telemetry/registry.h"
#include "testing/metric_readings.h"
#include "testing/tempdir.h"

namespace fp::repositories {
namespace {

// The store's figures over a real database: one pending plate event with a
// 3 MiB blob (less one byte) and 25 vehicle events sent just now; a store
// that fails leaves the figures without a sample.
TEST(EventsMetrics, ReadTheStore) {
  testing::TempDir t;
  auto store = storage::OpenWith(Context::Background(), t.file("state.db"), {});
  ASSERT_TRUE(store) << store.error().Text();
  auto events = NewEvents((*store)->DB());
  domain::Event big;
  big.ID = "big";
  big.DeviceID = "cam-1";
  big.Kind = "plate";
  big.CapturedAt = std::chrono::system_clock::now();
  big.BlobBytes = 3145727;
  big.BlobDir = "cam-1/big";
  ASSERT_TRUE(events.Insert(Context::Background(), big));
  for (int i = 0; i < 25; ++i) {
    domain::Event e = big;
    e.ID = "sent-" + std::to_string(i);
    e.Kind = "vehicle";
    e.BlobBytes = 0;
    ASSERT_TRUE(events.Insert(Context::Background(), e));
    ASSERT_TRUE(events.MarkSent(Context::Background(), e.ID));
  }
  telemetry::Registry reg;
  RegisterMetrics(reg, events);
  testing::ExpectRegistersWhatItLists(reg, EventsMetrics());
  testing::MetricReadings now(reg);
  EXPECT_EQ(now.Gauge("agent.storage.blobs_used_mb"), 2);
  EXPECT_EQ(now.Gauge("agent.storage.events_pending"), 1);
  EXPECT_EQ(now.Gauge("agent.upload.drain_rate_eps"), 2.5);
  auto by_kind = now.Of("agent.upload.events_by_kind_pending");
  ASSERT_EQ(by_kind.size(), 1u);
  EXPECT_EQ(by_kind[0].Labels->at("kind"), "plate");
  EXPECT_EQ(*by_kind[0].Gauge, 1);
  EXPECT_GE(now.Gauge("agent.upload.backlog_oldest_age_seconds"), 0);

  EXPECT_TRUE((*store)->Close());
  testing::MetricReadings failed(reg);
  for (const auto& spec : EventsMetrics()) EXPECT_TRUE(failed.Of(spec.Name).empty()) << spec.Name;
}

}  // namespace
}  // namespace fp::repositories
