#pragma once
// GET and PUT /api/config: every shown setting with its effective value and
// source, and validated changes written to the settings file. Saving
// changes only the file; the running agent does not re-read it.
//
// Changes are serialised (one read-modify-write at a time), so two saves
// never lose each other's keys. A value holding a line break or NUL is
// refused (it would forge further lines of the file), and the keys that
// redirect where the agent sends its credential, keeps its data or opens a
// debug port change only from the agent's own host.
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "config/config.h"
#include "config/known_keys.h"
#include "httpserver/handlers/common.h"

namespace fp::handlers {

struct ConfigDeps {
  std::string EnvFilePath;  // the routes exist only when set
  // Inserts an audit entry at once; may be absent.
  std::function<fp::Status(const Context& ctx, std::string_view kind, std::string_view payload)> Audit;
  // Reads the process environment (tests inject one); absent: the process's.
  std::optional<config::Env> Environment;
};

// Keys that change only from a loopback address.
bool LoopbackOnlyKey(std::string_view name);

OJSON BuildConfigResponse(const std::optional<config::EnvMap>& file, const config::Env& env);

Handler NewConfigGet(ConfigDeps deps);
Handler NewConfigPut(ConfigDeps deps);

}  // namespace fp::handlers
