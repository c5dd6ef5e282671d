#pragma once
// The narrow view of a model session that the detectors need: named float
// tensors in (with their shapes), named float tensors out.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"

namespace fp::inference {

using TensorShape = std::vector<int64_t>;
// Tensor name -> 32-bit float data.
using TensorMap = std::map<std::string, std::vector<float>>;
// Tensor name -> shape.
using ShapeMap = std::map<std::string, TensorShape>;

// One model session. Run must be safe to call from several threads at once.
class TensorRunner {
 public:
  virtual ~TensorRunner() = default;
  // Runs the model and returns its outputs under their tensor names.
  virtual Result<TensorMap> Run(const TensorMap& inputs, const ShapeMap& shapes) = 0;
  // The execution provider the session runs on ("cpu", "cuda", ...).
  virtual std::string Provider() const = 0;
};

// One input tensor being built.
struct InputTensor {
  TensorShape Shape;
  std::vector<float> Data;
};

// Runs a session on one named input.
inline Result<TensorMap> RunOne(TensorRunner& session, const std::string& name, InputTensor in) {
  TensorMap inputs;
  ShapeMap shapes;
  shapes.emplace(name, std::move(in.Shape));
  inputs.emplace(name, std::move(in.Data));
  return session.Run(inputs, shapes);
}

}  // namespace fp::inference
