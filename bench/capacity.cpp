// Cameras per box: N loopback cameras, each serving a pre-encoded 1080p25
// H.264 "main" and a 640x360 "sub" stream of a generated road scene at real
// time, captured by the built agent with the default tasks (plate 15 fps
// and vehicle 3 fps from "main", person and face 2 fps from "sub") and the
// motion gate on.
//
// The scene (testing/scene.h): a grey road with sensor noise on which one
// vehicle at a time (a red box carrying a white plate with its own Mercosul
// text in black) crosses the frame at road speed (1.9 s from edge to edge,
// about 50 km/h for a 22 m wide view) and leaves it, the next one following
// 0.5 s later: a vehicle is in the picture four fifths of the time. The sub
// stream is the same scene scaled down. The models find what the scene
// shows: the generated object detector (the real shapes and about 1 GFLOP a
// frame) puts its car box where the red vehicle is in its input, with a
// score above the agent's minimum confidence, the generated plate detector
// its plate box where the white plate is, and the real OCR models of
// third_party/models/ read the plate's text. The agent runs with its
// default settings, entities included.
//
// The agent and its ffmpeg children are pinned to four cores. N rises step
// by step; for each N it prints the frames captured per second against the
// frames due, the model-queue drops, the events stored and how many carry
// a plate read right, the vehicle events for each vehicle that passed and
// how many of those came from a detected vehicle (not a plate's stand-in),
// the vehicles whose plate was reported exactly once, the event latency
// from the frame's capture to its committed row (p50/p99), the agent's CPU
// and RSS, ffmpeg's CPU, and the share of the agent's CPU that each model's
// worker threads take (the runtime's own pool threads, when a session has
// more than one, apart). The figure is the largest N with no model-queue
// drop and an event p99 under 1 s beyond the entity's window (below). At
// the first N that misses (or the last one) a CPU profile is taken through
// the agent's profiling endpoint and its top entries printed.
//
//   capacity [--cores 2-5] [--from 2] [--to 12] [--step 2]
//            [--warmup 20] [--seconds 30] [--profile 15] [--data DIR] [--log] [--keep-going]
//            [--env NAME=VALUE]...
//
// --profile 0 takes no profile.
//
// --env sets a variable of the agent's environment (a setting to compare,
// such as PELLWORTH_ONNX_INTRA_THREADS=2); it may be given more than once.
//
// Events leave the agent when their entity closes, its idle time (the
// agent's 3 s, or PELLWORTH_ENTITY_TTL_SECONDS given with --env) after the
// vehicle was last seen, and carry the time it was first seen: the latency
// from the frame to the row includes the vehicle's time in view and that
// idle time, so the limit is a p99 of 1 s plus both. The events counted
// are those of vehicles first seen in the measured window; their rows are
// waited for that long after it.
#include <dirent.h>
#include <sched.h>

#include <fmt/format.h>
#include <httplib.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <unordered_map>

#include "scene.h"
#include "testing/ports.h"

