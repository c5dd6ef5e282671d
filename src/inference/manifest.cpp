#include "inference/manifest.h"

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/strings.h"
#include "jsonpool/parse.h"

namespace fp::inference {

namespace {

using nlohmann::json;

// A value of the wrong JSON type makes the whole manifest unreadable; null
// counts as absent.
struct TypeError {
  std::string where;
  std::string want;
  const json* got;
  bool showValue = false;  // a number out of range: the number, not its type
  std::string Text() const {
    return where + ": want " + want + ", got " + (showValue ? got->dump() : std::string(got->type_name()));
  }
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

// Each element of an array through read, with its index in the place an
// error names; null is an empty array.
template <typename T, typename Read>
std::optional<TypeError> ReadArray(const json& v, const std::string& where, std::vector<T>& out, Read read) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_array()) return TypeError{where, "array", &v};
  for (std::size_t i = 0; i < v.size(); ++i) {
    T item{};
    if (auto e = read(v[i], where + "[" + std::to_string(i) + "]", item)) return e;
    out.push_back(std::move(item));
  }
  return std::nullopt;
}

// The text members of a model entry, by their manifest key.
constexpr std::pair<std::string_view, std::string ManifestModel::*> kTextKeys[] = {
    {"path", &ManifestModel::Path},
    {"version", &ManifestModel::Version},
    {"sha256", &ManifestModel::SHA256},
    {"input_name", &ManifestModel::InputName},
    {"output_name", &ManifestModel::OutputName},
    {"charset_file", &ManifestModel::CharsetFile},
};

std::string ManifestModel::* TextMember(std::string_view key) {
  for (const auto& [k, member] : kTextKeys) {
    if (k == key) return member;
  }
  return nullptr;
}

std::optional<TypeError> ReadModel(const json& v, const std::string& where, ManifestModel& m) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return TypeError{where, "object", &v};
  for (const auto& [key, val] : v.items()) {
    std::string at = where + "." + key;
    std::optional<TypeError> err;
    if (auto member = TextMember(key)) {
      err = ReadString(val, at, m.*member);
    } else if (key == "imgsz") {
      err = ReadInt(val, at, m.ImgSz);
      if (m.ImgSz <= 0) m.ImgSz = kDefaultImgSz;
      // The detectors build a tensor of 3 x side x side values a run: a
      // side from a damaged or hostile file would not fit in memory (or in
      // the detectors' integer sides).
      if (!err && m.ImgSz > kMaxImgSz) {
        err = TypeError{at, "integer of at most " + std::to_string(kMaxImgSz), &val, /*showValue=*/true};
      }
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
      err = ReadArray(val, at, m.ClassNames, ReadString);
    } else if (key == "kind_class_map") {
      if (val.is_null()) continue;
      if (!val.is_object()) return TypeError{at, "object", &val};
      for (const auto& [kind, list] : val.items()) {
        if (auto e = ReadArray(list, at + "." + kind, m.KindClassMap[kind], ReadInt)) return e;
      }
    }
    // Keys not listed are ignored.
    if (err) return err;
  }
  return std::nullopt;
}

}  // namespace

Result<Manifest> ParseManifest(const std::string& text) {
  auto parsed = jsonpool::Parse(text);
  if (!parsed) return Fail(Is(parsed.error(), jsonpool::ErrTooDeep()) ? parsed.error() : Error("invalid JSON"));
  json doc = std::move(*parsed);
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
  auto text = ReadRegularFile(path, kMaxManifestBytes);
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
    // Opened even when the digest is not checked: a FIFO or a device would
    // block or feed the session for ever. Opened once, so the file digested
    // is the one that was checked to lie inside the models directory.
    auto file = OpenRegularFileWithin(modelsDir, entry.Path, kMaxModelFileBytes);
    if (!file) {
      if (entry.Optional && Is(file.error(), ErrFileMissing())) continue;
      return FailWrap("manifest " + name, file.error());
    }
    if (entry.SHA256 == kUnverifiedDigest) continue;
    auto digest = SHA256Hex(file->Fd.get());
    if (!digest) return Fail("manifest " + name + ": read " + file->Path + ": " + digest.error().Text());
    const std::string& got = *digest;
    // Exact comparison: an upper-case digest does not match.
    if (got != entry.SHA256) {
      return Fail("manifest " + name + ": sha256 mismatch (got " + got + ", want " + entry.SHA256 + ")");
    }
  }
  return Ok();
}

}  // namespace fp::inference
