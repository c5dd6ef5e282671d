/*
 * Builds the console's handlers from repositories, picture files and provider callbacks; two of
 * them also act, asking for a speed test and enrolling the agent. Each factory captures its
 * dependencies in a lambda, and a request runs straight through it: check the input, call the
 * dependency, turn a failure into a status, write the answer. The two picture routes check names
 * from the request as text before building a path, then check the real path on disk before
 * reading. The speed-test and debug routes answer 503 when their provider is absent.
 */
#include "httpserver/handlers/read_routes.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <filesystem>

#include "core/files.h"
#include "core/timefmt.h"
#include "domain/picture_region.h"

namespace fp::handlers {
namespace {

namespace fs = std::filesystem;

// An existing regular file whose real path lies inside the real base
// directory (no "..", no symbolic link leading out).
bool InsideBase(const fs::path& base, const fs::path& file) {
  // Both paths are resolved first, so a symbolic link that leads out of the base fails the prefix
  // test. A path that does not exist cannot be resolved and gives false.
  std::error_code ec;
  fs::path real_base = fs::canonical(base, ec);
  if (ec) return false;
  fs::path real_file = fs::canonical(file, ec);
  if (ec) return false;
  // The slash keeps out a sibling with a longer name: for the base /data/ev the prefix is
  // /data/ev/, which /data/ev2/a.jpg does not start with.
  std::string b = real_base.string() + "/";
  return real_file.string().starts_with(b) && fs::is_regular_file(real_file, ec);
}

void WriteJPEG(httplib::Response& res, std::string bytes, const char* cache) {
  res.status = 200;
  res.set_header("Cache-Control", cache);
  res.set_content(std::move(bytes), "image/jpeg");
}

// The whole text must be a decimal number that fits an int: "50" gives 50, while "", "50x", "+50"
// and "99999999999" give the fallback. Negative numbers are accepted, so callers still have to
// bound the result.
int ParseInt(const std::string& s, int fallback) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return fallback;
  return v;
}

}  // namespace

