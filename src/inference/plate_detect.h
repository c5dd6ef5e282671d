#pragma once
// Plate detection over a whole frame or inside its largest vehicles.
#include <vector>

#include "core/error.h"
#include "inference/object_detect.h"
#include "inference/tensor.h"

namespace fp::inference {

inline constexpr const char* kPlateDetectorModel = "yolov8-plate-detector";
inline constexpr float kPlatePerVehicleMinArea = 0.005f;
inline constexpr int platePerVehicleMaxK = 3;
inline constexpr double kPlatePerVehicleInflate = 1.2;

// Plate boxes in fractions of the frame. vehicles holds the detection cache's
// vehicle boxes of this very frame (nullptr when it has no record); with any
// of them large enough, and unless perVehicleDisabled, only the three
// largest (inflated by 1.2) are searched, else the whole frame.
Result<std::vector<Detection>> DetectPlatesPerVehicle(const Image& img, TensorRunner* session,
                                                      float threshold, const DetectorEntry& entry,
                                                      const std::vector<Rect>* vehicles,
                                                      bool perVehicleDisabled);

}  // namespace fp::inference
