#pragma once
// The two feeds of the heat map. Everything is recorded under the empty
// stream name, so there is one grid per camera.
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "motionheatmap/heatmap.h"

namespace fp::motionheatmap {

// For the motion gate's HeatmapObserver: the forwarded motion regions.
std::function<void(std::string_view deviceID, std::vector<Rect> regions)> MotionObserver(
    std::shared_ptr<Accumulator> acc);

// For the event emitter: the primary box of every stored event; boxes
// without positive width and height are ignored.
std::function<void(std::string_view deviceID, const Rect& box)> DetectionObserver(
    std::shared_ptr<Accumulator> acc);

}  // namespace fp::motionheatmap
