#pragma once
// The generated one-row object detector of testing/models.h as the tests
// run it: a CPU session of yolo_det.onnx and the manifest entry it stands
// under. Whatever picture it is shown, it finds one "car" (class 2, score
// 0.95) at the picture's centre quarter (of a square picture).
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "core/error.h"
#include "inference/detect_runner.h"
#include "inference/object_detect.h"
#include "inference/session.h"
#include "testing/build_paths.h"
#include "testing/models.h"

namespace fp::inference::testsupport {

struct GeneratedDetector {
  SessionPtr Session;  // closed by the caller
  DetectorEntry Entry;
};

// Writes the generated models into dir and opens the detector.
inline Result<GeneratedDetector> OpenGeneratedDetector(const std::string& dir) {
  ::setenv("ORT_DYLIB_PATH", fp::testing::OrtLibrary(), 1);
  if (auto st = fp::testing::GenerateModels(dir); !st) return Fail(st.error());
  auto s = DefaultSessionFactory(SessionOptions{.ModelPath = dir + "/yolo_det.onnx",
                                                .InputName = "images",
                                                .OutputName = "output0",
                                                .OutputNames = {},
                                                .PreferredProvider = {"cpu"},
                                                .IntraOpNumThreads = 1,
                                                .InterOpNumThreads = 1});
  if (!s) return Fail(s.error());
  GeneratedDetector d;
  d.Session = *s;
  d.Entry.Name = "yolo11m-coco";
  d.Entry.ImgSz = 32;
  d.Entry.InputName = "images";
  d.Entry.OutputName = "output0";
  d.Entry.ClassNames = {"person", "bicycle", "car"};
  d.Entry.KindClassMap = {{"vehicle", {1, 2}}, {"person", {0}}};
  return d;
}

// The runners' view of models a test holds by name: the entries, and the
// sessions as plain or shared pointers. Both maps must outlive the runners.
template <class SessionsByName>
DetectorModels ModelsByName(const std::map<std::string, DetectorEntry>& entries, const SessionsByName& sessions) {
  return DetectorModels{[&entries](std::string_view n) -> const DetectorEntry* {
                          auto it = entries.find(std::string(n));
                          return it == entries.end() ? nullptr : &it->second;
                        },
                        [&sessions](std::string_view n) -> TensorRunner* {
                          auto it = sessions.find(std::string(n));
                          return it == sessions.end() ? nullptr : std::to_address(it->second);
                        }};
}

}  // namespace fp::inference::testsupport
