#pragma once
// Host capability detectors. Each one degrades to an empty value on its own
// failure; none of them fails the detection as a whole.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "domain/capability.h"

namespace fp::detectors {

// One network interface as the system lists it, before selection.
struct Interface {
  std::string Name;
  bool Up = false;        // administratively up
  bool Loopback = false;  // loopback flag set
  std::vector<uint8_t> HardwareAddr;
  int MTU = 0;
  // The interface's IP addresses in the system's order: 4 bytes (IPv4) or
  // 16 bytes (IPv6, possibly an IPv4-mapped one).
  std::vector<std::vector<uint8_t>> Addrs;
};

struct Options {
  // File-system root under which /proc, /sys, /etc/machine-id and
  // /.dockerenv are read and whose file system is the reported root disk.
  std::string Root = "/";
  // Name or path of the NVML library; dlopen'ed on demand.
  std::string NvmlLibrary = "libnvidia-ml.so.1";
  // The interface list; absent means the system's (getifaddrs).
  std::function<Result<std::vector<Interface>>()> ListInterfaces;
};

// The host part of the document: hostname, machine id, os, cpu, ram_mb,
// disks, network and container. Never fails.
domain::CapabilityPayload DetectHost(const Options& opts = {});

// GPUs through NVML in device-index order; empty when the library is absent
// or does not initialise.
std::vector<domain::GPUInfo> DetectNvidiaGPUs(const Options& opts = {});

// GPUs of the DRM class directory (<root>/sys/class/drm) in file-name order;
// NVIDIA cards are left to NVML.
std::vector<domain::GPUInfo> DetectSysfsGPUs(const Options& opts = {});

// ---- building blocks, exposed for tests ---------------------------------

// Logical CPUs available to the process when it started.
int ProcessCPUCount();

// "MemTotal:" of a meminfo text in MiB (kB / 1024, rounded down); 0 when
// absent or unreadable.
int64_t MemTotalMB(std::string_view meminfo);

// Container context from the presence of /.dockerenv and the text of
// /proc/1/cgroup (absent when it could not be read).
domain::ContainerContext ContainerFrom(bool dockerenv, const std::string* cgroup);

// Selection of the reported interfaces: loopback skipped, first IPv4
// address in dotted form, hardware address as lower-case hex pairs.
std::vector<domain::NetIfaceInfo> SelectInterfaces(const std::vector<Interface>& ifaces);

// The system's interface list in kernel order.
Result<std::vector<Interface>> SystemInterfaces();

// The entry NVML reports for one device.
domain::GPUInfo NvidiaEntry(std::string name, uint64_t total_bytes, std::string driver_version, int cuda_version);

// "%d.%d" of v / 1000 and (v % 1000) / 10: 12040 gives "12.4".
std::string CudaVersionText(int v);

// Vendor word of a PCI vendor id text; empty for NVIDIA (left to NVML).
std::string DrmVendor(std::string_view vendor_id);

// The platform the agent is built for, in the platform's usual spelling
// ("amd64", "arm64", ...).
const char* BuildArch();

}  // namespace fp::detectors
