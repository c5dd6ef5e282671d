#pragma once
// The one shape of a chaos hook, so a component takes part in fault
// injection without knowing the harness: it calls the hook at a fixed point
// with a scenario name and the fault to run, and the harness decides.
#include <functional>
#include <string_view>

namespace fp {

// Runs fault on the caller's thread when the harness says so. An empty hook
// means no harness.
using ChaosHook = std::function<void(std::string_view scenario, const std::function<void()>& fault)>;

}  // namespace fp
