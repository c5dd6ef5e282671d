#include "eventupload/metrics.h"

#include <gtest/gtest.h>

#include <memory>

#include "eventupload/aging.h"
#include "eventupload/service.h"
#include "eventupload/test_support.h"
#include "telemetry/registry.h"
#include "testing/metric_readings.h"

namespace fp::eventupload {
namespace {

using namespace std::chrono_literals;

using testsupport::kT0;

class EventUploadMetrics : public testsupport::EventStoreTest {};

// A service that has not run yet: no worker busy, no rate resolved, no
// upload in flight or waited for.
TEST_F(EventUploadMetrics, ReadTheService) {
  ServiceOptions o;
  o.Events = repo_;
  std::shared_ptr<const Service> svc = NewService(std::move(o));
  telemetry::Registry reg;
  RegisterMetrics(reg, svc);
  testing::ExpectRegistersWhatItLists(reg, UploadMetrics());
  testing::MetricReadings now(reg);
  for (auto name : {"agent.upload.workers_active", "agent.eventupload.rate_limit_eps_effective",
                    "agent.eventupload.in_flight", "agent.eventupload.acquire_wait_ms_p99"}) {
    EXPECT_EQ(now.Gauge(name), 0) << name;
  }
}

// The aging's count of expired events, as each pass adds to it.
TEST_F(EventUploadMetrics, AgingCountsTheExpired) {
  AddEvent("aa11e1", kT0 - 8 * 24h);
  AddEvent("bb22e2", kT0 - 8 * 24h);
  AddEvent("cc33fresh", kT0 - 1h);
  AgingOptions o;
  o.Events = repo_;
  o.Clock = clock_;
  std::shared_ptr<Aging> aging = NewAging(std::move(o));
  telemetry::Registry reg;
  RegisterMetrics(reg, std::shared_ptr<const Aging>(aging));
  testing::ExpectRegistersWhatItLists(reg, AgingMetrics());
  EXPECT_EQ(testing::MetricReadings(reg).Counter("agent.upload.events_expired_total"), 0);
  aging->Tick(Context::Background());
  EXPECT_EQ(testing::MetricReadings(reg).Counter("agent.upload.events_expired_total"), 2);
}

}  // namespace
}  // namespace fp::eventupload
