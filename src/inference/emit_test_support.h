#pragma once
// Shared fixtures of the inference tests: a real state.db and pictures.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/audit.h"
#include "core/clock.h"
#include "storage/repositories/events.h"
#include "storage/repositories/test_util.h"
#include "storage/storage.h"
#include "testing/tempdir.h"
#include "inference/emit_types.h"

namespace fp::inference::testsupport {

// A w x h picture of one colour with a gradient, so the encoder has work.
inline Picture Solid(int w, int h, std::uint8_t b = 40, std::uint8_t g = 120, std::uint8_t r = 200) {
  std::vector<std::uint8_t> px(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      auto* p = &px[3 * (static_cast<size_t>(y) * w + x)];
      p[0] = b;
      p[1] = static_cast<std::uint8_t>(g + (x % 16));
      p[2] = r;
    }
  }
  return entitymanager::MakeCrop(w, h, std::move(px));
}

// The repositories' store fixture with an events repository on a manual
// clock.
class StoreFixture : public repositories::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    events_ = std::make_shared<repositories::EventsRepo>(store_->DB(), clock_);
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<repositories::EventsRepo> events_;
};

}  // namespace fp::inference::testsupport
