#pragma once
// A stand-in model session for the detector tests: it records the inputs it
// was given and answers with fixed outputs (or a fixed error).
#include <functional>
#include <mutex>
#include <vector>

#include "inference/tensor.h"

namespace fp::inference::testing {

class FakeRunner : public TensorRunner {
 public:
  TensorMap Outputs;
  std::string FailWith;  // non-empty: every Run fails with this text
  // When set, answers instead of Outputs (given the call's index).
  std::function<Result<TensorMap>(const TensorMap&, int)> Answer;

  Result<TensorMap> Run(const TensorMap& inputs) override {
    std::lock_guard lk(mu_);
    Calls.push_back(inputs);
    int n = static_cast<int>(Calls.size()) - 1;
    if (Answer) return Answer(inputs, n);
    if (!FailWith.empty()) return Fail(FailWith);
    return Outputs;
  }
  std::string Provider() const override { return "cpu"; }

  std::vector<TensorMap> Calls;

 private:
  std::mutex mu_;
};

}  // namespace fp::inference::testing
