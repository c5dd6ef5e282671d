/*
 * Gathers host facts from procfs, sysfs, system calls and NVML and turns them into domain
 * capability records. DetectHost does the reading and passes raw text and interface lists to
 * helpers such as MemTotalMB, ContainerFrom and SelectInterfaces, which touch no system state and
 * can be tested with plain values. File reads go through Under, which places them below
 * Options.Root, while the CPU count, the uname fallback and the system interface list always
 * describe the running machine. The two GPU scans run apart from DetectHost and split the work:
 * NVML reports NVIDIA cards, and the sysfs scan drops them so that none is listed twice.
 */
#include "capabilities/detectors/detectors.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "capabilities/detectors/nvml.h"
#include "core/files.h"
#include "core/strings.h"

namespace fp::detectors {

namespace {

// Joining with an absolute right-hand path would discard the root, so the leading slash is
// stripped first: root "/tmp/x" and "/etc/machine-id" give "/tmp/x/etc/machine-id". An empty root
// counts as "/".
std::string Under(const Options& o, std::string_view path) {
  std::filesystem::path root(o.Root.empty() ? "/" : o.Root);
  std::filesystem::path rel(path);
  return (root / rel.relative_path()).string();
}

// The affinity mask comes first because it reflects confinement: a process limited to 2 of 16 CPUs
// gets 2. If that call fails, the online processor count is used, and the result is never below 1.
int CountCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

// Taken while the program loads, so later changes of the affinity mask (the
// inference workers pin themselves) do not change the reported figure.
const int kStartCPUs = CountCPUs();

// The proc file is tried first so that a fixture root decides the name. A missing or blank file
// falls back to uname, which ignores the root.
std::string Hostname(const Options& o) {
  if (auto t = ReadFile(Under(o, "/proc/sys/kernel/hostname")); t) {
    std::string h = TrimSpace(*t);
    if (!h.empty()) return h;
  }
  struct utsname u {};
  if (::uname(&u) == 0) return u.nodename;
  return "";
}

// A failed statvfs gives nullopt rather than an empty list, and callers can tell the two apart.
std::optional<std::vector<domain::DiskInfo>> Disks(const Options& o) {
  struct statvfs st {};
  if (::statvfs(o.Root.empty() ? "/" : o.Root.c_str(), &st) != 0) return std::nullopt;
  constexpr uint64_t kMiB = 1024 * 1024;
  // Block counts are in units of f_frsize; f_bsize only stands in when that is zero.
  uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  domain::DiskInfo d;
  d.Mount = "/";
  // Multiplied in 64 bits before dividing: 1000 blocks of 4096 bytes are 4096000 bytes, so 3 MiB.
  // Dividing the unit first would give 0.
  d.TotalMB = static_cast<int64_t>(static_cast<uint64_t>(st.f_blocks) * unit / kMiB);
  // f_bavail leaves out blocks reserved for privileged users, so this is the space an ordinary
  // process can fill.
  d.FreeMB = static_cast<int64_t>(static_cast<uint64_t>(st.f_bavail) * unit / kMiB);
  return std::vector<domain::DiskInfo>{d};
}

// Accepts 4 bytes, or 16 bytes in the IPv4-mapped form: ten zero bytes, then ff ff, then the IPv4
// address.
bool IsIPv4(const std::vector<uint8_t>& a) {
  if (a.size() == 4) return true;
  if (a.size() != 16) return false;
  for (int i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xff && a[11] == 0xff;
}

// Call only after IsIPv4 has accepted the address, since the length is not checked here. In the
// mapped form the IPv4 part starts at byte 12.
std::string Dotted(const std::vector<uint8_t>& a) {
  std::size_t o = a.size() == 16 ? 12 : 0;
  return fmt::format("{}.{}.{}.{}", a[o], a[o + 1], a[o + 2], a[o + 3]);
}

}  // namespace

int ProcessCPUCount() { return kStartCPUs; }

const char* BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

int64_t MemTotalMB(std::string_view meminfo) {
  constexpr std::size_t kMaxLine = 64 * 1024;
  std::size_t pos = 0;
  while (pos < meminfo.size()) {
    std::size_t nl = meminfo.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? meminfo.size() : nl;
    // An over-long line ends the scan, as a line reader with a bounded
    // buffer would.
    if (end - pos > kMaxLine) return 0;
    std::string_view line = meminfo.substr(pos, end - pos);
    // Without a final line feed this steps past the end of the text, which ends the loop.
    pos = end + 1;

    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size() && fields.size() < 2) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      std::size_t b = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (i > b) fields.push_back(line.substr(b, i - b));
    }
    // The label must match as a whole field, and a label without a value does not end the search.
    if (fields.size() < 2 || fields[0] != "MemTotal:") continue;
    int64_t kb = 0;
    auto f = fields[1];
    auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), kb);
    // The whole field has to be a number, so "12x" counts as 0. The first MemTotal line with a
    // value decides; later ones are not looked at.
    if (ec != std::errc() || p != f.data() + f.size()) kb = 0;
    return kb / 1024;
  }
  return 0;
}

