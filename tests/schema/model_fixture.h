#pragma once

// Small single-device models and containers built with the generated
// builders, and byte patches on finished buffers.

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "vorn_raw_data.h"

namespace vorn::binary::testing {

using Bytes = std::vector<uint8_t>;

struct ModelShape {
  // Absent raw_data when unset.
  std::optional<Bytes> raw;
  // Tensor descriptions nested through sub_tensor below the one input.
  int sub_tensor_chain = 0;
};

// A model with a header, one input and a weight section of kind 3 whose one
// header covers all of raw_data.
Bytes BuildModel(const ModelShape& shape);

// A container embedding `models` back to back in raw_data, each at an 8-byte
// boundary, with one entry per model.
Bytes BuildContainer(const std::vector<Bytes>& models);

// Byte position of a present 64-bit offset field, and of the vector it names.
size_t FieldPosition(const Bytes& buf, const void* table, flatbuffers::voffset_t field);
size_t RawDataPosition(const Bytes& buf, const void* table, flatbuffers::voffset_t field);

inline uint64_t ReadU64(const Bytes& buf, size_t pos) {
  uint64_t value;
  std::memcpy(&value, buf.data() + pos, sizeof(value));
  return value;
}

inline void WriteU64(Bytes& buf, size_t pos, uint64_t value) {
  std::memcpy(buf.data() + pos, &value, sizeof(value));
}

inline Bytes Finished(const flatbuffers::FlatBufferBuilder& fbb) {
  return Bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

}  // namespace vorn::binary::testing
