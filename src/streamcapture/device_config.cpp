#include "streamcapture/device_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <nlohmann/json.hpp>

#include "core/strings.h"

namespace fp::streamcapture {

namespace {

using Json = nlohmann::ordered_json;

struct NamedDefaults {
  std::string_view name;
  TaskDefaults d;
};

constexpr std::array<NamedDefaults, 4> kDefaults{{
    {"plate", {"main", 15, 95}},
    {"vehicle", {"main", 3, 85}},
    {"person", {"sub", 2, 85}},
    {"face", {"sub", 2, 85}},
}};

// A value of the wrong JSON type fails the whole object.
struct TypeError {
  std::string what;
};

[[noreturn]] void WrongType(std::string_view path, std::string_view want) {
  throw TypeError{fmt::format("config_json: {}: expected {}", path, want)};
}

// The member whose key matches without regard to letter case (the last one
// when several do); nullptr when absent or null.
const Json* Member(const Json& obj, std::string_view key) {
  const Json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), key)) found = &it.value();
  }
  if (found != nullptr && found->is_null()) return nullptr;
  return found;
}

const Json* Object(const Json& obj, std::string_view key, std::string_view path) {
  const Json* v = Member(obj, key);
  if (v != nullptr && !v->is_object()) WrongType(path, "an object");
  return v;
}

std::string Text(const Json* v, std::string_view path) {
  if (v == nullptr) return {};
  if (!v->is_string()) WrongType(path, "a string");
  return v->get<std::string>();
}

int64_t Integer(const Json* v, std::string_view path) {
  if (v == nullptr) return 0;
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) WrongType(path, "an integer");
    return static_cast<int64_t>(u);
  }
  if (!v->is_number_integer()) WrongType(path, "an integer");
  return v->get<int64_t>();
}

double Number(const Json* v, std::string_view path) {
  if (v == nullptr) return 0;
  if (!v->is_number()) WrongType(path, "a number");
  return v->get<double>();
}

bool Bool(const Json* v, std::string_view path) {
  if (v == nullptr) return false;
  if (!v->is_boolean()) WrongType(path, "a boolean");
  return v->get<bool>();
}

