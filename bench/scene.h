#pragma once
// The generated road scene of the drills that read plates: the detectors of
// make_models.py --scene (a red vehicle and its white plate), the real OCR
// models of third_party/models/, the manifest over them, and clips of a
// scene drawn by ffmpeg's lavfi, encoded as a camera's H.264 stream.
#include <fmt/format.h>

#include <fstream>

#include "rig.h"

namespace fp::drill {

// The plates' font (Debian's fonts-dejavu-core).
inline constexpr const char* kSceneFont = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf";

inline std::string SceneManifest() {
  // The detector's classes by their names (the entity side knows vehicles
  // by them); the rest stand in.
  const char* known[] = {"person", "bicycle", "car", "motorcycle", "airplane", "bus", "train", "truck"};
  std::string names;
  for (int i = 0; i < 80; ++i) {
    if (i > 0) names += ",";
    names += i < 8 ? fmt::format("\"{}\"", known[i]) : fmt::format("\"class{}\"", i);
  }
  return R"({"schema_version": 1, "models": {
  "yolo11m-coco": {"path": "scene_vehicle.onnx", "version": "1", "sha256": "REPLACE_AT_BUILD_TIME",
    "input_name": "images", "output_name": "output0", "imgsz": 640, "class_names": [)" +
         names + R"(],
    "kind_class_map": {"vehicle": [2, 3, 5, 7], "person": [0]}},
  "yolov8-plate-detector": {"path": "scene_plate.onnx", "version": "1", "sha256": "REPLACE_AT_BUILD_TIME",
    "input_name": "images", "output_name": "output0", "imgsz": 320, "class_names": ["p0", "p1", "plate"]},
  "paddle-ocr-det": {"path": "ch_PP-OCRv4_det_infer.onnx", "version": "4", "sha256": "REPLACE_AT_BUILD_TIME",
    "input_name": "x", "output_name": "sigmoid_0.tmp_0"},
  "paddle-ocr-rec": {"path": "ch_PP-OCRv4_rec_infer.onnx", "version": "4", "sha256": "REPLACE_AT_BUILD_TIME",
    "input_name": "x", "output_name": "softmax_11.tmp_0", "charset_file": "ppocr_keys_v1.txt"},
  "scrfd-10g-bnkps": {"path": "scrfd.onnx", "version": "1", "sha256": "REPLACE_AT_BUILD_TIME",
    "input_name": "input.1", "outputs": {"score_8": "score_8", "bbox_8": "bbox_8"}, "imgsz": 16}
}})";
}

// The generated models, the scene's detectors, the OCR models and the
// manifest, in dir.
inline void WriteSceneModels(const fs::path& dir) {
  if (auto st = fp::testing::GenerateModels(dir.string()); !st) Die("models: " + st.error().Text());
  if (auto st = fp::testing::GenerateSceneModels(dir.string()); !st) Die("scene models: " + st.error().Text());
  const fs::path ocr = fs::path(fp::testing::SourceRoot()) / "third_party" / "models";
  for (const char* f : {"ch_PP-OCRv4_det_infer.onnx", "ch_PP-OCRv4_rec_infer.onnx", "ppocr_keys_v1.txt"}) {
    std::error_code ec;
    fs::copy_file(ocr / f, dir / f, fs::copy_options::overwrite_existing, ec);
    if (ec) Die(std::string("OCR model ") + f + ": " + ec.message());
  }
  if (auto st = AtomicWriteFile((dir / "MANIFEST.json").string(), SceneManifest()); !st) {
    Die("manifest: " + st.error().Text());
  }
}

// Encodes the lavfi graph (one unlabelled output) for the given seconds as an H.264 Matroska clip at clip, unless it is there already: a
// camera's stream with a key frame every 2 s and no B-frames.
inline void EncodeSceneClip(const fs::path& clip, const std::string& graph, int seconds, const std::string& bitRate) {
  if (fs::exists(clip)) return;
  if (!fs::exists(kSceneFont)) Die(std::string("scene: no font at ") + kSceneFont + " (scripts/setup.sh installs it)");
  const std::string graphFile = clip.string() + ".graph";
  std::ofstream(graphFile) << graph;
  const std::string part = clip.string() + ".part.mkv";
  const int rc = RunCommand({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-graph_file", graphFile,
                             "-i", "scene", "-t", std::to_string(seconds), "-c:v", "libx264", "-preset", "veryfast",
                             "-g", "50", "-bf", "0", "-b:v", bitRate, "-pix_fmt", "yuv420p", part});
  if (rc != 0) Die("scene clip: ffmpeg exit " + std::to_string(rc));
  fs::rename(part, clip);
}

// Resident memory of a process in KiB (0 once it is gone).
inline long RSSKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

}  // namespace fp::drill