domain::ContainerContext ContainerFrom(bool dockerenv, const std::string* cgroup) {
  domain::ContainerContext c;
  if (dockerenv) {
    c.InContainer = true;
    c.Runtime = "docker";
    return c;
  }
  if (cgroup == nullptr) return c;
  // The order matters: a Kubernetes path such as "/kubepods/pod1/docker-abc" also contains
  // "docker", so "kubepods" has to be tested first.
  for (auto [needle, runtime] : {std::pair{"kubepods", "kubernetes"}, std::pair{"docker", "docker"}, std::pair{"podman", "podman"}}) {
    if (cgroup->find(needle) != std::string::npos) {
      c.InContainer = true;
      c.Runtime = runtime;
      return c;
    }
  }
  return c;
}

// Interfaces that are down or have no IPv4 address stay in the list, with LinkUp false or an empty
// IP.
std::vector<domain::NetIfaceInfo> SelectInterfaces(const std::vector<Interface>& ifaces) {
  std::vector<domain::NetIfaceInfo> out;
  for (const auto& i : ifaces) {
    if (i.Loopback) continue;
    domain::NetIfaceInfo n;
    n.Name = i.Name;
    n.MTU = i.MTU;
    n.LinkUp = i.Up;
    for (std::size_t k = 0; k < i.HardwareAddr.size(); ++k) {
      if (k > 0) n.MAC += ':';
      n.MAC += fmt::format("{:02x}", i.HardwareAddr[k]);
    }
    for (const auto& a : i.Addrs) {
      if (IsIPv4(a)) {
        n.IP = Dotted(a);
        break;
      }
    }
    out.push_back(std::move(n));
  }
  return out;
}

// getifaddrs yields one entry per interface and address, so entries with the same name are merged
// into one Interface. Only a failure of getifaddrs itself is an error; a missing MTU stays 0.
Result<std::vector<Interface>> SystemInterfaces() {
  struct ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return Fail("getifaddrs: " + ErrnoText(errno));
  std::vector<Interface> out;
  std::map<std::string, std::size_t> index;
  // Link entries come first, in kernel order; address entries follow.
  auto slot = [&](const struct ifaddrs* a) -> Interface& {
    // The map holds positions, not pointers, because push_back may move the elements. For the same
    // reason a returned reference is good only until the next call of slot.
    auto it = index.find(a->ifa_name);
    if (it != index.end()) return out[it->second];
    Interface i;
    i.Name = a->ifa_name;
    i.Up = (a->ifa_flags & IFF_UP) != 0;
    i.Loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    index.emplace(i.Name, out.size());
    out.push_back(std::move(i));
    return out.back();
  };
  for (auto* a = head; a != nullptr; a = a->ifa_next) {
    Interface& i = slot(a);
    // The interface has already been added by slot, so one without any address is still listed.
    if (a->ifa_addr == nullptr) continue;
    switch (a->ifa_addr->sa_family) {
      case AF_PACKET: {
        const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(a->ifa_addr);
        // The stated length is capped at the size of sll_addr, so the copy stays inside the array.
        std::size_t n = std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr);
        i.HardwareAddr.assign(ll->sll_addr, ll->sll_addr + n);
        break;
      }
      case AF_INET: {
        const auto* in = reinterpret_cast<const struct sockaddr_in*>(a->ifa_addr);
        // The address is stored in network byte order, so its bytes are already in dotted order.
        const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
        i.Addrs.emplace_back(b, b + 4);
        break;
      }
      case AF_INET6: {
        const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(a->ifa_addr);
        const auto* b = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
        i.Addrs.emplace_back(b, b + 16);
        break;
      }
      default:
        break;
    }
  }
  ::freeifaddrs(head);

  // The socket carries no traffic; the MTU ioctl just needs a descriptor.
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (auto& i : out) {
    if (s < 0) break;
    struct ifreq req {};
    // req is zeroed and at most IFNAMSIZ - 1 characters are copied, so the name stays terminated.
    std::strncpy(req.ifr_name, i.Name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(s, SIOCGIFMTU, &req) == 0) i.MTU = req.ifr_mtu;
  }
  if (s >= 0) ::close(s);
  return out;
}

