#pragma once
// The JSON form of the host capability document: its keys keep the fixed
// order of each record's key table (ordered_json); optional GPU keys are
// left out when zero or empty.
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "domain/capability.h"

namespace fp::domain {

// ---- JSON form ------------------------------------------------------------
// Encoding writes every key in the order of the record's key table below.
// Decoding accepts missing keys (they keep their zero value) and a null list
// (empty), and throws (a std::exception) on a value of the wrong type.

namespace capability_json_detail {

// One key of a record's JSON form. An optional member is written as null
// when absent; a member marked kOmitEmpty is left out when zero or empty.
inline constexpr bool kOmitEmpty = true;
template <typename S, typename M>
struct Key {
  const char* name;
  M S::*member;
  bool omit_empty = false;
};

// Each record's name (for errors) and its keys in encoding order.
template <typename S>
struct Keys;

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename M>
bool IsEmpty(const M& v) {
  if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return v == M{};
  }
}

template <typename S, typename M>
void Write(nlohmann::ordered_json& j, const S& v, const Key<S, M>& key) {
  const M& value = v.*key.member;
  if constexpr (IsOptional<M>::value) {
    if (value) {
      j[key.name] = *value;
    } else {
      j[key.name] = nullptr;
    }
  } else {
    if (key.omit_empty && IsEmpty(value)) return;
    j[key.name] = value;
  }
}

template <typename S, typename M>
void Read(const nlohmann::ordered_json& j, S& v, const Key<S, M>& key) {
  auto it = j.find(key.name);
  if (it == j.end() || it->is_null()) return;
  if constexpr (IsOptional<M>::value) {
    v.*key.member = it->template get<typename M::value_type>();
  } else {
    it->get_to(v.*key.member);
  }
}

template <typename S>
concept HasKeys = requires { Keys<S>::kKeys; };

}  // namespace capability_json_detail

template <>
struct capability_json_detail::Keys<AgentInfo> {
  static constexpr const char* kName = "AgentInfo";
  static constexpr auto kKeys = std::tuple{
      Key{"version", &AgentInfo::Version},
      Key{"build_commit", &AgentInfo::BuildCommit},
      Key{"build_time", &AgentInfo::BuildTime},
  };
};

template <>
struct capability_json_detail::Keys<OSInfo> {
  static constexpr const char* kName = "OSInfo";
  static constexpr auto kKeys = std::tuple{
      Key{"type", &OSInfo::Type},
      Key{"arch", &OSInfo::Arch},
      Key{"kernel", &OSInfo::Kernel},
      Key{"distro", &OSInfo::Distro},
      Key{"distro_version", &OSInfo::DistroVersion},
  };
};

template <>
struct capability_json_detail::Keys<CPUInfo> {
  static constexpr const char* kName = "CPUInfo";
  static constexpr auto kKeys = std::tuple{
      Key{"model", &CPUInfo::Model},
      Key{"vendor", &CPUInfo::Vendor},
      Key{"cores", &CPUInfo::Cores},
      Key{"threads", &CPUInfo::Threads},
      Key{"base_mhz", &CPUInfo::BaseMHz},
  };
};

template <>
struct capability_json_detail::Keys<DiskInfo> {
  static constexpr const char* kName = "DiskInfo";
  static constexpr auto kKeys = std::tuple{
      Key{"mount", &DiskInfo::Mount},
      Key{"total_mb", &DiskInfo::TotalMB},
      Key{"free_mb", &DiskInfo::FreeMB},
  };
};

template <>
struct capability_json_detail::Keys<NetIfaceInfo> {
  static constexpr const char* kName = "NetIfaceInfo";
  static constexpr auto kKeys = std::tuple{
      Key{"name", &NetIfaceInfo::Name},
      Key{"ip", &NetIfaceInfo::IP},
      Key{"mac", &NetIfaceInfo::MAC},
      Key{"mtu", &NetIfaceInfo::MTU},
      Key{"link_up", &NetIfaceInfo::LinkUp},
  };
};

template <>
struct capability_json_detail::Keys<GPUInfo> {
  static constexpr const char* kName = "GPUInfo";
  static constexpr auto kKeys = std::tuple{
      Key{"vendor", &GPUInfo::Vendor},
      Key{"model", &GPUInfo::Model},
      Key{"vram_mb", &GPUInfo::VRAMMB, kOmitEmpty},
      Key{"driver_version", &GPUInfo::DriverVersion, kOmitEmpty},
      Key{"cuda_version", &GPUInfo::CUDAVersion, kOmitEmpty},
      Key{"features", &GPUInfo::Features, kOmitEmpty},
      Key{"pci_bdf", &GPUInfo::PCIBDF, kOmitEmpty},
      Key{"utilization_pct", &GPUInfo::UtilizationPct, kOmitEmpty},
      Key{"temp_c", &GPUInfo::TempC, kOmitEmpty},
      Key{"vram_used_mb", &GPUInfo::VRAMUsedMB, kOmitEmpty},
  };
};

template <>
struct capability_json_detail::Keys<ContainerContext> {
  static constexpr const char* kName = "ContainerContext";
  static constexpr auto kKeys = std::tuple{
      Key{"in_container", &ContainerContext::InContainer},
      Key{"runtime", &ContainerContext::Runtime, kOmitEmpty},
  };
};

template <>
struct capability_json_detail::Keys<CapabilityPayload> {
  static constexpr const char* kName = "CapabilityPayload";
  static constexpr auto kKeys = std::tuple{
      Key{"agent", &CapabilityPayload::Agent},
      Key{"hostname", &CapabilityPayload::Hostname},
      Key{"machine_id", &CapabilityPayload::MachineID},
      Key{"os", &CapabilityPayload::OS},
      Key{"cpu", &CapabilityPayload::CPU},
      Key{"ram_mb", &CapabilityPayload::RAMMB},
      Key{"disks", &CapabilityPayload::Disks},
      Key{"network", &CapabilityPayload::Network},
      Key{"gpus", &CapabilityPayload::GPUs},
      Key{"hwaccels", &CapabilityPayload::HWAccels},
      Key{"container", &CapabilityPayload::Container},
  };
};

template <capability_json_detail::HasKeys S>
void to_json(nlohmann::ordered_json& j, const S& v) {
  j = nlohmann::ordered_json::object();
  std::apply([&](const auto&... key) { (capability_json_detail::Write(j, v, key), ...); },
             capability_json_detail::Keys<S>::kKeys);
}

template <capability_json_detail::HasKeys S>
void from_json(const nlohmann::ordered_json& j, S& v) {
  using K = capability_json_detail::Keys<S>;
  if (!j.is_object()) throw std::invalid_argument(std::string(K::kName) + ": expected a JSON object");
  std::apply([&](const auto&... key) { (capability_json_detail::Read(j, v, key), ...); }, K::kKeys);
}

// Compact JSON text of the document; invalid UTF-8 in a detected text (a
// host name, a device name) is replaced rather than failing the encoding.
inline std::string MarshalCapabilities(const CapabilityPayload& p) {
  nlohmann::ordered_json j = p;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace fp::domain
