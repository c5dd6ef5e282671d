#pragma once
// The settings registry: the fixed table of settings the local console may
// show and change, in the order of its settings view.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace fp::config {

// How the console checks a submitted value.
using KeyType = std::string_view;
inline constexpr KeyType KeyTypeText = "text";
inline constexpr KeyType KeyTypeBool = "bool";
inline constexpr KeyType KeyTypeURL = "url";
inline constexpr KeyType KeyTypeCSV = "csv";
inline constexpr KeyType KeyTypePath = "path";
inline constexpr KeyType KeyTypeInt = "int";
inline constexpr KeyType KeyTypeEnum = "enum";

// A check of a value beyond its type's: the rule its reader applies.
using ValueCheck = Status (*)(std::string_view value);

struct KnownKey {
  std::string Name;     // the environment variable
  std::string Default;  // reported when neither the file nor the environment sets it
  std::string Group;    // console section
  KeyType Type = KeyTypeText;
  std::string Description;
  std::vector<std::string> Enum;  // allowed values; empty when free
  bool Restart = false;           // takes effect only after a restart
  bool Superficial = false;       // shown in the console's settings view
  ValueCheck Check = nullptr;     // none: the type's check alone
};

// The 57 rows, in order.
const std::vector<KnownKey>& KnownKeys();

// The row whose Name equals name exactly, and true; else an empty row and false.
std::pair<KnownKey, bool> LookupKnown(std::string_view name);

// Nothing when a start with value for row's setting takes it as meant: the
// type's check, then the row's own, each by the rule its reader applies
// (the start-up reads the core settings with these very checks). An empty
// value is acceptable: it leaves the setting to its default. Errors quote
// at most a short prefix of the value.
Status ValidateValue(std::string_view value, const KnownKey& row);

// The rows' own checks.
// A listen address the HTTP endpoints can listen on (ParseListenAddr) at a
// fixed port (not 0), whose host is an address of this machine: a
// throw-away socket binds it (ProbeBind). A host name is resolved.
Status CheckListenAddress(std::string_view value);
// A list with at least one target (ParsePingTargets), each a host name or
// address with an optional port.
Status CheckPingTargets(std::string_view value);
// A duration setting's count within the bound of its reader
// (DurationCountFits): whole seconds or milliseconds.
Status CheckSeconds(std::string_view value);
Status CheckMilliseconds(std::string_view value);
// A finite decimal number (ParseFloat).
Status CheckNumber(std::string_view value);

}  // namespace fp::config
