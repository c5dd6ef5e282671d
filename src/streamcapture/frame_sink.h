#pragma once
#include <string_view>

#include "streamcapture/frame.h"

namespace fp::streamcapture {

// The head of the chain that leads to inference. OnFrame receives one
// reference to the frame and owns it: it releases it or hands it on.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual void OnFrame(std::string_view deviceID, std::string_view task, Frame* frame) = 0;
};

}  // namespace fp::streamcapture
