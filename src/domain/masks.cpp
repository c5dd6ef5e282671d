#include "domain/masks.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "jsonpool/parse.h"

namespace fp::domain {

FP_DEFINE_SENTINEL(ErrMasksTooLarge, "masks: too large")

namespace {

// A coordinate as the motion gate reads it: a finite number that fits a
// float (a larger one would not convert), or 0 when absent or null.
Result<float> Coordinate(const nlohmann::json& point, const char* key) {
  auto it = point.find(key);
  if (it == point.end() || it->is_null()) return 0.0f;
  if (!it->is_number()) return Fail(fmt::format("masks: {} is not a number", key));
  const double v = it->get<double>();
  if (!std::isfinite(v) || std::fabs(v) > std::numeric_limits<float>::max()) {
    return Fail(fmt::format("masks: {} is not a finite single-precision number", key));
  }
  return static_cast<float>(v);
}

}  // namespace

Result<std::vector<Mask>> MasksFromJSON(const nlohmann::json& doc) {
  std::vector<Mask> out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) return Fail("masks: not a JSON array");
  if (doc.size() > kMaxMaskPolygons) {
    return Fail(ErrMasksTooLarge().With(
        Error(fmt::format("{} polygons, at most {}", doc.size(), kMaxMaskPolygons))));
  }
  out.reserve(doc.size());
  for (const auto& poly : doc) {
    Mask m;
    if (!poly.is_null()) {
      if (!poly.is_object()) return Fail("masks: polygon is not a JSON object");
      auto pts = poly.find("points");
      if (pts != poly.end() && !pts->is_null()) {
        if (!pts->is_array()) return Fail("masks: points is not a JSON array");
        if (pts->size() > kMaxMaskPoints) {
          return Fail(ErrMasksTooLarge().With(
              Error(fmt::format("a polygon of {} points, at most {}", pts->size(), kMaxMaskPoints))));
        }
        m.Points.reserve(pts->size());
        for (const auto& p : *pts) {
          if (p.is_null()) continue;
          if (!p.is_object()) return Fail("masks: point is not a JSON object");
          auto x = Coordinate(p, "x");
          if (!x) return Fail(x.error());
          auto y = Coordinate(p, "y");
          if (!y) return Fail(y.error());
          m.Points.push_back(Point{*x, *y});
        }
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::vector<Mask>> ParseMasks(std::string_view masks_json) {
  if (masks_json.empty()) return std::vector<Mask>{};
  auto doc = jsonpool::Parse(masks_json);
  if (!doc) return FailWrap("masks", doc.error());
  return MasksFromJSON(*doc);
}

std::string MarshalMasks(const std::vector<Mask>& masks) {
  std::string out = "[";
  for (std::size_t i = 0; i < masks.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"points\":[";
    for (std::size_t j = 0; j < masks[i].Points.size(); ++j) {
      if (j > 0) out += ',';
      const Point& p = masks[i].Points[j];
      // Shortest text that reads back as the same float.
      out += fmt::format("{{\"x\":{},\"y\":{}}}", p.X, p.Y);
    }
    out += "]}";
  }
  out += ']';
  return out;
}

Result<std::string> NormaliseMasks(std::string_view masks_json) {
  auto masks = ParseMasks(masks_json);
  if (!masks) return Fail(masks.error());
  return MarshalMasks(*masks);
}

Result<std::vector<Mask>> ParseStoredMasks(std::string_view masks_json) {
  // The set, a polygon, its points, a point: nothing deeper is read. A
  // container where a coordinate belongs reads as discarded, which is not
  // a number, so it fails as it does in ParseMasks.
  constexpr int kGeometryDepth = 4;
  if (masks_json.empty()) return std::vector<Mask>{};
  auto doc = jsonpool::ParseShallow(masks_json, kGeometryDepth);
  if (!doc) return FailWrap("masks", doc.error());
  return MasksFromJSON(*doc);
}

Result<std::string> NormaliseStoredMasks(std::string_view masks_json) {
  auto masks = ParseStoredMasks(masks_json);
  if (!masks) return Fail(masks.error());
  return MarshalMasks(*masks);
}

}  // namespace fp::domain
