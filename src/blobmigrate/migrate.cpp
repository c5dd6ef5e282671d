/*
 * Turns legacy event directories into the current layout, one event at a time. Run lists the
 * pending events and passes each to MigrateOne, which checks the directory, renames the crop,
 * rebuilds the payload and stores it through the repository. The payload is parsed and then
 * written again by a JSON encoder of its own, so number format, escapes and key order are under
 * this code's control. A failure in one event becomes an audit entry and the loop continues.
 */
#include "blobmigrate/migrate.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/strings.h"

namespace fp::blobmigrate {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A number as the payload's other readers write it: the shortest digits
// that read back as the same double, in plain notation from 1e-6 up to
// 1e21 and in exponent notation outside.
std::string FormatNumber(double d) {
  // Zero is below 1e-6 and would otherwise come out in exponent notation as "0e+00". The sign
  // needs signbit because -0.0 compares equal to 0.
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same double.
  // They fit easily in 64 bytes, so the error code is not examined.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  const double a = std::fabs(d);
  if (a < 1e-6 || a >= 1e21) {
    // "1e-07" → "1e-7", as the exponent is written without a padding zero.
    const std::size_t n = sci.size();
    // The exponent has at least two digits, so only -07 to -09 carry a padding zero here. "1e-10"
    // has a "1" at that place and stays, and positive exponents start at 21.
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') sci.erase(n - 2, 1);
    return sci;
  }
  std::string out;
  std::size_t i = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  // Gathers the significant digits without sign or point: "-2.5e+00" gives "25", the sign being in
  // out already.
  for (std::size_t k = i; k < e; ++k) {
    if (sci[k] != '.') digits.push_back(sci[k]);
  }
  const int exp = std::stoi(sci.substr(e + 1));
  if (exp >= 0) {
    // The number of digits before the decimal point. For 1.2345678901234567e+19 it is 20 against
    // 17 digits, so three zeros are appended; for 2.5e+00 it is 1, so the point goes after the
    // "2".
    const auto int_len = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      out += digits.substr(0, int_len);
      out.push_back('.');
      out += digits.substr(int_len);
    }
  } else {
    out += "0.";
    // The leading "0." already covers one power of ten. With 1e-06 the exponent is -6, so five
    // zeros precede the digit: 0.000001.
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

// A JSON string literal with the HTML-sensitive characters escaped. The
// parser has already checked that the text is valid UTF-8.
void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Each continue goes on to the next byte of the loop, so only bytes without a short escape
    // reach the tests below.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '<': out += "\\u003c"; continue;
      case '>': out += "\\u003e"; continue;
      case '&': out += "\\u0026"; continue;
      default: break;
    }
    if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      // These three bytes are the UTF-8 form of U+2028 or U+2029, line separators that are escaped
      // too. The index skips the two trailing bytes; other multi-byte characters are copied byte
      // by byte.
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

void Encode(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, item] : v.items()) {  // the map keeps keys in byte order
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, k);
        out.push_back(':');
        Encode(out, item);
      }
      out.push_back('}');
      return;
    }
    case json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        Encode(out, item);
      }
      out.push_back(']');
      return;
    }
    case json::value_t::string: AppendString(out, v.get_ref<const std::string&>()); return;
    case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    // Integers pass through double like every other number, so digits beyond its precision are
    // rounded: 12345678901234567890 becomes 12345678901234567000.
    case json::value_t::number_integer: out += FormatNumber(static_cast<double>(v.get<int64_t>())); return;
    case json::value_t::number_unsigned: out += FormatNumber(static_cast<double>(v.get<uint64_t>())); return;
    case json::value_t::number_float: out += FormatNumber(v.get<double>()); return;
    default: out += "null"; return;
  }
}

// The event's directory, refused when it would lead outside base: an
// absolute path, a ".." step, or a symbolic link on the way that points
// elsewhere. A directory that does not exist is returned as it is (its
// crop then does not exist either).
Result<std::string> EventDir(const std::string& base, const std::string& blob_dir) {
  const fs::path rel(blob_dir);
  bool escapes = rel.is_absolute() || rel.has_root_name();
  for (const auto& part : rel) {
    // Compares whole path steps, so a name such as "a..b" passes, while "a/../b" is refused
    // although it would stay inside.
    if (part == "..") escapes = true;
  }
  const std::string dir = (fs::path(base) / rel).string();
  if (!escapes) {
    std::error_code ec1, ec2;
    // Both paths are resolved, so a base that is itself reached through a link still matches. If
    // either cannot be resolved, this comparison is left out and only the textual checks count.
    const fs::path real_base = fs::canonical(base, ec1);
    const fs::path real_dir = fs::canonical(dir, ec2);
    if (!ec1 && !ec2 && !PathWithin(real_base.string(), real_dir.string())) escapes = true;
  }
  if (escapes) return Fail(fmt::format("blob dir {} is outside {}", Quote(blob_dir), base));
  return dir;
}

