#pragma once
// The host capability document: what the host offers (CPUs, memory, root
// disk, network interfaces, container runtime, GPUs). Stored as one JSON
// object in host_capabilities and sent whole in the platform handshake.
//
// Its JSON form is in domain/capability_json.h, apart from the records so
// that the many headers naming a record do not parse the JSON library.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace fp::domain
