#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "core/fd.h"
#include "core/strings.h"

namespace fp {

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
  std::string s = std::strerror(err);
  // Lower-case first letter, as error texts are lower-case phrases.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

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
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Fail("open " + tmp + ": " + ErrnoText(errno));
  if (!WriteAll(fd, data)) {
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
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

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
  for (; ti != t.end(); ++ti) {
    if (*ti == "..") return false;
  }
  return true;
}

}  // namespace fp
