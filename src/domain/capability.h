#pragma once
// The host capability document: what the host offers (CPUs, memory, root
// disk, network interfaces, container runtime, GPUs). Stored as one JSON
// object in host_capabilities and sent whole in the platform handshake.
//
// The JSON form keeps its keys in the fixed order below (ordered_json);
// optional GPU keys are left out when zero or empty.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fp::domain {

struct AgentInfo {
  std::string Version;      // "version"
  std::string BuildCommit;  // "build_commit"
  std::string BuildTime;    // "build_time"
  bool operator==(const AgentInfo&) const = default;
};

struct OSInfo {
  std::string Type;           // "type": "linux"
  std::string Arch;           // "arch": the platform the agent is built for
  std::string Kernel;         // "kernel"
  std::string Distro;         // "distro"
  std::string DistroVersion;  // "distro_version"
  bool operator==(const OSInfo&) const = default;
};

struct CPUInfo {
  std::string Model;   // "model"
  std::string Vendor;  // "vendor"
  int Cores = 0;       // "cores"
  int Threads = 0;     // "threads"
  int BaseMHz = 0;     // "base_mhz"
  bool operator==(const CPUInfo&) const = default;
};

struct DiskInfo {
  std::string Mount;    // "mount"
  int64_t TotalMB = 0;  // "total_mb"
  int64_t FreeMB = 0;   // "free_mb"
  bool operator==(const DiskInfo&) const = default;
};

struct NetIfaceInfo {
  std::string Name;     // "name"
  std::string IP;       // "ip": first IPv4 address, dotted
  std::string MAC;      // "mac": lower-case hex pairs joined by ":"
  int MTU = 0;          // "mtu"
  bool LinkUp = false;  // "link_up": administratively up
  bool operator==(const NetIfaceInfo&) const = default;
};

struct GPUInfo {
  std::string Vendor;                 // "vendor"
  std::string Model;                  // "model"
  int64_t VRAMMB = 0;                 // "vram_mb", left out when 0
  std::string DriverVersion;          // "driver_version", left out when empty
  std::string CUDAVersion;            // "cuda_version", left out when empty
  std::vector<std::string> Features;  // "features", left out when empty
  std::string PCIBDF;                 // "pci_bdf", left out when empty
  double UtilizationPct = 0;          // "utilization_pct", left out when 0
  int TempC = 0;                      // "temp_c", left out when 0
  int64_t VRAMUsedMB = 0;             // "vram_used_mb", left out when 0
  bool operator==(const GPUInfo&) const = default;
};

struct ContainerContext {
  bool InContainer = false;  // "in_container"
  std::string Runtime;       // "runtime": "docker", "kubernetes", "podman"; left out when empty
  bool operator==(const ContainerContext&) const = default;
};

struct CapabilityPayload {
  AgentInfo Agent;                               // "agent"
  std::string Hostname;                          // "hostname"
  std::string MachineID;                         // "machine_id"
  OSInfo OS;                                     // "os"
  CPUInfo CPU;                                   // "cpu"
  int64_t RAMMB = 0;                             // "ram_mb"
  std::optional<std::vector<DiskInfo>> Disks;    // "disks": null when unreadable
  std::vector<NetIfaceInfo> Network;             // "network": [] when none
  std::vector<GPUInfo> GPUs;                     // "gpus": [] when none
  std::optional<std::vector<std::string>> HWAccels;  // "hwaccels": nothing fills it (null)
  ContainerContext Container;                    // "container"
  bool operator==(const CapabilityPayload&) const = default;
};

// ---- JSON form ------------------------------------------------------------
// Encoding writes every key in the order above. Decoding accepts missing keys
// (they keep their zero value) and a null list (empty), and throws (a
// std::exception) on a value of the wrong type.