Result<Config> Parse(std::string_view text) {
  Config cfg;
  std::string_view body = text;
  if (TrimSpace(body).empty()) body = "{}";
  Json root;
  try {
    root = Json::parse(body);
  } catch (const Json::exception& e) {
    return Fail(fmt::format("config_json: {}", e.what()));
  }
  if (root.is_null()) root = Json::object();
  if (!root.is_object()) return Fail("config_json: expected a JSON object");

  // RTSP options.
  if (const Json* r = Object(root, "rtsp", "rtsp")) {
    std::string t = Text(Member(*r, "transport"), "rtsp.transport");
    if (!t.empty()) cfg.RTSP.Transport = t;
    if (const Json* v = Member(*r, "tls_skip_verify")) cfg.RTSP.TLSSkipVerify = Bool(v, "rtsp.tls_skip_verify");
    int64_t ct = Integer(Member(*r, "connect_timeout_ms"), "rtsp.connect_timeout_ms");
    if (ct > 0) cfg.RTSP.ConnectTimeoutMS = ct;
    int64_t rt = Integer(Member(*r, "read_timeout_ms"), "rtsp.read_timeout_ms");
    if (rt > 0) cfg.RTSP.ReadTimeoutMS = rt;
  }
  if (cfg.RTSP.Transport != "tcp" && cfg.RTSP.Transport != "udp") {
    return Fail(fmt::format("rtsp.transport must be tcp|udp, got {}", Quote(cfg.RTSP.Transport)));
  }
  if (cfg.RTSP.ConnectTimeoutMS < 100) return Fail("rtsp.connect_timeout_ms must be >= 100");
  if (cfg.RTSP.ReadTimeoutMS < 1000) return Fail("rtsp.read_timeout_ms must be >= 1000");

  // Streams.
  if (const Json* s = Object(root, "streams", "streams")) {
    for (auto it = s->begin(); it != s->end(); ++it) {
      const std::string& name = it.key();
      if (name != "main" && name != "sub") {
        return Fail(fmt::format("streams.{}: unknown stream name (use main or sub)", name));
      }
      std::string url;
      if (!it.value().is_null()) {
        if (!it.value().is_object()) WrongType("streams." + name, "an object");
        url = Text(Member(it.value(), "url"), "streams." + name + ".url");
      }
      if (url.empty()) return Fail(fmt::format("streams.{}.url: required when stream is defined", name));
      cfg.Streams[name] = StreamConfig{url, 0};
    }
  }

  // Tasks.
  const Json* tasks = Object(root, "tasks", "tasks");
  if (tasks == nullptr) {
    if (!cfg.Streams.empty()) {
      for (const auto& name : DefaultTaskNames()) {
        const TaskDefaults* d = DefaultsFor(name);
        TaskConfig t;
        t.Enabled = true;
        t.Source = std::string(d->Source);
        t.FPS = d->FPS;
        t.JPEGQuality = d->JPEGQuality;
        if (!cfg.Streams.contains(t.Source)) t.Source = cfg.Streams.begin()->first;
        cfg.Tasks[name] = t;
      }
    }
  } else {
    for (auto it = tasks->begin(); it != tasks->end(); ++it) {
      const std::string& name = it.key();
      const TaskDefaults* d = DefaultsFor(name);
      if (d == nullptr) return Fail(fmt::format("tasks.{}: unknown task (use plate/vehicle/person/face)", name));
      TaskConfig t;
      t.Enabled = true;
      t.Source = std::string(d->Source);
      t.FPS = d->FPS;
      t.JPEGQuality = d->JPEGQuality;
      const Json& tv = it.value();
      const std::string p = "tasks." + name;
      if (!tv.is_null()) {
        if (!tv.is_object()) WrongType(p, "an object");
        if (const Json* v = Member(tv, "enabled")) t.Enabled = Bool(v, p + ".enabled");
        std::string src = Text(Member(tv, "source"), p + ".source");
        if (!src.empty()) t.Source = src;
        double fps = Number(Member(tv, "fps"), p + ".fps");
        if (fps != 0) t.FPS = fps;
        if (const Json* roi = Object(tv, "roi", p + ".roi")) {
          t.ROI = Rect{static_cast<float>(Number(Member(*roi, "x"), p + ".roi.x")),
                       static_cast<float>(Number(Member(*roi, "y"), p + ".roi.y")),
                       static_cast<float>(Number(Member(*roi, "w"), p + ".roi.w")),
                       static_cast<float>(Number(Member(*roi, "h"), p + ".roi.h"))};
        }
        double mt = Number(Member(tv, "motion_threshold"), p + ".motion_threshold");
        if (mt > 0) t.MotionThreshold = mt;
        int64_t q = Integer(Member(tv, "jpeg_quality"), p + ".jpeg_quality");
        if (q > 0) t.JPEGQuality = q > 1000 ? 1000 : static_cast<int>(q);
      }
      if (!(t.FPS >= 0.1 && t.FPS <= 30)) return Fail(fmt::format("tasks.{}.fps must be in [0.1,30]", name));
      if (t.MotionThreshold < 0 || t.MotionThreshold > 1) {
        return Fail(fmt::format("tasks.{}.motion_threshold must be in [0,1]", name));
      }
      if (t.JPEGQuality < 1 || t.JPEGQuality > 100) {
        return Fail(fmt::format("tasks.{}.jpeg_quality must be in [1,100]", name));
      }
      if (t.ROI) {
        const double x = domain::Fraction(t.ROI->X), y = domain::Fraction(t.ROI->Y);
        const double w = domain::Fraction(t.ROI->W), h = domain::Fraction(t.ROI->H);
        if (!(x >= 0) || !(y >= 0) || !(w > 0) || !(h > 0) || x + w > 1.0001 || y + h > 1.0001) {
          return Fail(fmt::format("tasks.{}.roi out of bounds", name));
        }
      }
      cfg.Tasks[name] = t;
    }
  }

  // Snapshot.
  if (const Json* s = Object(root, "snapshot", "snapshot")) {
    int64_t every = Integer(Member(*s, "every_seconds"), "snapshot.every_seconds");
    if (every > 0) cfg.Snapshot.EverySeconds = every;
    std::string src = Text(Member(*s, "source"), "snapshot.source");
    if (!src.empty()) cfg.Snapshot.Source = src;
    int64_t q = Integer(Member(*s, "jpeg_quality"), "snapshot.jpeg_quality");
    if (q > 0) cfg.Snapshot.JPEGQuality = q > 1000 ? 1000 : static_cast<int>(q);
  }
  if (cfg.Snapshot.EverySeconds < 5) return Fail("snapshot.every_seconds must be >= 5");
  if (cfg.Snapshot.JPEGQuality < 1 || cfg.Snapshot.JPEGQuality > 100) {
    return Fail("snapshot.jpeg_quality must be in [1,100]");
  }

  // Extra ffmpeg arguments.
  if (const Json* a = Member(root, "extra_ffmpeg_args")) {
    if (!a->is_array()) WrongType("extra_ffmpeg_args", "a list of strings");
    for (const auto& e : *a) {
      if (!e.is_string()) WrongType("extra_ffmpeg_args", "a list of strings");
      cfg.ExtraFFmpegArgs.push_back(e.get<std::string>());
    }
    if (auto st = ValidateExtraFFmpegArgs(cfg.ExtraFFmpegArgs); !st) return Fail(st.error());
  }

  for (const auto& [name, t] : cfg.Tasks) {
    if (t.Enabled && !cfg.Streams.contains(t.Source)) {
      return Fail(fmt::format("tasks.{}.source={} references undefined stream", name, Quote(t.Source)));
    }
  }
  if (!cfg.Streams.empty() && !cfg.Streams.contains(cfg.Snapshot.Source)) {
    cfg.Snapshot.Source = cfg.Streams.begin()->first;
  }
  return cfg;
}

