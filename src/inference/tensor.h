#pragma once
// The narrow view of a model session that the detectors need: named float
// tensors in (with their shapes), named float tensors out.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "inference/session.h"

namespace fp::inference {

// The detectors run a model session through its Run and Provider.
using TensorRunner = Session;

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