namespace capability_json_detail {
inline void RequireObject(const nlohmann::ordered_json& j, const char* what) {
  if (!j.is_object()) throw std::invalid_argument(std::string(what) + ": expected a JSON object");
}
template <typename T>
void Get(const nlohmann::ordered_json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  it->get_to(out);
}
}  // namespace capability_json_detail

inline void to_json(nlohmann::ordered_json& j, const AgentInfo& v) {
  j = nlohmann::ordered_json::object();
  j["version"] = v.Version;
  j["build_commit"] = v.BuildCommit;
  j["build_time"] = v.BuildTime;
}
inline void from_json(const nlohmann::ordered_json& j, AgentInfo& v) {
  capability_json_detail::RequireObject(j, "AgentInfo");
  using capability_json_detail::Get;
  Get(j, "version", v.Version);
  Get(j, "build_commit", v.BuildCommit);
  Get(j, "build_time", v.BuildTime);
}

inline void to_json(nlohmann::ordered_json& j, const OSInfo& v) {
  j = nlohmann::ordered_json::object();
  j["type"] = v.Type;
  j["arch"] = v.Arch;
  j["kernel"] = v.Kernel;
  j["distro"] = v.Distro;
  j["distro_version"] = v.DistroVersion;
}
inline void from_json(const nlohmann::ordered_json& j, OSInfo& v) {
  capability_json_detail::RequireObject(j, "OSInfo");
  using capability_json_detail::Get;
  Get(j, "type", v.Type);
  Get(j, "arch", v.Arch);
  Get(j, "kernel", v.Kernel);
  Get(j, "distro", v.Distro);
  Get(j, "distro_version", v.DistroVersion);
}

inline void to_json(nlohmann::ordered_json& j, const CPUInfo& v) {
  j = nlohmann::ordered_json::object();
  j["model"] = v.Model;
  j["vendor"] = v.Vendor;
  j["cores"] = v.Cores;
  j["threads"] = v.Threads;
  j["base_mhz"] = v.BaseMHz;
}
inline void from_json(const nlohmann::ordered_json& j, CPUInfo& v) {
  capability_json_detail::RequireObject(j, "CPUInfo");
  using capability_json_detail::Get;
  Get(j, "model", v.Model);
  Get(j, "vendor", v.Vendor);
  Get(j, "cores", v.Cores);
  Get(j, "threads", v.Threads);
  Get(j, "base_mhz", v.BaseMHz);
}

inline void to_json(nlohmann::ordered_json& j, const DiskInfo& v) {
  j = nlohmann::ordered_json::object();
  j["mount"] = v.Mount;
  j["total_mb"] = v.TotalMB;
  j["free_mb"] = v.FreeMB;
}
inline void from_json(const nlohmann::ordered_json& j, DiskInfo& v) {
  capability_json_detail::RequireObject(j, "DiskInfo");
  using capability_json_detail::Get;
  Get(j, "mount", v.Mount);
  Get(j, "total_mb", v.TotalMB);
  Get(j, "free_mb", v.FreeMB);
}

inline void to_json(nlohmann::ordered_json& j, const NetIfaceInfo& v) {
  j = nlohmann::ordered_json::object();
  j["name"] = v.Name;
  j["ip"] = v.IP;
  j["mac"] = v.MAC;
  j["mtu"] = v.MTU;
  j["link_up"] = v.LinkUp;
}
inline void from_json(const nlohmann::ordered_json& j, NetIfaceInfo& v) {
  capability_json_detail::RequireObject(j, "NetIfaceInfo");
  using capability_json_detail::Get;
  Get(j, "name", v.Name);
  Get(j, "ip", v.IP);
  Get(j, "mac", v.MAC);
  Get(j, "mtu", v.MTU);
  Get(j, "link_up", v.LinkUp);
}

