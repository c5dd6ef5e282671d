/*
 * Reads settings from config.env and the environment, and writes that file back. Load finds the
 * file through the environment's data directory, resolves each setting in the order file,
 * environment, default, and then validates some of the results. ReadEnvFile and WriteEnvFile share
 * the key and value checks, and the writer quotes what the line parser would otherwise trim or
 * misread. WriteEnvFile fills a temporary file and renames it over the old one, so readers see
 * either the old settings or the new. SettingsEnv and EffectiveValue apply the same order to
 * single lookups.
 */
#include "config/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>

#include "config/known_keys.h"
#include "core/fd.h"
#include "core/files.h"
#include "core/strings.h"

namespace fp::config {
namespace {

constexpr std::size_t kMaxLine = 1048576;
constexpr std::size_t kWriteBuffer = 4096;
constexpr std::string_view kHeader = "# Pellworth configuration (managed by /api/config). Edit via the Settings UI.";

// One layer lookup: the file's non-empty value, then the environment's.
std::optional<std::string> Layered(const std::optional<EnvMap>& file, const Env& env, std::string_view key) {
  if (file) {
    auto it = file->find(std::string(key));
    // An empty value in the file counts as unset, so the environment still gets its turn.
    if (it != file->end() && !it->second.empty()) return it->second;
  }
  return env.NonEmpty(key);
}

std::string Resolve(const std::optional<EnvMap>& file, const Env& env, std::string_view key, std::string_view def) {
  auto v = Layered(file, env, key);
  return v ? *v : std::string(def);
}

bool Blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Bytes a key may not hold: it must read back as the same key.
bool BadKey(std::string_view key) {
  // A # matters only in front, where the reader would take the line for a comment; A#B is
  // accepted.
  if (key.empty() || key[0] == '#') return true;
  for (char c : key) {
    auto u = static_cast<unsigned char>(c);
    if (c == '=' || Blank(c) || u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

// Bytes a value may not hold: a line break or NUL would cut the line and
// inject a setting of its own (a lone carriage return reads as a line end
// to other readers of such files).
bool BadValue(std::string_view value) { return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// Applies the value rules of one trimmed, non-comment line.
Status ParseLine(std::string_view raw, std::size_t lineno, EnvMap& out) {
  std::string line = TrimSpace(raw);
  if (line.empty() || line[0] == '#') return Ok();
  // A hand-written shell form, "export KEY=value".
  if (line.starts_with("export") && line.size() > 6 && Blank(line[6])) line = TrimSpace(line.substr(6));
  // The first = ends the key, so the value may hold more of them: A=b=c gives A and b=c.
  auto eq = line.find('=');
  std::string key = eq == std::string::npos ? std::string() : TrimSpace(std::string_view(line).substr(0, eq));
  // The writer refuses what the reader would not read back the same, so
  // the reader refuses it too rather than hand the writer a pair it cannot
  // save.
  if (eq == std::string::npos || BadKey(key) || BadValue(line)) {
    return Fail(fmt::format("config env_file: malformed line {}: {}", lineno, QuotePrefix(line)));
  }
  std::string value = TrimSpace(std::string_view(line).substr(eq + 1));
  // Both ends must carry the same quote, and the size test keeps a lone quote from matching
  // itself. Otherwise the quotes stay part of the value.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    bool dq = value.front() == '"';
    value = value.substr(1, value.size() - 2);
    // Only double quotes know an escape, and only \" is one: a\b keeps its backslash, and
    // single-quoted text is taken as it stands.
    if (dq) {
      std::string un;
      un.reserve(value.size());
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '"') {
          un += '"';
          ++i;
        } else {
          un += value[i];
        }
      }
      value = std::move(un);
    }
  }
  // A key given twice keeps its last value.
  out[std::move(key)] = std::move(value);
  return Ok();
}

bool NeedsQuotes(std::string_view v) {
  if (v.empty()) return true;
  for (char c : v) {
    // Any blank (also \v and \f) at an end would be trimmed away unquoted.
    if (Blank(c) || c == '"' || c == '#' || c == '\'') return true;
  }
  return false;
}

// Escapes double quotes but not backslashes, which matches ParseLine: it strips the outer quotes
// first and then undoes only \". A value of a, space, backslash is written as "a \" and still
// reads back whole, since its last backslash has nothing after it once the quotes are gone.
std::string EncodeValue(std::string_view v) {
  if (!NeedsQuotes(v)) return std::string(v);
  std::string out = "\"";
  for (char c : v) {
    if (c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// A line break or NUL in a value would cut the line and inject a setting of
// its own, or leave a malformed line that makes the next start fatal; a key
// must also read back as the same key. Such pairs are refused up front.

Status WriteAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(fmt::format("write {}: {}", name, ErrnoText(errno)));
    }
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  return Ok();
}

// Output through a fixed buffer, flushed when full and at the end.
class BufferedFile {
 public:
  // Does not own or close fd, and no destructor flushes: the caller must call Flush or lose what
  // is still buffered.
  BufferedFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) { buf_.reserve(kWriteBuffer); }
  Status Write(std::string_view s) {
    while (!s.empty()) {
      std::size_t room = kWriteBuffer - buf_.size();
      std::size_t n = std::min(room, s.size());
      buf_.append(s.substr(0, n));
      s.remove_prefix(n);
      // Flushing as soon as the buffer is full keeps room above zero on the next turn; otherwise n
      // would be 0 and the loop would not end. With 100 bytes held, a write of 5000 puts in 3996,
      // flushes, and keeps 1004.
      if (buf_.size() == kWriteBuffer) {
        if (auto st = Flush(); !st) return st;
      }
    }
    return Ok();
  }
  Status Flush() {
    auto st = WriteAll(fd_, buf_, name_);
    buf_.clear();
    return st;
  }

 private:
  int fd_;
  std::string name_;
  std::string buf_;
};

}  // namespace

FP_DEFINE_SENTINEL(ErrEnvTooLarge, "config env_file: too large")

Status CheckEnvPair(std::string_view key, std::string_view value) {
  if (key.empty()) return Fail("config env_file: empty key");
  if (BadKey(key)) return Fail(fmt::format("config env_file: invalid key {}", QuotePrefix(key)));
  if (BadValue(value)) return Fail(fmt::format("config env_file: value of {} holds a line break or NUL", key));
  if (value.size() > kMaxEnvValueBytes) {
    return Fail(ErrEnvTooLarge().With(
        fmt::format("config env_file: value of {} is longer than {} bytes", key, kMaxEnvValueBytes), Error::Reads::kDetailOnly));
  }
  return Ok();
}

std::string EnvFilePath(std::string_view data_dir) {
  return (std::filesystem::path(std::string(data_dir)) / "config.env").string();
}

// A missing file gives an empty optional rather than an error, while an existing but empty file
// gives an empty map.
Result<std::optional<EnvMap>> ReadEnvFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) return std::optional<EnvMap>();
    return Fail(fmt::format("config env_file: open: open {}: {}", path, ErrnoText(e)));
  }
  EnvMap out;
  std::string line;
  std::size_t lineno = 0;
  Status parsed;  // the first line refused stops the read
  const int e = ReadChunks(fd.get(), [&](std::string_view chunk) {
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      std::size_t take = nl == std::string_view::npos ? chunk.size() : nl;
      // Tested before the append, so the buffer never passes the limit; a line of exactly kMaxLine
      // bytes is still taken. The current line is not counted yet, hence lineno + 1.
      if (line.size() + take > kMaxLine) {
        parsed = Fail(fmt::format("config env_file: scan: line {} longer than {} bytes", lineno + 1, kMaxLine));
        return false;
      }
      line.append(chunk.substr(0, take));
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      ++lineno;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (parsed = ParseLine(line, lineno, out); !parsed) return false;
      line.clear();
    }
    return true;
  });
  fd.Reset();
  if (e != 0) return Fail(fmt::format("config env_file: scan: read {}: {}", path, ErrnoText(e)));
  if (!parsed) return std::unexpected(parsed.error());
  if (!line.empty()) {
    ++lineno;
    if (line.back() == '\r') line.pop_back();
    if (auto st = ParseLine(line, lineno, out); !st) return std::unexpected(st.error());
  }
  return std::optional<EnvMap>(std::move(out));
}

