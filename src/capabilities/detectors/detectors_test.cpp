/*
 * Checks the detectors against fixture trees in temporary directories, against injected interface
 * lists and, in one test, against what the running machine reports by other routes. The NVML tests
 * load a fake library whose behaviour is switched through the FAKE_NVML_MODE environment variable
 * and whose init and shutdown counters they read directly. Some tests also look at the JSON form,
 * because null, an empty list and a left-out key are different results there.
 */
#include "capabilities/detectors/detectors.h"

#include <dlfcn.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/strings.h"
#include "domain/capability_json.h"
#include "testing/tempdir.h"
#include "testing/build_paths.h"

namespace fp::detectors {
namespace {

namespace fs = std::filesystem;
using fp::testing::TempDir;

// Creates the parent directories, so one call is enough for a nested fixture file. The temporary
// stream is closed at the end of the statement, so the text is written before a detector reads it.
void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// The first row shows the rounding: 16314532 / 1024 is 15932.16, reported as 15932. In the
// over-long row the 70000 characters exceed the 65536 limit, so the valid line after them is never
// reached.
TEST(MemTotal, Cases) {
  struct Case {
    std::string name, text;
    int64_t want;
  } cases[] = {
      {"plain", "MemTotal:       16314532 kB\nMemFree: 1 kB\n", 15932},
      {"later line", "MemFree: 5 kB\nMemTotal: 2048 kB\n", 2},
      {"first field must match exactly", "MemTotalX: 4096 kB\nMemTotal: 1024 kB\n", 1},
      {"line without a value is passed over", "MemTotal:\nMemTotal: 3072 kB\n", 3},
      {"not a number", "MemTotal: lots kB\n", 0},
      {"absent", "MemFree: 5 kB\n", 0},
      {"empty", "", 0},
      {"over-long line ends the scan", std::string(70000, 'x') + "\nMemTotal: 4096 kB\n", 0},
      {"no trailing line feed", "MemTotal: 10240 kB", 10},
  };
  for (const auto& c : cases) EXPECT_EQ(MemTotalMB(c.text), c.want) << c.name;
}

TEST(Container, Cases) {
  // Holds both "kubepods" and "docker", so the result depends on which word is searched first.
  std::string k8s_and_docker = "12:pids:/kubepods/besteffort/pod1/docker-abc\n";
  std::string docker = "0::/docker/abc\n";
  // "libpod" does not contain "podman"; the match comes from the last word.
  std::string podman = "0::/machine.slice/libpod-1.scope podman\n";
  std::string host = "0::/init.scope\n";
  struct Case {
    std::string name;
    bool dockerenv;
    const std::string* cgroup;
    bool in;
    std::string runtime;
  } cases[] = {
      {"dockerenv wins over cgroup", true, &podman, true, "docker"},
      {"dockerenv without cgroup", true, nullptr, true, "docker"},
      {"kubepods before docker", false, &k8s_and_docker, true, "kubernetes"},
      {"docker", false, &docker, true, "docker"},
      {"podman", false, &podman, true, "podman"},
      {"host", false, &host, false, ""},
      {"unreadable cgroup", false, nullptr, false, ""},
  };
  for (const auto& c : cases) {
    auto got = ContainerFrom(c.dockerenv, c.cgroup);
    EXPECT_EQ(got.InContainer, c.in) << c.name;
    EXPECT_EQ(got.Runtime, c.runtime) << c.name;
  }
}

TEST(Interfaces, Selection) {
  // The link-local address fe80::1, which must never be reported as an IPv4 address.
  std::vector<uint8_t> v6(16, 0);
  v6[0] = 0xfe;
  v6[1] = 0x80;
  v6[15] = 1;
  std::vector<uint8_t> mapped(16, 0);
  mapped[10] = 0xff;
  mapped[11] = 0xff;
  mapped[12] = 10;
  mapped[13] = 1;
  mapped[14] = 2;
  mapped[15] = 3;
  // One non-zero byte in front of the ff ff marker makes this an ordinary IPv6 address. tun0 lists
  // it before the mapped one, so the selection has to pass over it.
  std::vector<uint8_t> almost_mapped = mapped;
  almost_mapped[9] = 1;
  std::vector<Interface> in = {
      {"lo", true, true, {0, 0, 0, 0, 0, 0}, 65536, {{127, 0, 0, 1}}},
      {"eth0", true, false, {0x02, 0xFC, 0x00, 0x0a, 0xbc, 0x01}, 1400, {v6, {192, 168, 1, 20}, {10, 0, 0, 1}}},
      {"wlan0", false, false, {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}, 1500, {v6}},
      {"tun0", true, false, {}, 1280, {almost_mapped, mapped}},
  };
  auto got = SelectInterfaces(in);
  ASSERT_EQ(got.size(), 3u);
  // The IPv6 address is skipped and the first of the two IPv4 addresses wins. The byte 0xFC checks
  // lower-case output, and 0x00 and 0x0a check the padding to two digits.
  EXPECT_EQ(got[0], (domain::NetIfaceInfo{"eth0", "192.168.1.20", "02:fc:00:0a:bc:01", 1400, true}));
  // An interface that is down and has only IPv6 is still reported, with an empty IP.
  EXPECT_EQ(got[1], (domain::NetIfaceInfo{"wlan0", "", "aa:bb:cc:dd:ee:ff", 1500, false}));
  EXPECT_EQ(got[2], (domain::NetIfaceInfo{"tun0", "10.1.2.3", "", 1280, true}));
}

TEST(Interfaces, NoneGivesEmptyListNotNull) {
  TempDir dir;
  Options o;
  o.Root = dir.str();
  // A failing interface source must not fail the whole detection; the network part just stays
  // empty.
  o.ListInterfaces = []() -> Result<std::vector<Interface>> { return Fail("netlink: permission denied"); };
  auto p = DetectHost(o);
  EXPECT_TRUE(p.Network.empty());
  nlohmann::ordered_json j = p;
  // Consumers get [] here, in contrast to disks, which become null when unavailable.
  EXPECT_TRUE(j["network"].is_array());
}

TEST(Host, FixtureRoot) {
  TempDir dir;
  fs::path r = dir.path();
  Write(r / "proc/sys/kernel/hostname", "edge-7\n");
  // The spaces around the id check that it is trimmed on both sides.
  Write(r / "etc/machine-id", "  0123456789abcdef0123456789abcdef \n");
  Write(r / "proc/meminfo", "MemTotal:       16314532 kB\n");
  Write(r / "proc/1/cgroup", "0::/kubepods/pod-x/docker-1\n");
  Options o;
  o.Root = r.string();
  // Loopback is the sole interface, so the network list ends up empty through filtering, not
  // through an error.
  o.ListInterfaces = [] { return Result<std::vector<Interface>>(std::vector<Interface>{{"lo", true, true, {}, 65536, {}}}); };
  auto p = DetectHost(o);
  EXPECT_EQ(p.Hostname, "edge-7");
  EXPECT_EQ(p.MachineID, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(p.RAMMB, 15932);
  EXPECT_EQ(p.Container.Runtime, "kubernetes");
  EXPECT_TRUE(p.Container.InContainer);
  EXPECT_EQ(p.OS.Type, "linux");
  EXPECT_EQ(p.OS.Arch, std::string(BuildArch()));
  // DetectHost does not fill the kernel, CPU model and base clock fields, so they keep their
  // defaults even where the host could supply them.
  EXPECT_EQ(p.OS.Kernel, "");
  EXPECT_EQ(p.CPU.Model, "");
  EXPECT_EQ(p.CPU.BaseMHz, 0);
  EXPECT_GT(p.CPU.Threads, 0);
  // Both come from the same logical CPU count. The exact number depends on the machine, so only
  // equality and a positive value are checked.
  EXPECT_EQ(p.CPU.Cores, p.CPU.Threads);
  ASSERT_TRUE(p.Disks.has_value());  // the fixture directory's own file system
  EXPECT_TRUE(p.Network.empty());
  EXPECT_FALSE(p.HWAccels.has_value());

  // The cgroup file still says Kubernetes, so the changed answer shows that the marker file takes
  // precedence.
  Write(r / ".dockerenv", "");
  EXPECT_EQ(DetectHost(o).Container.Runtime, "docker");
}

// The hostname is not checked here, because without the proc file it falls back to uname and so to
// the real machine's name.
TEST(Host, MissingFilesDegradeToEmpty) {
  TempDir dir;
  Options o;
  o.Root = (dir.path() / "nowhere").string();
  o.ListInterfaces = [] { return Result<std::vector<Interface>>(std::vector<Interface>{}); };
  auto p = DetectHost(o);
  EXPECT_EQ(p.MachineID, "");
  EXPECT_EQ(p.RAMMB, 0);
  EXPECT_FALSE(p.Disks.has_value());  // statvfs of a missing root fails: null
  EXPECT_FALSE(p.Container.InContainer);
  EXPECT_EQ(p.Container.Runtime, "");
  nlohmann::ordered_json j = p;
  EXPECT_TRUE(j["disks"].is_null());
  // An empty runtime is left out of the JSON altogether, whereas missing disks are written as
  // null.
  EXPECT_FALSE(j["container"].contains("runtime"));
}

// The real machine: figures must agree with what the kernel reports
// through other interfaces than the ones the detector uses.
TEST(Host, MatchesThisMachine) {
  // Free space can change while the test runs, so it is sampled before and after detection and the
  // reported figure has to lie between the two.
  struct statvfs before {};
  ASSERT_EQ(::statvfs("/", &before), 0);
  auto p = DetectHost();
  struct statvfs after {};
  ASSERT_EQ(::statvfs("/", &after), 0);

  // cpu: logical CPUs available to the process, at most the processors the
  // kernel lists.
  auto cpuinfo = ReadFile("/proc/cpuinfo");
  ASSERT_TRUE(cpuinfo);
  int processors = 0;
  for (const auto& line : Split(*cpuinfo, '\n')) {
    if (line.starts_with("processor")) ++processors;
  }
  cpu_set_t set;
  // The detector's figure was taken at program load, so this comparison holds only while nothing
  // in the test process changes its affinity mask.
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(p.CPU.Threads, CPU_COUNT(&set));
  EXPECT_EQ(p.CPU.Cores, CPU_COUNT(&set));
  EXPECT_LE(p.CPU.Threads, processors);

  // ram_mb
  auto meminfo = ReadFile("/proc/meminfo");
  ASSERT_TRUE(meminfo);
  long long kb = 0;
  // sscanf matches from the start of the text, so this relies on MemTotal being the first line of
  // /proc/meminfo.
  ASSERT_EQ(std::sscanf(meminfo->c_str(), "MemTotal: %lld kB", &kb), 1);
  EXPECT_EQ(p.RAMMB, kb / 1024);

  // disks: the root file system
  ASSERT_TRUE(p.Disks.has_value());
  ASSERT_EQ(p.Disks->size(), 1u);
  const auto& d = (*p.Disks)[0];
  EXPECT_EQ(d.Mount, "/");
  EXPECT_EQ(d.TotalMB, static_cast<int64_t>(before.f_blocks * before.f_frsize / 1048576));
  int64_t f1 = static_cast<int64_t>(before.f_bavail * before.f_frsize / 1048576);
  int64_t f2 = static_cast<int64_t>(after.f_bavail * after.f_frsize / 1048576);
  // The samples may move in either direction, hence min and max rather than f1 and f2 in a fixed
  // order.
  EXPECT_GE(d.FreeMB, std::min(f1, f2));
  EXPECT_LE(d.FreeMB, std::max(f1, f2));

  // network: every non-loopback interface of /sys/class/net, in index order
  struct Sys {
    int index;
    std::string name, mac;
    int mtu;
    bool up;
  };
  std::vector<Sys> sys;
  for (const auto& e : fs::directory_iterator("/sys/class/net")) {
    auto base = e.path();
    auto type = ReadFile((base / "type").string());
    if (type && TrimSpace(*type) == "772") continue;  // loopback
    Sys s;
    s.name = base.filename().string();
    // The "0" default keeps std::stoi from throwing when the file cannot be read.
    s.index = std::stoi(TrimSpace(ReadFile((base / "ifindex").string()).value_or("0")));
    s.mtu = std::stoi(TrimSpace(ReadFile((base / "mtu").string()).value_or("0")));
    s.mac = TrimSpace(ReadFile((base / "address").string()).value_or(""));
    // The flags file holds hexadecimal text and bit 0 is IFF_UP: "0x1003" & 1 is 1, so that
    // interface is up.
    s.up = (std::stoul(TrimSpace(ReadFile((base / "flags").string()).value_or("0")), nullptr, 16) & 1) != 0;
    sys.push_back(s);
  }
  // Directory iteration has no defined order, while the detector lists interfaces in kernel order,
  // so both sides are lined up by interface index.
  std::sort(sys.begin(), sys.end(), [](const Sys& a, const Sys& b) { return a.index < b.index; });
  // Must be fatal, since the loop below indexes both lists with the same counter.
  ASSERT_EQ(p.Network.size(), sys.size());
  for (std::size_t i = 0; i < sys.size(); ++i) {
    EXPECT_EQ(p.Network[i].Name, sys[i].name);
    EXPECT_EQ(p.Network[i].MTU, sys[i].mtu) << sys[i].name;
    EXPECT_EQ(p.Network[i].LinkUp, sys[i].up) << sys[i].name;
    // Interfaces without a real hardware address are left out of the comparison, as an empty and
    // an all-zero address are both possible there.
    if (!sys[i].mac.empty() && sys[i].mac != "00:00:00:00:00:00") {
      EXPECT_EQ(p.Network[i].MAC, sys[i].mac) << sys[i].name;
    }
  }

  // gpus: no management library and no DRM cards on this machine
  EXPECT_TRUE(DetectNvidiaGPUs().empty());
  // A machine that has the DRM directory may have cards, so nothing is asserted in that case.
  if (!fs::exists("/sys/class/drm")) {
    EXPECT_TRUE(DetectSysfsGPUs().empty());
  }
}

// The minor version is the remainder divided by ten: 11080 leaves 80 and gives "11.8", 10010
// leaves 10 and gives "10.1".
TEST(Cuda, VersionText) {
  struct Case {
    int v;
    std::string want;
  } cases[] = {{12040, "12.4"}, {11080, "11.8"}, {0, "0.0"}, {12000, "12.0"}, {10010, "10.1"}};
  for (const auto& c : cases) EXPECT_EQ(CudaVersionText(c.v), c.want) << c.v;
}

// A library that cannot be loaded is the normal case on hosts without an NVIDIA driver, so it
// gives an empty list and no error.
TEST(Nvidia, AbsentLibraryGivesNoGPUs) {
  Options o;
  o.NvmlLibrary = "libnvidia-ml-does-not-exist.so.1";
  EXPECT_TRUE(DetectNvidiaGPUs(o).empty());
}

// Opens the same library the detector will load. The dynamic loader shares one copy per process,
// so the counters read here are the ones the detector changes, and the open handle keeps that copy
// loaded between detector calls.
class FakeNvml : public ::testing::Test {
 protected:
  void SetUp() override {
    opts_.NvmlLibrary = fp::testing::FakeNvml();
    handle_ = ::dlopen(fp::testing::FakeNvml(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << ::dlerror();
    shutdowns_ = reinterpret_cast<int (*)()>(::dlsym(handle_, "fake_nvml_shutdowns"));
    inits_ = reinterpret_cast<int (*)()>(::dlsym(handle_, "fake_nvml_inits"));
    ASSERT_NE(shutdowns_, nullptr);
  }
  // Runs even when SetUp stopped at a failed assertion, so the handle may be null. The mode
  // variable is cleared because it would otherwise leak into the next test.
  void TearDown() override {
    ::unsetenv("FAKE_NVML_MODE");
    if (handle_) ::dlclose(handle_);
  }
  Options opts_;
  void* handle_ = nullptr;
  // Both pointers lead into the loaded library and must not be called after handle_ is closed.
  int (*shutdowns_)() = nullptr;
  int (*inits_)() = nullptr;
};

TEST_F(FakeNvml, ListsReachableDevicesInIndexOrder) {
  // Counters can carry over from earlier tests, so only the difference is checked.
  int s0 = shutdowns_();
  auto gpus = DetectNvidiaGPUs(opts_);
  EXPECT_EQ(shutdowns_(), s0 + 1);
  ASSERT_EQ(gpus.size(), 2u);  // index 1 has no handle and is skipped
  EXPECT_EQ(gpus[0].Vendor, "nvidia");
  EXPECT_EQ(gpus[0].Model, "Fake GPU Zero");
  EXPECT_EQ(gpus[0].VRAMMB, 8192);
  EXPECT_EQ(gpus[0].DriverVersion, "550.54.14");
  EXPECT_EQ(gpus[0].CUDAVersion, "12.4");
  EXPECT_EQ(gpus[0].Features, (std::vector<std::string>{"nvdec", "nvenc"}));
  // Name and memory unreadable: empty values, the other keys still there.
  nlohmann::ordered_json j = gpus[1];
  // The unreadable memory size became 0 and its key is dropped, while the empty model is still
  // written.
  EXPECT_EQ(j.dump(),
            R"({"vendor":"nvidia","model":"","driver_version":"550.54.14","cuda_version":"12.4","features":["nvdec","nvenc"]})");
}

TEST_F(FakeNvml, FailureModes) {
  ::setenv("FAKE_NVML_MODE", "nocuda", 1);
  auto gpus = DetectNvidiaGPUs(opts_);
  ASSERT_EQ(gpus.size(), 2u);
  EXPECT_EQ(gpus[0].CUDAVersion, "0.0");  // not empty, so written

  ::setenv("FAKE_NVML_MODE", "noinit", 1);
  // This baseline serves the next two modes: a failed init must leave it unchanged, so the one
  // extra shutdown seen at the end belongs to the "nocount" run.
  int s0 = shutdowns_();
  EXPECT_TRUE(DetectNvidiaGPUs(opts_).empty());
  EXPECT_EQ(shutdowns_(), s0);  // nothing to shut down

  ::setenv("FAKE_NVML_MODE", "nocount", 1);
  int i0 = inits_();
  EXPECT_TRUE(DetectNvidiaGPUs(opts_).empty());
  // Shows that initialisation was reached, so the empty list comes from the failed device count.
  EXPECT_EQ(inits_(), i0 + 1);
  EXPECT_EQ(shutdowns_(), s0 + 1);  // initialised, so shut down again
}

// Of the entries below, only card0, card10 and card2 are reported. The others are a connector, an
// NVIDIA card, a card without a vendor file, a render node and a plain file.
TEST(Drm, FixtureScan) {
  TempDir dir;
  fs::path drm = dir.path() / "sys/class/drm";
  Write(drm / "card0/device/vendor", "0x1002\n");  // no device file
  Write(drm / "card0-HDMI-A-1/device/vendor", "0x8086\n");
  Write(drm / "card1/device/vendor", "0x10de\n");
  Write(drm / "card1/device/device", "0x2204\n");
  Write(drm / "card10/device/vendor", "0x8086");
  Write(drm / "card10/device/device", " 0x46a6 \n");
  // The vendor comparison is case-sensitive, so the upper-case spelling is reported as "unknown"
  // instead of being skipped like card1.
  Write(drm / "card2/device/vendor", "0x10DE\n");
  Write(drm / "card2/device/device", "0x1b80\n");
  Write(drm / "card3/device/device", "0x1111\n");  // no vendor: skipped
  Write(drm / "renderD128/device/vendor", "0x1002\n");
  Write(drm / "version", "drm 1.1.0\n");
  Options o;
  o.Root = dir.str();
  auto gpus = DetectSysfsGPUs(o);
  ASSERT_EQ(gpus.size(), 3u);
  auto gpu = [](std::string vendor, std::string model) {
    domain::GPUInfo g;
    g.Vendor = std::move(vendor);
    g.Model = std::move(model);
    return g;
  };
  // The order follows the names sorted as text, so card10 comes before card2.
  EXPECT_EQ(gpus[0], gpu("amd", ""));
  EXPECT_EQ(gpus[1], gpu("intel", "0x46a6"));
  EXPECT_EQ(gpus[2], gpu("unknown", "0x1b80"));
  nlohmann::ordered_json j = gpus[1];
  // Fields the sysfs scan cannot fill, such as memory and driver version, do not appear as keys.
  EXPECT_EQ(j.dump(), R"({"vendor":"intel","model":"0x46a6"})");
}

// Opening the directory fails here, and the scan reports that as no cards.
TEST(Drm, MissingDirectoryGivesNone) {
  TempDir dir;
  Options o;
  o.Root = dir.str();
  EXPECT_TRUE(DetectSysfsGPUs(o).empty());
}

}  // namespace
}  // namespace fp::detectors
