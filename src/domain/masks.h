#pragma once
// Motion ignore masks: what a stored mask set is, read the same way from the
// console, the platform and the store. A mask set is a JSON array of
// polygons, each an object whose "points" hold objects with the number
// keys "x" and "y" (single-precision fractions of the frame, origin top
// left). Nothing else of a sent mask set is kept: it is read into these
// records and written back from them, so an extra member of any shape or
// size never reaches the store, the motion gate or the platform.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace fp::domain {

struct Point {
  float X = 0;
  float Y = 0;
  bool operator==(const Point&) const = default;
};

// An ignore polygon in normalised frame coordinates.
struct Mask {
  std::vector<Point> Points;
  bool operator==(const Mask&) const = default;
};

// Far more than an operator draws or the heat map suggests, and small
// enough that the largest set (about 400 KB of text) is cheap to keep,
// render and send.
inline constexpr std::size_t kMaxMaskPolygons = 64;
inline constexpr std::size_t kMaxMaskPoints = 256;

// Found with Is in the error of a mask set over the bounds above.
const Error& ErrMasksTooLarge();

// The mask set of a JSON text. An empty text and "null" are no masks; a
// null polygon is an empty one and a null point is skipped; an absent or
// null "x" or "y" reads as 0; other members are ignored. A text that is not
// JSON (or is nested too deep to be read), a value of another shape, or a
// coordinate that is not a finite single-precision number fails; so do
// more than kMaxMaskPolygons polygons or a polygon of more than
// kMaxMaskPoints points (ErrMasksTooLarge).
Result<std::vector<Mask>> ParseMasks(std::string_view masks_json);
// The same reading of a value already parsed (a member of a larger
// document, already depth-checked).
Result<std::vector<Mask>> MasksFromJSON(const nlohmann::json& value);

// The masks as JSON: [{"points":[{"x":..,"y":..},...]},...], each number
// the shortest text that reads back as the same float.
std::string MarshalMasks(const std::vector<Mask>& masks);

// ParseMasks, then MarshalMasks: the only form in which a mask set is
// stored or sent.
Result<std::string> NormaliseMasks(std::string_view masks_json);

// A stored mask set, read as ParseMasks reads it except that a member it
// ignores may nest to any depth: a row an older build stored (which took
// any nesting) reads as the polygons it holds; the deep member is read past
// and never built. The bounds on polygons and points hold as for
// ParseMasks.
Result<std::vector<Mask>> ParseStoredMasks(std::string_view masks_json);
// ParseStoredMasks, then MarshalMasks.
Result<std::string> NormaliseStoredMasks(std::string_view masks_json);

}  // namespace fp::domain
