/*
 * Turns a ContainerPlan into one FlatBuffers buffer that carries whole single-device models as
 * bytes, beside tables for devices, values, operations and metadata. BuildContainer checks the
 * value indices, packs the models into one blob, writes the child objects, then the root that
 * refers to them, and copies the result out. FlatBuffers tables cannot nest, so each writer
 * finishes its strings, vectors and sub-tables before it opens its own table builder. Optional
 * parts of the plan that are unset are left out of the buffer rather than written as empty.
 */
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
// 1 MiB kept free for the tables around the models. BuildContainer counts only the blob against
// the limit, so this is an allowance and not a measured size.
constexpr uint64_t kTableBytesReserve = 1 << 20;
// Embedded models start at multiples of this, counted from the start of the blob.
constexpr uint64_t kModelAlignment = 8;

// Must pass before PickedVector runs, which indexes without a check. With three values, index 2
// passes and index 3 fails. An absent list is fine, and so is an index that occurs twice.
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

// Selects already written tables by index. Only offsets are copied, so a value that is both input
// and output is stored once and referred to from both vectors. An absent list gives a null offset,
// while a present but empty list gives a vector of length zero.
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

// The null offset only stands in for the absent case; callers test plan.info again before they add
// the field.
Offset<binary::TensorInfo> OptionalTensorInfo(FlatBufferBuilder& fbb,
                                              const std::optional<TensorPlan>& info) {
  return info ? WriteTensorInfo(fbb, *info) : Offset<binary::TensorInfo>();
}

Offset<binary::DeviceEntry> WriteDevice(FlatBufferBuilder& fbb, const DeviceEntryPlan& plan) {
  const auto name =
      plan.backend_name ? fbb.CreateString(*plan.backend_name) : Offset<flatbuffers::String>();
  // From here to Finish no string, vector or other table may be created in fbb, which is why the
  // name is made above.
  binary::DeviceEntryBuilder builder(fbb);
  if (plan.backend_name) builder.add_backend_name(name);
  if (plan.device_id) builder.add_device_id(*plan.device_id);
  return builder.Finish();
}

// The description and the rois are written first for the nesting rule; each one is then added only
// if the plan holds it.
Offset<binary::SubTensor> WriteSubTensor(FlatBufferBuilder& fbb, const SubTensorPlan& plan) {
  const auto info = OptionalTensorInfo(fbb, plan.info);
  const auto rois = plan.rois ? fbb.CreateVector(*plan.rois) : Offset<Vector<int32_t>>();
  binary::SubTensorBuilder builder(fbb);
  if (plan.info) builder.add_info(info);
  if (plan.rois) builder.add_rois(rois);
  if (plan.dev_id) builder.add_dev_id(*plan.dev_id);
  return builder.Finish();
}

Offset<binary::TensorValue> WriteTensorValue(FlatBufferBuilder& fbb, const TensorValuePlan& plan) {
  const auto info = OptionalTensorInfo(fbb, plan.info);
  const auto attrs = WriteKeyValues(fbb, plan.attrs);
  OffsetVector<binary::SubTensor> sub_tensors;
  if (plan.sub_tensors) {
    std::vector<Offset<binary::SubTensor>> parts;
    // Each part is a complete table by the time the vector of offsets is created, so the order of
    // the parts in the plan is kept.
    for (const SubTensorPlan& part : *plan.sub_tensors) parts.push_back(WriteSubTensor(fbb, part));
    sub_tensors = fbb.CreateVector(parts);
  }
  binary::TensorValueBuilder builder(fbb);
  if (plan.info) builder.add_info(info);
  if (plan.dev_type) builder.add_dev_type(static_cast<binary::DeviceType>(*plan.dev_type));
  if (plan.attrs) builder.add_attrs(attrs);
  if (plan.sub_tensors) builder.add_sub_tensors(sub_tensors);
  return builder.Finish();
}

