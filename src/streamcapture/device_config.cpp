#include "streamcapture/device_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <nlohmann/json.hpp>

#include "core/strings.h"
#include "jsonpool/parse.h"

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
  auto parsed = jsonpool::ParseOrdered(body);
  if (!parsed) return Fail(fmt::format("config_json: {}", parsed.error().Text()));
  Json root = std::move(*parsed);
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
  // The time-outs become microseconds on ffmpeg's command line and are
  // added up into the probe's time-out: bounded here, the one place they
  // are read, so no arithmetic on them can overflow.
  if (cfg.RTSP.ConnectTimeoutMS > kMaxRTSPTimeoutMS) {
    return Fail(fmt::format("rtsp.connect_timeout_ms must be <= {}", kMaxRTSPTimeoutMS));
  }
  if (cfg.RTSP.ReadTimeoutMS > kMaxRTSPTimeoutMS) {
    return Fail(fmt::format("rtsp.read_timeout_ms must be <= {}", kMaxRTSPTimeoutMS));
  }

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

// What an option's value must look like.
enum class ValueKind {
  Size,      // a non-negative number, optionally with a size suffix: "5000000", "5M", "32KiB"
  Signed,    // an integer that may be negative: "-1", "500000"
  Switch,    // "0" or "1"
  Tristate,  // "-1", "0" or "1"
  Flags,     // flag words from the list, each optionally led by "+" or "-"
  OneOf,     // exactly one word from the list
  Text,      // printable text on one line
  Headers,   // printable text whose lines end in CR LF
};

struct InputOption {
  std::string_view name;
  ValueKind kind;
  std::vector<std::string_view> words{};
};

// Options that tune how the stream is opened, demuxed and decoded. Each
// takes one value, names no file, adds no input or output, and is known to
// both ffprobe and ffmpeg (the same arguments go to both).
const std::vector<InputOption>& AllowedInputOptions() {
  static const std::vector<InputOption> opts = {
      // Demuxing and probing.
      {"-analyzeduration", ValueKind::Size},
      {"-probesize", ValueKind::Size},
      {"-formatprobesize", ValueKind::Size},
      {"-fpsprobesize", ValueKind::Size},
      {"-max_delay", ValueKind::Signed},
      {"-max_ts_probe", ValueKind::Size},
      {"-skip_initial_bytes", ValueKind::Size},
      {"-use_wallclock_as_timestamps", ValueKind::Switch},
      {"-correct_ts_overflow", ValueKind::Switch},
      {"-fflags", ValueKind::Flags,
       {"flush_packets", "ignidx", "genpts", "nofillin", "noparse", "igndts", "discardcorrupt", "sortdts",
        "fastseek", "nobuffer", "bitexact", "autobsf"}},
      {"-avioflags", ValueKind::Flags, {"direct"}},
      {"-err_detect", ValueKind::Flags,
       {"crccheck", "bitstream", "buffer", "explode", "ignore_err", "careful", "compliant", "aggressive"}},
      // RTSP. "listen" is not among the flags: it turns the capture into a
      // server that takes whatever stream connects to it.
      {"-rtsp_transport", ValueKind::Flags, {"udp", "tcp", "udp_multicast", "http", "https"}},
      {"-rtsp_flags", ValueKind::Flags, {"filter_src", "prefer_tcp", "satip_raw"}},
      {"-allowed_media_types", ValueKind::Flags, {"video", "audio", "data", "subtitle"}},
      {"-reorder_queue_size", ValueKind::Signed},
      {"-buffer_size", ValueKind::Signed},
      {"-pkt_size", ValueKind::Signed},
      {"-min_port", ValueKind::Size},
      {"-max_port", ValueKind::Size},
      {"-timeout", ValueKind::Signed},
      {"-initial_pause", ValueKind::Switch},
      // HTTP and TCP.
      {"-user_agent", ValueKind::Text},
      {"-referer", ValueKind::Text},
      {"-headers", ValueKind::Headers},
      {"-multiple_requests", ValueKind::Switch},
      {"-reconnect", ValueKind::Switch},
      {"-reconnect_at_eof", ValueKind::Switch},
      {"-reconnect_streamed", ValueKind::Switch},
      {"-reconnect_on_network_error", ValueKind::Switch},
      {"-reconnect_delay_max", ValueKind::Size},
      {"-seekable", ValueKind::Tristate},
      {"-icy", ValueKind::Switch},
      {"-rw_timeout", ValueKind::Signed},
      {"-tcp_nodelay", ValueKind::Switch},
      {"-tls_verify", ValueKind::Switch},
      // Decoding.
      {"-flags", ValueKind::Flags,
       {"unaligned", "mv4", "qpel", "loop", "gray", "psnr", "truncated", "drop_changed", "ildct", "low_delay",
        "global_header", "bitexact", "aic", "ilme", "cgop", "output_corrupt"}},
      {"-flags2", ValueKind::Flags, {"fast", "noout", "ignorecrop", "local_header", "showall", "export_mvs"}},
      {"-skip_frame", ValueKind::OneOf, {"none", "default", "noref", "bidir", "nointra", "nokey", "all"}},
      {"-skip_loop_filter", ValueKind::OneOf, {"none", "default", "noref", "bidir", "nointra", "nokey", "all"}},
      {"-ec", ValueKind::Flags, {"guess_mvs", "deblock", "favor_inter"}},
      {"-threads", ValueKind::Size},
  };
  return opts;
}

