#pragma once
// The part of the camera's picture a JPEG shows, carried inside the JPEG as
// a comment segment right after its start marker: a snapshot cut to a
// task's region of interest says which part it is, and the two are replaced
// together. The console's mask editor draws over such a snapshot and places
// the points in the whole picture, where masks are kept.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "domain/geometry.h"

namespace fp::domain {

// The JPEG with a comment naming region ("picture-region X,Y,W,H"); the
// whole picture (0, 0, 1, 1) adds nothing. A text that is no JPEG is
// returned unchanged.
std::string WithPictureRegion(std::span<const unsigned char> jpeg, const Rect& region);

// The region a JPEG names in its first segment, as "X,Y,W,H" (the text of
// the console's "X-Snapshot-Region" header); none for a JPEG that names
// none or names one that is not a part of a picture.
std::optional<std::string> PictureRegionText(std::string_view jpeg);

// The same, read.
std::optional<Rect> PictureRegionOf(std::string_view jpeg);

}  // namespace fp::domain