bool ValidEventID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool ValidBlobFilename(std::string_view name) {
  if (name == "snapshot.jpg" || name == "crop.jpg") return true;
  if (!name.starts_with("crop-") || !name.ends_with(".jpg")) return false;
  // The prefix ends in '-' and the suffix starts with '.', so they cannot overlap: the name has at
  // least 9 characters and the subtraction cannot wrap. "crop-12.jpg" has 11, which leaves "12";
  // "crop-.jpg" leaves nothing and is refused.
  std::string_view mid = name.substr(5, name.size() - 9);
  if (mid.empty() || mid.size() > 32) return false;
  for (char c : mid) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

// Insists on a zone before ParseDBTime sees the text, so a time without one is refused. The
// shortest form, ending in Z, has 20 characters; with an offset such as +02:00 it has 25, and the
// sign is the sixth character from the end.
std::optional<SysTime> ParseRFC3339(std::string_view s) {
  // date "T" time [fraction] ("Z" | offset)
  if (s.size() < 20 || (s[10] != 'T' && s[10] != 't')) return std::nullopt;
  char last = s.back();
  bool zone = last == 'Z' || last == 'z' || (s.size() >= 25 && (s[s.size() - 6] == '+' || s[s.size() - 6] == '-'));
  if (!zone) return std::nullopt;
  return ParseDBTime(s);
}

Handler NewCamerasList(std::optional<repositories::DevicesRepo> devices) {
  return [devices](const httplib::Request&, httplib::Response& res) {
    auto list = devices->List(Context::Background());
    if (!list) return WriteError(res, 500, list.error().Text());
    OJSON out = OJSON::array();
    for (const auto& d : *list) {
      OJSON j = OJSON::object();
      j["id"] = d.ID;
      j["name"] = d.Name.empty() ? d.ID : d.Name;
      j["enabled"] = d.Enabled;
      out.push_back(std::move(j));
    }
    WriteJSON(res, 200, out);
  };
}

Handler NewEntitiesList(std::optional<repositories::EntitiesRepo> entities, std::shared_ptr<Clock> clock) {
  return [entities, clock = OrSystem(std::move(clock))](const httplib::Request& req, httplib::Response& res) {
    SysTime now = clock->Now();
    std::string since_text = Query(req, "since");
    SysTime since = now - kDefaultEntitiesSince;
    if (!since_text.empty()) {
      auto t = ParseRFC3339(since_text);
      if (!t) return WriteError(res, 400, "invalid since");
      since = *t;
    }
    // The limit ends up between 1 and 500: "0", "-3" and "abc" give 100, and "9999" gives 500. An
    // unreadable since, by contrast, is refused with 400.
    int limit = ParseInt(Query(req, "limit"), kDefaultEntitiesLimit);
    if (limit <= 0) limit = kDefaultEntitiesLimit;
    if (limit > kMaxEntitiesLimit) limit = kMaxEntitiesLimit;
    const Context& ctx = Context::Background();
    // The count is not given the limit, so total can exceed the number of entities listed.
    auto total = entities->CountSince(ctx, since);
    if (!total) return WriteError(res, 500, total.error().Text());
    auto list = entities->List(ctx, since, limit);
    if (!list) return WriteError(res, 500, list.error().Text());
    OJSON j = OJSON::object();
    j["total"] = *total;
    j["limit"] = limit;
    j["since"] = TimeText(since);
    j["entities"] = OJSON::array();
    for (const auto& e : *list) {
      nlohmann::json item = e;
      j["entities"].push_back(OJSON::parse(item.dump()));
    }
    WriteJSON(res, 200, j);
  };
}

namespace {

// A camera id only ever reaches the database as a bound value; it is
// bounded and free of control bytes so a refused one is safe to report.
bool ValidCameraID(std::string_view id) {
  if (id.empty() || id.size() > kMaxCameraIDLength) return false;
  // The unsigned type matters: as signed values, the bytes of non-ASCII UTF-8 text would be
  // negative, fall below 0x20 and be refused.
  for (unsigned char c : id) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool LookupKind(std::string_view kind) {
  return kind == "vehicle" || kind == "person" || kind == "plate" || kind == "face";
}

}  // namespace

Handler NewEventLookup(EventLocator locate) {
  return [locate = std::move(locate)](const httplib::Request& req, httplib::Response& res) {
    const std::string camera = Query(req, "camera");
    const std::string kind = Query(req, "kind");
    const std::string at_text = Query(req, "at");
    if (!ValidCameraID(camera)) return WriteError(res, 400, "invalid camera");
    if (!LookupKind(kind)) return WriteError(res, 400, "invalid kind");
    std::optional<SysTime> at;
    // A text of more than 40 characters is not parsed; it leaves at empty and gets the same 400 as
    // a malformed time.
    if (at_text.size() <= kMaxLookupTimeLength) at = ParseRFC3339(at_text);
    if (!at) return WriteError(res, 400, "invalid at");
    auto found = locate(Context::Background(), camera, kind, *at, kEventLookupTolerance);
    if (!found) return WriteError(res, 500, found.error().Text());
    if (!*found) return WriteError(res, 404, "no event");
    const EventRef& ev = **found;
    OJSON j = OJSON::object();
    j["event_id"] = ev.ID;
    j["captured_at"] = TimeText(ev.CapturedAt);
    j["crops"] = OJSON::array();
    for (const auto& c : ev.Crops) j["crops"].push_back(c);
    WriteJSON(res, 200, j);
  };
}

// Each refusal is the same 404, so the answer does not tell a malformed id from an unknown event
// or a missing picture.
Handler NewEventBlob(std::string base_dir, BlobResolver resolver) {
  return [base_dir = std::move(base_dir), resolver = std::move(resolver)](const httplib::Request& req,
                                                                          httplib::Response& res) {
    std::string id = PathParam(req);
    if (!ValidEventID(id)) return WriteStatus(res, 404);
    auto dir = resolver(id);
    if (!dir || dir->empty()) return WriteStatus(res, 404);
    std::string file = req.has_param("file") ? req.get_param_value("file") : "snapshot.jpg";
    if (!ValidBlobFilename(file)) return WriteStatus(res, 404);
    fs::path base = fs::absolute(fs::path(base_dir));
    // An absolute directory from the resolver would replace the base, and ".." parts could climb
    // out of it. Folding the path as text lets the next test catch both; InsideBase then deals
    // with symbolic links, which this step cannot see.
    fs::path joined = fs::absolute(base / *dir / file).lexically_normal();
    if (!joined.string().starts_with(base.lexically_normal().string() + "/")) return WriteStatus(res, 404);
    if (!InsideBase(base, joined)) return WriteStatus(res, 404);
    auto bytes = ReadFile(joined.string());
    if (!bytes) return WriteStatus(res, 404);
    // The browser may reuse an event picture for 300 seconds, but shared caches may not store it.
    WriteJPEG(res, std::move(*bytes), "private, max-age=300");
  };
}

Handler NewCameraSnapshot(std::string base_dir) {
  return [base_dir = std::move(base_dir)](const httplib::Request& req, httplib::Response& res) {
    std::string id = PathParam(req);
    if (id.empty() || id.find('/') != std::string::npos || id.find('\\') != std::string::npos ||
        id.find("..") != std::string::npos) {
      return WriteError(res, 400, "invalid camera id");
    }
    fs::path file = fs::path(base_dir) / id / "latest.jpg";
    struct stat st;
    // stat comes first to tell a camera without a picture (404) from a file that cannot be
    // reached, for example for lack of permission (500). InsideBase alone would answer false for
    // both.
    if (::stat(file.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return WriteError(res, 404, "no snapshot");
      return WriteError(res, 500, "snapshot unavailable");
    }
    if (!InsideBase(base_dir, file)) return WriteError(res, 404, "no snapshot");
    auto bytes = ReadFile(file.string());
    if (!bytes) return WriteError(res, 500, "snapshot unavailable");
    // A snapshot cut to a task's region tells the mask editor which part of
    // the picture it shows.
    if (auto region = domain::PictureRegionText(*bytes)) res.set_header("X-Snapshot-Region", *region);
    WriteJPEG(res, std::move(*bytes), "no-store");
  };
}

Handler NewSpeedtestLatest(std::shared_ptr<SpeedtestProvider> speedtest) {
  return [speedtest](const httplib::Request&, httplib::Response& res) {
    if (!speedtest) return WriteStatus(res, 503);
    auto latest = speedtest->Latest();
    WriteJSON(res, 200, latest ? *latest : OJSON::object());
  };
}

Handler NewSpeedtestRun(std::shared_ptr<SpeedtestProvider> speedtest) {
  return [speedtest](const httplib::Request&, httplib::Response& res) {
    if (!speedtest) return WriteStatus(res, 503);
    if (speedtest->Running()) return WriteError(res, 409, "already running");
    // Force does not wait for the test, hence 202; the result is fetched later through
    // NewSpeedtestLatest.
    speedtest->Force();
    OJSON j = OJSON::object();
    j["queued"] = true;
    WriteJSON(res, 202, j);
  };
}

Handler NewSpeedtestHistory(SpeedtestHistoryProvider history) {
  return [history](const httplib::Request& req, httplib::Response& res) {
    if (!history) return WriteStatus(res, 503);
    int limit = ParseInt(Query(req, "limit"), kSpeedtestHistoryDefaultLimit);
    if (limit <= 0) limit = kSpeedtestHistoryDefaultLimit;
    if (limit > kSpeedtestHistoryMaxLimit) limit = kSpeedtestHistoryMaxLimit;
    auto rows = history(Context::Background(), limit);
    if (!rows) return WriteError(res, 500, rows.error().Text());
    // Anything but an array, such as null, is answered as an empty array, so the client can
    // iterate over it without a check.
    WriteJSON(res, 200, rows->is_array() ? *rows : nlohmann::json::array());
  };
}

Handler NewDebugMetrics(MetricsProvider metrics) {
  return [metrics](const httplib::Request&, httplib::Response& res) {
    if (!metrics) return WriteStatus(res, 503);
    nlohmann::json list = metrics(Context::Background());
    WriteJSON(res, 200, list.is_array() ? list : nlohmann::json::array());
  };
}

Handler NewDebugSlowQueries(SlowQueriesProvider slow) {
  return [slow](const httplib::Request&, httplib::Response& res) {
    if (!slow) return WriteStatus(res, 503);
    auto payload = slow(Context::Background());
    if (!payload) return WriteStatus(res, 503);
    WriteJSON(res, 200, *payload);
  };
}

Handler NewDebugInfo(DebugInfoProvider info) {
  return [info](const httplib::Request&, httplib::Response& res) {
    if (!info) return WriteStatus(res, 503);
    WriteJSON(res, 200, info(Context::Background()));
  };
}

// The checks run from the request inwards: cross-site check, body, live identity. The platform is
// called only after all of them, so a refused request costs no registration attempt.
Handler NewBootstrap(BootstrapDeps deps) {
  return [deps](const httplib::Request& req, httplib::Response& res) {
    if (!CheckCSRF(req, res)) return;
    auto body = ReadObject(req);
    // Absent and null count as not given and leave out empty; another type is an error. The lambda
    // dereferences body untested, so it may run only after !body is ruled out, as the
    // short-circuit below does.
    auto text = [&](const char* key, std::string& out) {
      auto it = body->find(key);
      if (it == body->end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      out = it->get<std::string>();
      return true;
    };
    std::string name, token, api_key;
    if (!body || !text("name", name) || !text("enrollment_token", token) || !text("api_key", api_key)) {
      return WriteProblem(res, 400, "bad-request", "Bad request");
    }
    // api_key is a second name for the token, used when enrollment_token is absent or empty.
    if (token.empty()) token = api_key;
    // The loopback test precedes the identity query, so a request from the agent's own host skips
    // the query and may enrol it again.
    if (deps.HoldsLiveIdentity && !FromLoopback(req) && deps.HoldsLiveIdentity(Context::Background())) {
      return WriteProblem(res, 409, "already-enrolled", "Agent already enrolled",
                          "a new enrollment of an enrolled agent must come from its own host");
    }
    auto [ctx, cancel] = Context::Background().WithTimeout(deps.PlatformBudget);
    auto st = deps.Register(ctx, name, token);
    cancel();
    if (!st) {
      // A refused token is for the caller to correct, so it is 400; other failures are 503.
      // Without IsInvalidToken a refused token is answered with 503 as well.
      if (deps.IsInvalidToken && deps.IsInvalidToken(st.error())) {
        return WriteProblem(res, 400, "invalid-token", "Invalid enrollment token");
      }
      return WriteProblem(res, 503, "cindral-unreachable", "Cindral unreachable",
                          PlatformFailure(st.error(), deps.PlatformBudget));
    }
    OJSON j = OJSON::object();
    j["status"] = "registered";
    j["redirect"] = "/";
    WriteJSON(res, 200, j);
  };
}

}  // namespace fp::handlers
