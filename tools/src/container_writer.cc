#include "vorn_tools/container_writer.h"

#include <utility>

#include "vorn_raw_data.h"
#include "vorn_tools/model_writer.h"
#include "vorn_tools/sample_models.h"
#include "vorn_tools/table_writers.h"
#include "writer_error.h"

namespace vorn::tools {
namespace {

using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;
using flatbuffers::Vector;

template <typename T>
using OffsetVector = Offset<Vector<Offset<T>>>;

// The builder holds the whole container in one buffer of at most this size,
// the embedded models included.
constexpr uint64_t kMaxContainerBytes = FLATBUFFERS_MAX_BUFFER_SIZE;
constexpr uint64_t kTableBytesReserve = 1 << 20;
constexpr uint64_t kModelAlignment = 8;

Status CheckIndices(const std::optional<std::vector<size_t>>& indices, size_t value_count,
                    const char* what, std::string* error) {
  if (!indices) {
    return OK;
  }
  for (const size_t index : *indices) {
    if (index >= value_count) {
      return Fail(error, what, " index ", index, " names no value (", value_count, " values)");
    }
  }
  return OK;
}

template <typename T>
OffsetVector<T> PickedVector(FlatBufferBuilder& fbb, const std::vector<Offset<T>>& all,
                             const std::optional<std::vector<size_t>>& indices) {
  if (!indices) {
    return {};
  }
  std::vector<Offset<T>> picked;
  picked.reserve(indices->size());
  for (const size_t index : *indices) {
    picked.push_back(all[index]);
  }
  return fbb.CreateVector(picked);
}

Offset<binary::TensorInfo> OptionalTensorInfo(FlatBufferBuilder& fbb,
                                              const std::optional<TensorSpec>& info) {
  return info ? WriteTensorInfo(fbb, *info) : Offset<binary::TensorInfo>();
}

Offset<binary::DeviceEntry> WriteDevice(FlatBufferBuilder& fbb, const DeviceEntrySpec& spec) {
  const auto name =
      spec.backend_name ? fbb.CreateString(*spec.backend_name) : Offset<flatbuffers::String>();
  binary::DeviceEntryBuilder builder(fbb);
  if (spec.backend_name) builder.add_backend_name(name);
  if (spec.device_id) builder.add_device_id(*spec.device_id);
  return builder.Finish();
}

Offset<binary::SubTensor> WriteSubTensor(FlatBufferBuilder& fbb, const SubTensorSpec& spec) {
  const auto info = OptionalTensorInfo(fbb, spec.info);
  const auto rois = spec.rois ? fbb.CreateVector(*spec.rois) : Offset<Vector<int32_t>>();
  binary::SubTensorBuilder builder(fbb);
  if (spec.info) builder.add_info(info);
  if (spec.rois) builder.add_rois(rois);
  if (spec.dev_id) builder.add_dev_id(*spec.dev_id);
  return builder.Finish();
}

Offset<binary::TensorValue> WriteTensorValue(FlatBufferBuilder& fbb, const TensorValueSpec& spec) {
  const auto info = OptionalTensorInfo(fbb, spec.info);
  const auto attrs = WriteKeyValues(fbb, spec.attrs);
  OffsetVector<binary::SubTensor> sub_tensors;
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

Offset<void> WriteDevAttr(FlatBufferBuilder& fbb, const SpecAttrSpec& spec,
                          binary::BlockDevAttr* tag) {
  if (spec.dev_quant || spec.quant_infos) {
    const auto infos = WriteQuantInfos(fbb, spec.quant_infos);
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
  binary::BlockDevAttr dev_tag = binary::BlockDevAttr_NONE;
  const auto dev_attr = WriteDevAttr(fbb, spec, &dev_tag);
  binary::BlockStartAttrBuilder builder(fbb);
  if (spec.block_type) builder.add_block_type(static_cast<binary::BlockType>(*spec.block_type));
  if (dev_tag != binary::BlockDevAttr_NONE) {
    builder.add_dev_attr_type(dev_tag);
    builder.add_dev_attr(dev_attr);
  }
  return builder.Finish().Union();
}

Offset<binary::Operation> WriteOperation(FlatBufferBuilder& fbb, const OperationSpec& spec) {
  const auto attr = spec.spec_attr ? WriteSpecAttr(fbb, *spec.spec_attr) : Offset<void>();
  binary::OperationBuilder builder(fbb);
  if (spec.op_type) builder.add_op_type(static_cast<binary::OpType>(*spec.op_type));
  if (spec.spec_attr) {
    builder.add_spec_attr_type(static_cast<binary::SpecAttr>(spec.spec_attr->tag));
    builder.add_spec_attr(attr);
  }
  return builder.Finish();
}

// The embedded models back to back, each on an 8-byte boundary, and the
// entries of the model list that locate them.
struct EmbeddedModels {
  std::vector<uint8_t> blob;
  std::vector<DataHeaderSpec> entries;
};

EmbeddedModels PlaceModels(const std::vector<std::vector<uint8_t>>& models) {
  EmbeddedModels placed;
  for (const auto& model : models) {
    placed.blob.resize((placed.blob.size() + kModelAlignment - 1) / kModelAlignment *
                       kModelAlignment);
    placed.entries.push_back(
        {model.size(), placed.blob.size(), std::nullopt, std::nullopt, std::nullopt});
    placed.blob.insert(placed.blob.end(), model.begin(), model.end());
  }
  return placed;
}

// The offsets of every field of the root, null for the absent ones.
struct ContainerFields {
  binary::RawDataOffset raw_data;
  OffsetVector<binary::DataHeader> models;
  OffsetVector<binary::DeviceEntry> devices;
  OffsetVector<binary::TensorValue> inputs;
  OffsetVector<binary::TensorValue> outputs;
  OffsetVector<binary::Operation> operations;
  OffsetVector<binary::KeyValue> metadata;
};

Status WriteFields(FlatBufferBuilder& fbb, const ContainerSpec& spec, const EmbeddedModels& placed,
                   ContainerFields* fields, std::string* error) {
  // raw_data must come first: it has to lie behind everything else.
  if (!spec.models.empty()) {
    fields->raw_data = binary::CreateRawData(fbb, placed.blob.data(), placed.blob.size());
    if (fields->raw_data.IsNull()) {
      return Fail(error, "raw_data of ", placed.blob.size(), " bytes cannot be written");
    }
    fields->models = WriteDataHeaders(fbb, placed.entries);
  }
  if (spec.devices) {
    std::vector<Offset<binary::DeviceEntry>> devices;
    for (const DeviceEntrySpec& device : *spec.devices) devices.push_back(WriteDevice(fbb, device));
    fields->devices = fbb.CreateVector(devices);
  }
  std::vector<Offset<binary::TensorValue>> values;
  for (const TensorValueSpec& value : spec.values) values.push_back(WriteTensorValue(fbb, value));
  fields->inputs = PickedVector(fbb, values, spec.inputs);
  fields->outputs = PickedVector(fbb, values, spec.outputs);
  if (spec.operations) {
    std::vector<Offset<binary::Operation>> operations;
    for (const OperationSpec& op : *spec.operations) operations.push_back(WriteOperation(fbb, op));
    fields->operations = fbb.CreateVector(operations);
  }
  fields->metadata = WriteKeyValues(fbb, spec.metadata);
  return OK;
}

Offset<binary::Models> WriteRoot(FlatBufferBuilder& fbb, const ContainerSpec& spec,
                                 const ContainerFields& fields) {
  binary::ModelsBuilder builder(fbb);
  binary::AddRawData(builder, fields.raw_data);
  if (!spec.models.empty()) builder.add_models(fields.models);
  if (spec.devices) builder.add_devices(fields.devices);
  if (spec.inputs) builder.add_inputs(fields.inputs);
  if (spec.outputs) builder.add_outputs(fields.outputs);
  if (spec.operations) builder.add_operations(fields.operations);
  if (spec.metadata) builder.add_metadata(fields.metadata);
  return builder.Finish();
}

Status SampleModelBytes(const std::string& name, std::vector<uint8_t>* bytes, std::string* error) {
  ModelSpec spec;
  VORN_TOOLS_RETURN_IF_ERROR(MakeSampleModel(name, &spec, error));
  return BuildModel(spec, bytes, error);
}

}  // namespace

SpecAttrSpec SpecAttrSpec::FunctionQuant(std::vector<QuantInfoSpec> infos) {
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

Status BuildContainer(const ContainerSpec& spec, std::vector<uint8_t>* out, std::string* error) {
  VORN_TOOLS_RETURN_IF_ERROR(CheckIndices(spec.inputs, spec.values.size(), "input", error));
  VORN_TOOLS_RETURN_IF_ERROR(CheckIndices(spec.outputs, spec.values.size(), "output", error));
  const EmbeddedModels placed = PlaceModels(spec.models);
  if (placed.blob.size() > kMaxContainerBytes - kTableBytesReserve) {
    return Fail(error, "the embedded models hold ", placed.blob.size(),
                " bytes, more than one container can carry");
  }
  FlatBufferBuilder fbb(1024 + placed.blob.size());
  // A field the spec sets is written even when it holds the default value.
  fbb.ForceDefaults(true);
  ContainerFields fields;
  VORN_TOOLS_RETURN_IF_ERROR(WriteFields(fbb, spec, placed, &fields, error));
  fbb.Finish(WriteRoot(fbb, spec, fields));
  out->assign(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
  return OK;
}

Status WriteContainerFile(const ContainerSpec& spec, const std::string& path, std::string* error) {
  std::vector<uint8_t> bytes;
  VORN_TOOLS_RETURN_IF_ERROR(BuildContainer(spec, &bytes, error));
  return WriteBytesFile(bytes, path, error);
}

Status MakeSampleContainer(ContainerSpec* spec, std::string* error) {
  std::vector<uint8_t> add;
  VORN_TOOLS_RETURN_IF_ERROR(SampleModelBytes("add", &add, error));
  ContainerSpec sample;
  sample.devices = std::vector<DeviceEntrySpec>{{"ra5", 0}, {"ra5", 1}};
  const TensorSpec half = TensorSpec::Nd("x.part", dtype::kFloat32, {2, 8});
  sample.values = {
      {TensorSpec::Nd("x", dtype::kFloat32, {4, 8}), binary::DeviceType_HOST,
       std::vector<KeyValueSpec>{KeyValueSpec::Text("layout", "rows")},
       std::vector<SubTensorSpec>{{half, std::vector<int32_t>{0, 0, 2, 8}, 0},
                                  {half, std::vector<int32_t>{2, 0, 4, 8}, 1}}},
      {TensorSpec::Nd("mask", dtype::kUInt8, {4}), std::nullopt, std::nullopt, std::nullopt},
      {TensorSpec::Nd("y", dtype::kFloat16, {4, 8}).Format(binary::DataFormat_FMT_NHWC),
       binary::DeviceType_COMPND, std::vector<KeyValueSpec>{KeyValueSpec::Bytes("blob", {1, 2, 3})},
       std::nullopt},
  };
  sample.inputs = std::vector<size_t>{0, 1};
  sample.outputs = std::vector<size_t>{0, 2};
  sample.operations = std::vector<OperationSpec>{
      OperationSpec{binary::OpType_Sync, SpecAttrSpec::Tagged(binary::SpecAttr_SyncAttr)},
      OperationSpec::BlockStart(SpecAttrSpec::FunctionQuant(
          {QuantInfoSpec::PerTensor("x", 0.5f, 3.0f), QuantInfoSpec::PerTensor("y", 0.25f, 0)})),
      OperationSpec::BlockStart(SpecAttrSpec::FunctionQuant(
          {QuantInfoSpec::PerTensor("x", 8.0f, 1.0f), QuantInfoSpec::PerTensor("mask", 1.0f, 0)})),
  };
  sample.metadata = std::vector<KeyValueSpec>{KeyValueSpec::Text(kMetaCustomMsg, "two devices"),
                                              KeyValueSpec::Text(kMetaTarget, "ra5")};
  sample.models = {add, add};
  *spec = std::move(sample);
  return OK;
}

}  // namespace vorn::tools
