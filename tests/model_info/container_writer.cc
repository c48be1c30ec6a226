/*
 * Turns a ContainerSpec into the bytes of a container flatbuffer and supplies a filled-in sample
 * spec. BuildContainer joins the embedded models into one blob, then writes values, operations and
 * metadata, and last the root table that refers to them. Flatbuffers cannot nest objects under
 * construction, so each writer finishes strings, vectors and child tables before it opens its own
 * table builder. Unset optionals are left out of the table instead of being written as defaults,
 * which lets a spec describe absent fields.
 */
#include "container_writer.h"

#include <utility>

#include "vorn_raw_data.h"
#include "vorn_tools/model_writer.h"
#include "vorn_tools/sample_models.h"
#include "vorn_tools/table_writers.h"

namespace vorn::testing {
namespace {

using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;
using flatbuffers::Vector;

// Picks already written tables by position, so an index used in two lists makes both refer to the
// same table. Unset indices give a null offset, while a set but empty list gives a vector of size
// 0. An index past the end throws from at().
template <typename T>
Offset<Vector<Offset<T>>> OffsetVector(FlatBufferBuilder& fbb, const std::vector<Offset<T>>& all,
                                       const std::optional<std::vector<size_t>>& indices) {
  if (!indices) return {};
  std::vector<Offset<T>> picked;
  for (const size_t index : *indices) picked.push_back(all.at(index));
  return fbb.CreateVector(picked);
}

Offset<binary::TensorInfo> OptionalTensorInfo(FlatBufferBuilder& fbb,
                                              const std::optional<tools::TensorSpec>& info) {
  return info ? tools::WriteTensorInfo(fbb, *info) : Offset<binary::TensorInfo>();
}

Offset<binary::SubTensor> WriteSubTensor(FlatBufferBuilder& fbb, const SubTensorSpec& spec) {
  const auto info = OptionalTensorInfo(fbb, spec.info);
  const auto rois = spec.rois ? fbb.CreateVector(*spec.rois) : Offset<Vector<int32_t>>();
  binary::SubTensorBuilder builder(fbb);
  if (spec.info) builder.add_info(info);
  if (spec.rois) builder.add_rois(rois);
  // Tests whether the id is set, not its value, so device 0 is written as well.
  if (spec.dev_id) builder.add_dev_id(*spec.dev_id);
  return builder.Finish();
}

Offset<binary::TensorValue> WriteTensorValue(FlatBufferBuilder& fbb, const TensorValueSpec& spec) {
  const auto info = OptionalTensorInfo(fbb, spec.info);
  const auto attrs = tools::WriteKeyValues(fbb, spec.attrs);
  Offset<Vector<Offset<binary::SubTensor>>> sub_tensors;
  if (spec.sub_tensors) {
    std::vector<Offset<binary::SubTensor>> parts;
    for (const SubTensorSpec& part : *spec.sub_tensors) parts.push_back(WriteSubTensor(fbb, part));
    sub_tensors = fbb.CreateVector(parts);
  }
  binary::TensorValueBuilder builder(fbb);
  if (spec.info) builder.add_info(info);
  if (spec.dev_type) builder.add_dev_type(static_cast<binary::DeviceType>(*spec.dev_type));
  if (spec.attrs) builder.add_attrs(attrs);
  if (spec.sub_tensors) builder.add_sub_tensors(sub_tensors);
  return builder.Finish();
}

// Returns the union's body and sets its type through tag; the two must be stored together.
// Quantisation wins over dev_id when both are set. With dev_quant alone the DevQuant table is
// written without a quant_infos field, which differs from an empty list.
Offset<void> WriteDevAttr(FlatBufferBuilder& fbb, const SpecAttrSpec& spec, uint8_t* tag) {
  if (spec.dev_quant || spec.quant_infos) {
    const auto infos = tools::WriteQuantInfos(fbb, spec.quant_infos);
    binary::DevQuantBuilder builder(fbb);
    if (spec.quant_infos) builder.add_quant_infos(infos);
    *tag = binary::BlockDevAttr_DevQuant;
    return builder.Finish().Union();
  }
  if (spec.dev_id) {
    *tag = binary::BlockDevAttr_DevId;
    return binary::CreateDevId(fbb, *spec.dev_id).Union();
  }
  *tag = binary::BlockDevAttr_NONE;
  return {};
}

Offset<void> WriteSpecAttr(FlatBufferBuilder& fbb, const SpecAttrSpec& spec) {
  if (spec.tag == binary::SpecAttr_SyncAttr) {
    return binary::CreateSyncAttr(fbb).Union();
  }
  uint8_t dev_tag = 0;
  const auto dev_attr = WriteDevAttr(fbb, spec, &dev_tag);
  binary::BlockStartAttrBuilder builder(fbb);
  if (spec.block_type) builder.add_block_type(static_cast<binary::BlockType>(*spec.block_type));
  // Without a device attribute both union fields stay out of the table.
  if (dev_tag != binary::BlockDevAttr_NONE) {
    builder.add_dev_attr_type(static_cast<binary::BlockDevAttr>(dev_tag));
    builder.add_dev_attr(dev_attr);
  }
  return builder.Finish().Union();
}

Offset<binary::Operation> WriteOperation(FlatBufferBuilder& fbb, const OperationSpec& spec) {
  const auto attr = spec.spec_attr ? WriteSpecAttr(fbb, *spec.spec_attr) : Offset<void>();
  binary::OperationBuilder builder(fbb);
  if (spec.op_type) builder.add_op_type(static_cast<binary::OpType>(*spec.op_type));
  if (spec.spec_attr) {
    // The tag is stored as the spec gives it, while the body is a BlockStartAttr for every tag
    // except SyncAttr.
    builder.add_spec_attr_type(static_cast<binary::SpecAttr>(spec.spec_attr->tag));
    builder.add_spec_attr(attr);
  }
  return builder.Finish();
}

std::vector<uint8_t> SampleBytes(const std::string& name) {
  tools::ModelSpec spec;
  std::vector<uint8_t> bytes;
  // A sample that cannot be made or built shows up only as an empty result.
  if (tools::MakeSampleModel(name, &spec) != OK || tools::BuildModel(spec, &bytes) != OK) {
    return {};
  }
  return bytes;
}

}  // namespace

// Setting quant_infos, even to an empty list, is enough to make WriteDevAttr choose the DevQuant
// form. The tag keeps its default.
SpecAttrSpec SpecAttrSpec::FunctionQuant(std::vector<tools::QuantInfoSpec> infos) {
  SpecAttrSpec attr;
  attr.block_type = binary::BlockType_Function;
  attr.quant_infos = std::move(infos);
  return attr;
}

SpecAttrSpec SpecAttrSpec::Tagged(uint8_t tag) {
  SpecAttrSpec attr;
  attr.tag = tag;
  return attr;
}

OperationSpec OperationSpec::BlockStart(SpecAttrSpec attr) {
  return OperationSpec{binary::OpType_BlockStart, std::move(attr)};
}

std::vector<uint8_t> BuildContainer(const ContainerSpec& spec) {
  FlatBufferBuilder fbb;
  // Otherwise flatbuffers drops a scalar equal to its schema default, and a field set to that
  // value would look like an unset one.
  fbb.ForceDefaults(true);
  std::vector<uint8_t> blob;
  std::vector<tools::DataHeaderSpec> entries;
  for (const auto& model : spec.models) {
    // Every embedded model starts on 8 bytes inside raw_data.
    blob.resize((blob.size() + 7) / 8 * 8);
    // The offset is taken after padding and before the append, and the size excludes padding.
    // After a 13-byte model at 0, the next one starts at (13 + 7) / 8 * 8 = 16.
    entries.push_back({model.size(), blob.size(), std::nullopt, std::nullopt, std::nullopt});
    blob.insert(blob.end(), model.begin(), model.end());
  }
  const binary::RawDataOffset raw =
      spec.models.empty() ? binary::RawDataOffset{}
                          : binary::CreateRawData(fbb, blob.data(), blob.size());

  // Each value is written once, in spec order, because inputs and outputs refer to it by position.
  // A value named in neither list is not reachable from the root table.
  std::vector<Offset<binary::TensorValue>> values;
  for (const TensorValueSpec& value : spec.values) values.push_back(WriteTensorValue(fbb, value));
  const auto inputs = OffsetVector(fbb, values, spec.inputs);
  const auto outputs = OffsetVector(fbb, values, spec.outputs);
  Offset<Vector<Offset<binary::Operation>>> operations;
  if (spec.operations) {
    std::vector<Offset<binary::Operation>> ops;
    for (const OperationSpec& op : *spec.operations) ops.push_back(WriteOperation(fbb, op));
    operations = fbb.CreateVector(ops);
  }
  const auto metadata = tools::WriteKeyValues(fbb, spec.metadata);
  const auto models = spec.models.empty() ? Offset<Vector<Offset<binary::DataHeader>>>()
                                          : tools::WriteDataHeaders(fbb, entries);

  binary::ModelsBuilder builder(fbb);
  binary::AddRawData(builder, raw);
  if (!spec.models.empty()) builder.add_models(models);
  if (spec.inputs) builder.add_inputs(inputs);
  if (spec.outputs) builder.add_outputs(outputs);
  if (spec.operations) builder.add_operations(operations);
  if (spec.metadata) builder.add_metadata(metadata);
  fbb.Finish(builder.Finish());
  // Copies the bytes out, since the builder frees its buffer on return.
  return std::vector<uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

ContainerSpec SampleContainer() {
  using tools::KeyValueSpec;
  using tools::QuantInfoSpec;
  using tools::TensorSpec;
  namespace dtype = tools::dtype;
  ContainerSpec spec;
  const TensorSpec half = TensorSpec::Nd("x.part", dtype::kFloat32, {2, 8});
  // The parts of x split its four rows between devices 0 and 1. Read as start then end, {0, 0, 2,
  // 8} covers rows 0 and 1 and {2, 0, 4, 8} rows 2 and 3, each matching the {2, 8} shape of half.
  // The mask leaves all its optional fields unset.
  spec.values = {
      {TensorSpec::Nd("x", dtype::kFloat32, {4, 8}), binary::DeviceType_HOST,
       std::vector<KeyValueSpec>{KeyValueSpec::Text("layout", "rows")},
       std::vector<SubTensorSpec>{{half, std::vector<int32_t>{0, 0, 2, 8}, 0},
                                  {half, std::vector<int32_t>{2, 0, 4, 8}, 1}}},
      {TensorSpec::Nd("mask", dtype::kUInt8, {4}), std::nullopt, std::nullopt, std::nullopt},
      {TensorSpec::Nd("y", dtype::kFloat16, {4, 8}).Format(binary::DataFormat_FMT_NHWC),
       binary::DeviceType_COMPND,
       std::vector<KeyValueSpec>{KeyValueSpec::Bytes("blob", {1, 2, 3})}, std::nullopt},
  };
  spec.inputs = std::vector<size_t>{0, 1};
  // Value 0 is an input as well, so both lists share the table of x.
  spec.outputs = std::vector<size_t>{0, 2};
  // The two blocks give x different scales, 0.5 and then 8, so a reader that mixes up the blocks
  // gets a visibly different number.
  spec.operations = std::vector<OperationSpec>{
      OperationSpec{binary::OpType_Sync, SpecAttrSpec::Tagged(binary::SpecAttr_SyncAttr)},
      OperationSpec::BlockStart(SpecAttrSpec::FunctionQuant(
          {QuantInfoSpec::PerTensor("x", 0.5f, 3.0f), QuantInfoSpec::PerTensor("y", 0.25f, 0)})),
      OperationSpec::BlockStart(
          SpecAttrSpec::FunctionQuant({QuantInfoSpec::PerTensor("x", 8.0f, 1.0f),
                                       QuantInfoSpec::PerTensor("mask", 1.0f, 0)})),
  };
  spec.metadata = std::vector<KeyValueSpec>{KeyValueSpec::Text("custom_msg", "two devices"),
                                            KeyValueSpec::Text("target", "ra5")};
  const std::vector<uint8_t> add = SampleBytes("add");
  // The same model goes in twice, giving two headers with equal sizes but different offsets.
  spec.models = {add, add};
  return spec;
}

}  // namespace vorn::testing
