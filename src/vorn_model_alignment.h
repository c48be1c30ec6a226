#pragma once

#include "vorn_model_generated.h"

namespace vorn::binary {

// True when every non-empty vector of 8-byte elements in `model` (tensor shapes,
// strides, block layouts and dimensions, sub-tensor offsets, quantisation
// block shapes, workspaces) starts on an 8-byte boundary. The FlatBuffers
// verifier checks the alignment of a vector's length only, so a verified
// model may still hold such vectors 4 bytes off, and reading them would be
// undefined; the builders never write them that way. `model` must lie in an
// 8-byte aligned buffer that verified.
bool ModelVectorsAligned(const Model& model);

}  // namespace vorn::binary
