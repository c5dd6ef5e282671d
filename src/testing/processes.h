#pragma once
// Children of the test process, for tests that check no child is left
// behind (running or as a zombie).
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace fp::testing {

// Children of this process whose command name is `name`, in any state.
inline int ChildrenNamed(std::string_view name) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && std::string_view(stat).substr(open + 1, close - open - 1) == name) ++n;
  }
  return n;
}

}  // namespace fp::testing
