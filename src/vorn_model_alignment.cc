#include "vorn_model_alignment.h"

#include <cstdint>

namespace vorn::binary {

namespace {

// An empty vector has no element to read, and the builder does not align it.
template <typename T>
bool Aligned(const flatbuffers::Vector<T>* vector) {
  return vector == nullptr || vector->size() == 0 ||
         reinterpret_cast<uintptr_t>(vector->Data()) % 8 == 0;
}

// Sub-tensors nest no deeper than the verifier's depth limit allowed.
bool TensorAligned(const TensorInfo& tensor) {
  if (!Aligned(tensor.shape()) || !Aligned(tensor.stride()) || !Aligned(tensor.block_layout()) ||
      !Aligned(tensor.block_dims()) || !Aligned(tensor.sub_tensor_offsets())) {
    return false;
  }
  if (tensor.sub_tensor() != nullptr) {
    for (const TensorInfo* part : *tensor.sub_tensor()) {
      if (!TensorAligned(*part)) {
        return false;
      }
    }
  }
  return true;
}

bool TensorsAligned(const flatbuffers::Vector<flatbuffers::Offset<TensorInfo>>* tensors) {
  if (tensors != nullptr) {
    for (const TensorInfo* tensor : *tensors) {
      if (!TensorAligned(*tensor)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

bool ModelVectorsAligned(const Model& model) {
  if (!Aligned(model.workspaces()) || !TensorsAligned(model.inputs()) ||
      !TensorsAligned(model.outputs())) {
    return false;
  }
  if (model.quant_infos() != nullptr) {
    for (const QuantInfo* quant : *model.quant_infos()) {
      if (!Aligned(quant->block_shape())) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace vorn::binary
