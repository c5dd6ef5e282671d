/*
 * Generates test models by running make_models.py as a child process and waiting for it to finish.
 * The public generators differ only in the flag they pass, and RunToEnd turns spawn, wait and exit
 * failures into one Status.
 */
#include "testing/models.h"
#include "testing/build_paths.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/spawn.h"


namespace fp::testing {

Status RunToEnd(const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail("run: no program");
  auto child = SpawnChild(argv, SpawnOptions{.Stdout = ChildStream::kInherit});
  if (!child) return Fail("spawn " + argv[0] + ": " + child.error().Text());
  const int st = ReapChild(child->Pid);
  if (st == -1) return Fail("wait " + argv[0] + ": " + std::string(std::strerror(errno)));
  // A child killed by a signal fails too. The number reported is the raw wait status, so exit code
  // 1 reads as 256 on Linux.
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return Fail(argv[0] + " failed with status " + std::to_string(st));
  return Ok();
}

namespace {

Status RunMakeModels(std::vector<std::string> args) {
  // Debian's interpreter, where python3-onnx lives; another python3 may
  // stand first on PATH.
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(fp::testing::TestingDir()) + "/make_models.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  if (auto st = RunToEnd(argv); !st) return Fail("make_models.py: " + st.error().Text());
  return Ok();
}

}  // namespace

Status GenerateModels(const std::string& dir) { return RunMakeModels({dir}); }

Result<std::string> GenerateBenchDetector(const std::string& dir) {
  if (auto st = RunMakeModels({"--bench", dir}); !st) return Fail(st.error());
  // The path is built from a fixed name once the script has succeeded; the file itself is not
  // looked for.
  return dir + "/yolo_bench.onnx";
}

Status GenerateSceneModels(const std::string& dir) { return RunMakeModels({"--scene", dir}); }

}  // namespace fp::testing
