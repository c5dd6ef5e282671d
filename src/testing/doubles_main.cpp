// fp-test-doubles: the loopback doubles as one process, for tests that
// cannot link them (the console's browser tests run under node). It starts
// what the arguments ask for, prints one JSON line with their addresses on
// standard output, and keeps them up until standard input reaches its end
// (the test closed it or went away), then stops them.
//
//   --platform             the management platform (enrolment token "good")
//   --rtsp                 the loopback RTSP camera
//   --models DIR           writes the generated test models into DIR
//   --seed DIR             opens (creates) the agent's store in data dir DIR
//   --device ID=NAME       with --seed: a camera row, disabled (repeatable)
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "storage/repositories/platform_state.h"
#include "storage/storage.h"
#include "testing/cameras.h"
#include "testing/models.h"
#include "testing/platform_double.h"

namespace {

int Fail(const std::string& what) {
  std::cerr << "fp-test-doubles: " << what << "\n";
  return 1;
}

fp::Status Seed(const std::string& dir, const std::vector<fp::domain::Device>& devices) {
  auto store = fp::storage::OpenWith(fp::Context::Background(), dir + "/state.db", {});
  if (!store) return std::unexpected(store.error());
  auto st = fp::repositories::DevicesRepo((*store)->DB()).Replace(fp::Context::Background(), devices);
  auto closed = (*store)->Close();
  if (!st) return st;
  return closed;
}

}  // namespace

int main(int argc, char** argv) {
  bool platform = false, rtsp = false;
  std::string models, seed;
  std::vector<fp::domain::Device> devices;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--platform") {
      platform = true;
    } else if (a == "--rtsp") {
      rtsp = true;
    } else if (a == "--models") {
      models = value();
    } else if (a == "--seed") {
      seed = value();
    } else if (a == "--device") {
      std::string v = value();
      auto eq = v.find('=');
      if (eq == std::string::npos || eq == 0) return Fail("--device wants ID=NAME");
      fp::domain::Device d;
      d.ID = v.substr(0, eq);
      d.Name = v.substr(eq + 1);
      d.Kind = "camera";
      devices.push_back(std::move(d));
    } else {
      return Fail("unknown argument " + a);
    }
  }
  if (!devices.empty() && seed.empty()) return Fail("--device needs --seed");

  nlohmann::json out = nlohmann::json::object();
  if (!seed.empty()) {
    if (auto st = Seed(seed, devices); !st) return Fail("seed: " + st.error().Text());
    out["data_dir"] = seed;
  }
  if (!models.empty()) {
    if (auto st = fp::testing::GenerateModels(models); !st) return Fail("models: " + st.error().Text());
    out["models_dir"] = models;
  }
  std::unique_ptr<fp::testing::PlatformDouble> pd;
  if (platform) {
    auto p = fp::testing::PlatformDouble::Start();
    if (!p) return Fail("platform: " + p.error().Text());
    pd = std::move(*p);
    out["platform"] = pd->BaseURL();
    out["enrollment_token"] = "good";
  }
  std::unique_ptr<fp::testing::Camera> cam;
  if (rtsp) {
    auto c = fp::testing::Camera::Start(fp::testing::CameraKind::RTSP);
    if (!c) return Fail("rtsp camera: " + c.error().Text());
    cam = std::move(*c);
    out["rtsp"] = cam->URL();
  }
  std::cout << out.dump() << std::endl;

  // Up until the test lets go of standard input.
  char buf[256];
  while (true) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  if (cam) cam->Stop();
  return 0;
}
