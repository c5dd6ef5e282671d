/*
 * Serves the agent's settings for viewing and saves changes to its env file. Both directions end
 * in the same grouped listing, which joins the table of known keys with the file and the
 * environment. A save passes through stages: body shape, origin of the request, then each value
 * under a lock. The file is written only if all updates pass, so a rejected request changes
 * nothing.
 */
#include "httpserver/handlers/config_api.h"

#include <memory>
#include <mutex>

#include "core/strings.h"

namespace fp::handlers {

// Names match exactly, case included. The save handler calls this for each name before it takes
// the lock.
bool LoopbackOnlyKey(std::string_view name) {
  // Each of these moves where the platform's credentials go (the base URL,
  // the staging switch, the tuning URLs that get the bearer token) or what
  // the agent exposes and stores where.
  return name == "PELLWORTH_CINDRAL_BASE_URL" || name == "PELLWORTH_DATA_DIR" || name == "PELLWORTH_PPROF_LISTEN" ||
         name == "PELLWORTH_DEBUG" || name == "PELLWORTH_SERVER_TUNING_RECOMMEND_URL" ||
         name == "PELLWORTH_SERVER_TUNING_UPLOAD_URL";
}

OJSON BuildConfigResponse(const std::optional<config::EnvMap>& file, const config::Env& env) {
  OJSON groups = OJSON::array();
  // Maps a group's name to its position in the array. A position stays valid when push_back moves
  // the elements, which a reference would not.
  std::map<std::string, std::size_t> index;
  for (const auto& row : config::KnownKeys()) {
    if (!row.Superficial) continue;
    auto eff = config::EffectiveValue(file, row.Name, env);
    OJSON k = OJSON::object();
    k["name"] = row.Name;
    k["type"] = std::string(row.Type);
    k["default"] = row.Default;
    k["description"] = row.Description;
    if (!row.Enum.empty()) k["enum"] = row.Enum;
    k["restart"] = row.Restart;
    k["current"] = eff.Value;
    k["source"] = eff.Source;
    auto it = index.find(row.Group);
    // A group is created at its first key, so groups and their keys follow the order of the
    // known-key table.
    if (it == index.end()) {
      OJSON g = OJSON::object();
      g["name"] = row.Group;
      g["keys"] = OJSON::array();
      groups.push_back(std::move(g));
      it = index.emplace(row.Group, groups.size() - 1).first;
    }
    groups[it->second]["keys"].push_back(std::move(k));
  }
  return groups;
}

Handler NewConfigGet(ConfigDeps deps) {
  return [deps = std::move(deps)](const httplib::Request&, httplib::Response& res) {
    // Read anew on each request, so edits made to the file by hand show up too.
    auto file = config::ReadEnvFile(deps.EnvFilePath);
    if (!file) return WriteError(res, 500, file.error().Text());
    OJSON j = OJSON::object();
    j["groups"] = BuildConfigResponse(*file, deps.Environment ? *deps.Environment : config::Env::Process());
    WriteJSON(res, 200, j);
  };
}

// The handler is copied as a std::function and a mutex cannot be, so copies share one through the
// pointer. Another call to this function makes a separate lock.
Handler NewConfigPut(ConfigDeps deps) {
  // One save at a time: each reads the file, changes it and replaces it.
  auto mu = std::make_shared<std::mutex>();
  return [deps = std::move(deps), mu](const httplib::Request& req, httplib::Response& res) {
    auto body = ReadObject(req);
    if (!body) return WriteError(res, 400, body.error().Text());
    auto it = body->find("updates");
    if (it != body->end() && !it->is_null() && !it->is_object()) {
      return WriteError(res, 400, "invalid JSON body: \"updates\" must be an object");
    }
    // An absent, null or empty "updates" gets the same 400, before the file is touched.
    if (it == body->end() || it->is_null() || it->empty()) return WriteError(res, 400, "no updates supplied");
    std::map<std::string, std::string> updates;
    for (auto& [name, value] : it->items()) {
      if (!value.is_string()) {
        return WriteError(res, 400, "invalid JSON body: value of " + QuotePrefix(name) + " must be a string");
      }
      updates[name] = value.get<std::string>();
    }
    bool loopback = FromLoopback(req);
    // One restricted name from a remote address refuses the whole request, even if its value would
    // not change.
    for (const auto& [name, value] : updates) {
      if (LoopbackOnlyKey(name) && !loopback) {
        return WriteError(res, 400, name + ": may be changed only from the agent's own host (a loopback address)");
      }
    }

    std::lock_guard lk(*mu);
    auto read = config::ReadEnvFile(deps.EnvFilePath);
    if (!read) return WriteError(res, 500, read.error().Text());
    // A read that succeeds without a map starts from an empty one, so the first save can create
    // the entries.
    config::EnvMap file = read->value_or(config::EnvMap{});
    nlohmann::json unknown = nlohmann::json::array();
    nlohmann::json invalid = nlohmann::json::array();
    // Edits go to the map in memory, and the loop runs on past bad entries so that one answer
    // lists them all.
    for (const auto& [name, value] : updates) {
      auto [row, known] = config::LookupKnown(name);
      if (!known) {
        // A name is echoed back only in part: it is whatever was sent.
        unknown.push_back(std::string(TruncateUTF8(name, 64)));
        continue;
      }
      // Checks that the pair can be stored in the file before its meaning is checked. The size
      // error is told apart first; NUL is named only when there is no line break, as the default
      // text covers those.
      if (auto st = config::CheckEnvPair(name, value); !st) {
        std::string why = "value must not contain line breaks";
        if (Is(st.error(), config::ErrEnvTooLarge())) {
          why = "value longer than " + std::to_string(config::kMaxEnvValueBytes) + " bytes";
        } else if (value.find('\0') != std::string::npos && value.find_first_of("\r\n") == std::string::npos) {
          why = "value must not contain control characters (NUL)";
        }
        invalid.push_back(name + ": " + why);
        continue;
      }
      if (auto st = config::ValidateValue(value, row); !st) {
        invalid.push_back(name + ": " + st.error().Text());
        continue;
      }
      // The file keeps only departures from the defaults among the updated keys: an empty value or
      // the default itself removes the entry, and a later change of the default then takes effect.
      if (value.empty() || value == row.Default) {
        file.erase(name);
      } else {
        file[name] = value;
      }
    }
    if (!unknown.empty() || !invalid.empty()) {
      OJSON lists = OJSON::object();
      // Both lists are present in the answer; one without entries is null, not [].
      lists["unknown"] = unknown.empty() ? OJSON(nullptr) : OJSON(unknown);
      lists["invalid"] = invalid.empty() ? OJSON(nullptr) : OJSON(invalid);
      return WriteError(res, 400, "validation failed", lists);
    }
    if (auto st = config::WriteEnvFile(deps.EnvFilePath, file); !st) {
      // Values that pass one by one can still make a file that is too large; that is the client's
      // doing, hence 400. Other write failures are 500.
      return WriteError(res, Is(st.error(), config::ErrEnvTooLarge()) ? 400 : 500, st.error().Text());
    }
    // Runs after the write succeeded. It records the names sent, not their values, and its own
    // failure does not undo or fail the save.
    if (deps.Audit) {
      JsonArray keys;
      for (const auto& [name, value] : updates) keys.Str(name);  // a std::map: ascending byte order
      (void)deps.Audit(Context::Background(), "config.updated", JsonObject().Raw("keys", keys.Text()).Text());
    }
    OJSON j = OJSON::object();
    // Built from the map just written, with the lock still held, so the answer shows this save and
    // not a later one.
    j["groups"] = BuildConfigResponse(file, deps.Environment ? *deps.Environment : config::Env::Process());
    WriteJSON(res, 200, j);
  };
}

}  // namespace fp::handlers
