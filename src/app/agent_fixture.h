#pragma once
// What the end-to-end runs of the agent are given: a store holding one
// camera (the manifest of the generated detector is testing::kVehicleManifest)
// or the identity of an enrolled agent. Also the app tests' way to take the
// value of a result that set-up needs.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "domain/records.h"
#include "storage/repositories/platform_state.h"
#include "storage/storage.h"

namespace fp::app {

// Moves the value of r into out, or fails the test with r's error; wrap the
// call in ASSERT_NO_FATAL_FAILURE where nothing may run after a failure.
template <typename T, typename Out>
void AssignOrFail(Result<T> r, Out& out) {
  ASSERT_TRUE(r) << r.error().Text();
  out = std::move(*r);
}

// The detection tasks StoreCamera gives the camera by default.
inline constexpr const char* kVehicleTask = R"({"vehicle":{"fps":5}})";

// A store under data holding one enabled device "cam-1" on the camera at
// url, with the given tasks (the "tasks" member of its capture settings; by
// default the vehicle task at 5 fps) and a snapshot every 5 s.
inline Status StoreCamera(const std::filesystem::path& data, const std::string& url,
                          const std::string& tasks = kVehicleTask) {
  std::filesystem::create_directories(data);
  auto store = storage::OpenWith(Context::Background(), (data / "state.db").string(), {});
  if (!store) return Fail(store.error());
  domain::Device d;
  d.ID = "cam-1";
  d.Name = d.ID;
  d.Kind = "camera";
  d.Enabled = true;
  d.StreamURL = url;
  d.ConfigJSON = R"({"streams":{"main":{"url":")" + url + R"("}},"tasks":)" + tasks +
                 R"(,"snapshot":{"every_seconds":5}})";
  auto st = repositories::NewDevices((*store)->DB()).Replace(Context::Background(), {d});
  EXPECT_TRUE((*store)->Close());
  return st;
}

// A store under data holding the identity of an enrolled agent; seed, when
// given, writes more into the same store before it is closed.
inline Status StoreIdentity(const std::filesystem::path& data, const domain::EdgeServer& id,
                            const std::function<void(storage::DB)>& seed = {}) {
  std::filesystem::create_directories(data);
  auto store = storage::OpenWith(Context::Background(), (data / "state.db").string(), {});
  if (!store) return Fail(store.error());
  auto st = repositories::NewIdentity((*store)->DB()).Upsert(Context::Background(), id);
  if (st && seed) seed((*store)->DB());
  EXPECT_TRUE((*store)->Close());
  return st;
}

}  // namespace fp::app
