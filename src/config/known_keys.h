#pragma once
// The settings registry: the fixed table of settings the local console may
// show and change, in the order of its settings view.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

struct KnownKey {
  std::string Name;     // the environment variable
  std::string Default;  // reported when neither the file nor the environment sets it
  std::string Group;    // console section
  KeyType Type = KeyTypeText;
  std::string Description;
  std::vector<std::string> Enum;  // allowed values; empty when free
  bool Restart = false;           // takes effect only after a restart
  bool Superficial = false;       // shown in the console's settings view
};

// The 57 rows, in order.
const std::vector<KnownKey>& KnownKeys();

// The row whose Name equals name exactly, and true; else an empty row and false.
std::pair<KnownKey, bool> LookupKnown(std::string_view name);

}  // namespace fp::config