namespace {

using namespace fp;
using namespace fp::drill;
using Clock = std::chrono::steady_clock;
namespace scene = fp::testing::scene;

// Frames due per camera and second with the default tasks: "main" at the
// fastest of its tasks (plate, 15), "sub" at 2 (person and face).
constexpr double kDuePerCamera = 15 + 2;
// The agent's entity idle time when PELLWORTH_ENTITY_TTL_SECONDS is not set.
constexpr double kDefaultEntityTTL = 3;

struct Options {
  std::string Cores = "2-5";
  std::string DataBase;  // where the data directories go; empty: the temp dir
  int From = 2, To = 12, Step = 2;
  int Warmup = 20, Seconds = 30, Profile = 15;
  bool Log = false;        // print the agent's log, its status and audit counts
  bool KeepGoing = false;  // run every N, also past the limit
  std::map<std::string, std::string> Env;  // set in the agent's environment, over the box's own
};

// The entity idle time the agent runs with.
double EntityTTL(const Options& o) {
  const auto it = o.Env.find("PELLWORTH_ENTITY_TTL_SECONDS");
  if (it == o.Env.end()) return kDefaultEntityTTL;
  const double v = std::atof(it->second.c_str());
  return v > 0 ? v : kDefaultEntityTTL;
}

// The scene's H.264 clips, long enough for one step (each client gets the
// clip from its start): "main" at 1080p25, a camera's bit rate, and "sub",
// the same pictures at 640x360.
std::pair<std::string, std::string> SceneClips(int seconds) {
  const fs::path dir = fs::temp_directory_path();
  const fs::path main = dir / ("capacity-scene-v3-1920-" + std::to_string(seconds) + ".mkv");
  const fs::path sub = dir / ("capacity-scene-v3-640-" + std::to_string(seconds) + ".mkv");
  EncodeSceneClip(main, scene::Graph(), seconds, "4M");
  if (!fs::exists(sub)) {
    const std::string part = sub.string() + ".part.mkv";
    const int rc = RunCommand({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", main.string(), "-vf",
                               "scale=640:360", "-c:v", "libx264", "-preset", "veryfast", "-g", "50", "-bf", "0",
                               "-b:v", "1M", "-pix_fmt", "yuv420p", part});
    if (rc != 0) Die("scene sub clip: ffmpeg exit " + std::to_string(rc));
    fs::rename(part, sub);
  }
  return {main.string(), sub.string()};
}

double WallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// New event rows, looked for every 200 ms. Of those that began (their
// entity was first seen) inside the measured window: the seconds from that
// frame's capture to the first look that found the row committed, the
// vehicle events and how many of them hold a detected vehicle, and the
// plates, read as the scene wrote them or not, by camera.
class EventWatch {
 public:
  explicit EventWatch(fs::path db) : db_(std::move(db)) {}
  void Look() {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return;
    }
    sqlite3_busy_timeout(db, 500);
    sqlite3_stmt* st = nullptr;
    const double now = WallNow();
    if (sqlite3_prepare_v2(db,
                           "SELECT rowid, captured_at, device_id, kind, json_extract(payload_json, '$.plate.text'), "
                           "json_extract(payload_json, '$.vehicle.class') FROM events WHERE rowid > ? ORDER BY rowid",
                           -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_int64(st, 1, lastRow_);
      auto text = [&](int col) -> std::optional<std::string> {
        const auto* v = sqlite3_column_text(st, col);
        if (v == nullptr) return std::nullopt;
        return std::string(reinterpret_cast<const char*>(v));
      };
      while (sqlite3_step(st) == SQLITE_ROW) {
        lastRow_ = sqlite3_column_int64(st, 0);
        const auto at = text(1);
        const auto t = at ? DBTime(*at) : std::nullopt;
        if (!t || *t < from_ || *t >= to_) continue;
        latencies_.push_back(now - *t);
        if (text(3) == "vehicle") {
          ++vehicleEvents_;
          if (const auto cls = text(5); cls && !cls->empty()) ++detected_;
        }
        if (const auto plate = text(4)) {
          ++plates_;
          if (std::regex_match(*plate, kScenePlate)) {
            ++platesRight_;
            ++reported_[text(2).value_or("") + "/" + *plate];
          }
        }
      }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  // Counts the events that began from now on, until End.
  void Begin() { from_ = WallNow(); }
  void End() { to_ = WallNow(); }
  std::vector<double> Latencies() const { return latencies_; }
  // Events with a plate, and those whose plate reads as written.
  std::size_t Plates() const { return plates_; }
  std::size_t PlatesRight() const { return platesRight_; }
  // Vehicle events, and those that hold a detected vehicle (a plate that no
  // vehicle detection carried has a stand-in without a class).
  std::size_t VehicleEvents() const { return vehicleEvents_; }
  std::size_t Detected() const { return detected_; }
  // Plates read right that one event alone reported (on their camera).
  std::size_t PlatesOnce() const {
    return static_cast<std::size_t>(
        std::count_if(reported_.begin(), reported_.end(), [](const auto& r) { return r.second == 1; }));
  }

 private:
  inline static const std::regex kScenePlate{"FPR[0-9]C[0-9]{2}"};
  fs::path db_;
  int64_t lastRow_ = 0;
  double from_ = INFINITY, to_ = INFINITY;
  std::size_t plates_ = 0, platesRight_ = 0, vehicleEvents_ = 0, detected_ = 0;
  std::map<std::string, int> reported_;  // "camera/plate" -> events
  std::vector<double> latencies_;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Sums every number under the key, anywhere in the document.
double SumKey(const nlohmann::json& j, const std::string& key) {
  double s = 0;
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.key() == key && it.value().is_number()) s += it.value().get<double>();
      s += SumKey(it.value(), key);
    }
  } else if (j.is_array()) {
    for (const auto& v : j) s += SumKey(v, key);
  }
  return s;
}

// Drops of each model queue in the console's status. The two OCR models
// share the plate-OCR queue and report its count twice: taken once.
std::map<std::string, double> QueueDrops(const nlohmann::json& status) {
  std::map<std::string, double> out;
  const auto inf = status.find("inference");
  if (inf == status.end() || !inf->contains("models")) return out;
  for (const auto& [name, m] : (*inf)["models"].items()) {
    if (name == "paddle-ocr-rec" || !m.contains("drops_total")) continue;
    out[name] = m["drops_total"].get<double>();
  }
  return out;
}

// CPU of the agent's ffmpeg children: increments of each live child since
// the last look (a child that started meanwhile counts whole).
class ChildrenCPU {
 public:
  explicit ChildrenCPU(pid_t parent) : parent_(parent) {}
  double Look() {
    double added = 0;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return 0;
    while (dirent* e = ::readdir(d)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
      std::string stat;
      std::getline(in, stat);
      const auto close = stat.rfind(')');
      if (close == std::string::npos || stat.find("(ffmpeg)") == std::string::npos) continue;
      int ppid = 0;
      char state = 0;
      if (std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) != 2 || ppid != parent_) continue;
      const double cpu = ProcessCPUSeconds(pid);
      auto [it, fresh] = last_.try_emplace(pid, 0.0);
      added += cpu - it->second;
      it->second = cpu;
      (void)fresh;
    }
    ::closedir(d);
    return added;
  }

