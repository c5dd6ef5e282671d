#include "core/system.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/strings.h"

namespace fp {

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

namespace {

bool IsExecutableFile(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0 &&
         ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

Result<std::string> LookPath(std::string_view file) {
  std::string name(file);
  if (name.find('/') != std::string::npos) {
    if (IsExecutableFile(name)) return name;
    return Fail("exec: " + Quote(name) + ": not an executable file");
  }
  const char* path = std::getenv("PATH");
  for (const auto& dir : Split(path ? path : "", ':')) {
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + name;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return Fail("exec: " + Quote(name) + ": executable file not found in $PATH");
}

}  // namespace fp