// Chooses the union member and reports it through `tag`, which is set on every path. Quantisation
// wins: a plan with both quant_infos and dev_id gets DevQuant and its dev_id is not written. With
// dev_quant but no quant_infos the DevQuant table has no list. With none of them the tag is NONE
// and the offset null.
Offset<void> WriteDevAttr(FlatBufferBuilder& fbb, const SpecAttrPlan& plan,
                          binary::BlockDevAttr* tag) {
  if (plan.dev_quant || plan.quant_infos) {
    const auto infos = WriteQuantInfos(fbb, plan.quant_infos);
    binary::DevQuantBuilder builder(fbb);
    if (plan.quant_infos) builder.add_quant_infos(infos);
    *tag = binary::BlockDevAttr_DevQuant;
    return builder.Finish().Union();
  }
  if (plan.dev_id) {
    *tag = binary::BlockDevAttr_DevId;
    return binary::CreateDevId(fbb, *plan.dev_id).Union();
  }
  *tag = binary::BlockDevAttr_NONE;
  return {};
}

// SyncAttr is a table without fields from the plan; every other tag value gets a BlockStartAttr
// table. The tag itself is stored by WriteOperation, next to the offset returned here.
Offset<void> WriteSpecAttr(FlatBufferBuilder& fbb, const SpecAttrPlan& plan) {
  if (plan.tag == binary::SpecAttr_SyncAttr) {
    return binary::CreateSyncAttr(fbb).Union();
  }
  binary::BlockDevAttr dev_tag = binary::BlockDevAttr_NONE;
  const auto dev_attr = WriteDevAttr(fbb, plan, &dev_tag);
  binary::BlockStartAttrBuilder builder(fbb);
  if (plan.block_type) builder.add_block_type(static_cast<binary::BlockType>(*plan.block_type));
  // A union needs its type and its value together. For NONE both are left out, since the builder
  // would otherwise write the type even though it is the default.
  if (dev_tag != binary::BlockDevAttr_NONE) {
    builder.add_dev_attr_type(dev_tag);
    builder.add_dev_attr(dev_attr);
  }
  return builder.Finish().Union();
}

// The attribute has to be finished before the operation's builder opens. Its type and offset are
// added as a pair, or not at all when the plan has no spec_attr.
Offset<binary::Operation> WriteOperation(FlatBufferBuilder& fbb, const OperationPlan& plan) {
  const auto attr = plan.spec_attr ? WriteSpecAttr(fbb, *plan.spec_attr) : Offset<void>();
  binary::OperationBuilder builder(fbb);
  if (plan.op_type) builder.add_op_type(static_cast<binary::OpType>(*plan.op_type));
  if (plan.spec_attr) {
    builder.add_spec_attr_type(static_cast<binary::SpecAttr>(plan.spec_attr->tag));
    builder.add_spec_attr(attr);
  }
  return builder.Finish();
}

// The embedded models back to back, each on an 8-byte boundary, and the
// entries of the model list that locate them.
struct EmbeddedModels {
  std::vector<uint8_t> blob;
  std::vector<DataHeaderPlan> entries;
};

