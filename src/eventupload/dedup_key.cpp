#include "eventupload/dedup_key.h"

#include <openssl/evp.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/strings.h"

namespace fp::eventupload {

namespace {

using nlohmann::json;

// Units of a fractional box coordinate: fine enough that two vehicles in
// different places get different boxes, and within 16 bits for [0, 1].
constexpr double kFractionScale = 10000.0;

// The member whose name equals name without regard to case; null if none.
const json* Member(const json& obj, std::string_view name) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), name)) return &it.value();
  }
  return nullptr;
}

enum class Got { Missing, Bad, Ok };

Got Text(const json& obj, std::string_view name, std::string& out) {
  const json* v = Member(obj, name);
  if (!v) return Got::Missing;
  if (!v->is_string()) return Got::Bad;
  out = v->get<std::string>();
  return Got::Ok;
}

// A list of JSON integers.
Got IntBox(const json& obj, std::string_view name, std::vector<int64_t>& out) {
  const json* v = Member(obj, name);
  if (!v) return Got::Missing;
  if (!v->is_array()) return Got::Bad;
  for (const auto& e : *v) {
    if (e.is_number_integer()) {
      out.push_back(e.get<int64_t>());
    } else if (e.is_number_unsigned()) {
      out.push_back(static_cast<int64_t>(e.get<uint64_t>()));
    } else {
      return Got::Bad;
    }
  }
  return Got::Ok;
}

// {X, Y, W, H} as fractions of the frame, in units of 1/kFractionScale.
Got FractionBox(const json& obj, std::string_view name, std::vector<int64_t>& out) {
  const json* v = Member(obj, name);
  if (!v) return Got::Missing;
  if (!v->is_object()) return Got::Bad;
  for (const char* c : {"X", "Y", "W", "H"}) {
    const json* f = Member(*v, c);
    if (!f || !f->is_number()) return Got::Bad;
    const double d = f->get<double>() * kFractionScale;
    if (!std::isfinite(d) || std::fabs(d) > 1e15) return Got::Bad;
    out.push_back(static_cast<int64_t>(std::llround(d)));
  }
  return Got::Ok;
}

std::string BoxDigest8(const std::vector<int64_t>& box) {
  std::string bytes;
  bytes.reserve(box.size() * 2);
  for (int64_t v : box) {
    const auto u = static_cast<uint16_t>(static_cast<uint64_t>(v) & 0xFFFFu);
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha1(), nullptr) != 1 || n < 4) return {};
  return HexEncode(md, 4);
}

std::string PlateKey(const json& p) {
  std::string text;
  if (Text(p, "plate", text) != Got::Ok) return {};
  std::string t(TrimSpace(text));
  for (char& c : t) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return t;
}

std::string VehicleKey(const json& p) {
  std::string cls;
  if (Text(p, "class", cls) == Got::Bad) return {};
  std::vector<int64_t> box;
  switch (IntBox(p, "box", box)) {
    case Got::Bad: return {};
    case Got::Ok:
      if (!box.empty()) return cls + ":" + BoxDigest8(box);
      break;
    case Got::Missing: break;
  }
  // An entity: one event per tracked vehicle, told apart by its id.
  std::string entity;
  if (Text(p, "entity_id", entity) == Got::Ok && !entity.empty()) {
    std::string ecls;
    if (const json* v = Member(p, "vehicle"); v && v->is_object()) {
      if (Text(*v, "class", ecls) == Got::Bad) ecls.clear();
    }
    return (cls.empty() ? ecls : cls) + ":" + entity;
  }
  box.clear();
  if (FractionBox(p, "bbox", box) == Got::Ok) return cls + ":" + BoxDigest8(box);
  // Nothing tells this vehicle from the next one: never a duplicate.
  return {};
}

}  // namespace

std::string DedupKey(std::string_view kind, std::string_view payload) {
  if (kind != "plate" && kind != "vehicle") return {};
  json p = json::parse(payload, nullptr, false);
  if (p.is_discarded() || !p.is_object()) return {};
  return kind == "plate" ? PlateKey(p) : VehicleKey(p);
}

}  // namespace fp::eventupload
