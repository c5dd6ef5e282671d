#pragma once
// The source of the enabled devices, as capture and camera probing read it.
#include <functional>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "domain/records.h"

namespace fp::domain {

class DevicesLister {
 public:
  virtual ~DevicesLister() = default;
  // The enabled devices (with a stream URL), in the store's order.
  virtual Result<std::vector<Device>> ListEnabled(const Context& ctx) = 0;
};

// A DevicesLister over a function, for binding the devices repository at
// start-up.
class FuncDevicesLister final : public DevicesLister {
 public:
  using Func = std::function<Result<std::vector<Device>>(const Context&)>;
  explicit FuncDevicesLister(Func f) : f_(std::move(f)) {}
  Result<std::vector<Device>> ListEnabled(const Context& ctx) override { return f_(ctx); }

 private:
  Func f_;
};

}  // namespace fp::domain