// Models of 13 and 5 bytes give entries of size 13 at offset 0 and size 5 at offset 16, and a blob
// of 21 bytes: padding goes in front of a model, not after the last one. Entry order follows model
// order, and equal models are stored again each time.
EmbeddedModels PlaceModels(const std::vector<std::vector<uint8_t>>& models) {
  EmbeddedModels placed;
  for (const auto& model : models) {
    // Rounds the end of the blob up to the next multiple of 8, filling with zeros: (13 + 7) / 8 *
    // 8 = 16. An end that is already aligned stays put.
    placed.blob.resize((placed.blob.size() + kModelAlignment - 1) / kModelAlignment *
                       kModelAlignment);
    // The offset is the blob's size at this moment, so the entry must be made after the padding
    // and before the bytes are appended.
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

// Writes all children of the root and leaves their offsets in `fields`. After an error the builder
// holds a partial buffer, which BuildContainer drops.
Status WriteFields(FlatBufferBuilder& fbb, const ContainerPlan& plan, const EmbeddedModels& placed,
                   ContainerFields* fields, std::string* error) {
  // raw_data must come first: it has to lie behind everything else.
  if (!plan.models.empty()) {
    // FlatBufferBuilder grows from high addresses to low ones, so the object created first ends up
    // last in the buffer.
    fields->raw_data = binary::CreateRawData(fbb, placed.blob.data(), placed.blob.size());
    if (fields->raw_data.IsNull()) {
      return Fail(error, "raw_data of ", placed.blob.size(), " bytes cannot be written");
    }
    fields->models = WriteDataHeaders(fbb, placed.entries);
  }
  if (plan.devices) {
    std::vector<Offset<binary::DeviceEntry>> devices;
    for (const DeviceEntryPlan& device : *plan.devices) devices.push_back(WriteDevice(fbb, device));
    fields->devices = fbb.CreateVector(devices);
  }
  // Every value is written once, in plan order, even if neither list names it. Position i here
  // must stay plan index i, because PickedVector looks offsets up by that index.
  std::vector<Offset<binary::TensorValue>> values;
  for (const TensorValuePlan& value : plan.values) values.push_back(WriteTensorValue(fbb, value));
  fields->inputs = PickedVector(fbb, values, plan.inputs);
  fields->outputs = PickedVector(fbb, values, plan.outputs);
  if (plan.operations) {
    std::vector<Offset<binary::Operation>> operations;
    for (const OperationPlan& op : *plan.operations) operations.push_back(WriteOperation(fbb, op));
    fields->operations = fbb.CreateVector(operations);
  }
  fields->metadata = WriteKeyValues(fbb, plan.metadata);
  return OK;
}

// Guards each field by the plan and not by its offset. The model list is no optional, so an empty
// one counts as absent and yields no models field.
Offset<binary::Models> WriteRoot(FlatBufferBuilder& fbb, const ContainerPlan& plan,
                                 const ContainerFields& fields) {
  binary::ModelsBuilder builder(fbb);
  binary::AddRawData(builder, fields.raw_data);
  if (!plan.models.empty()) builder.add_models(fields.models);
  if (plan.devices) builder.add_devices(fields.devices);
  if (plan.inputs) builder.add_inputs(fields.inputs);
  if (plan.outputs) builder.add_outputs(fields.outputs);
  if (plan.operations) builder.add_operations(fields.operations);
  if (plan.metadata) builder.add_metadata(fields.metadata);
  return builder.Finish();
}

Status SampleModelBytes(const std::string& name, std::vector<uint8_t>* bytes, std::string* error) {
  ModelPlan plan;
  VORN_TOOLS_RETURN_IF_ERROR(MakeSampleModel(name, &plan, error));
  return BuildModel(plan, bytes, error);
}

}  // namespace

// Setting quant_infos is enough for WriteDevAttr to choose DevQuant, even when `infos` is empty.
SpecAttrPlan SpecAttrPlan::FunctionQuant(std::vector<QuantInfoPlan> infos) {
  SpecAttrPlan attr;
  attr.block_type = binary::BlockType_Function;
  attr.quant_infos = std::move(infos);
  return attr;
}

// For SyncAttr the tag is all that counts, as WriteSpecAttr then reads no other field.
SpecAttrPlan SpecAttrPlan::Tagged(uint8_t tag) {
  SpecAttrPlan attr;
  attr.tag = tag;
  return attr;
}

OperationPlan OperationPlan::BlockStart(SpecAttrPlan attr) {
  return OperationPlan{binary::OpType_BlockStart, std::move(attr)};
}

// `out` is assigned only after everything has succeeded, so a failure leaves the caller's bytes as
// they were.
Status BuildContainer(const ContainerPlan& plan, std::vector<uint8_t>* out, std::string* error) {
  VORN_TOOLS_RETURN_IF_ERROR(CheckIndices(plan.inputs, plan.values.size(), "input", error));
  VORN_TOOLS_RETURN_IF_ERROR(CheckIndices(plan.outputs, plan.values.size(), "output", error));
  const EmbeddedModels placed = PlaceModels(plan.models);
  // Checked before the builder is created, so an oversized blob ends in a status and not in the
  // builder's own size assertion.
  if (placed.blob.size() > kMaxContainerBytes - kTableBytesReserve) {
    return Fail(error, "the embedded models hold ", placed.blob.size(),
                " bytes, more than one container can carry");
  }
  // Room for the blob plus 1 KiB up front, so copying the models does not regrow the buffer. The
  // builder still grows by itself if the tables need more.
  FlatBufferBuilder fbb(1024 + placed.blob.size());
  // A field the plan sets is written even when it holds the default value.
  fbb.ForceDefaults(true);
  ContainerFields fields;
  VORN_TOOLS_RETURN_IF_ERROR(WriteFields(fbb, plan, placed, &fields, error));
  fbb.Finish(WriteRoot(fbb, plan, fields));
  out->assign(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
  return OK;
}

// The container is complete in memory before the file is touched, so a plan that fails to build
// leaves the path alone.
Status WriteContainerFile(const ContainerPlan& plan, const std::string& path, std::string* error) {
  std::vector<uint8_t> bytes;
  VORN_TOOLS_RETURN_IF_ERROR(BuildContainer(plan, &bytes, error));
  return WriteBytesFile(bytes, path, error);
}

// Fills a local plan and moves it to `plan` at the end, so a failing "add" model leaves the
// caller's plan unchanged.
Status MakeSampleContainer(ContainerPlan* plan, std::string* error) {
  std::vector<uint8_t> add;
  VORN_TOOLS_RETURN_IF_ERROR(SampleModelBytes("add", &add, error));
  ContainerPlan sample;
  sample.devices = std::vector<DeviceEntryPlan>{{"ra5", 0}, {"ra5", 1}};
  // Half of x: its 4 rows are split into two parts of 2. The rois below read as start row, start
  // column, end row, end column, so {2, 0, 4, 8} covers rows 2 and 3 and all 8 columns.
  const TensorPlan half = TensorPlan::Nd("x.part", dtype::kFloat32, {2, 8});
  sample.values = {
      {TensorPlan::Nd("x", dtype::kFloat32, {4, 8}), binary::DeviceType_HOST,
       std::vector<KeyValuePlan>{KeyValuePlan::Text("layout", "rows")},
       std::vector<SubTensorPlan>{{half, std::vector<int32_t>{0, 0, 2, 8}, 0},
                                  {half, std::vector<int32_t>{2, 0, 4, 8}, 1}}},
      {TensorPlan::Nd("mask", dtype::kUInt8, {4}), std::nullopt, std::nullopt, std::nullopt},
      {TensorPlan::Nd("y", dtype::kFloat16, {4, 8}).Format(binary::DataFormat_FMT_NHWC),
       binary::DeviceType_COMPND, std::vector<KeyValuePlan>{KeyValuePlan::Bytes("blob", {1, 2, 3})},
       std::nullopt},
  };
  // Indices into sample.values: x is 0, mask is 1 and y is 2. x is listed as input and as output,
  // which exercises the sharing in PickedVector.
  sample.inputs = std::vector<size_t>{0, 1};
  sample.outputs = std::vector<size_t>{0, 2};
  sample.operations = std::vector<OperationPlan>{
      OperationPlan{binary::OpType_Sync, SpecAttrPlan::Tagged(binary::SpecAttr_SyncAttr)},
      OperationPlan::BlockStart(SpecAttrPlan::FunctionQuant(
          {QuantInfoPlan::PerTensor("x", 0.5f, 3.0f), QuantInfoPlan::PerTensor("y", 0.25f, 0)})),
      OperationPlan::BlockStart(SpecAttrPlan::FunctionQuant(
          {QuantInfoPlan::PerTensor("x", 8.0f, 1.0f), QuantInfoPlan::PerTensor("mask", 1.0f, 0)})),
  };
  sample.metadata = std::vector<KeyValuePlan>{KeyValuePlan::Text(kMetaCustomMsg, "two devices"),
                                              KeyValuePlan::Text(kMetaTarget, "ra5")};
  // The same bytes twice; PlaceModels gives each copy its own place and its own entry.
  sample.models = {add, add};
  *plan = std::move(sample);
  return OK;
}

}  // namespace vorn::tools
