#pragma once
#include <string_view>

#include "streamcapture/frame.h"

namespace fp::streamcapture {

// The head of the chain that leads to inference. OnFrame owns the frame it
// is given: it hands it on or lets it go.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual void OnFrame(std::string_view deviceID, std::string_view task, FrameRef frame) = 0;
};

}  // namespace fp::streamcapture
