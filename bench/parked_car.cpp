// A car that stays in view: one loopback camera whose 1080p25 "main"
// stream (and its 640x360 "sub") shows one red car with a white plate
// standing still on a grey road, captured by the built agent on its default
// settings and tasks (plate 15 fps, vehicle 3 fps from "main"), with the
// generated scene detectors and the real OCR models. Every plate frame is
// read, so the plate stacker sees one plate visit that never ends.
//
// Prints the agent's RSS every --every seconds and, after the warm-up, how
// far it moved (least-squares slope and the spread of the samples), and the
// events stored by kind against what one per entity maximum age allows.
// Memory is flat when the slope stays within a few MiB over the run; the
// events are one visit when the vehicle events are at most one per maximum
// age (30 s) and plate events, with --emit-alongside, at most one.
//
//   parked_car [--minutes 5] [--warmup 60] [--every 15] [--cores 2-5] [--emit-alongside] [--log]
//
// --emit-alongside runs with PELLWORTH_STACKER_EMIT_ALONGSIDE_ENTITY=on, so
// the plate stacker's releases are stored as "plate" events too.
#include <fmt/format.h>

#include <cmath>
#include <cstdio>

#include "scene.h"

namespace {

using namespace fp;
using namespace fp::drill;
using Steady = std::chrono::steady_clock;

// The entity manager's maximum age on the default settings.
constexpr double kMaxAge = 30;
constexpr const char* kPlate = "FPR4C21";

struct Options {
  int Minutes = 5, Warmup = 60, Every = 15;
  std::string Cores = "2-5";
  bool EmitAlongside = false, Log = false;
};

// The parked car: the capacity drill's road, car and plate, standing in
// the middle of the picture, at the given size.
std::string ParkedGraph(int width, int height) {
  return fmt::format(
      "color=c={4}:size=1920x1080:rate=25,noise=alls=12:allf=t[road];\n"
      "color=c={5}:size=420x240:rate=25[car];\n"
      "[road][car]overlay=x=750:y=560,\n"
      "drawtext=fontfile={0}:fontsize=44:fontcolor=black:box=1:boxcolor=white:boxborderw=10:"
      "x=855:y=700:text='{1}',scale={2}:{3}\n",
      kSceneFont, kPlate, width, height, fp::testing::scene::kRoadColour, fp::testing::scene::kVehicleColour);
}

struct EventCounts {
  std::map<std::string, int64_t> ByKind;
  int64_t PlateRight = 0;  // vehicle events whose plate reads as written
};

EventCounts Events(const fs::path& data) {
  EventCounts out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((data / "state.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return out;
  }
  sqlite3_busy_timeout(db, 2000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT kind, COALESCE(json_extract(payload_json, '$.plate.text'), "
                         "json_extract(payload_json, '$.ocr_text'), '') FROM events",
                         -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      const auto* kind = sqlite3_column_text(st, 0);
      const auto* plate = sqlite3_column_text(st, 1);
      const std::string k = kind ? reinterpret_cast<const char*>(kind) : "";
      ++out.ByKind[k];
      if (plate && std::string(reinterpret_cast<const char*>(plate)) == kPlate) ++out.PlateRight;
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

std::string Kinds(const EventCounts& e) {
  std::string s;
  for (const auto& [k, n] : e.ByKind) s += fmt::format(" {}={}", k, n);
  return s.empty() ? " none" : s;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  ParseOptions(argc, argv, {"--emit-alongside", "--log"}, [&](const std::string& k, const std::string& v) {
    if (k == "--emit-alongside") o.EmitAlongside = true;
    else if (k == "--log") o.Log = true;
    else if (k == "--minutes") o.Minutes = std::stoi(v);
    else if (k == "--warmup") o.Warmup = std::stoi(v);
    else if (k == "--every") o.Every = std::stoi(v);
    else if (k == "--cores") o.Cores = v;
    else Die("unknown option " + k);
  });
  if (o.Minutes < 1 || o.Warmup < 0 || o.Every < 1) Die("--minutes, --warmup and --every must be positive");

  fp::testing::TempDir work;
  const fs::path models = work.path() / "models";
  WriteSceneModels(models);
  const int seconds = o.Warmup + o.Minutes * 60 + 60;
  const fs::path dir = fs::temp_directory_path();
  const fs::path mainClip = dir / fmt::format("parked-car-v2-1920-{}.mkv", seconds);
  const fs::path subClip = dir / fmt::format("parked-car-v2-640-{}.mkv", seconds);
  EncodeSceneClip(mainClip, ParkedGraph(1920, 1080), seconds, "4M");
  EncodeSceneClip(subClip, ParkedGraph(640, 360), seconds, "1M");

  std::vector<std::unique_ptr<fp::testing::Camera>> cams;
  for (const auto* clip : {&mainClip, &subClip}) {
    auto cam = fp::testing::Camera::Start(fp::testing::CameraKind::RTSP, 0, std::chrono::seconds(30),
                                          {"--clip", clip->string()});
    if (!cam) Die("camera: " + cam.error().Text());
    cams.push_back(std::move(*cam));
  }
  auto ingest = fp::testing::IngestDouble::Start();
  if (!ingest) Die("ingest double: " + ingest.error().Text());
  auto platform = fp::testing::PlatformDouble::Start(fp::testing::PlatformDouble::Options{
      .FerrandBaseURL = (*ingest)->BaseURL() + "/", .RotateRefreshToken = false});
  if (!platform) Die("platform double: " + platform.error().Text());
  const std::string refresh = "ref-parked-1";
  (*platform)->SetRefreshToken(refresh);
  const std::string main = cams[0]->URL(), sub = cams[1]->URL();
  const std::string device = R"({"id":"cam-1","name":"gate","kind":"camera","enabled":true,"stream_url":")" + main +
                             R"(","config":{"streams":{"main":{"url":")" + main + R"("},"sub":{"url":")" + sub +
                             R"("}}}})";
  (*platform)->SetDevicesJSON("[" + device + "]");
  const fs::path data = work.path() / "data";
  SeedStore(data, "parked", refresh, (*platform)->BaseURL(), (*ingest)->BaseURL() + "/",
            {DeviceFromJSON(nlohmann::json::parse(device))});

  auto env = DoublesEnv(data, (*ingest)->Http().Port(), (*platform)->BaseURL());
  // The entities' own time-out and maximum age, not the quick ones of the
  // other drills.
  env.erase("PELLWORTH_ENTITY_TTL_SECONDS");
  env.erase("PELLWORTH_ENTITY_MAX_AGE_SECONDS");
  env["PELLWORTH_MODELS_DIR"] = models.string();
  env["ORT_DYLIB_PATH"] = fp::testing::OrtLibrary();
  env["PELLWORTH_LOG_LEVEL"] = "warn";
  if (o.EmitAlongside) env["PELLWORTH_STACKER_EMIT_ALONGSIDE_ENTITY"] = "on";

  cpu_set_t wide;
  sched_getaffinity(0, sizeof wide, &wide);
  const cpu_set_t cores = ParseCores(o.Cores);
  sched_setaffinity(0, sizeof cores, &cores);
  fp::app::Agent agent(env);
  sched_setaffinity(0, sizeof wide, &wide);

  std::printf("one parked car (plate %s) on cores %s: warm-up %d s, measured %d min, RSS every %d s\n", kPlate,
              o.Cores.c_str(), o.Warmup, o.Minutes, o.Every);
  std::printf("%7s %8s  %s\n", "t_s", "rss_mib", "events");
  const auto t0 = Steady::now();
  std::vector<std::pair<double, double>> samples;  // (minutes after the warm-up, MiB)
  EventCounts atWarm;
  const double total = o.Warmup + o.Minutes * 60.0;
  for (double next = o.Every; next <= total + 1e-9; next += o.Every) {
    while (Since(t0) < next) agent.ReadFor(std::chrono::milliseconds(200));
    const double mib = static_cast<double>(RSSKiB(agent.Pid())) / 1024;
    const EventCounts ev = Events(data);
    std::printf("%7.0f %8.1f %s\n", next, mib, Kinds(ev).c_str());
    std::fflush(stdout);
    if (mib == 0) Die("the agent is gone");
    if (next >= o.Warmup) {
      if (samples.empty()) atWarm = ev;
      samples.emplace_back((next - o.Warmup) / 60, mib);
    }
  }
  const EventCounts end = Events(data);
  if (o.Log) {
    for (const auto& l : agent.Lines()) std::fprintf(stderr, "agent: %s\n", l.c_str());
  }

  // Least-squares slope of RSS over the measured minutes.
  double sx = 0, sy = 0, sxx = 0, sxy = 0, lo = INFINITY, hi = 0;
  for (const auto& [x, y] : samples) {
    sx += x, sy += y, sxx += x * x, sxy += x * y;
    lo = std::min(lo, y), hi = std::max(hi, y);
  }
  const double n = static_cast<double>(samples.size());
  const double slope = n > 1 ? (n * sxy - sx * sy) / (n * sxx - sx * sx) : NAN;
  const double measured = o.Minutes * 60.0;
  auto during = [&](const std::string& kind) {
    auto a = atWarm.ByKind.find(kind);
    auto b = end.ByKind.find(kind);
    return (b == end.ByKind.end() ? 0 : b->second) - (a == atWarm.ByKind.end() ? 0 : a->second);
  };
  const int64_t vehicles = during("vehicle"), plates = during("plate");
  const int64_t allowed = static_cast<int64_t>(std::ceil(measured / kMaxAge)) + 1;
  std::printf("rss after the warm-up: %.1f to %.1f MiB (spread %.1f), slope %.2f MiB/min\n", lo, hi, hi - lo, slope);
  std::printf("events in the measured %d min: vehicle %lld (at most %lld: one per %g s), plate %lld%s\n", o.Minutes,
              static_cast<long long>(vehicles), static_cast<long long>(allowed), kMaxAge,
              static_cast<long long>(plates), o.EmitAlongside ? " (at most 1)" : " (the stacker stores none)");
  std::printf("events in all:%s; vehicle events with the plate read as written: %lld\n", Kinds(end).c_str(),
              static_cast<long long>(end.PlateRight));
  const bool flat = std::fabs(slope) * o.Minutes <= 5;
  const bool oneVisit = vehicles <= allowed && (!o.EmitAlongside || plates <= 1);
  std::printf("verdict: memory %s, events %s\n", flat ? "flat" : "grows", oneVisit ? "one per visit" : "too many");
  return 0;
}
