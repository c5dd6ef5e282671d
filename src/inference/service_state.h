#pragma once
// The state one run of the inference service publishes (shared by the
// service and its probe inferer).
#include <map>
#include <memory>
#include <string>

#include "inference/dedup.h"
#include "inference/plate_ocr.h"
#include "inference/service.h"
#include "inference/stacker.h"

namespace fp::inference {

// Everything one run of Run sets up before its tasks start; published
// whole, so readers see nothing or the complete value.
struct Service::Loaded {
  SessionMap Sessions;
  inference::Manifest Manifest;
  std::map<std::string, DetectorEntry, std::less<>> Entries;
  std::shared_ptr<const CharacterList> Charset;
  std::shared_ptr<Dedup> Duplicates;
  std::shared_ptr<EventEmitter> Emitter;
  std::shared_ptr<PlateStacker> Plates;
  std::shared_ptr<Stacker> Detections;
  std::shared_ptr<EntityBridge> Bridge;
  std::shared_ptr<DetectorRunners> Runners;
};

}  // namespace fp::inference