 private:
  pid_t parent_;
  std::unordered_map<pid_t, double> last_;
};

// CPU seconds of the agent's threads grouped by name: the model workers
// carry their queue's name ("coco-detection", "plate-detection",
// "plate-ocr", "face-detection"); a session's own pool threads, when it has
// more than one, carry the name of the thread that loaded the models.
std::map<std::string, double> ThreadCPU(pid_t pid) {
  std::map<std::string, double> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/stat");
    std::string stat;
    std::getline(in, stat);
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    unsigned long utime = 0, stime = 0;
    // Fields after the name: state (3) ... utime (14), stime (15).
    if (std::sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                    &stime) != 2) {
      continue;
    }
    out[stat.substr(open + 1, close - open - 1)] += static_cast<double>(utime + stime) / tick;
  }
  ::closedir(d);
  return out;
}

struct Step {
  int N = 0;
  double FramesPerSec = 0, DuePerSec = 0, Drops = 0, P50 = NAN, P99 = NAN;
  std::size_t Events = 0, Plates = 0, PlatesRight = 0;
  // Vehicles that began to cross in the window, on all cameras; their
  // events, those with a detected vehicle, and plates reported once.
  double Vehicles = 0;
  std::size_t VehicleEvents = 0, Detected = 0, PlatesOnce = 0;
  double LatencyLimit = 0;  // seconds
  std::string DropsBy;  // " model=count" for each queue that dropped
  std::map<std::string, double> ThreadShare;  // share of the agent's CPU by thread name
  double AgentCPU = 0, FFmpegCPU = 0;  // cores
  long RSSMiB = 0;
  bool Pass() const { return Drops == 0 && Events > 0 && P99 < LatencyLimit; }
};

