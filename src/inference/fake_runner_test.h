#pragma once
// A stand-in model session for the detector tests: it records the inputs it
// was given and answers with fixed outputs (or a fixed error).
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "inference/tensor.h"

namespace fp::inference::testing {

// The inputs of one call, data and shape together.
using CallInputs = std::map<std::string, InputTensor>;

class FakeRunner : public TensorRunner {
 public:
  TensorMap Outputs;
  std::string FailWith;  // non-empty: every Run fails with this text
  // When set, answers instead of Outputs (given the call's index).
  std::function<Result<TensorMap>(const CallInputs&, int)> Answer;

  Result<TensorMap> Run(const TensorMap& inputs, const ShapeMap& shapes) override {
    CallInputs call;
    for (const auto& [name, data] : inputs) {
      auto it = shapes.find(name);
      call[name] = InputTensor{it == shapes.end() ? TensorShape{} : it->second, data};
    }
    int n;
    {
      std::lock_guard lk(mu_);
      Calls.push_back(call);
      n = static_cast<int>(Calls.size()) - 1;
    }
    if (Answer) return Answer(call, n);
    if (!FailWith.empty()) return Fail(FailWith);
    return Outputs;
  }
  std::string Provider() const override { return "cpu"; }
  Status Close() override { return Ok(); }

  std::vector<CallInputs> Calls;

 private:
  std::mutex mu_;
};

}  // namespace fp::inference::testing
