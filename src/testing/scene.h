#pragma once
// The generated road scene of the capacity drill (bench/capacity), shared
// with the tests that check its models: a grey road with sensor noise on
// which one vehicle at a time (a red box carrying a white plate with its
// own Mercosul text in black) crosses the 1920 x 1080 frame from left to
// right in kCross seconds, one starting every kPeriod seconds. The
// generated detectors of make_models.py --scene find the red vehicle and
// the white plate; the real OCR models read the plate's text.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace fp::testing::scene {

inline constexpr int kWidth = 1920, kHeight = 1080, kRate = 25;
// A vehicle crosses the frame in kCross seconds; one starts every kPeriod.
inline constexpr double kCross = 1.9, kPeriod = 2.4;
inline constexpr int kVehicleW = 420, kVehicleH = 240, kVehicleY = 560;
// The plate, placed on the vehicle kPlateDX from its left edge.
inline constexpr int kPlateDX = 105, kPlateY = 690, kPlateW = 210, kPlateH = 70;
// The colours (0xRRGGBB). The road is dark enough that the vehicle differs
// from it in brightness by far more than the motion gate's threshold: a
// red as bright as the grey road would move unseen, and the detector would
// only ever be shown the white plate's surroundings.
inline constexpr const char* kRoadColour = "0x303030";
inline constexpr const char* kVehicleColour = "0xf02020";
// The plates' font (Debian's fonts-dejavu-core).
inline constexpr const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf";

// The scene as an ffmpeg filter graph (lavfi -graph_file).
std::string Graph();

// The plate text of the n-th vehicle (from 0): "FPR", a digit, "C", two
// digits, a valid Mercosul plate; it repeats every 90 vehicles.
std::string PlateText(long n);

// A box in frame pixels.
struct PixelBox {
  double X = 0, Y = 0, W = 0, H = 0;
};

// Where frame n (at n / kRate seconds) shows the vehicle and its plate,
// clipped to the frame; none where it shows no part of them.
struct Drawn {
  std::optional<PixelBox> Vehicle, Plate;
};
Drawn DrawnAt(int frame);

// Frames of the scene as the clips carry them (4:2:0 chroma), rendered by
// ffmpeg and read back as packed BGR, kWidth x kHeight each, in the order
// asked for. frames must rise.
Result<std::vector<std::vector<std::uint8_t>>> RenderFrames(const std::vector<int>& frames,
                                                            const std::string& workDir);

// The drill's models directory: the generated models, the two scene
// detectors, the real OCR models of third_party/models and a MANIFEST.json
// naming them as the agent expects (Manifest()).
Status WriteModels(const std::string& dir);
std::string Manifest();

}  // namespace fp::testing::scene