domain::CapabilityPayload DetectHost(const Options& opts) {
  domain::CapabilityPayload p;
  p.Hostname = Hostname(opts);
  if (auto id = ReadFile(Under(opts, "/etc/machine-id")); id) p.MachineID = TrimSpace(*id);
  p.OS.Type = "linux";
  p.OS.Arch = BuildArch();
  // Both fields get the logical CPU count; physical cores are not told apart.
  p.CPU.Cores = ProcessCPUCount();
  p.CPU.Threads = ProcessCPUCount();
  if (auto m = ReadFile(Under(opts, "/proc/meminfo")); m) p.RAMMB = MemTotalMB(*m);
  p.Disks = Disks(opts);
  auto list = opts.ListInterfaces ? opts.ListInterfaces() : SystemInterfaces();
  if (list) p.Network = SelectInterfaces(*list);

  struct stat st {};
  bool dockerenv = ::stat(Under(opts, "/.dockerenv").c_str(), &st) == 0;
  std::optional<std::string> cgroup;
  // The marker file alone settles the answer in ContainerFrom, so cgroup is read only without it.
  if (!dockerenv) {
    if (auto c = ReadFile(Under(opts, "/proc/1/cgroup")); c) cgroup = std::move(*c);
  }
  p.Container = ContainerFrom(dockerenv, cgroup ? &*cgroup : nullptr);
  return p;
}

std::string CudaVersionText(int v) { return fmt::format("{}.{}", v / 1000, (v % 1000) / 10); }

domain::GPUInfo NvidiaEntry(std::string name, uint64_t total_bytes, std::string driver_version, int cuda_version) {
  domain::GPUInfo g;
  g.Vendor = "nvidia";
  g.Model = std::move(name);
  g.VRAMMB = static_cast<int64_t>(total_bytes / (1024 * 1024));
  g.DriverVersion = std::move(driver_version);
  g.CUDAVersion = CudaVersionText(cuda_version);
  // A fixed list, not queried from the device.
  g.Features = {"nvdec", "nvenc"};
  return g;
}

std::vector<domain::GPUInfo> DetectNvidiaGPUs(const Options& opts) {
  std::vector<domain::GPUInfo> out;
  auto nvml = Nvml::Open(opts.NvmlLibrary);
  // Shutdown must pair with a successful Init: each return below calls it, and this one must not.
  if (!nvml || !nvml->Init()) return out;
  auto count = nvml->DeviceCount();
  if (!count) {
    nvml->Shutdown();
    return out;
  }
  // Driver and CUDA versions belong to the system, so they are read once. If unreadable they
  // become "" and 0, and the latter is shown as "0.0".
  std::string driver = nvml->DriverVersion().value_or("");
  int cuda = nvml->CudaDriverVersion().value_or(0);
  for (unsigned i = 0; i < *count; ++i) {
    auto d = nvml->DeviceByIndex(i);
    // A device without a handle is skipped, so a position in the result need not equal the NVML
    // index.
    if (!d) continue;
    out.push_back(NvidiaEntry(nvml->DeviceName(*d).value_or(""), nvml->DeviceMemoryTotal(*d).value_or(0), driver, cuda));
  }
  nvml->Shutdown();
  return out;
}

// The comparison is exact and case-sensitive. An empty result tells the caller to skip the card,
// unlike "unknown", which is reported.
std::string DrmVendor(std::string_view v) {
  if (v == "0x1002") return "amd";
  if (v == "0x10de") return "";
  if (v == "0x8086") return "intel";
  return "unknown";
}

std::vector<domain::GPUInfo> DetectSysfsGPUs(const Options& opts) {
  namespace fs = std::filesystem;
  std::vector<domain::GPUInfo> out;
  fs::path root = Under(opts, "/sys/class/drm");
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return out;
  std::vector<std::string> names;
  // On an error increment turns the iterator into the end iterator, so the loop stops and ec is
  // checked after it.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return out;
  // Directory order is unspecified, so names are sorted as text: "card10" comes before "card2".
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    // Names with a dash, such as "card0-HDMI-A-1", are connectors of a card and would repeat it.
    if (!name.starts_with("card") || name.find('-') != std::string::npos) continue;
    auto vendor = ReadFile((root / name / "device" / "vendor").string());
    if (!vendor) continue;
    auto device = ReadFile((root / name / "device" / "device").string());
    std::string word = DrmVendor(TrimSpace(*vendor));
    if (word.empty()) continue;
    domain::GPUInfo g;
    g.Vendor = word;
    g.Model = device ? TrimSpace(*device) : "";
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace fp::detectors
