#include "inference/manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/strings.h"

namespace fp::inference {

namespace {

using nlohmann::json;

// A value of the wrong JSON type makes the whole manifest unreadable; null
// counts as absent.
struct TypeError {
  std::string where;
  std::string want;
  const json* got;
  std::string Text() const { return where + ": want " + want + ", got " + got->type_name(); }
};

std::optional<TypeError> ReadString(const json& v, const std::string& where, std::string& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) return TypeError{where, "string", &v};
  out = v.get<std::string>();
  return std::nullopt;
}

std::optional<TypeError> ReadInt(const json& v, const std::string& where, int64_t& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_number_integer()) return TypeError{where, "integer", &v};
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return TypeError{where, "integer", &v};
  }
  out = v.get<int64_t>();
  return std::nullopt;
}

std::optional<TypeError> ReadBool(const json& v, const std::string& where, bool& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_boolean()) return TypeError{where, "boolean", &v};
  out = v.get<bool>();
  return std::nullopt;
}

std::optional<TypeError> ReadModel(const json& v, const std::string& where, ManifestModel& m) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return TypeError{where, "object", &v};
  for (const auto& [key, val] : v.items()) {
    std::string at = where + "." + key;
    std::optional<TypeError> err;
    if (key == "path") {
      err = ReadString(val, at, m.Path);
    } else if (key == "version") {
      err = ReadString(val, at, m.Version);
    } else if (key == "sha256") {
      err = ReadString(val, at, m.SHA256);
    } else if (key == "input_name") {
      err = ReadString(val, at, m.InputName);
    } else if (key == "output_name") {
      err = ReadString(val, at, m.OutputName);
    } else if (key == "charset_file") {
      err = ReadString(val, at, m.CharsetFile);
    } else if (key == "imgsz") {
      err = ReadInt(val, at, m.ImgSz);
    } else if (key == "optional") {
      err = ReadBool(val, at, m.Optional);
    } else if (key == "outputs") {
      if (val.is_null()) continue;
      if (!val.is_object()) return TypeError{at, "object", &val};
      for (const auto& [logical, tensor] : val.items()) {
        std::string name;
        if (auto e = ReadString(tensor, at + "." + logical, name)) return e;
        m.Outputs[logical] = name;
      }
    } else if (key == "class_names") {
      if (val.is_null()) continue;
      if (!val.is_array()) return TypeError{at, "array", &val};
      for (std::size_t i = 0; i < val.size(); ++i) {
        std::string name;
        if (auto e = ReadString(val[i], at + "[" + std::to_string(i) + "]", name)) return e;
        m.ClassNames.push_back(name);
      }
    } else if (key == "kind_class_map") {
      if (val.is_null()) continue;
      if (!val.is_object()) return TypeError{at, "object", &val};
      for (const auto& [kind, list] : val.items()) {
        std::string kat = at + "." + kind;
        auto& classes = m.KindClassMap[kind];
        if (list.is_null()) continue;
        if (!list.is_array()) return TypeError{kat, "array", &list};
        for (std::size_t i = 0; i < list.size(); ++i) {
          int64_t c = 0;
          if (auto e = ReadInt(list[i], kat + "[" + std::to_string(i) + "]", c)) return e;
          classes.push_back(c);
        }
      }
    }
    // Keys not listed are ignored.
    if (err) return err;
  }
  return std::nullopt;
}

}  // namespace

Result<Manifest> ParseManifest(const std::string& text) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail("invalid JSON");
  if (!doc.is_object()) return Fail("manifest: want object, got " + std::string(doc.type_name()));
  Manifest m;
  for (const auto& [key, val] : doc.items()) {
    if (key == "schema_version") {
      if (auto e = ReadInt(val, key, m.SchemaVersion)) return Fail(e->Text());
    } else if (key == "models") {
      if (val.is_null()) continue;
      if (!val.is_object()) return Fail(TypeError{key, "object", &val}.Text());
      for (const auto& [name, entry] : val.items()) {
        ManifestModel mm;
        if (auto e = ReadModel(entry, "models." + name, mm)) return Fail(e->Text());
        m.Models[name] = std::move(mm);
      }
    }
  }
  return m;
}

Result<Manifest> LoadManifest(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return FailWrap("manifest read", text.error());
  auto m = ParseManifest(*text);
  if (!m) return FailWrap("manifest parse", m.error());
  return m;
}

std::string ModelFilePath(const std::string& modelsDir, const std::string& rel) {
  namespace fs = std::filesystem;
  std::string joined = (fs::path(modelsDir) / fs::path(rel).relative_path()).lexically_normal().string();
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

Status Manifest::Verify(const std::string& modelsDir) const {
  for (const auto& [name, entry] : Models) {
    std::string full = ModelFilePath(modelsDir, entry.Path);
    int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (entry.Optional && e == ENOENT) continue;
      return Fail("manifest " + name + ": open " + full + ": " + ErrnoText(e));
    }
    if (entry.SHA256 == kUnverifiedDigest) {
      ::close(fd);
      continue;
    }
    auto digest = SHA256Hex(fd);
    ::close(fd);
    if (!digest) return Fail("manifest " + name + ": read " + full + ": " + digest.error().Text());
    const std::string& got = *digest;
    // Exact comparison: an upper-case digest does not match.
    if (got != entry.SHA256) {
      return Fail("manifest " + name + ": sha256 mismatch (got " + got + ", want " + entry.SHA256 + ")");
    }
  }
  return Ok();
}

}  // namespace fp::inference
