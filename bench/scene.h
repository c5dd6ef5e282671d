#pragma once
// The generated road scene of the drills that read plates (its pictures and
// models in testing/scene.h): the detectors of
// make_models.py --scene (a red vehicle and its white plate), the real OCR
// models of third_party/models/, the manifest over them, and clips of a
// scene drawn by ffmpeg's lavfi, encoded as a camera's H.264 stream.
#include <fmt/format.h>

#include <fstream>

#include "rig.h"
#include "testing/scene.h"

namespace fp::drill {

// The plates' font (Debian's fonts-dejavu-core).
inline constexpr const char* kSceneFont = fp::testing::scene::kFont;

// The generated models, the scene's detectors, the OCR models and the
// manifest, in dir.
inline void WriteSceneModels(const fs::path& dir) {
  if (auto st = fp::testing::scene::WriteModels(dir.string()); !st) Die("scene models: " + st.error().Text());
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