bool AllDigits(std::string_view s, bool allowMinus) {
  if (allowMinus && !s.empty() && s.front() == '-') s.remove_prefix(1);
  if (s.empty() || s.size() > 12) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// "+genpts+igndts", "prefer_tcp", "video+audio": flag words from the set,
// each optionally led by "+" or "-".
bool FlagWords(std::string_view v, std::initializer_list<std::string_view> allowed) {
  if (v.empty()) return false;
  std::size_t i = 0;
  while (i < v.size()) {
    if (v[i] == '+' || v[i] == '-') ++i;
    std::size_t j = i;
    while (j < v.size() && v[j] != '+' && v[j] != '-') ++j;
    std::string_view word = v.substr(i, j - i);
    if (std::find(allowed.begin(), allowed.end(), word) == allowed.end()) return false;
    i = j;
  }
  return true;
}

bool PlainText(std::string_view v) {
  if (v.empty() || v.size() > 256) return false;
  return std::all_of(v.begin(), v.end(), [](unsigned char c) { return c >= 0x20 && c != 0x7f; });
}

}  // namespace

const TaskDefaults* DefaultsFor(std::string_view task) {
  for (const auto& d : kDefaults) {
    if (d.name == task) return &d.d;
  }
  return nullptr;
}

const std::vector<std::string>& DefaultTaskNames() {
  static const std::vector<std::string> names{"vehicle", "person", "plate", "face"};
  return names;
}

Result<Config> ParseDeviceConfig(std::string_view text) {
  try {
    return Parse(text);
  } catch (const TypeError& e) {
    return Fail(e.what);
  } catch (const std::exception& e) {
    return Fail(fmt::format("config_json: {}", e.what()));
  }
}

// Input options that tune how the stream is opened and demuxed, and that
// both ffprobe and ffmpeg accept. Options that name files, add inputs or
// outputs, change the input format or lift the protocol whitelist are not
// among them. Some belong to one protocol (-rtsp_flags, -allowed_media_types,
// -reorder_queue_size and -buffer_size to RTSP, -user_agent to HTTP); ffmpeg
// refuses them on another, which shows as a failed launch of that stream.
Status ValidateExtraFFmpegArgs(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& opt = args[i];
    if (i + 1 >= args.size()) {
      return Fail(fmt::format("extra_ffmpeg_args: option {} has no value", Quote(opt)));
    }
    const std::string& val = args[i + 1];
    bool ok = false;
    bool known = true;
    if (opt == "-analyzeduration" || opt == "-probesize" || opt == "-fpsprobesize" || opt == "-buffer_size" ||
        opt == "-reorder_queue_size") {
      ok = AllDigits(val, false);
    } else if (opt == "-max_delay") {
      ok = AllDigits(val, true);
    } else if (opt == "-use_wallclock_as_timestamps") {
      ok = val == "0" || val == "1";
    } else if (opt == "-fflags") {
      ok = FlagWords(val, {"genpts", "igndts", "ignidx", "discardcorrupt", "nobuffer", "nofillin", "noparse",
                           "sortdts", "fastseek"});
    } else if (opt == "-rtsp_flags") {
      ok = FlagWords(val, {"prefer_tcp", "filter_src"});
    } else if (opt == "-allowed_media_types") {
      ok = FlagWords(val, {"video", "audio", "data", "subtitle"});
    } else if (opt == "-user_agent") {
      ok = PlainText(val);
    } else {
      known = false;
    }
    if (!known) return Fail(fmt::format("extra_ffmpeg_args: option {} is not allowed", Quote(opt)));
    if (!ok) return Fail(fmt::format("extra_ffmpeg_args: bad value {} for {}", Quote(val), opt));
  }
  return Ok();
}

}  // namespace fp::streamcapture
