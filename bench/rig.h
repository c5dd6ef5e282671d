#pragma once
// The reliability drills' test rig: a data directory enrolled with the
// loopback platform and ingest doubles, one loopback RTSP camera stored as a
// device (and listed by the platform), the generated models with a detector
// that finds a car in every picture, and the built agent binary run against
// all of it. Checks read state.db straight through SQLite, read-only, while
// no agent runs.
#include <sched.h>
#include <sqlite3.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/agent_process.h"
#include "core/files.h"
#include "domain/records.h"
#include "storage/repositories/platform_state.h"
#include "storage/storage.h"
#include "testing/cameras.h"
#include "testing/ingest_double.h"
#include "testing/models.h"
#include "testing/platform_double.h"
#include "testing/tempdir.h"
#include "testing/build_paths.h"

namespace fp::drill {

namespace fs = std::filesystem;

inline std::string ParentPath() {
  const char* p = std::getenv("PATH");
  return p ? p : "/usr/local/bin:/usr/bin:/bin";
}

// Exits with a message: a rig that cannot be set up measures nothing.
[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "drill: %s\n", what.c_str());
  std::exit(2);
}

// Walks the command line: an option named in flags stands alone (fn gets
// it with an empty value); every other one takes the next argument.
inline void ParseOptions(int argc, char** argv, const std::set<std::string>& flags,
                         const std::function<void(const std::string& name, const std::string& value)>& fn) {
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (flags.contains(k)) {
      fn(k, "");
      continue;
    }
    if (i + 1 >= argc) Die("option " + k + " needs a value");
    fn(k, argv[++i]);
  }
}

// "2-5" or "2,3,4,5" as a CPU set.
inline cpu_set_t ParseCores(const std::string& text) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    auto dash = part.find('-');
    int a = std::stoi(part.substr(0, dash));
    int b = dash == std::string::npos ? a : std::stoi(part.substr(dash + 1));
    for (int c = a; c <= b; ++c) CPU_SET(c, &set);
  }
  return set;
}

// The agent's environment against the doubles: the data directory, the
// platform double, loopback-only probes, no telemetry.
inline std::map<std::string, std::string> DoublesEnv(const fs::path& data, int ingestPort,
                                                     const std::string& platformURL) {
  return {{"PATH", ParentPath()},
          {"PELLWORTH_DATA_DIR", data.string()},
          // A listening loopback port, so connectivity reads online.
          {"PELLWORTH_PING_TARGETS", "127.0.0.1:" + std::to_string(ingestPort)},
          {"PELLWORTH_SPEEDTEST_SERVER_LIST_URL", "http://127.0.0.1:9/servers.json"},
          {"PELLWORTH_TELEMETRY_ENABLED", "false"},
          {"PELLWORTH_CINDRAL_BASE_URL", platformURL},
          // Entities close after a second, so events come quickly.
          {"PELLWORTH_ENTITY_TTL_SECONDS", "1"},
          {"PELLWORTH_ENTITY_MAX_AGE_SECONDS", "1"}};
}

// A device as the platform lists it, as the store keeps it.
inline domain::Device DeviceFromJSON(const nlohmann::json& j) {
  domain::Device d;
  d.ID = j["id"];
  d.Name = j["name"];
  d.Kind = j["kind"];
  d.Enabled = j["enabled"];
  d.StreamURL = j["stream_url"];
  d.ConfigJSON = j["config"].dump();
  return d;
}

// The identity the platform double knows and the devices, stored in the
// data directory's state.db.
inline void SeedStore(const fs::path& data, const std::string& name, const std::string& refresh,
                      const std::string& platformURL, const std::string& ingestURL,
                      const std::vector<domain::Device>& devices) {
  fs::create_directories(data);
  auto store = storage::OpenWith(Context::Background(), (data / "state.db").string(), {});
  if (!store) Die("store: " + store.error().Text());
  domain::EdgeServer id;
  id.EdgeServerID = "es-double-1";
  id.Name = name;
  id.WorkspaceID = "ws-double";
  id.RefreshToken = refresh;
  id.CindralBaseURL = platformURL;
  id.FerrandBaseURL = ingestURL;
  if (auto st = repositories::NewIdentity((*store)->DB()).Upsert(Context::Background(), id); !st) {
    Die("identity: " + st.error().Text());
  }
  if (auto st = repositories::NewDevices((*store)->DB()).Replace(Context::Background(), devices); !st) {
    Die("devices: " + st.error().Text());
  }
  (void)(*store)->Close();
}

