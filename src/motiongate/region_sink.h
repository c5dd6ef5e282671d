#pragma once
// The rectangle shared by motion regions, detections and the detection
// cache, and the sink that receives a frame together with the regions worth
// looking at. The inference intake implements RegionSink.
#include <string_view>
#include <vector>

#include "streamcapture/frame.h"
#include "streamcapture/frame_sink.h"

namespace fp::motiongate {

// Normalised frame coordinates (0 to 1, origin top left).
struct Rect {
  float X = 0;
  float Y = 0;
  float W = 0;
  float H = 0;
  bool operator==(const Rect&) const = default;
};

// Both operations own the frame they are given: the receiver hands it on
// or lets it go. OnFrame is OnFrameRegions with no
// regions (the whole frame).
class RegionSink : public streamcapture::FrameSink {
 public:
  virtual void OnFrameRegions(std::string_view deviceID, std::string_view task, streamcapture::FrameRef frame,
                              std::vector<Rect> regions) = 0;
};

}  // namespace fp::motiongate
