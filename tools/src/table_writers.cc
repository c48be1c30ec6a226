#include "vorn_tools/table_writers.h"

#include <type_traits>
#include <variant>

namespace vorn::tools {
namespace {

using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;

template <typename T>
Offset<flatbuffers::Vector<T>> OptionalVector(FlatBufferBuilder& fbb,
                                              const std::optional<std::vector<T>>& values) {
  return values ? fbb.CreateVector(*values) : Offset<flatbuffers::Vector<T>>();
}

Offset<flatbuffers::String> OptionalString(FlatBufferBuilder& fbb,
                                           const std::optional<std::string>& text) {
  return text ? fbb.CreateString(*text) : Offset<flatbuffers::String>();
}

binary::DataType ToDataType(const DataTypeSpec& spec) {
  return binary::DataType(spec.type_class, spec.bits, spec.field_2);
}

template <typename Spec, typename Table, typename Write>
Offset<flatbuffers::Vector<Offset<Table>>> WriteTables(FlatBufferBuilder& fbb,
                                                       const std::vector<Spec>& specs,
                                                       Write write) {
  std::vector<Offset<Table>> offsets;
  offsets.reserve(specs.size());
  for (const Spec& spec : specs) {
    offsets.push_back(write(fbb, spec));
  }
  return fbb.CreateVector(offsets);
}

// The union member's table or string, and the tag it implies.
std::pair<Offset<void>, uint8_t> WriteValue(FlatBufferBuilder& fbb, const KeyValueSpec& spec) {
  if (const auto* text = std::get_if<std::string>(&spec.value)) {
    return {fbb.CreateString(*text).Union(), binary::Value_string};
  }
  if (const auto* raw = std::get_if<RawBytesSpec>(&spec.value)) {
    const auto data = OptionalVector(fbb, raw->data);
    binary::RawBytesBuilder builder(fbb);
    if (raw->data) {
      builder.add_data(data);
    }
    if (raw->dtype) {
      const binary::DataType dtype = ToDataType(*raw->dtype);
      builder.add_dtype(&dtype);
    }
    return {builder.Finish().Union(), binary::Value_RawBytes};
  }
  return {Offset<void>(), binary::Value_NONE};
}

}  // namespace

Offset<binary::TensorInfo> WriteTensorInfo(FlatBufferBuilder& fbb, const TensorSpec& spec) {
  const auto name = OptionalString(fbb, spec.name);
  const auto shape = OptionalVector(fbb, spec.shape);
  const auto stride = OptionalVector(fbb, spec.stride);
  const auto block_layout = OptionalVector(fbb, spec.block_layout);
  const auto block_dims = OptionalVector(fbb, spec.block_dims);
  const auto mem_sub_type = OptionalString(fbb, spec.mem_sub_type);
  const auto sub_tensor = WriteTensorInfos(fbb, spec.sub_tensor);
  const auto sub_tensor_offsets = OptionalVector(fbb, spec.sub_tensor_offsets);

  binary::TensorInfoBuilder builder(fbb);
  if (spec.format) builder.add_format(*spec.format);
  if (spec.dtype) {
    const binary::DataType dtype = ToDataType(*spec.dtype);
    builder.add_dtype(&dtype);
  }
  if (spec.name) builder.add_name(name);
  if (spec.shape) builder.add_shape(shape);
  if (spec.mem_size) builder.add_mem_size(*spec.mem_size);
  if (spec.stride) builder.add_stride(stride);
  if (spec.block_layout) builder.add_block_layout(block_layout);
  if (spec.block_dims) builder.add_block_dims(block_dims);
  if (spec.mem_type) builder.add_mem_type(*spec.mem_type);
  if (spec.mem_sub_type) builder.add_mem_sub_type(mem_sub_type);
  if (spec.field_24) builder.add_field_24(*spec.field_24);
  if (spec.sub_tensor) builder.add_sub_tensor(sub_tensor);
  if (spec.sub_tensor_offsets) builder.add_sub_tensor_offsets(sub_tensor_offsets);
  return builder.Finish();
}

Offset<binary::QuantInfo> WriteQuantInfo(FlatBufferBuilder& fbb, const QuantInfoSpec& spec) {
  const auto name = OptionalString(fbb, spec.name);
  const auto scale = OptionalVector(fbb, spec.scale);
  const auto zero_point = OptionalVector(fbb, spec.zero_point);
  const auto block_shape = OptionalVector(fbb, spec.block_shape);

  binary::QuantInfoBuilder builder(fbb);
  if (spec.name) builder.add_name(name);
  if (spec.scale) builder.add_scale(scale);
  if (spec.zero_point) builder.add_zero_point(zero_point);
  if (spec.block_shape) builder.add_block_shape(block_shape);
  if (spec.min) builder.add_min(*spec.min);
  if (spec.max) builder.add_max(*spec.max);
  return builder.Finish();
}

Offset<binary::KeyValue> WriteKeyValue(FlatBufferBuilder& fbb, const KeyValueSpec& spec) {
  const auto key = OptionalString(fbb, spec.key);
  const auto [value, implied_type] = WriteValue(fbb, spec);
  const uint8_t value_type = spec.value_type.value_or(implied_type);

  binary::KeyValueBuilder builder(fbb);
  if (spec.key) builder.add_key(key);
  if (spec.value_type || value_type != binary::Value_NONE) {
    builder.add_value_type(static_cast<binary::Value>(value_type));
  }
  if (!value.IsNull()) builder.add_value(value);
  return builder.Finish();
}

Offset<binary::DataHeader> WriteDataHeader(FlatBufferBuilder& fbb, const DataHeaderSpec& spec) {
  const auto name = OptionalString(fbb, spec.name);

  binary::DataHeaderBuilder builder(fbb);
  if (spec.size) builder.add_size(*spec.size);
  if (spec.offset) builder.add_offset(*spec.offset);
  if (spec.hash) builder.add_hash(*spec.hash);
  if (spec.field_10) builder.add_field_10(*spec.field_10);
  if (spec.name) builder.add_name(name);
  return builder.Finish();
}

Offset<flatbuffers::Vector<Offset<binary::TensorInfo>>> WriteTensorInfos(
    FlatBufferBuilder& fbb, const std::optional<std::vector<TensorSpec>>& specs) {
  if (!specs) return {};
  return WriteTables<TensorSpec, binary::TensorInfo>(fbb, *specs, WriteTensorInfo);
}

Offset<flatbuffers::Vector<Offset<binary::QuantInfo>>> WriteQuantInfos(
    FlatBufferBuilder& fbb, const std::optional<std::vector<QuantInfoSpec>>& specs) {
  if (!specs) return {};
  return WriteTables<QuantInfoSpec, binary::QuantInfo>(fbb, *specs, WriteQuantInfo);
}

Offset<flatbuffers::Vector<Offset<binary::KeyValue>>> WriteKeyValues(
    FlatBufferBuilder& fbb, const std::optional<std::vector<KeyValueSpec>>& specs) {
  if (!specs) return {};
  return WriteTables<KeyValueSpec, binary::KeyValue>(fbb, *specs, WriteKeyValue);
}

Offset<flatbuffers::Vector<Offset<binary::DataHeader>>> WriteDataHeaders(
    FlatBufferBuilder& fbb, const std::vector<DataHeaderSpec>& specs) {
  return WriteTables<DataHeaderSpec, binary::DataHeader>(fbb, specs, WriteDataHeader);
}

}  // namespace vorn::tools