class Box {
 public:
  Box(const Options& o, int n, const std::string& mainClip, const std::string& subClip, const fs::path& models)
      : opts_(o), n_(n), models_(models) {
    // The agent stops keeping events on a disk it finds nearly full: on
    // such a machine the data can go to a RAM disk (--data /dev/shm).
    data_ = (o.DataBase.empty() ? tmp_.path() : fs::path(o.DataBase) / tmp_.path().filename()) / "data";
    if (!o.DataBase.empty()) cleanup_.dir = data_.parent_path();
    for (int i = 0; i < n; ++i) {
      for (const std::string* clip : {&mainClip, &subClip}) {
        auto cam = fp::testing::Camera::Start(fp::testing::CameraKind::RTSP, 0, std::chrono::seconds(30), {"--clip", *clip});
        if (!cam) Die("camera: " + cam.error().Text());
        cams_.push_back(std::move(*cam));
      }
    }
    auto ing = fp::testing::IngestDouble::Start();
    if (!ing) Die("ingest double: " + ing.error().Text());
    ingest_ = std::move(*ing);
    auto plat = fp::testing::PlatformDouble::Start(fp::testing::PlatformDouble::Options{
        .FerrandBaseURL = ingest_->BaseURL() + "/", .RotateRefreshToken = false});
    if (!plat) Die("platform double: " + plat.error().Text());
    platform_ = std::move(*plat);
    platform_->SetRefreshToken(kRefresh);
    std::string list;
    for (int i = 0; i < n; ++i) {
      if (i > 0) list += ",";
      list += DeviceJSON(i);
    }
    platform_->SetDevicesJSON("[" + list + "]");
    Seed();
    console_ = fp::testing::UnusedLoopbackPort();
    pprof_ = fp::testing::UnusedLoopbackPort();
  }

  std::map<std::string, std::string> Env() const {
    auto env = DoublesEnv(data_, ingest_->Http().Port(), platform_->BaseURL());
    env.insert({{"PELLWORTH_MODELS_DIR", models_.string()},
                {"ORT_DYLIB_PATH", fp::testing::OrtLibrary()},
                {"PELLWORTH_LOG_LEVEL", "warn"},
                {"PELLWORTH_MOTIONGATE", "1"},
                {"PELLWORTH_HTTP_LISTEN", "127.0.0.1:" + std::to_string(console_)},
                {"PELLWORTH_PPROF_LISTEN", "127.0.0.1:" + std::to_string(pprof_)}});
    // The agent's own entity settings, not the quick ones of the other
    // drills: how many events a vehicle gives is part of what is measured.
    env.erase("PELLWORTH_ENTITY_TTL_SECONDS");
    env.erase("PELLWORTH_ENTITY_MAX_AGE_SECONDS");
    for (const auto& [k, v] : opts_.Env) env[k] = v;
    return env;
  }
  fs::path Data() const { return data_; }
  int Console() const { return console_; }
  int Pprof() const { return pprof_; }

 private:
  static constexpr const char* kRefresh = "ref-capacity-1";

  std::string DeviceJSON(int i) const {
    const std::string main = cams_[2 * i]->URL(), sub = cams_[2 * i + 1]->URL();
    return R"({"id":"cam-)" + std::to_string(i) + R"(","name":"cam","kind":"camera","enabled":true,"stream_url":")" +
           main + R"(","config":{"streams":{"main":{"url":")" + main + R"("},"sub":{"url":")" + sub + R"("}}}})";
  }

  void Seed() {
    std::vector<domain::Device> devices;
    for (int i = 0; i < n_; ++i) devices.push_back(DeviceFromJSON(nlohmann::json::parse(DeviceJSON(i))));
    SeedStore(data_, "capacity", kRefresh, platform_->BaseURL(), ingest_->BaseURL() + "/", devices);
  }

  Options opts_;
  int n_;
  fs::path models_;
  fp::testing::TempDir tmp_;
  fs::path data_;
  std::vector<std::unique_ptr<fp::testing::Camera>> cams_;
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      if (!dir.empty()) fs::remove_all(dir, ec);
    }
  } cleanup_;
  std::unique_ptr<fp::testing::IngestDouble> ingest_;
  std::unique_ptr<fp::testing::PlatformDouble> platform_;
  int console_ = 0, pprof_ = 0;
};

std::optional<nlohmann::json> Status(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(std::chrono::seconds(5));
  auto r = c.Get("/api/status");
  if (!r || r->status != 200) return std::nullopt;
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// A CPU profile of `seconds` through the profiling endpoint, saved and
// summarised (top entries by own time) with google-pprof when it is there.
void Profile(int port, int seconds, const fs::path& out) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(std::chrono::seconds(seconds + 30));
  auto r = c.Get("/debug/pprof/profile?seconds=" + std::to_string(seconds));
  if (!r || r->status != 200) {
    std::printf("profile: no answer from the profiling endpoint\n");
    return;
  }
  std::ofstream(out, std::ios::binary) << r->body;
  std::printf("profile: %zu bytes in %s\n", r->body.size(), out.c_str());
  std::fflush(stdout);
  if (fs::exists("/usr/bin/google-pprof")) {
    // By own time, then by time with callees (which of our steps drive it).
    RunCommand({"google-pprof", "--text", "--nodecount=12", fp::testing::AgentBinary(), out.string()});
    RunCommand({"google-pprof", "--text", "--cum", "--nodecount=45", fp::testing::AgentBinary(), out.string()});
  }
}

