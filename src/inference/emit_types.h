#pragma once
// The one hand-off to the event emitter, shared by the entity bridge, the
// stackers and the probe inferer.
#include <string>
#include <vector>

#include "core/clock.h"
#include "entitymanager/geometry.h"

namespace fp::inference {

// A packed BGR picture handed on by reference (width, height, 3 * width a
// row).
using Picture = entitymanager::Crop;

struct NamedCrop {
  std::string Name;  // the crop's role
  Picture Image;
};

struct EmitInput {
  std::string DeviceID;
  std::string Kind;  // "vehicle", "person", "plate", "face"
  SysTime CapturedAt{};
  std::string PayloadJSON;  // text of a JSON object
  Picture Snapshot;
  std::vector<NamedCrop> Crops;
  int JPEGQuality = 0;  // 0 means 90
  entitymanager::Rect PrimaryBBox;
  // The part of the capture the boxes are fractions of (the task's view);
  // what is compared across tasks is mapped into the whole picture first.
  entitymanager::Rect View{0, 0, 1, 1};
  std::vector<float> FaceEmbedding;
};

}  // namespace fp::inference
