/*
 * Writes single parts of a model plan as FlatBuffers tables: tensors, quantisation data, key-value
 * pairs and weight headers. Each table writer first creates the strings, vectors and nested tables
 * it needs, then opens its own builder and adds the fields the plan sets. That order is required,
 * since FlatBuffers cannot create one object while a table is open. The list writers run a table
 * writer over a plan's items and collect the offsets. An absent optional leaves its field out,
 * while an empty list is written as an empty vector.
 */
#include "vorn_tools/table_writers.h"

#include <type_traits>
#include <variant>

namespace vorn::tools {
namespace {

using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;

// The null offset only stands in for an absent list; callers test the plan before adding it to a
// table. A list that is present but empty still yields a real vector.
template <typename T>
Offset<flatbuffers::Vector<T>> OptionalVector(FlatBufferBuilder& fbb,
                                              const std::optional<std::vector<T>>& values) {
  return values ? fbb.CreateVector(*values) : Offset<flatbuffers::Vector<T>>();
}

Offset<flatbuffers::String> OptionalString(FlatBufferBuilder& fbb,
                                           const std::optional<std::string>& text) {
  return text ? fbb.CreateString(*text) : Offset<flatbuffers::String>();
}

binary::DataType ToDataType(const DataTypePlan& plan) {
  return binary::DataType(plan.type_class, plan.bits, plan.field_2);
}

// The tables must all be finished before the vector that points at them is started, so their
// offsets are gathered first. They keep the order of the plans.
template <typename Plan, typename Table, typename Write>
Offset<flatbuffers::Vector<Offset<Table>>> WriteTables(FlatBufferBuilder& fbb,
                                                       const std::vector<Plan>& plans,
                                                       Write write) {
  std::vector<Offset<Table>> offsets;
  offsets.reserve(plans.size());
  for (const Plan& plan : plans) {
    offsets.push_back(write(fbb, plan));
  }
  return fbb.CreateVector(offsets);
}

// The union member's table or string, and the tag it implies.
std::pair<Offset<void>, uint8_t> WriteValue(FlatBufferBuilder& fbb, const KeyValuePlan& plan) {
  // A string sits in the union directly, without a table around it; raw bytes need a table because
  // they also carry an element type.
  if (const auto* text = std::get_if<std::string>(&plan.value)) {
    return {fbb.CreateString(*text).Union(), binary::Value_string};
  }
  if (const auto* raw = std::get_if<RawBytesPlan>(&plan.value)) {
    const auto data = OptionalVector(fbb, raw->data);
    binary::RawBytesBuilder builder(fbb);
    if (raw->data) {
      builder.add_data(data);
    }
    if (raw->dtype) {
      const binary::DataType dtype = ToDataType(*raw->dtype);
      // The struct is copied into the table at once, so a pointer to a local is enough.
      builder.add_dtype(&dtype);
    }
    return {builder.Finish().Union(), binary::Value_RawBytes};
  }
  // With no value, the tag is NONE and the null offset tells WriteKeyValue() to leave the value
  // out.
  return {Offset<void>(), binary::Value_NONE};
}

}  // namespace

Offset<binary::TensorInfo> WriteTensorInfo(FlatBufferBuilder& fbb, const TensorPlan& plan) {
  const auto name = OptionalString(fbb, plan.name);
  const auto shape = OptionalVector(fbb, plan.shape);
  const auto stride = OptionalVector(fbb, plan.stride);
  const auto block_layout = OptionalVector(fbb, plan.block_layout);
  const auto block_dims = OptionalVector(fbb, plan.block_dims);
  const auto mem_sub_type = OptionalString(fbb, plan.mem_sub_type);
  // Recursive: WriteTensorInfos() calls this function again for each part, so the depth follows
  // the nesting of the plan. The parts must be complete before the builder below opens.
  const auto sub_tensor = WriteTensorInfos(fbb, plan.sub_tensor);
  const auto sub_tensor_offsets = OptionalVector(fbb, plan.sub_tensor_offsets);

  binary::TensorInfoBuilder builder(fbb);
  // The tests look at the plan, not at the offsets or values, so a mem_size of 0 or an empty shape
  // is still handed to the builder.
  if (plan.format) builder.add_format(*plan.format);
  if (plan.dtype) {
    const binary::DataType dtype = ToDataType(*plan.dtype);
    builder.add_dtype(&dtype);
  }
  if (plan.name) builder.add_name(name);
  if (plan.shape) builder.add_shape(shape);
  if (plan.mem_size) builder.add_mem_size(*plan.mem_size);
  if (plan.stride) builder.add_stride(stride);
  if (plan.block_layout) builder.add_block_layout(block_layout);
  if (plan.block_dims) builder.add_block_dims(block_dims);
  if (plan.mem_type) builder.add_mem_type(*plan.mem_type);
  if (plan.mem_sub_type) builder.add_mem_sub_type(mem_sub_type);
  if (plan.field_24) builder.add_field_24(*plan.field_24);
  if (plan.sub_tensor) builder.add_sub_tensor(sub_tensor);
  if (plan.sub_tensor_offsets) builder.add_sub_tensor_offsets(sub_tensor_offsets);
  return builder.Finish();
}

Offset<binary::QuantInfo> WriteQuantInfo(FlatBufferBuilder& fbb, const QuantInfoPlan& plan) {
  const auto name = OptionalString(fbb, plan.name);
  const auto scale = OptionalVector(fbb, plan.scale);
  const auto zero_point = OptionalVector(fbb, plan.zero_point);
  const auto block_shape = OptionalVector(fbb, plan.block_shape);

  binary::QuantInfoBuilder builder(fbb);
  if (plan.name) builder.add_name(name);
  if (plan.scale) builder.add_scale(scale);
  if (plan.zero_point) builder.add_zero_point(zero_point);
  if (plan.block_shape) builder.add_block_shape(block_shape);
  // min and max are single values stored in the table itself, so they need no step before the
  // builder.
  if (plan.min) builder.add_min(*plan.min);
  if (plan.max) builder.add_max(*plan.max);
  return builder.Finish();
}

Offset<binary::KeyValue> WriteKeyValue(FlatBufferBuilder& fbb, const KeyValuePlan& plan) {
  const auto key = OptionalString(fbb, plan.key);
  const auto [value, implied_type] = WriteValue(fbb, plan);
  // A tag set in the plan wins over the one implied by the value, so the two can be made to
  // disagree on purpose. For a text value with no tag set, the result is Value_string.
  const uint8_t value_type = plan.value_type.value_or(implied_type);

  binary::KeyValueBuilder builder(fbb);
  if (plan.key) builder.add_key(key);
  // An explicit NONE is written, but a NONE that merely follows from having no value is not. A
  // plan with neither value nor tag thus gives a table without both fields.
  if (plan.value_type || value_type != binary::Value_NONE) {
    builder.add_value_type(static_cast<binary::Value>(value_type));
  }
  if (!value.IsNull()) builder.add_value(value);
  return builder.Finish();
}

Offset<binary::DataHeader> WriteDataHeader(FlatBufferBuilder& fbb, const DataHeaderPlan& plan) {
  const auto name = OptionalString(fbb, plan.name);

  // The header holds only what the plan says; size, offset and hash are not checked against any
  // weight bytes here.
  binary::DataHeaderBuilder builder(fbb);
  if (plan.size) builder.add_size(*plan.size);
  if (plan.offset) builder.add_offset(*plan.offset);
  if (plan.hash) builder.add_hash(*plan.hash);
  if (plan.field_10) builder.add_field_10(*plan.field_10);
  if (plan.name) builder.add_name(name);
  return builder.Finish();
}

Offset<flatbuffers::Vector<Offset<binary::TensorInfo>>> WriteTensorInfos(
    FlatBufferBuilder& fbb, const std::optional<std::vector<TensorPlan>>& plans) {
  // The null offset keeps "no list" apart from an empty list, for which WriteTables() creates a
  // vector of length 0.
  if (!plans) return {};
  return WriteTables<TensorPlan, binary::TensorInfo>(fbb, *plans, WriteTensorInfo);
}

Offset<flatbuffers::Vector<Offset<binary::QuantInfo>>> WriteQuantInfos(
    FlatBufferBuilder& fbb, const std::optional<std::vector<QuantInfoPlan>>& plans) {
  if (!plans) return {};
  return WriteTables<QuantInfoPlan, binary::QuantInfo>(fbb, *plans, WriteQuantInfo);
}

Offset<flatbuffers::Vector<Offset<binary::KeyValue>>> WriteKeyValues(
    FlatBufferBuilder& fbb, const std::optional<std::vector<KeyValuePlan>>& plans) {
  if (!plans) return {};
  return WriteTables<KeyValuePlan, binary::KeyValue>(fbb, *plans, WriteKeyValue);
}

// Takes a plain vector, not an optional, so a header vector is created even when there are no
// headers.
Offset<flatbuffers::Vector<Offset<binary::DataHeader>>> WriteDataHeaders(
    FlatBufferBuilder& fbb, const std::vector<DataHeaderPlan>& plans) {
  return WriteTables<DataHeaderPlan, binary::DataHeader>(fbb, plans, WriteDataHeader);
}

}  // namespace vorn::tools