Step RunStep(const Options& o, int n, const std::string& mainClip, const std::string& subClip,
             const fs::path& models, bool profile, const fs::path& profileOut) {
  Box box(o, n, mainClip, subClip, models);
  // The agent, and every ffmpeg it starts, on the box's cores only.
  cpu_set_t wide;
  sched_getaffinity(0, sizeof wide, &wide);
  const cpu_set_t box_cores = ParseCores(o.Cores);
  sched_setaffinity(0, sizeof box_cores, &box_cores);
  fp::app::Agent agent(box.Env());
  sched_setaffinity(0, sizeof wide, &wide);

  EventWatch events(box.Data() / "state.db");
  auto pump = [&](double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      agent.ReadFor(std::chrono::milliseconds(200));
      events.Look();
    }
  };
  pump(o.Warmup);
  ChildrenCPU kids(agent.Pid());
  kids.Look();
  auto s0 = Status(box.Console());
  const auto threads0 = ThreadCPU(agent.Pid());
  const double cpu0 = ProcessCPUSeconds(agent.Pid());
  const auto t0 = Clock::now();
  events.Begin();
  pump(o.Seconds);
  events.End();
  const double wall = Since(t0);
  auto s1 = Status(box.Console());
  const double cpu1 = ProcessCPUSeconds(agent.Pid());
  const auto threads1 = ThreadCPU(agent.Pid());
  const double ffmpegCPU = kids.Look() / wall;
  // The rows of the window's last vehicles: their time in view and the
  // entity's idle time, and a second to spare.
  const double ttl = EntityTTL(o);
  pump(scene::kCross + ttl + 1);
  Step st;
  st.N = n;
  const double agentCPU = cpu1 - cpu0;
  st.AgentCPU = agentCPU / wall;
  for (const auto& [name, cpu] : threads1) {
    const auto before = threads0.find(name);
    const double used = cpu - (before == threads0.end() ? 0 : before->second);
    if (agentCPU > 0 && used > 0) st.ThreadShare[name] = used / agentCPU;
  }
  st.FFmpegCPU = ffmpegCPU;
  st.RSSMiB = RSSKiB(agent.Pid()) / 1024;
  if (s0 && s1) {
    st.FramesPerSec = (SumKey(*s1, "FramesCaptured") - SumKey(*s0, "FramesCaptured")) / wall;
    auto before = QueueDrops(*s0);
    for (const auto& [name, d] : QueueDrops(*s1)) {
      const double added = d - before[name];
      st.Drops += added;
      if (added > 0) st.DropsBy += fmt::format(" {}={:.0f}", name, added);
    }
  } else {
    st.Drops = NAN;
  }
  st.DuePerSec = kDuePerCamera * n;
  const auto lat = events.Latencies();
  st.Events = lat.size();
  st.Plates = events.Plates();
  st.PlatesRight = events.PlatesRight();
  st.Vehicles = n * wall / scene::kPeriod;
  st.VehicleEvents = events.VehicleEvents();
  st.Detected = events.Detected();
  st.PlatesOnce = events.PlatesOnce();
  st.LatencyLimit = 1 + scene::kCross + ttl;
  st.P50 = Percentile(lat, 0.50);
  st.P99 = Percentile(lat, 0.99);
  if (o.Log) {
    for (const auto& l : agent.Lines()) std::fprintf(stderr, "agent: %s\n", l.c_str());
    if (s1) std::fprintf(stderr, "status: %s\n", s1->dump().c_str());
    RunCommand({"sqlite3", (box.Data() / "state.db").string(),
                "SELECT kind, COUNT(*) FROM audit_log GROUP BY kind; SELECT 'entities', COUNT(*) FROM entities;"});
  }
  if (o.Profile > 0 && (profile || !st.Pass())) {
    std::thread drain([&] { agent.ReadFor(std::chrono::seconds(o.Profile + 5)); });
    Profile(box.Pprof(), o.Profile, profileOut);
    drain.join();
  }
  return st;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  ParseOptions(argc, argv, {"--log", "--keep-going"}, [&](const std::string& k, const std::string& v) {
    if (k == "--log") o.Log = true;
    else if (k == "--keep-going") o.KeepGoing = true;
    else if (k == "--cores") o.Cores = v;
    else if (k == "--data") o.DataBase = v;
    else if (k == "--from") o.From = std::stoi(v);
    else if (k == "--to") o.To = std::stoi(v);
    else if (k == "--step") o.Step = std::stoi(v);
    else if (k == "--warmup") o.Warmup = std::stoi(v);
    else if (k == "--seconds") o.Seconds = std::stoi(v);
    else if (k == "--profile") o.Profile = std::stoi(v);
    else if (k == "--env") {
      const auto eq = v.find('=');
      if (eq == std::string::npos || eq == 0) Die("--env needs NAME=VALUE");
      o.Env[v.substr(0, eq)] = v.substr(eq + 1);
    }
    else Die("unknown option " + k);
  });
  fp::testing::TempDir work;
  const fs::path models = work.path() / "models";
  if (auto st = scene::WriteModels(models.string()); !st) Die(st.error().Text());
  const int clipSeconds = o.Warmup + o.Seconds + o.Profile + 60;
  const auto [mainClip, subClip] = SceneClips(clipSeconds);

  std::printf("cores %s, warm-up %d s, measured %d s; due = %g frames/s per camera; a vehicle every %g s; "
              "entity idle time %g s\n",
              o.Cores.c_str(), o.Warmup, o.Seconds, kDuePerCamera, scene::kPeriod, EntityTTL(o));
  std::printf("%3s %9s %9s %6s %7s %7s %7s %8s %8s %9s %8s %10s  %s\n", "N", "frames/s", "due/s", "drops", "events",
              "plates", "read_ok", "p50_s", "p99_s", "agent_cpu", "rss_mib", "ffmpeg_cpu", "verdict");
  int best = 0;
  bool allPassed = true;
  for (int n = o.From; n <= o.To; n += o.Step) {
    const bool last = n + o.Step > o.To;
    const Step s = RunStep(o, n, mainClip, subClip, models, last, work.path() / ("cpu-" + std::to_string(n) + ".prof"));
    std::printf("%3d %9.1f %9.1f %6.0f %7zu %7zu %7zu %8.3f %8.3f %9.2f %8ld %10.2f  %s\n", s.N, s.FramesPerSec,
                s.DuePerSec, s.Drops, s.Events, s.Plates, s.PlatesRight, s.P50, s.P99, s.AgentCPU, s.RSSMiB,
                s.FFmpegCPU, s.Pass() ? "ok" : "limit");
    std::printf("    vehicles %.1f: vehicle events %zu (%.2f a vehicle), %zu of them with a detected vehicle; "
                "plates reported once %zu (%.0f%% of the vehicles); p99 limit %.1f s\n",
                s.Vehicles, s.VehicleEvents, s.Vehicles > 0 ? s.VehicleEvents / s.Vehicles : NAN, s.Detected,
                s.PlatesOnce, s.Vehicles > 0 ? 100.0 * s.PlatesOnce / s.Vehicles : NAN, s.LatencyLimit);
    if (!s.DropsBy.empty()) std::printf("    drops by model:%s\n", s.DropsBy.c_str());
    // The model workers first, then the other threads that take 2 % or more.
    std::string models, others;
    for (const auto& [name, share] : s.ThreadShare) {
      const bool model = name == "coco-detection" || name == "plate-detection" || name == "plate-ocr" ||
                         name == "face-detection";
      if (model) models += fmt::format(" {}={:.0f}%", name, share * 100);
      else if (share >= 0.02) others += fmt::format(" {}={:.0f}%", name, share * 100);
    }
    std::printf("    agent cpu by model:%s\n    other threads:%s\n", models.c_str(), others.c_str());
    std::fflush(stdout);
    allPassed = allPassed && s.Pass();
    if (allPassed) best = n;
    if (!allPassed && !o.KeepGoing) break;
  }
  std::printf("cameras on %s: %d\n", o.Cores.c_str(), best);
  return 0;
}
