#include "vorn_tools/model_writer.h"

#include <variant>

#include "vorn_raw_data.h"
#include "vorn_tools/table_writers.h"
#include "weight_layout.h"
#include "writer_error.h"

namespace vorn::tools {
namespace {

using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;
using flatbuffers::Vector;

using DataSections = Vector<Offset<binary::DataSection>>;

// Section data at a multiple of `alignment` from the buffer's start, so the
// weights of a mapped file are aligned in memory too.
Offset<Vector<uint8_t>> AlignedBytes(FlatBufferBuilder& fbb, const std::vector<uint8_t>& bytes,
                                     uint64_t alignment) {
  fbb.ForceVectorAlignment(bytes.size(), 1, alignment);
  return fbb.CreateVector(bytes);
}

struct SectionFields {
  const std::optional<std::string>& name;
  std::optional<int32_t> kind;
  const std::optional<std::vector<KeyValueSpec>>& attrs;
  Offset<Vector<uint8_t>> data;
  Offset<Vector<Offset<binary::DataHeader>>> headers;
};

Offset<binary::DataSection> WriteSection(FlatBufferBuilder& fbb, const SectionFields& fields) {
  const auto name = fields.name ? fbb.CreateString(*fields.name) : Offset<flatbuffers::String>();
  const auto attrs = WriteKeyValues(fbb, fields.attrs);
  binary::DataSectionBuilder builder(fbb);
  if (!fields.data.IsNull()) builder.add_data(fields.data);
  if (!fields.headers.IsNull()) builder.add_headers(fields.headers);
  if (fields.kind) builder.add_kind(*fields.kind);
  if (fields.name) builder.add_name(name);
  if (fields.attrs) builder.add_attrs(attrs);
  return builder.Finish();
}

Status BuildKernelImages(const std::optional<std::vector<KernelSpec>>& kernels,
                         std::vector<std::vector<uint8_t>>* images, std::string* error) {
  if (!kernels) {
    return OK;
  }
  for (size_t k = 0; k < kernels->size(); ++k) {
    const KernelSpec& kernel = (*kernels)[k];
    std::vector<uint8_t> image;
    if (const auto* elf = std::get_if<ElfImage>(&kernel.data)) {
      std::string why;
      if (BuildElfImage(*elf, &image, &why) != OK) {
        return Fail(error, "kernel ", k, ": ", why);
      }
    } else {
      image = std::get<std::vector<uint8_t>>(kernel.data);
    }
    images->push_back(std::move(image));
  }
  return OK;
}

Offset<DataSections> WriteKernels(FlatBufferBuilder& fbb, const std::vector<KernelSpec>& kernels,
                                  const std::vector<std::vector<uint8_t>>& images) {
  std::vector<Offset<binary::DataSection>> sections;
  for (size_t k = 0; k < kernels.size(); ++k) {
    const KernelSpec& kernel = kernels[k];
    const auto data = AlignedBytes(fbb, images[k], 8);
    sections.push_back(WriteSection(fbb, {kernel.name, kernel.kind, kernel.attrs, data, {}}));
  }
  return fbb.CreateVector(sections);
}

Offset<DataSections> WriteWeights(FlatBufferBuilder& fbb,
                                  const std::vector<WeightSectionSpec>& spec,
                                  const WeightLayout& layout) {
  std::vector<Offset<binary::DataSection>> sections;
  for (size_t s = 0; s < spec.size(); ++s) {
    const SectionLayout& placed = layout.sections[s];
    const auto data = placed.write_data ? AlignedBytes(fbb, placed.data, spec[s].alignment)
                                        : Offset<Vector<uint8_t>>();
    const auto headers = WriteDataHeaders(fbb, placed.headers);
    sections.push_back(
        WriteSection(fbb, {spec[s].name, spec[s].kind, spec[s].attrs, data, headers}));
  }
  return fbb.CreateVector(sections);
}

Offset<Vector<const binary::Workspace*>> WriteWorkspaces(FlatBufferBuilder& fbb,
                                                         const std::vector<WorkspaceSpec>& spec) {
  std::vector<binary::Workspace> entries;
  entries.reserve(spec.size());
  for (const WorkspaceSpec& w : spec) {
    entries.emplace_back(w.field_0, w.size, w.field_16);
  }
  return fbb.CreateVectorOfStructs(entries);
}

Offset<binary::ModelConfig> WriteConfig(FlatBufferBuilder& fbb, const ModelConfigSpec& spec) {
  binary::ModelConfigBuilder builder(fbb);
  if (spec.args_num) builder.add_args_num(*spec.args_num);
  if (spec.core_num) builder.add_core_num(*spec.core_num);
  if (spec.tile_num) builder.add_tile_num(*spec.tile_num);
  if (spec.core_mask) builder.add_core_mask(*spec.core_mask);
  if (spec.field_12) builder.add_field_12(*spec.field_12);
  if (spec.field_14) builder.add_field_14(*spec.field_14);
  if (spec.for_benchmark) builder.add_for_benchmark(*spec.for_benchmark);
  if (spec.batch_num) builder.add_batch_num(*spec.batch_num);
  if (spec.pack_inout) builder.add_pack_inout(*spec.pack_inout);
  return builder.Finish();
}

Offset<binary::ModelHeader> WriteHeader(FlatBufferBuilder& fbb, const HeaderSpec& spec) {
  binary::ModelHeaderBuilder builder(fbb);
  if (spec.magic) builder.add_magic(static_cast<binary::HeaderConst>(*spec.magic));
  if (spec.version) builder.add_version(*spec.version);
  return builder.Finish();
}

// The offsets of every field of the root, null for the absent ones.
struct ModelFields {
  binary::RawDataOffset raw_data;
  Offset<DataSections> kernels;
  Offset<DataSections> weights;
  Offset<Vector<const binary::Workspace*>> workspaces;
  Offset<Vector<Offset<binary::TensorInfo>>> inputs;
  Offset<Vector<Offset<binary::TensorInfo>>> outputs;
  Offset<Vector<Offset<binary::QuantInfo>>> quant_infos;
  Offset<binary::ModelConfig> model_config;
  Offset<Vector<Offset<binary::KeyValue>>> metadata;
  Offset<binary::ModelHeader> header;
  Offset<flatbuffers::String> name;
  Offset<flatbuffers::String> field_8;
};

// What the tables are written from: the placed weights and the kernel images.
struct ModelBytes {
  WeightLayout layout;
  std::vector<std::vector<uint8_t>> kernel_images;