Status WriteEnvFile(const std::string& path, const EnvMap& values) {
  // Adds up the file's exact size, with 2 for the line breaks after the header and 2 per pair for
  // = and the line break: A=1 takes 4 bytes. All is checked before the disk is touched, so a
  // refused map leaves the old file as it was.
  std::size_t total = kHeader.size() + 2;
  for (const auto& [k, v] : values) {
    if (auto st = CheckEnvPair(k, v); !st) return st;
    total += k.size() + EncodeValue(v).size() + 2;
  }
  if (total > kMaxEnvFileBytes) {
    return Fail(ErrEnvTooLarge().With(fmt::format("config env_file: settings longer than {} bytes", kMaxEnvFileBytes),
                                      Error::Reads::kDetailOnly));
  }
  std::filesystem::path p(path);
  std::string dir = p.parent_path().empty() ? std::string(".") : p.parent_path().string();
  if (auto st = fp::MkdirAll(dir, 0700); !st) return FailWrap("config env_file: mkdir", st.error());

  int fd = -1;
  std::string tmp;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    // The temporary file sits beside the target because rename cannot cross file systems.
    tmp = (std::filesystem::path(dir) / (p.filename().string() + "." + NewID().substr(0, 12) + ".tmp")).string();
    // O_EXCL refuses an existing name, so no other file is overwritten; a clash gets a new name,
    // up to 16 tries, and other errors end the loop at once. Mode 0600 keeps the settings, which
    // may include the enrollment token, to their owner.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    return Fail(Wrap("config env_file: temp file", Error(fmt::format("open {}: {}", tmp, ErrnoText(errno)))));
  }
  bool open = true;
  // Common exit for errors once the temporary file exists: it closes fd if still open and removes
  // the file, leaving the target untouched.
  auto fail = [&](std::string_view step, const Error& cause) -> Status {
    if (open) ::close(fd);
    ::unlink(tmp.c_str());
    return FailWrap(fmt::format("config env_file: {}", step), cause);
  };

  BufferedFile out(fd, tmp);
  if (auto st = out.Write(kHeader); !st) return fail("write header", st.error());
  if (auto st = out.Write("\n\n"); !st) return fail("write header", st.error());
  for (const auto& [k, v] : values) {
    std::string line = k + "=" + EncodeValue(v) + "\n";
    if (auto st = out.Write(line); !st) return fail("write", st.error());
  }
  if (auto st = out.Flush(); !st) return fail("flush", st.error());
  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) return fail("sync", Error(fmt::format("sync {}: {}", tmp, ErrnoText(errno))));
  // Set before the close so that a failed close is not followed by a second one, which could hit a
  // descriptor opened since by another thread.
  open = false;
  if (::close(fd) != 0) return fail("close", Error(fmt::format("close {}: {}", tmp, ErrnoText(errno))));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail("rename", Error(fmt::format("rename {} {}: {}", tmp, path, ErrnoText(errno))));
  }
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

