#pragma once
// The narrow view of a model session that the detectors need: named float
// tensors in, named float tensors out.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"

namespace fp::inference {

struct Tensor {
  std::vector<int64_t> Shape;
  std::vector<float> Data;
};

using TensorMap = std::map<std::string, Tensor>;

// One model session. Run must be safe to call from several threads at once.
class TensorRunner {
 public:
  virtual ~TensorRunner() = default;
  // Runs the model on the named inputs and returns every output by name.
  virtual Result<TensorMap> Run(const TensorMap& inputs) = 0;
  // The execution provider the session runs on ("cpu", "cuda", ...).
  virtual std::string Provider() const { return ""; }
};

}  // namespace fp::inference
