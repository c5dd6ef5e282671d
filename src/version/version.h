#pragma once
#include <string>

namespace fp::version {

// Fixed when the program is built.
const std::string& Version();
const std::string& Commit();
const std::string& BuildTime();
// "ferrand-pellworth <version> (commit <sha>, built <time>)"
std::string Info();

}  // namespace fp::version
