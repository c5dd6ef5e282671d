#pragma once
// The motion detector: boxes where a frame differs from a slowly learned
// background of its stream, outside the camera's ignore masks.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "motiongate/knobs.h"
#include "motiongate/masks.h"
#include "motiongate/planner.h"
#include "streamcapture/frame.h"

struct mg_ctx;

namespace fp::motiongate {

class Detector {
 public:
  virtual ~Detector() = default;
  // The frame stays owned by the caller.
  virtual Result<std::vector<Region>> Detect(std::string_view deviceID, std::string_view stream,
                                             const streamcapture::Frame* frame) = 0;
};

struct Config {
  double LearnRate = 0;      // weight of a new frame in the running background
  double DiffThreshold = 0;  // grey-level difference above which a pixel changed
  double MinAreaFrac = 0;    // smallest accepted box, fraction of the working image
  int DilateIter = 0;
};

// Boxes a frame yields at most.
inline constexpr int kMaxBoxes = 64;
// How long a rendered mask bitmap is reused before the masks are read again.
inline constexpr std::chrono::seconds kMaskCacheTTL{10};

// Sentinel texts of Detect's errors.
const Error& ErrInvalidFrame();
const Error& ErrDetectFailed();

class realDetector final : public Detector {
 public:
  realDetector(Config cfg, std::shared_ptr<MaskProvider> mp, std::shared_ptr<KnobProvider> kp,
               std::shared_ptr<Clock> clock);
  ~realDetector() override;
  realDetector(const realDetector&) = delete;
  realDetector& operator=(const realDetector&) = delete;

  Result<std::vector<Region>> Detect(std::string_view deviceID, std::string_view stream,
                                     const streamcapture::Frame* frame) override;

 private:
  struct nativeCtx {
    std::mutex mu;  // one native step at a time per stream
    mg_ctx* ctx = nullptr;
  };
  struct maskEntry {
    std::shared_ptr<const std::vector<std::uint8_t>> bmp;  // none: no mask applies
    MaskWindow win;
    SteadyTime renderedAt{};
  };

  nativeCtx* contextFor(std::string_view deviceID, std::string_view stream);
  // The masks of the stream as the frame's window of the picture shows them.
  std::shared_ptr<const std::vector<std::uint8_t>> maskFor(std::string_view deviceID, std::string_view stream,
                                                           const MaskWindow& win);

  const Config cfg_;
  const std::shared_ptr<MaskProvider> mp_;
  const std::shared_ptr<KnobProvider> kp_;
  const std::shared_ptr<Clock> clock_;
  std::mutex mu_;  // guards ctx_ and maskCache_, never held across pixel work
  std::unordered_map<std::string, std::unique_ptr<nativeCtx>> ctx_;
  std::unordered_map<std::string, maskEntry> maskCache_;
};

// The detector's settings in the agent, with the configured grey-level
// threshold; the merge of its regions is kPlannerMergeIoU.
Config StartupConfig(double diffThreshold);
inline constexpr float kPlannerMergeIoU = 0.3f;

// A detector with empty maps; mp, kp and clock may be null (system clock).
std::shared_ptr<Detector> NewDetectorFull(Config cfg, std::shared_ptr<MaskProvider> mp,
                                          std::shared_ptr<KnobProvider> kp, std::shared_ptr<Clock> clock = nullptr);

}  // namespace fp::motiongate