struct RigOptions {
  fs::path DataDir{};  // empty: a temporary one
  std::vector<std::string> CameraArgs{};
  // The device's "tasks" object.
  std::string TasksJSON = R"({"vehicle":{"fps":5}})";
  bool Inference = true;
};

class Rig {
 public:
  explicit Rig(RigOptions o) : opts_(std::move(o)) {
    data_ = opts_.DataDir.empty() ? tmp_.path() / "data" : opts_.DataDir;
    models_ = tmp_.path() / "models";
    auto cam = testing::Camera::Start(testing::CameraKind::RTSP, 0, std::chrono::seconds(20), opts_.CameraArgs);
    if (!cam) Die("camera: " + cam.error().Text());
    cam_ = std::move(*cam);
    auto ing = testing::IngestDouble::Start();
    if (!ing) Die("ingest double: " + ing.error().Text());
    ingest_ = std::move(*ing);
    // Slow enough answers that kills land while uploads are in flight.
    ingest_->Script(testing::Times(20000, testing::Reply{.Status = 200, .Delay = std::chrono::milliseconds(30)}));
    auto plat = testing::PlatformDouble::Start(testing::PlatformDouble::Options{
        .FerrandBaseURL = ingest_->BaseURL() + "/", .RotateRefreshToken = false});
    if (!plat) Die("platform double: " + plat.error().Text());
    platform_ = std::move(*plat);
    platform_->SetRefreshToken(kRefresh);
    platform_->SetDevicesJSON("[" + DeviceJSON() + "]");
    if (opts_.Inference) {
      if (auto st = testing::GenerateModels(models_.string()); !st) Die("models: " + st.error().Text());
      if (auto st = AtomicWriteFile((models_ / "MANIFEST.json").string(), testing::kVehicleManifest); !st) {
        Die("manifest: " + st.error().Text());
      }
    }
    Seed();
  }

  const fs::path& Data() const { return data_; }
  fs::path EventsDir() const { return data_ / "blobs" / "events"; }
  testing::Camera& Camera() { return *cam_; }
  testing::IngestDouble& Ingest() { return *ingest_; }
  testing::PlatformDouble& Platform() { return *platform_; }

  std::map<std::string, std::string> Env() const {
    std::map<std::string, std::string> env = DoublesEnv(data_, ingest_->Http().Port(), platform_->BaseURL());
    env["PELLWORTH_ONNX_INTRA_THREADS"] = "1";
    if (opts_.Inference) {
      env["ORT_DYLIB_PATH"] = fp::testing::OrtLibrary();
      env["PELLWORTH_MODELS_DIR"] = models_.string();
    } else {
      env["PELLWORTH_INFERENCE_DISABLED"] = "1";
    }
    return env;
  }

 private:
  static constexpr const char* kRefresh = "ref-drill-1";

  std::string DeviceJSON() const {
    const std::string url = cam_->URL();
    return R"({"id":"cam-1","name":"cam-1","kind":"camera","enabled":true,"stream_url":")" + url +
           R"(","config":{"streams":{"main":{"url":")" + url + R"("}},"tasks":)" + opts_.TasksJSON +
           R"(,"snapshot":{"every_seconds":5}}})";
  }

  // The identity the platform double knows, and the camera as a stored
  // device, so capture starts before the first device sync.
  void Seed() {
    SeedStore(data_, "drill", kRefresh, platform_->BaseURL(), ingest_->BaseURL() + "/",
              {DeviceFromJSON(nlohmann::json::parse(DeviceJSON()))});
  }

  RigOptions opts_;
  testing::TempDir tmp_;
  fs::path data_, models_;
  std::unique_ptr<testing::Camera> cam_;
  std::unique_ptr<testing::IngestDouble> ingest_;
  std::unique_ptr<testing::PlatformDouble> platform_;
};