  uint64_t Total() const {
    uint64_t total = layout.raw_data.size();
    for (const SectionLayout& section : layout.sections) total += section.data.size();
    for (const auto& image : kernel_images) total += image.size();
    return total;
  }
};

Status WriteFields(FlatBufferBuilder& fbb, const ModelSpec& spec, const ModelBytes& bytes,
                   ModelFields* fields, std::string* error) {
  const WeightLayout& layout = bytes.layout;
  // raw_data must come first: it has to lie behind everything else.
  if (layout.write_raw_data) {
    fields->raw_data = binary::CreateRawData(fbb, layout.raw_data.data(), layout.raw_data.size());
    if (fields->raw_data.IsNull()) {
      return Fail(error, "raw_data of ", layout.raw_data.size(), " bytes cannot be written");
    }
  }
  if (spec.kernels) fields->kernels = WriteKernels(fbb, *spec.kernels, bytes.kernel_images);
  if (spec.weights) fields->weights = WriteWeights(fbb, *spec.weights, layout);
  if (spec.workspaces) fields->workspaces = WriteWorkspaces(fbb, *spec.workspaces);
  fields->inputs = WriteTensorInfos(fbb, spec.inputs);
  fields->outputs = WriteTensorInfos(fbb, spec.outputs);
  fields->quant_infos = WriteQuantInfos(fbb, spec.quant_infos);
  if (spec.model_config) fields->model_config = WriteConfig(fbb, *spec.model_config);
  fields->metadata = WriteKeyValues(fbb, spec.metadata);
  if (spec.header) fields->header = WriteHeader(fbb, *spec.header);
  if (spec.name) fields->name = fbb.CreateString(*spec.name);
  if (spec.field_8) fields->field_8 = fbb.CreateString(*spec.field_8);
  return OK;
}

Offset<binary::Model> WriteRoot(FlatBufferBuilder& fbb, const ModelSpec& spec,
                                const ModelFields& fields) {
  binary::ModelBuilder builder(fbb);
  if (spec.header) builder.add_header(fields.header);
  if (spec.name) builder.add_name(fields.name);
  if (spec.field_8) builder.add_field_8(fields.field_8);
  if (spec.kernels) builder.add_kernels(fields.kernels);
  if (spec.weights) builder.add_weights(fields.weights);
  if (spec.workspaces) builder.add_workspaces(fields.workspaces);
  if (spec.inputs) builder.add_inputs(fields.inputs);
  if (spec.outputs) builder.add_outputs(fields.outputs);
  if (spec.quant_infos) builder.add_quant_infos(fields.quant_infos);
  if (spec.model_config) builder.add_model_config(fields.model_config);
  if (spec.metadata) builder.add_metadata(fields.metadata);
  binary::AddRawData(builder, fields.raw_data);
  return builder.Finish();
}

// The builder holds the whole file in one buffer of at most this size, the
// bulk bytes included.
constexpr uint64_t kMaxModelBytes = FLATBUFFERS_MAX_BUFFER_SIZE;
constexpr uint64_t kTableBytesReserve = 1 << 20;

}  // namespace

Status BuildModel(const ModelSpec& spec, std::vector<uint8_t>* out, std::string* error) {
  ModelBytes bytes;
  VORN_TOOLS_RETURN_IF_ERROR(LayOutWeights(spec, &bytes.layout, error));
  VORN_TOOLS_RETURN_IF_ERROR(BuildKernelImages(spec.kernels, &bytes.kernel_images, error));
  const uint64_t total = bytes.Total();
  if (total > kMaxModelBytes - kTableBytesReserve) {
    return Fail(error, "the model's weights and kernels hold ", total,
                " bytes, more than one file can carry");
  }
  FlatBufferBuilder fbb(1024 + total);
  // A field the spec sets is written even when it holds the default value.
  fbb.ForceDefaults(true);
  ModelFields fields;
  VORN_TOOLS_RETURN_IF_ERROR(WriteFields(fbb, spec, bytes, &fields, error));
  fbb.Finish(WriteRoot(fbb, spec, fields));
  out->assign(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
  return OK;
}

}  // namespace vorn::tools