// Options refused outright, with the reason the operator reads in the
// audit entry. They open or write files, add or redirect inputs and
// outputs, or replace what the agent itself decides about the input.
std::string_view RefusalReason(std::string_view opt) {
  opt = opt.substr(0, opt.find(':'));  // "-dump_attachment:t" is "-dump_attachment"
  struct Refusal {
    std::string_view name;
    std::string_view why;
  };
  static constexpr std::array<Refusal, 24> kRefused{{
      {"-i", "it adds another input"},
      {"-f", "it changes how the input is opened"},
      {"-y", "it overwrites output files"},
      {"-n", "it is an output option"},
      {"-vf", "filters can read files"},
      {"-af", "filters can read files"},
      {"-lavfi", "filters can read files"},
      {"-dump_attachment", "it writes files"},
      {"-attach", "it reads a file"},
      {"-protocol_whitelist", "the agent sets the protocols a stream may use"},
      {"-protocol_blacklist", "the agent sets the protocols a stream may use"},
      {"-report", "it writes files"},
      {"-vstats", "it writes files"},
      {"-vstats_file", "it writes files"},
      {"-passlogfile", "it writes files"},
      {"-sdp_file", "it writes files"},
      {"-progress", "it writes files"},
      {"-ca_file", "it reads a file"},
      {"-cafile", "it reads a file"},
      {"-cert_file", "it reads a file"},
      {"-key_file", "it reads a file"},
      {"-cert", "it reads a file"},
      {"-key", "it reads a file"},
      {"-safe", "it lets the input name other files"},
  }};
  for (const auto& r : kRefused) {
    if (r.name == opt) return r.why;
  }
  if (opt.starts_with("-filter")) return "filters can read files";
  return {};
}

bool SizeValue(std::string_view v) {
  std::size_t i = 0;
  while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i])) != 0) ++i;
  if (i == 0 || i > 15) return false;
  std::string_view rest = v.substr(i);
  if (rest.starts_with(".")) {
    std::size_t j = 1;
    while (j < rest.size() && std::isdigit(static_cast<unsigned char>(rest[j])) != 0) ++j;
    if (j == 1) return false;
    rest.remove_prefix(j);
  }
  if (rest.empty()) return true;
  if (std::string_view("kKMGTP").find(rest.front()) == std::string_view::npos) return false;
  rest.remove_prefix(1);
  if (rest.starts_with("i")) rest.remove_prefix(1);
  if (rest.starts_with("B")) rest.remove_prefix(1);
  return rest.empty();
}

bool SignedValue(std::string_view v) {
  if (v.starts_with("-")) v.remove_prefix(1);
  if (v.empty() || v.size() > 15) return false;
  return std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// "+genpts+igndts", "prefer_tcp", "video+audio": flag words from the set,
// each optionally led by "+" or "-".
bool FlagWords(std::string_view v, const std::vector<std::string_view>& allowed) {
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

// "Name: value\r\n" lines; each line printable.
bool HeaderLines(std::string_view v) {
  if (v.empty() || v.size() > 4096) return false;
  while (!v.empty()) {
    const auto end = v.find("\r\n");
    const std::string_view line = v.substr(0, end);
    if (!PlainText(line) || line.find(':') == std::string_view::npos) return false;
    if (end == std::string_view::npos) return true;
    v.remove_prefix(end + 2);
  }
  return true;
}

bool ValueFits(const InputOption& o, std::string_view v) {
  switch (o.kind) {
    case ValueKind::Size: return SizeValue(v);
    case ValueKind::Signed: return SignedValue(v);
    case ValueKind::Switch: return v == "0" || v == "1";
    case ValueKind::Tristate: return v == "-1" || v == "0" || v == "1";
    case ValueKind::Flags: return FlagWords(v, o.words);
    case ValueKind::OneOf: return std::find(o.words.begin(), o.words.end(), v) != o.words.end();
    case ValueKind::Text: return PlainText(v);
    case ValueKind::Headers: return HeaderLines(v);
  }
  return false;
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

// Every extra argument is an option from the allow-list followed by its
// value. The first one that is not fails the device's settings, and the
// message names it, so the audit of the invalid settings tells the operator
// which argument to change.
Status ValidateExtraFFmpegArgs(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& opt = args[i];
    if (!opt.starts_with("-") || opt.size() < 2) {
      return Fail(fmt::format("extra_ffmpeg_args: argument {} is refused: not an option (output names are refused)",
                              Quote(opt)));
    }
    if (std::string_view why = RefusalReason(opt); !why.empty()) {
      return Fail(fmt::format("extra_ffmpeg_args: option {} is refused: {}", Quote(opt), why));
    }
    const auto& allowed = AllowedInputOptions();
    auto it = std::find_if(allowed.begin(), allowed.end(), [&](const InputOption& o) { return o.name == opt; });
    if (it == allowed.end()) return Fail(fmt::format("extra_ffmpeg_args: option {} is not allowed", Quote(opt)));
    if (i + 1 >= args.size()) {
      return Fail(fmt::format("extra_ffmpeg_args: option {} has no value", Quote(opt)));
    }
    const std::string& val = args[i + 1];
    if (!ValueFits(*it, val)) {
      // Free text (a user agent, request headers) may carry a credential:
      // the audit names the option only.
      if (it->kind == ValueKind::Text || it->kind == ValueKind::Headers) {
        return Fail(fmt::format("extra_ffmpeg_args: bad value for {}", opt));
      }
      return Fail(fmt::format("extra_ffmpeg_args: bad value {} for {}", Quote(val), opt));
    }
  }
  return Ok();
}

}  // namespace fp::streamcapture