// What a look at the store (with no agent running) finds.
struct StoreCheck {
  std::string Integrity;  // "ok", the first complaint, or why it could not open
  int64_t Rows = 0;
  std::map<std::string, int64_t> ByStatus;
  std::set<std::string> IDs;
  std::set<std::string> SentIDs;
  // Rows that still need their files (not expired) and miss a file.
  std::vector<std::string> MissingBlobs;
  // Event directories no row names.
  std::vector<fs::path> Orphans;
};

inline StoreCheck CheckStore(const fs::path& data) {
  StoreCheck out;
  sqlite3* db = nullptr;
  const std::string path = (data / "state.db").string();
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    out.Integrity = std::string("open: ") + (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return out;
  }
  sqlite3_busy_timeout(db, 5000);
  auto each = [&](const char* sql, const std::function<void(sqlite3_stmt*)>& row) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
      out.Integrity = std::string("prepare: ") + sqlite3_errmsg(db);
      return;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) row(st);
    if (rc != SQLITE_DONE) out.Integrity = std::string("step: ") + sqlite3_errmsg(db);
    sqlite3_finalize(st);
  };
  auto text = [](sqlite3_stmt* st, int i) {
    const auto* p = sqlite3_column_text(st, i);
    return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
  };
  std::string integrity;
  each("PRAGMA integrity_check", [&](sqlite3_stmt* st) {
    if (integrity.empty()) integrity = text(st, 0);
  });
  if (out.Integrity.empty()) out.Integrity = integrity;
  std::map<std::string, std::string> named;  // blob dir -> id
  const fs::path base = data / "blobs" / "events";
  each("SELECT id, status, COALESCE(blob_dir, ''), payload_json FROM events", [&](sqlite3_stmt* st) {
    const std::string id = text(st, 0), status = text(st, 1), dir = text(st, 2);
    ++out.Rows;
    ++out.ByStatus[status];
    out.IDs.insert(id);
    if (status == "sent") out.SentIDs.insert(id);
    if (dir.empty()) return;
    named[dir] = id;
    if (status == "expired") return;
    std::vector<std::string> files{"snapshot.jpg"};
    auto payload = nlohmann::json::parse(text(st, 3), nullptr, false);
    if (payload.is_object() && payload["crops"].is_array()) {
      for (const auto& c : payload["crops"]) {
        if (c.is_string()) files.push_back("crop-" + c.get<std::string>() + ".jpg");
      }
    }
    for (const auto& f : files) {
      std::error_code ec;
      if (fs::file_size(base / dir / f, ec) == 0 || ec) {
        out.MissingBlobs.push_back(id);
        return;
      }
    }
  });
  sqlite3_close(db);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    if (it.depth() != 2 || !it->is_directory()) continue;
    const std::string rel = fs::relative(it->path(), base).string();
    if (!named.contains(rel)) out.Orphans.push_back(it->path());
    it.disable_recursion_pending();
  }
  return out;
}

// The first column of the first row of sql over state.db, opened
// read-only (an agent may be running); -1 when it cannot be read.
inline int64_t QueryInt(const fs::path& data, const std::string& sql) {
  sqlite3* db = nullptr;
  int64_t out = -1;
  if (sqlite3_open_v2((data / "state.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      out = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// Seconds since the epoch of a stored "YYYY-MM-DD HH:MM:SS.fff... +0000 UTC".
inline std::optional<double> DBTime(const std::string& s) {
  std::tm tm{};
  double sec = 0;
  if (std::sscanf(s.c_str(), "%d-%d-%d %d:%d:%lf", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &sec) != 6) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_sec = 0;
  return static_cast<double>(timegm(&tm)) + sec;
}

inline int64_t AuditCount(const fs::path& data, const std::string& kind) {
  return QueryInt(data, "SELECT COUNT(*) FROM audit_log WHERE kind = '" + kind + "'");
}

// Runs argv (no shell) and returns its exit status, -1 when it cannot start.
inline int RunCommand(const std::vector<std::string>& argv) {
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, cargv[0], nullptr, nullptr, cargv.data(), environ) != 0) return -1;
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// CPU of a process from /proc/<pid>/stat: user + system seconds so far
// (0 once it is gone).
inline double ProcessCPUSeconds(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char buf[2048];
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // Fields after the command name, which is in parentheses and may hold spaces.
  const char* p = std::strrchr(buf, ')');
  if (!p) return 0;
  unsigned long long utime = 0, stime = 0;
  // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace fp::drill
