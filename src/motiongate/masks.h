#pragma once
// Ignore masks: parsing the stored masks JSON, reading a camera's masks and
// rendering them into a per-pixel bitmap.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "domain/geometry.h"
#include "domain/masks.h"

namespace fp::motiongate {

// The mask records and their one reading live with the other shared
// records: the console and the platform sync store masks in the same form.
using domain::Mask;
using domain::Point;
using domain::ParseMasks;
using domain::MarshalMasks;

// What the mask store keeps for one (device, stream): the masks JSON and
// where it came from.
struct StoredMasks {
  std::string JSON = "[]";
  std::string Source;
};

// The camera-mask repository, as the gate sees it. No row gives "[]".
class MaskStore {
 public:
  virtual ~MaskStore() = default;
  virtual Result<StoredMasks> Get(const Context& ctx, std::string_view deviceID, std::string_view stream) = 0;
};

// A MaskStore over a plain function (start-up adapts the repository with it).
using MaskGetFunc = std::function<Result<StoredMasks>(const Context&, std::string_view, std::string_view)>;
std::shared_ptr<MaskStore> MaskStoreFunc(MaskGetFunc f);

class MaskProvider {
 public:
  virtual ~MaskProvider() = default;
  virtual std::vector<Mask> MasksFor(std::string_view deviceID, std::string_view stream) = 0;
};

// Reads the stream's own masks, else the device-wide ones stored under the
// empty stream name. A store or parse error means no masks.
std::shared_ptr<MaskProvider> NewRepoMaskProvider(std::shared_ptr<MaskStore> store);

// w*h bytes, 1 inside some mask with at least three points; none when the
// size is empty or no mask has three points.
std::optional<std::vector<std::uint8_t>> RenderMaskBitmap(const std::vector<Mask>& masks, int w, int h);

// Masks are drawn over the whole picture, while a task may see only a part
// of it. A window is that part in pixels of the whole picture rendered at
// the frame's scale: the picture's size, and the frame's place and size in
// it.
struct MaskWindow {
  int PictureW = 0, PictureH = 0;
  int X = 0, Y = 0, W = 0, H = 0;
  bool operator==(const MaskWindow&) const = default;
};

// The window of a frame of w x h pixels that shows region (fractions of
// the whole picture, as Frame::Region gives it).
MaskWindow WindowOf(const domain::Rect& region, int w, int h);

// The window's part of the bitmap RenderMaskBitmap gives for the whole
// picture: W*H bytes, the same pixel for pixel; none as there.
std::optional<std::vector<std::uint8_t>> RenderMaskWindow(const std::vector<Mask>& masks, const MaskWindow& win);

}  // namespace fp::motiongate
