#pragma once
// The numbered schema migrations of state.db, embedded in the binary, each
// with its up and down script.
#include <span>
#include <string_view>

namespace fp::migrations {

struct Migration {
  int Version;
  std::string_view Name;
  std::string_view Up;
  std::string_view Down;
};

// Every migration in ascending version order.
std::span<const Migration> All();
// The newest version (24).
int Latest();

// Name of the runner's own version table.
inline constexpr std::string_view kVersionTable = "schema_migrations";

}  // namespace fp::migrations