enum class Outcome { Skipped, Migrated };

Result<Outcome> MigrateOne(const Context& ctx, const std::string& base, EventsRepo& repo, const domain::Event& ev) {
  if (ev.BlobDir.empty()) return Outcome::Skipped;
  auto dir = EventDir(base, ev.BlobDir);
  if (!dir) return std::unexpected(dir.error());
  const std::string legacy = *dir + "/crop.jpg";
  struct stat st {};
  // lstat describes a link itself and not its target, which the file type test below needs. A
  // missing crop is also what an already migrated event looks like, so a repeated run skips it
  // here.
  if (::lstat(legacy.c_str(), &st) != 0) {
    if (errno == ENOENT) return Outcome::Skipped;
    return Fail(fmt::format("stat {}: {}", legacy, ErrnoText(errno)));
  }
  // Only a regular file is a legacy crop: a directory is left alone, and so
  // is a symbolic link, which may point anywhere.
  if (!S_ISREG(st.st_mode)) return Outcome::Skipped;

  const std::string name = SanitizeCropName(ev.Kind);
  const std::string renamed = *dir + "/crop-" + name + ".jpg";
  // Both names are in one directory, so this is a plain rename that replaces any file already
  // bearing the new name.
  if (std::rename(legacy.c_str(), renamed.c_str()) != 0) {
    return Fail(fmt::format("rename {} -> {}: {}", legacy, renamed, ErrnoText(errno)));
  }
  auto payload = InjectCrops(ev.PayloadJSON, name);
  if (!payload) return FailWrap("payload patch", payload.error());
  if (auto up = repo.UpdatePayload(ctx, ev.ID, *payload); !up) return FailWrap("update payload", up.error());
  return Outcome::Migrated;
}

}  // namespace

// The result becomes part of a file name. Slashes, dots and dashes are dropped, so a kind cannot
// lead to another directory. Explicit ASCII ranges keep the outcome independent of the locale:
// "Vehicle-2" gives "vehicle2".
std::string SanitizeCropName(std::string_view kind) {
  std::string out;
  for (char ch : kind) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_') {
      out.push_back(ch);
    } else if (ch >= 'A' && ch <= 'Z') {
      out.push_back(static_cast<char>(ch - 'A' + 'a'));
    }
  }
  return out.empty() ? "crop" : out;
}

Result<std::string> InjectCrops(std::string_view payload, std::string_view name) {
  // With exceptions off, malformed text yields a discarded value. That is not an object either, so
  // it takes the same path as null or an array and is replaced.
  json obj = json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (!obj.is_object()) obj = json::object();
  obj["crops"] = json::array({std::string(name)});
  std::string out;
  try {
    Encode(out, obj);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return out;
}

Result<int> Run(const Context& ctx, const std::string& base, EventsRepo& repo, const AuditFunc& audit) {
  auto events = repo.ListPendingForMigration(ctx);
  if (!events) return FailWrap("blobmigrate: list pending", events.error());
  int migrated = 0;
  for (const auto& ev : *events) {
    auto r = MigrateOne(ctx, base, repo, ev);
    if (!r) {
      // A failed event is not counted and does not end the run; its ID and error text go to the
      // audit.
      Audit(audit, "blobmigrate.row_failed",
            JsonObject().Str("event_id", ev.ID).Str("error", r.error().Text()).Text());
      continue;
    }
    if (*r == Outcome::Migrated) ++migrated;
  }
  return migrated;
}

int RunAtStartup(const std::string& base, EventsRepo& repo, const AuditFunc& direct_audit,
                 const logging::Logger& log) {
  auto n = Run(Context::Background(), base, repo, direct_audit);
  if (!n) {
    log.Warn("blob migration failed", {{"error", n.error()}});
    return 0;
  }
  // A start with nothing to migrate leaves no entry.
  if (*n > 0) Audit(direct_audit, "blobmigrate.completed", JsonObject().Int("renamed", *n).Text());
  return *n;
}

}  // namespace fp::blobmigrate
