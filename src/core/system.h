#pragma once
// What the agent reads of the machine it runs on.
#include <string>
#include <string_view>

#include "core/error.h"

namespace fp {

// The machine's host name as the kernel has it; empty when it cannot be read.
std::string HostName();

// Search-path lookup of an executable. A name holding "/" is checked as
// given; relative PATH entries (including the empty one, meaning the
// current directory) are skipped so that nothing is run from wherever the
// agent happened to be started. Errors read `exec: "<name>": not an
// executable file` or `exec: "<name>": executable file not found in $PATH`.
Result<std::string> LookPath(std::string_view file);

}  // namespace fp
