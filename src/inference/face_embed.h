#pragma once
// Identity embedding of a face crop.
#include <optional>
#include <vector>

#include "core/error.h"
#include "inference/object_detect.h"
#include "inference/tensor.h"

namespace fp::inference {

inline constexpr int kFaceEmbeddingSide = 112;

// 112 x 112 by nearest-neighbour sampling, planes R, G, B, values
// (byte / 255 - 0.5) * 2.
InputTensor PreprocessFaceEmbedding(const RawFrame& crop);

// Divides by the L2 norm (taken in double precision); an all-zero vector
// stays as it is.
void L2Normalize(std::vector<float>& v);

// The unit-length embedding of a face crop; none (without error) when there
// is no session or the crop is empty.
Result<std::optional<std::vector<float>>> RunFaceEmbedding(TensorRunner* session,
                                                           const RawFrame& crop,
                                                           const DetectorEntry& entry);

}  // namespace fp::inference
