/*
 * Checks the overlap measure by itself, then the duplicate filter through sequences of Allow calls
 * with made-up capture times. The filter reads no clock, so the tests need no waiting. Each test
 * starts with a new Dedup, as what Allow answers depends on the entries it accepted earlier.
 */
#include "inference/dedup.h"

#include <gtest/gtest.h>

#include <string>

namespace fp::inference {
namespace {

using namespace std::chrono_literals;

const SysTime kT0 = SysTime{} + std::chrono::hours(24 * 365 * 56);

// Boxes far apart from each other, so only the text can make a duplicate.
Rect Slot(int i) { return Rect{0.09f * static_cast<float>(i), 0.8f, 0.05f, 0.05f}; }

DedupEntry Plate(std::string text, int slot, Duration at, std::string device = "cam-1") {
  return DedupEntry{std::move(device), "plate", Slot(slot), std::move(text), kT0 + std::chrono::duration_cast<SysTime::duration>(at)};
}

TEST(IoUTest, Cases) {
  struct Case {
    const char* name;
    Rect a, b;
    float want;
  } cases[] = {
      {"same box", {0.1f, 0.1f, 0.5f, 0.5f}, {0.1f, 0.1f, 0.5f, 0.5f}, 1.0f},
      {"half", {0, 0, 0.5f, 0.5f}, {0, 0, 0.5f, 0.25f}, 0.5f},
      {"three eighths", {0, 0, 0.5f, 0.5f}, {0, 0, 0.5f, 0.1875f}, 0.375f},
      {"touching edges", {0, 0, 0.5f, 0.5f}, {0.5f, 0, 0.5f, 0.5f}, 0.0f},
      {"apart", {0, 0, 0.1f, 0.1f}, {0.5f, 0.5f, 0.1f, 0.1f}, 0.0f},
      {"empty boxes", {0.2f, 0.2f, 0, 0}, {0.2f, 0.2f, 0, 0}, 0.0f},
  };
  // Both argument orders are tried because the overlap must be symmetric.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_FLOAT_EQ(IoU(tc.a, tc.b), tc.want);
    EXPECT_FLOAT_EQ(IoU(tc.b, tc.a), tc.want);
  }
}

TEST(DedupTest, SecondReadingCases) {
  struct Case {
    const char* name;
    DedupEntry second;
    // The first reading is at kT0 with a box of area 0.25. At exactly 5 s the cutoff equals kT0
    // and the entry still counts. A box of height 0.25 gives 0.125 / 0.25 = 0.5, a duplicate;
    // height 0.24 gives 0.48 and passes.
    bool allowed;
  } cases[] = {
      {"same text other case 4.9 s later", Plate("abc1d23", 1, 4900ms), false},
      {"same text exactly 5 s later", Plate("ABC1D23", 1, 5s), false},
      {"same text 5.1 s later", Plate("abc1d23", 1, 5100ms), true},
      {"other text, far box", Plate("XYZ9876", 1, 1s), true},
      {"same text other camera", Plate("ABC1D23", 1, 1s, "cam-2"), true},
      {"other text, box at IoU 0.5", {"cam-1", "plate", {0, 0, 0.5f, 0.25f}, "XYZ9876", kT0 + 1s}, false},
      {"other text, box just under IoU 0.5", {"cam-1", "plate", {0, 0, 0.5f, 0.24f}, "XYZ9876", kT0 + 1s}, true},
      {"empty text, far box", Plate("", 1, 1s), true},
      {"earlier reading handled late", Plate("ABC1D23", 1, -10s), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Dedup d;
    ASSERT_TRUE(d.Allow({"cam-1", "plate", {0, 0, 0.5f, 0.5f}, "ABC1D23", kT0}));
    EXPECT_EQ(d.Allow(tc.second), tc.allowed);
  }
}

TEST(DedupTest, TextCountsOnlyForPlates) {
  Dedup d;
  ASSERT_TRUE(d.Allow({"cam-1", "vehicle", Slot(0), "ABC1D23", kT0}));
  EXPECT_TRUE(d.Allow({"cam-1", "vehicle", Slot(1), "abc1d23", kT0 + 1s}));
  EXPECT_FALSE(d.Allow({"cam-1", "vehicle", Slot(1), "", kT0 + 2s})) << "overlapping box";
}

TEST(DedupTest, DuplicateIsNotRemembered) {
  Dedup d;
  ASSERT_TRUE(d.Allow(Plate("ABC1D23", 0, 0s)));
  EXPECT_FALSE(d.Allow(Plate("ABC1D23", 1, 4s)));
  // Only the first reading was stored, and it is now more than 5 s old.
  EXPECT_TRUE(d.Allow(Plate("ABC1D23", 2, 5500ms)));
}

TEST(DedupTest, EleventhReadingEvictsOldest) {
  Dedup d;
  for (int i = 0; i < 11; ++i) {
    ASSERT_TRUE(d.Allow(Plate("PLT000" + std::to_string(i), i, std::chrono::milliseconds(100 * i))));
  }
  EXPECT_TRUE(d.Allow(Plate("plt0000", 0, 2s))) << "the oldest of the ten was dropped";
  // Accepting "plt0000" again pushed out "PLT0001", so "PLT0002" is now the oldest entry left.
  // Slot 11 is unused, so only the text can match.
  EXPECT_FALSE(d.Allow(Plate("plt0002", 11, 2s))) << "the rest are kept";
}

}  // namespace
}  // namespace fp::inference