inline void to_json(nlohmann::ordered_json& j, const GPUInfo& v) {
  j = nlohmann::ordered_json::object();
  j["vendor"] = v.Vendor;
  j["model"] = v.Model;
  if (v.VRAMMB != 0) j["vram_mb"] = v.VRAMMB;
  if (!v.DriverVersion.empty()) j["driver_version"] = v.DriverVersion;
  if (!v.CUDAVersion.empty()) j["cuda_version"] = v.CUDAVersion;
  if (!v.Features.empty()) j["features"] = v.Features;
  if (!v.PCIBDF.empty()) j["pci_bdf"] = v.PCIBDF;
  if (v.UtilizationPct != 0) j["utilization_pct"] = v.UtilizationPct;
  if (v.TempC != 0) j["temp_c"] = v.TempC;
  if (v.VRAMUsedMB != 0) j["vram_used_mb"] = v.VRAMUsedMB;
}
inline void from_json(const nlohmann::ordered_json& j, GPUInfo& v) {
  capability_json_detail::RequireObject(j, "GPUInfo");
  using capability_json_detail::Get;
  Get(j, "vendor", v.Vendor);
  Get(j, "model", v.Model);
  Get(j, "vram_mb", v.VRAMMB);
  Get(j, "driver_version", v.DriverVersion);
  Get(j, "cuda_version", v.CUDAVersion);
  Get(j, "features", v.Features);
  Get(j, "pci_bdf", v.PCIBDF);
  Get(j, "utilization_pct", v.UtilizationPct);
  Get(j, "temp_c", v.TempC);
  Get(j, "vram_used_mb", v.VRAMUsedMB);
}

inline void to_json(nlohmann::ordered_json& j, const ContainerContext& v) {
  j = nlohmann::ordered_json::object();
  j["in_container"] = v.InContainer;
  if (!v.Runtime.empty()) j["runtime"] = v.Runtime;
}
inline void from_json(const nlohmann::ordered_json& j, ContainerContext& v) {
  capability_json_detail::RequireObject(j, "ContainerContext");
  using capability_json_detail::Get;
  Get(j, "in_container", v.InContainer);
  Get(j, "runtime", v.Runtime);
}

inline void to_json(nlohmann::ordered_json& j, const CapabilityPayload& v) {
  j = nlohmann::ordered_json::object();
  j["agent"] = v.Agent;
  j["hostname"] = v.Hostname;
  j["machine_id"] = v.MachineID;
  j["os"] = v.OS;
  j["cpu"] = v.CPU;
  j["ram_mb"] = v.RAMMB;
  if (v.Disks) {
    j["disks"] = *v.Disks;
  } else {
    j["disks"] = nullptr;
  }
  j["network"] = v.Network;
  j["gpus"] = v.GPUs;
  if (v.HWAccels) {
    j["hwaccels"] = *v.HWAccels;
  } else {
    j["hwaccels"] = nullptr;
  }
  j["container"] = v.Container;
}
inline void from_json(const nlohmann::ordered_json& j, CapabilityPayload& v) {
  capability_json_detail::RequireObject(j, "CapabilityPayload");
  using capability_json_detail::Get;
  Get(j, "agent", v.Agent);
  Get(j, "hostname", v.Hostname);
  Get(j, "machine_id", v.MachineID);
  Get(j, "os", v.OS);
  Get(j, "cpu", v.CPU);
  Get(j, "ram_mb", v.RAMMB);
  if (auto it = j.find("disks"); it != j.end() && !it->is_null()) v.Disks = it->get<std::vector<DiskInfo>>();
  Get(j, "network", v.Network);
  Get(j, "gpus", v.GPUs);
  if (auto it = j.find("hwaccels"); it != j.end() && !it->is_null()) {
    v.HWAccels = it->get<std::vector<std::string>>();
  }
  Get(j, "container", v.Container);
}

// Compact JSON text of the document; invalid UTF-8 in a detected text (a
// host name, a device name) is replaced rather than failing the encoding.
inline std::string MarshalCapabilities(const CapabilityPayload& p) {
  nlohmann::ordered_json j = p;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace fp::domain
