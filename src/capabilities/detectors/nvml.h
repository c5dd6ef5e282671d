#pragma once
// Minimal run-time binding of the NVIDIA management library: only the calls
// GPU discovery needs, resolved with dlsym from a library opened with
// dlopen. A missing library or symbol means "no NVIDIA GPUs".
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace fp::detectors {

class Nvml {
 public:
  // The bound library, or null when it cannot be opened or lacks a call.
  // Libraries stay loaded for the life of the process (unloading a driver
  // library that may have started threads is not safe), so a second Open
  // of the same name reuses the first binding.
  static std::shared_ptr<Nvml> Open(const std::string& library);

  using Device = void*;

  bool Init() const;
  void Shutdown() const;
  std::optional<unsigned> DeviceCount() const;
  std::optional<std::string> DriverVersion() const;
  std::optional<int> CudaDriverVersion() const;
  std::optional<Device> DeviceByIndex(unsigned index) const;
  std::optional<std::string> DeviceName(Device d) const;
  std::optional<uint64_t> DeviceMemoryTotal(Device d) const;

  struct Fns;
  explicit Nvml(std::unique_ptr<Fns> fns);
  ~Nvml();

 private:
  std::unique_ptr<Fns> fns_;
};

}  // namespace fp::detectors
