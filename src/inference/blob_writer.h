#pragma once
// The event blob directory: <base>/<id[0:2]>/<id[2:4]>/<id>/ holding
// "snapshot.jpg", "crop-<name>.jpg" per crop and, for faces,
// "face-embedding.json". Every file goes through fp::AtomicWriteFile (mode
// 0600): synced, then renamed into place, so a reader never sees half a
// picture and a file is on disk before the row that points at it.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "inference/emit_types.h"

namespace fp::inference {

inline constexpr int kDefaultJPEGQuality = 90;
// Pictures smaller than this on either side carry no id stamp.
inline constexpr int kStampMinSide = 80;

// Keeps 0-9, a-z and "_", lower-cases A-Z, drops every other byte; an empty
// result becomes "crop". The result can never leave the event directory.
std::string SanitizeCropName(std::string_view name);

// The relative blob directory of an event id: "3f/a9/3fa9...".
std::string BlobDirFor(std::string_view id);

// Creates the event directory <base>/<rel> (mode 0700) and syncs every
// directory from its parent up to base, so the new entries that lead to it
// survive a power loss together with the files written into it next.
// Errors: "mkdir <dir>: ..." or "sync <dir>: ...".
Status MakeEventDir(const std::string& base, const std::string& rel);

// An RGBA picture (alpha 255) from packed BGR; "invalid frame" when the
// width or height is not positive or the bytes are short.
Result<std::vector<std::uint8_t>> ToRGBA(const Picture& p);

// Stamps the id in white on a translucent black box in the bottom right
// corner of an RGBA picture; pictures under 80 pixels on a side stay as
// they are.
void StampEventID(std::vector<std::uint8_t>& rgba, int width, int height, std::string_view id);

// JPEG of an RGBA picture.
Result<std::string> EncodeJPEG(const std::vector<std::uint8_t>& rgba, int width, int height, int quality);

// {"dim":n,"embedding":[...]}.
Result<std::string> FaceEmbeddingJSON(const std::vector<float>& embedding);

// Sets the payload's "crops" key to the names (keys sorted). An empty
// payload becomes {"crops":[...]}; a payload that is not a JSON object is
// returned unchanged.
std::string InjectCropsKey(std::string_view payload, const std::vector<std::string>& names);

// A single-precision value as the double whose shortest text is the
// float's shortest text (0.7f is written as 0.7, not 0.699999988).
double F32(float v);

}  // namespace fp::inference
