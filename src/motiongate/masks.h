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

}  // namespace fp::motiongate
