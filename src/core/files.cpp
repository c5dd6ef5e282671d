/*
 * Reads, hashes, opens and replaces files through POSIX calls, handing failures back as error
 * values or an errno. The opens build on each other: OpenRegularFile is OpenRegular with no extra
 * flags, while OpenRegularFileWithin runs Resolve, the hook, OpenRegular, and then a check of
 * where the opened descriptor lies. ReadFile and ReadRegularFile both pull their bytes through
 * ReadChunks. PathWithin judges by path text alone, so Resolve hands it paths that realpath has
 * already freed of symlinks.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "core/fd.h"
#include "core/strings.h"

namespace fp {

// Hashes from the descriptor's current offset, not from the start of the file, in steps of up to 1
// MiB, so memory use does not grow with the file.
Result<std::string> SHA256Hex(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return Fail("sha256: init failed");
  std::vector<unsigned char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoText(errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  return HexEncode(digest, len);
}

std::string ErrnoText(int err) {
  // Copied at once, because strerror may reuse its buffer on a later call.
  std::string s = std::strerror(err);
  // Lower-case first letter, as error texts are lower-case phrases.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The temporary file shares path's directory because rename cannot cross file systems. For
// "conf/a.json" it is "conf/.a.json.tmp-" plus up to 12 characters of a new ID. A failure after
// the open and up to the rename unlinks it and leaves path as it was.
Status AtomicWriteFile(const std::string& path, std::string_view data, mode_t mode) {
  namespace fs = std::filesystem;
  fs::path p(path);
  fs::path dir = p.parent_path();
  if (dir.empty()) dir = ".";
  // Appended rather than `"." + name`: GCC 12 at -O3 misreads prepending to
  // a temporary string as an overlapping copy (-Wrestrict, a known false
  // positive).
  std::string name = ".";
  name += p.filename().string();
  name += ".tmp-";
  name += NewID().substr(0, 12);
  std::string tmp = (dir / name).string();
  // O_EXCL makes an existing file of that name an error instead of writing into it. The umask
  // trims mode here (0666 under 022 gives 0644), which the fchmod below undoes.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Fail("open " + tmp + ": " + ErrnoText(errno));
  if (!WriteAll(fd, data)) {
    // Saved first, since close and unlink may overwrite errno.
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail("write " + tmp + ": " + ErrnoText(e));
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail("sync " + tmp + ": " + ErrnoText(e));
  }
  ::fchmod(fd, mode);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail("close " + tmp + ": " + ErrnoText(e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail("rename: " + ErrnoText(e));
  }
  // Syncing the directory is what lets the rename itself last through a crash. A failure here goes
  // unreported, as the new file is already in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

// The view points into buf, which the next read overwrites, so each must copy what it keeps. End
// of file and a stop asked for by each both return 0; a caller that must tell them apart keeps its
// own flag, as ReadRegularFile does with too_large.
int ReadChunks(int fd, const std::function<bool(std::string_view chunk)>& each) {
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (r == 0 || !each(std::string_view(buf, static_cast<std::size_t>(r)))) return 0;
  }
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return Fail("open " + path + ": " + ErrnoText(errno));
  std::string out;
  const int e = ReadChunks(fd.get(), [&](std::string_view chunk) {
    out.append(chunk);
    return true;
  });
  if (e != 0) return Fail("read " + path + ": " + ErrnoText(e));
  return out;
}

FP_DEFINE_SENTINEL(ErrFileMissing, "file missing")

namespace {

const char* FileKind(mode_t m) {
  if (S_ISDIR(m)) return "directory";
  if (S_ISFIFO(m)) return "fifo";
  if (S_ISCHR(m)) return "character device";
  if (S_ISBLK(m)) return "block device";
  if (S_ISSOCK(m)) return "socket";
  return "special file";
}

Error OpenError(const std::string& path, int err) {
  Error e("open " + path + ": " + ErrnoText(err));
  if (err == ENOENT) return ErrFileMissing().With(std::move(e), Error::Reads::kDetailOnly);
  return e;
}

Error RefusedPath(std::string_view rel, std::string_view why) {
  return Error("path " + QuotePrefix(rel, 64) + ": " + std::string(why));
}

std::atomic<OpenWithinHook> g_open_within_hook{nullptr};

// OpenRegularFile with extra open flags.
Result<UniqueFd> OpenRegular(const std::string& path, std::uint64_t max_bytes, int flags) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags));
  if (!fd.ok()) return Fail(OpenError(path, errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Fail("open " + path + ": " + ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return Fail("open " + path + ": not a regular file (" + FileKind(st.st_mode) + ")");
  // A file of exactly max_bytes passes. This is the size at the open; ReadRegularFile counts again
  // as it reads.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return Fail("open " + path + ": larger than " + std::to_string(max_bytes) + " bytes");
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

// Where rel inside base resolves to, and base's own resolved path.
struct Resolved {
  std::string Base;
  std::string Path;
};

Result<Resolved> Resolve(const std::string& base, const std::string& rel) {
  namespace fs = std::filesystem;
  auto refuse = [&](std::string_view why) { return Fail(RefusedPath(rel, why)); };
  const fs::path r(rel);
  if (rel.empty()) return refuse("empty");
  // Joining an absolute path with / would discard base altogether, so it is refused before the
  // join below.
  if (r.is_absolute()) return refuse("must be relative");
  // Compared step by step, so a name like "a..b" passes, while "a/../b" is refused even though it
  // would stay inside.
  for (const auto& part : r) {
    if (part == "..") return refuse("must not climb out with \"..\"");
  }
  char* real_base = ::realpath(base.c_str(), nullptr);
  if (real_base == nullptr) return Fail(OpenError(base, errno));
  Resolved out{std::string(real_base), {}};
  std::free(real_base);
  const std::string joined = (fs::path(base) / r).lexically_normal().string();
  char* real = ::realpath(joined.c_str(), nullptr);
  if (real == nullptr) return Fail(OpenError(joined, errno));
  out.Path = real;
  std::free(real);
  // Catches symlinks in rel: with base /srv/a and a link l in it to /etc, "l/x" resolves to /etc/x
  // and is refused.
  if (!PathWithin(out.Base, out.Path)) return refuse("leaves the directory");
  return out;
}

}  // namespace

Result<UniqueFd> OpenRegularFile(const std::string& path, std::uint64_t max_bytes) {
  return OpenRegular(path, max_bytes, 0);
}

Result<std::string> ReadRegularFile(const std::string& path, std::size_t max_bytes) {
  auto fd = OpenRegularFile(path, max_bytes);
  if (!fd) return Fail(fd.error());
  std::string out;
  bool too_large = false;
  const int e = ReadChunks(fd->get(), [&](std::string_view chunk) {
    // out never exceeds max_bytes, so the subtraction cannot wrap. With a limit of 10 and 8 bytes
    // held, a chunk of 3 exceeds the 2 left and stops the read.
    if (chunk.size() > max_bytes - out.size()) {
      too_large = true;
      return false;
    }
    out.append(chunk);
    return true;
  });
  if (e != 0) return Fail("read " + path + ": " + ErrnoText(e));
  if (too_large) return Fail("read " + path + ": larger than " + std::to_string(max_bytes) + " bytes");
  return out;
}

Result<std::string> ResolveWithin(const std::string& base, const std::string& rel) {
  auto r = Resolve(base, rel);
  if (!r) return Fail(r.error());
  return std::move(r->Path);
}

void SetOpenWithinHookForTests(OpenWithinHook hook) { g_open_within_hook.store(hook, std::memory_order_relaxed); }

Result<OpenedFile> OpenRegularFileWithin(const std::string& base, const std::string& rel, std::uint64_t max_bytes) {
  auto r = Resolve(base, rel);
  if (!r) return Fail(r.error());
  if (auto hook = g_open_within_hook.load(std::memory_order_relaxed)) hook(r->Path);
  // The resolved path holds no symlink: one found at its end now was
  // swapped in since, and is not followed. A directory above it swapped
  // for one is followed, so the opened file's own path is checked.
  auto fd = OpenRegular(r->Path, max_bytes, O_NOFOLLOW);
  if (!fd) return Fail(fd.error());
  std::string proc = "/proc/self/fd/" + std::to_string(fd->get());
  std::string opened(PATH_MAX, '\0');
  const ssize_t n = ::readlink(proc.c_str(), opened.data(), opened.size());
  // readlink neither adds a terminator nor reports truncation, so a completely filled buffer
  // counts as too long.
  if (n < 0 || static_cast<std::size_t>(n) >= opened.size()) {
    return Fail("open " + r->Path + ": cannot read the opened file's path: " + ErrnoText(n < 0 ? errno : ENAMETOOLONG));
  }
  opened.resize(static_cast<std::size_t>(n));
  if (!PathWithin(r->Base, opened)) return Fail(RefusedPath(rel, "leaves the directory"));
  return OpenedFile{std::move(*fd), std::move(opened)};
}

Status MkdirAll(const std::string& dir, mode_t mode) {
  namespace fs = std::filesystem;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail("mkdir " + dir + ": " + ErrnoText(ENOTDIR));
  }
  fs::path p(dir);
  fs::path parent = p.parent_path();
  // Trailing separators give a parent equal to the path itself.
  while (!parent.empty() && parent != p && parent.filename().empty()) parent = parent.parent_path();
  // For /a/b/c this recurses to /a/b, then /a, and stops there because the next parent is the
  // root. A one-step relative path has an empty parent and goes straight to mkdir.
  if (!parent.empty() && parent != p && parent != p.root_path()) {
    if (auto s = MkdirAll(parent.string(), mode); !s) return s;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int e = errno;
    // Lost a race with another creator: fine when it is a directory now.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail("mkdir " + dir + ": " + ErrnoText(e));
  }
  return Ok();
}

// Compares whole steps, so /srv/ab is not inside /srv/a although the text begins alike. A target
// equal to base counts as inside. The file system is not consulted, so symlinks go unseen.
bool PathWithin(const std::string& base, const std::string& target) {
  namespace fs = std::filesystem;
  fs::path b = fs::path(base).lexically_normal();
  fs::path t = fs::path(target).lexically_normal();
  auto bi = b.begin();
  auto ti = t.begin();
  for (; bi != b.end(); ++bi, ++ti) {
    if (bi->empty()) continue;
    if (ti == t.end() || *bi != *ti) return false;
  }
  // Normalising leaves ".." only at the front of a relative path: base ".." and target "../.."
  // match on the first step, and the second climbs out.
  for (; ti != t.end(); ++ti) {
    if (*ti == "..") return false;
  }
  return true;
}

}  // namespace fp
