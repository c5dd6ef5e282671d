/*
 * Records which program binary is running and picks the inference providers for start-up. The
 * self-check hashes and sizes the file behind the exe link, compares it with what its path now
 * names, and logs the outcome. Provider choice is independent of that check and shares no state
 * with it.
 */
#include "app/startup_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/files.h"
#include "inference/session.h"

namespace fp::app {

Result<ProgramFile> CheckProgramFile(const std::string& exe) {
  ProgramFile out;
  std::error_code ec;
  // The link names the file the program was started from; once that file
  // is replaced the kernel appends " (deleted)".
  auto target = std::filesystem::read_symlink(exe, ec);
  // An unreadable link is not fatal here: exe itself then serves as the path.
  out.Path = ec ? exe : target.string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (out.Path.ends_with(kDeleted)) {
    // "/opt/agent (deleted)" shrinks from 20 to 10 characters, leaving "/opt/agent".
    out.Path.resize(out.Path.size() - kDeleted.size());
    out.ReplacedOnDisk = true;
  }
  // Opening the link itself reaches the running program's file even when
  // its name now belongs to another one.
  int fd = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("program self-check: open " + exe + ": " + ErrnoText(errno));
  struct stat running {};
  if (::fstat(fd, &running) != 0) {
    // Saved first because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return Fail("program self-check: stat " + exe + ": " + ErrnoText(e));
  }
  out.Bytes = static_cast<int64_t>(running.st_size);
  auto digest = SHA256Hex(fd);
  ::close(fd);
  if (!digest) return FailWrap("program self-check: read " + exe, digest.error());
  out.SHA256 = *digest;
  struct stat on_disk {};
  // Device and inode together identify a file, so a mismatch means the path now names another one.
  // A failed stat leaves the flag false.
  if (!out.ReplacedOnDisk && ::stat(out.Path.c_str(), &on_disk) == 0 &&
      (on_disk.st_dev != running.st_dev || on_disk.st_ino != running.st_ino)) {
    out.ReplacedOnDisk = true;
  }
  return out;
}

// Failures end as a warning; the caller gets no result to act on.
void SelfCheckProgram(const logging::Logger& log, const std::string& exe) {
  auto pf = CheckProgramFile(exe);
  if (!pf) {
    log.Warn("program self-check failed", {{"error", pf.error()}});
    return;
  }
  log.Info("program self-check", {{"path", pf->Path}, {"sha256", pf->SHA256}, {"bytes", pf->Bytes}});
  if (pf->ReplacedOnDisk) log.Warn("program file replaced since start", {{"path", pf->Path}});
}

// A non-empty configured list wins unchanged, without a capability query. With null caps or a
// failed snapshot, detection still runs, on an empty GPU list.
std::vector<std::string> ResolveProviders(const std::vector<std::string>& configured,
                                          const capabilities::Service* caps) {
  if (!configured.empty()) return configured;
  std::vector<domain::GPUInfo> gpus;
  if (caps != nullptr) {
    if (auto snap = caps->Snapshot(Context::Background())) gpus = snap->GPUs;
  }
  return inference::AutoDetectProvidersFor("linux", gpus);
}

}  // namespace fp::app
