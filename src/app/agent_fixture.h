#pragma once
// What the end-to-end runs of the agent are given: a manifest for the
// generated object detector and a store holding one camera.
#include <filesystem>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "domain/records.h"
#include "storage/repositories/platform_state.h"
#include "storage/storage.h"

namespace fp::app {

// The object detector on the generated one-row model: every picture holds a
// "car" at its centre with score 0.95, so every analysed frame feeds one
// vehicle entity.
inline constexpr const char* kVehicleManifest = R"({
  "schema_version": 1,
  "models": {
    "yolo11m-coco": {
      "path": "yolo_det.onnx", "version": "1.0.0", "sha256": "REPLACE_AT_BUILD_TIME",
      "input_name": "images", "output_name": "output0", "imgsz": 32,
      "class_names": ["person", "bicycle", "car"],
      "kind_class_map": {"vehicle": [1, 2], "person": [0]}
    }
  }
})";

// A store under data holding one enabled device "cam-1" on the camera at
// url, with the vehicle task at 5 fps and a snapshot every 5 s.
inline Status StoreCamera(const std::filesystem::path& data, const std::string& url) {
  std::filesystem::create_directories(data);
  auto store = storage::OpenWith(Context::Background(), (data / "state.db").string(), {});
  if (!store) return Fail(store.error());
  domain::Device d;
  d.ID = "cam-1";
  d.Name = d.ID;
  d.Kind = "camera";
  d.Enabled = true;
  d.StreamURL = url;
  d.ConfigJSON = R"({"streams":{"main":{"url":")" + url +
                 R"("}},"tasks":{"vehicle":{"fps":5}},"snapshot":{"every_seconds":5}})";
  auto st = repositories::NewDevices((*store)->DB()).Replace(Context::Background(), {d});
  (*store)->Close();
  return st;
}

}  // namespace fp::app
