#pragma once
// For the tuning tests: the repositories' fresh state.db in a temporary
// directory, with a manual clock for the repositories over it, and
// statistics buckets as the aggregator writes them.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "inference/tuning/stats.h"
#include "storage/repositories/test_util.h"

namespace fp::tuning {

// A fixture that builds more on the database calls StateDBTest::SetUp()
// first, under ASSERT_NO_FATAL_FAILURE.
class StateDBTest : public repositories::StoreTest {
 protected:
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

// One bucket of `samples` detections of the camera's detector observed at
// `at`; every other figure is zero.
inline StatsBucket Bucket(std::string device_id, std::string detector, SysTime at, int64_t samples) {
  StatsBucket b;
  b.DeviceID = std::move(device_id);
  b.Detector = std::move(detector);
  b.ObservedAt = at;
  b.SampleCount = samples;
  return b;
}

}  // namespace fp::tuning