// Blank entries are dropped: "a, ,b" gives a and b, and a lone comma gives an empty list.
std::vector<std::string> ParsePingTargets(std::string_view value) {
  std::vector<std::string> out;
  for (const auto& t : Split(value, ',')) {
    std::string s = TrimSpace(t);
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

Result<Config> Load() { return Load(Env::Process()); }

Result<Config> Load(const Env& env) {
  // The file's own place cannot come from the file; a data directory set in it changes DataDir but
  // not which file is read.
  std::string provisional = EnvOr(env, "PELLWORTH_DATA_DIR", kDefaultDataDir);
  auto file = ReadEnvFile(EnvFilePath(provisional));
  if (!file) return FailWrap("config: read env file", file.error());

  Config c;
  c.env_file_ = std::move(*file);
  const auto& f = c.env_file_;
  c.DataDir = Resolve(f, env, "PELLWORTH_DATA_DIR", provisional);
  c.Debug = ParseBool(Resolve(f, env, "PELLWORTH_DEBUG", "false"));
  c.HTTPListen = Resolve(f, env, "PELLWORTH_HTTP_LISTEN", kDefaultHTTPListen);
  // Debug must be resolved first, because it picks the default address here.
  c.CindralBaseURL = Resolve(f, env, "PELLWORTH_CINDRAL_BASE_URL", c.Debug ? kStagingBaseURL : kProductionBaseURL);
  c.EnrollmentToken = Resolve(f, env, "PELLWORTH_ENROLLMENT_TOKEN", "");
  c.LogLevel = Resolve(f, env, "PELLWORTH_LOG_LEVEL", "info");
  c.LogFormat = Resolve(f, env, "PELLWORTH_LOG_FORMAT", "json");
  c.PingTargets = ParsePingTargets(Resolve(f, env, "PELLWORTH_PING_TARGETS", kDefaultPingTargets));

  // The console checks a saved value with the same rows.
  for (const auto& [key, value] : {std::pair<std::string_view, std::string_view>{"PELLWORTH_LOG_LEVEL", c.LogLevel},
                                   {"PELLWORTH_LOG_FORMAT", c.LogFormat}}) {
    if (!ValidateValue(value, LookupKnown(key).first)) {
      return Fail(fmt::format("invalid {} {}", key, QuotePrefix(value)));
    }
  }
  // Reached by a value such as a lone comma, which is not empty and so keeps the default out.
  if (c.PingTargets.empty()) return Fail("PELLWORTH_PING_TARGETS cannot be empty");
  return c;
}

// The returned Env holds its own copy of the saved values. Empty and unregistered entries are left
// out, so those keys fall through to env.
Env SettingsEnv(const std::optional<EnvMap>& file, Env env) {
  if (!file) return env;
  // Only the registry's keys: the file is the console's, and the console
  // saves and shows no other setting.
  EnvMap saved;
  for (const auto& [key, value] : *file) {
    if (!value.empty() && LookupKnown(key).second) saved.emplace(key, value);
  }
  return Env([saved = std::move(saved), env = std::move(env)](const std::string& key) -> std::optional<std::string> {
    if (auto it = saved.find(key); it != saved.end()) return it->second;
    return env.Lookup(key);
  });
}

EffectiveSetting EffectiveValue(const std::optional<EnvMap>& file, std::string_view key) {
  return EffectiveValue(file, key, Env::Process());
}

EffectiveSetting EffectiveValue(const std::optional<EnvMap>& file, std::string_view key, const Env& env) {
  if (file) {
    auto it = file->find(std::string(key));
    if (it != file->end() && !it->second.empty()) return {it->second, "file"};
  }
  if (auto v = env.NonEmpty(key)) return {*v, "os_env"};
  auto [row, ok] = LookupKnown(key);
  return {ok ? row.Default : std::string(), "default"};
}


}  // namespace fp::config
