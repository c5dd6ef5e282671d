#include "capabilities/detectors/nvml.h"

#include <dlfcn.h>

#include <cstring>
#include <map>
#include <mutex>

namespace fp::detectors {

// Named rather than anonymous: Nvml::Fns, which has external linkage, holds
// these types.
namespace nvmlabi {

// The library's C calling convention: every call returns a status code,
// 0 meaning success; devices are opaque handles; the memory figures are
// three 64-bit byte counts (total, free, used).
using ReturnCode = int;
constexpr ReturnCode kSuccess = 0;
struct MemoryFigures {
  unsigned long long total;
  unsigned long long free;
  unsigned long long used;
};

using InitFn = ReturnCode (*)();
using ShutdownFn = ReturnCode (*)();
using CountFn = ReturnCode (*)(unsigned*);
using TextFn = ReturnCode (*)(char*, unsigned);
using IntFn = ReturnCode (*)(int*);
using HandleFn = ReturnCode (*)(unsigned, void**);
using NameFn = ReturnCode (*)(void*, char*, unsigned);
using MemFn = ReturnCode (*)(void*, MemoryFigures*);

constexpr unsigned kTextBuf = 256;

// First symbol found among the names (versioned entry points first).
template <typename F>
F Sym(void* h, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (void* p = ::dlsym(h, n)) {
      F f;
      static_assert(sizeof f == sizeof p);
      std::memcpy(&f, &p, sizeof f);
      return f;
    }
  }
  return nullptr;
}

}  // namespace nvmlabi

using namespace nvmlabi;

struct Nvml::Fns {
  InitFn init = nullptr;
  ShutdownFn shutdown = nullptr;
  CountFn count = nullptr;
  TextFn driver_version = nullptr;
  IntFn cuda_version = nullptr;
  HandleFn handle = nullptr;
  NameFn name = nullptr;
  MemFn memory = nullptr;
};

Nvml::Nvml(std::unique_ptr<Fns> fns) : fns_(std::move(fns)) {}
Nvml::~Nvml() = default;

std::shared_ptr<Nvml> Nvml::Open(const std::string& library) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<Nvml>> opened;
  std::lock_guard lock(mu);
  if (auto it = opened.find(library); it != opened.end()) return it->second;

  void* h = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return nullptr;  // absent: not remembered, a later driver install is picked up
  auto fns = std::make_unique<Fns>();
  fns->init = Sym<InitFn>(h, {"nvmlInit_v2", "nvmlInit"});
  fns->shutdown = Sym<ShutdownFn>(h, {"nvmlShutdown"});
  fns->count = Sym<CountFn>(h, {"nvmlDeviceGetCount_v2", "nvmlDeviceGetCount"});
  fns->driver_version = Sym<TextFn>(h, {"nvmlSystemGetDriverVersion"});
  fns->cuda_version = Sym<IntFn>(h, {"nvmlSystemGetCudaDriverVersion_v2", "nvmlSystemGetCudaDriverVersion"});
  fns->handle = Sym<HandleFn>(h, {"nvmlDeviceGetHandleByIndex_v2", "nvmlDeviceGetHandleByIndex"});
  fns->name = Sym<NameFn>(h, {"nvmlDeviceGetName"});
  fns->memory = Sym<MemFn>(h, {"nvmlDeviceGetMemoryInfo"});
  // Initialise, shut down, count and the device handle are needed to find
  // anything at all; the figures are optional.
  std::shared_ptr<Nvml> n;
  if (fns->init && fns->shutdown && fns->count && fns->handle) n = std::make_shared<Nvml>(std::move(fns));
  opened.emplace(library, n);
  return n;
}

bool Nvml::Init() const { return fns_->init() == kSuccess; }

void Nvml::Shutdown() const { fns_->shutdown(); }

std::optional<unsigned> Nvml::DeviceCount() const {
  unsigned n = 0;
  if (fns_->count(&n) != kSuccess) return std::nullopt;
  return n;
}

std::optional<std::string> Nvml::DriverVersion() const {
  if (!fns_->driver_version) return std::nullopt;
  char buf[kTextBuf] = {};
  if (fns_->driver_version(buf, kTextBuf) != kSuccess) return std::nullopt;
  buf[kTextBuf - 1] = '\0';
  return std::string(buf);
}

std::optional<int> Nvml::CudaDriverVersion() const {
  if (!fns_->cuda_version) return std::nullopt;
  int v = 0;
  if (fns_->cuda_version(&v) != kSuccess) return std::nullopt;
  return v;
}

std::optional<Nvml::Device> Nvml::DeviceByIndex(unsigned index) const {
  void* d = nullptr;
  if (fns_->handle(index, &d) != kSuccess) return std::nullopt;
  return d;
}

std::optional<std::string> Nvml::DeviceName(Device d) const {
  if (!fns_->name) return std::nullopt;
  char buf[kTextBuf] = {};
  if (fns_->name(d, buf, kTextBuf) != kSuccess) return std::nullopt;
  buf[kTextBuf - 1] = '\0';
  return std::string(buf);
}

std::optional<uint64_t> Nvml::DeviceMemoryTotal(Device d) const {
  if (!fns_->memory) return std::nullopt;
  MemoryFigures m{};
  if (fns_->memory(d, &m) != kSuccess) return std::nullopt;
  return static_cast<uint64_t>(m.total);
}

}  // namespace fp::detectors
