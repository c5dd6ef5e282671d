#include "testing/models.h"
#include "testing/build_paths.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/spawn.h"


namespace fp::testing {

namespace {

Status RunMakeModels(std::vector<std::string> args) {
  // Debian's interpreter, where python3-onnx lives; another python3 may
  // stand first on PATH.
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(fp::testing::TestingDir()) + "/make_models.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = SpawnChild(argv, SpawnOptions{.Stdout = ChildStream::kInherit});
  if (!child) return Fail("spawn make_models.py: " + child.error().Text());
  const int st = ReapChild(child->Pid);
  if (st == -1) return Fail("wait make_models.py: " + std::string(std::strerror(errno)));
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return Fail("make_models.py failed with status " + std::to_string(st));
  return Ok();
}

}  // namespace

Status GenerateModels(const std::string& dir) { return RunMakeModels({dir}); }

Result<std::string> GenerateBenchDetector(const std::string& dir) {
  if (auto st = RunMakeModels({"--bench", dir}); !st) return Fail(st.error());
  return dir + "/yolo_bench.onnx";
}

Status GenerateSceneModels(const std::string& dir) { return RunMakeModels({"--scene", dir}); }

}  // namespace fp::testing
