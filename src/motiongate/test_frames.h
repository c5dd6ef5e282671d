#pragma once
// Synthetic pictures for the motion tests: a flat grey scene with filled
// rectangles, taken from a real frame pool so leaks show in its counters.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "streamcapture/frame.h"

namespace fp::motiongate::testframes {

struct Box {
  int x, y, w, h;
  std::uint8_t grey;
};

inline void Fill(streamcapture::Frame* f, std::uint8_t bg, const std::vector<Box>& boxes = {}) {
  const int stride = f->RowStride();
  for (int y = 0; y < f->Height; ++y) std::memset(f->BGR.data() + static_cast<std::size_t>(y) * stride, bg, 3 * f->Width);
  for (const auto& b : boxes) {
    for (int y = b.y; y < b.y + b.h && y < f->Height; ++y) {
      if (y < 0) continue;
      for (int x = b.x; x < b.x + b.w && x < f->Width; ++x) {
        if (x < 0) continue;
        std::uint8_t* p = f->BGR.data() + static_cast<std::size_t>(y) * stride + 3 * x;
        p[0] = p[1] = p[2] = b.grey;
      }
    }
  }
}

inline streamcapture::FrameRef Make(streamcapture::FramePool& pool, int w, int h, std::uint8_t bg,
                                    const std::vector<Box>& boxes = {}, std::string device = "cam-1",
                                    std::string stream = "main") {
  streamcapture::FrameRef f = pool.Get(w, h);
  f->DeviceID = std::move(device);
  f->Stream = std::move(stream);
  Fill(f.Get(), bg, boxes);
  return f;
}

}  // namespace fp::motiongate::testframes
