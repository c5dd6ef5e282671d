/*
 * Runs one table of mask texts through both normalising readers, the strict one and the one for
 * stored rows. Each case gives the text expected back, or an empty string where the input must be
 * refused; a separate field overrides this for stored rows, which tolerate deep nesting in ignored
 * members. Points and Polygons build inputs exactly at and one past the size bounds.
 */
#include "domain/masks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace fp::domain {
namespace {

std::string Points(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += std::string(i > 0 ? "," : "") + R"({"x":0.5,"y":0.5})";
  return "[" + out + "]";
}

// With n at kMaxMaskPolygons, 64, the set is accepted and comes back unchanged; with 65 it is
// refused as too large.
std::string Polygons(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += std::string(i > 0 ? "," : "") + R"({"points":[]})";
  return "[" + out + "]";
}

struct Case {
  std::string name;
  std::string in;
  // Empty can stand for refusal because an accepted set is never empty text: even no masks are
  // written as "[]".
  std::string stored;  // empty: refused
  bool too_large = false;
  // What a stored row of the text reads as, where that differs (depth
  // alone refuses no stored row).
  std::optional<std::string> row = std::nullopt;
};

class Normalise : public ::testing::TestWithParam<Case> {};

TEST_P(Normalise, KeepsOnlyPolygonsOfPointsWithinTheBounds) {
  const Case& c = GetParam();
  {
    // The stored reading is checked first because the strict half below returns early for a
    // refused text, and some of those texts are still valid as stored rows.
    SCOPED_TRACE("stored row");
    const std::string want = c.row.value_or(c.stored);
    auto row = NormaliseStoredMasks(c.in);
    if (want.empty()) {
      ASSERT_FALSE(row) << *row;
      // Compared with the flag in both directions, so a malformed text reported as too large fails
      // just as an oversized one reported as malformed does.
      EXPECT_EQ(Is(row.error(), ErrMasksTooLarge()), c.too_large) << row.error().Text();
    } else {
      ASSERT_TRUE(row) << row.error().Text();
      EXPECT_EQ(*row, want);
    }
  }
  auto got = NormaliseMasks(c.in);
  if (c.stored.empty()) {
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(Is(got.error(), ErrMasksTooLarge()), c.too_large) << got.error().Text();
    return;
  }
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, c.stored);
  // The stored form reads back as itself.
  EXPECT_EQ(*NormaliseMasks(*got), *got);
}

// The last argument turns each case name into part of the test name, so names must be unique and
// use only letters, digits and underscores. In null_parts, the null polygon stays as an empty one,
// the null point disappears, and the point with a null x becomes 0,0.
INSTANTIATE_TEST_SUITE_P(
    Sets, Normalise,
    ::testing::Values(
        Case{"empty_list", "[]", "[]"}, Case{"null", "null", "[]"}, Case{"empty_text", "", "[]"},
        Case{"plain", R"([{"points":[{"x":0.1,"y":0.2},{"x":1,"y":0}]}])",
             R"([{"points":[{"x":0.1,"y":0.2},{"x":1,"y":0}]}])"},
        // What a mask is not is dropped, however it is nested.
        Case{"extra_members", R"([{"points":[{"x":0.25,"y":0.5,"z":{"a":[[1]]}}],"label":{"deep":[[[{}]]]}}])",
             R"([{"points":[{"x":0.25,"y":0.5}]}])"},
        Case{"null_parts", R"([null,{"points":null},{"points":[null,{"x":null}]},{}])",
             R"([{"points":[]},{"points":[]},{"points":[{"x":0,"y":0}]},{"points":[]}])"},
        Case{"object", "{}", ""}, Case{"string", R"("masks")", ""}, Case{"number", "3", ""},
        Case{"points_not_a_list", R"([{"points":3}])", ""},
        Case{"coordinate_text", R"([{"points":[{"x":"0.1","y":0}]}])", ""},
        Case{"coordinate_beyond_a_float", R"([{"points":[{"x":1e39,"y":0}]}])", ""},
        Case{"not_json", "[{", ""},
        Case{"nested_too_deep", R"([{"points":[],"n":)" + std::string(200000, '[') + std::string(200000, ']') + "}]",
             "", false, R"([{"points":[]}])"},
        Case{"point_member_nested_too_deep",
             R"([{"points":[{"x":0.5,"n":)" + std::string(200000, '[') + std::string(200000, ']') + R"(,"y":1}]}])", "",
             false, R"([{"points":[{"x":0.5,"y":1}]}])"},
        Case{"coordinate_a_list", R"([{"points":[{"x":[0.1],"y":0}]}])", ""},
        Case{"polygons_at_bound", Polygons(kMaxMaskPolygons), Polygons(kMaxMaskPolygons)},
        Case{"polygons_over_bound", Polygons(kMaxMaskPolygons + 1), "", true},
        Case{"points_at_bound", R"([{"points":)" + Points(kMaxMaskPoints) + "}]",
             R"([{"points":)" + Points(kMaxMaskPoints) + "}]"},
        Case{"points_over_bound", R"([{"points":)" + Points(kMaxMaskPoints + 1) + "}]", "", true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace fp::domain
