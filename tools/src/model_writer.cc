/*
 * Turns a model plan into the bytes of a FlatBuffers file. The weights are placed and the kernel
 * images built first, so that the total size can be checked before a buffer is allocated. Then the
 * children of the root are written, their offsets gathered in one struct, and the root table is
 * written last from those offsets. FlatBuffers fills its buffer from the end towards the start and
 * cannot nest one table inside another under construction, and these two facts dictate the order
 * of most steps.
 */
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
  // The padding depends on the number of bytes about to be written, so this call must come right
  // before CreateVector() and be given the same length. Anything written in between would shift
  // the data off its alignment.
  fbb.ForceVectorAlignment(bytes.size(), 1, alignment);
  return fbb.CreateVector(bytes);
}

// The name and attributes are references into the plan, so a value of this type must not outlive
// it. The callers pass it as a temporary.
struct SectionFields {
  const std::optional<std::string>& name;
  std::optional<int32_t> kind;
  const std::optional<std::vector<KeyValuePlan>>& attrs;
  Offset<Vector<uint8_t>> data;
  Offset<Vector<Offset<binary::DataHeader>>> headers;
};

Offset<binary::DataSection> WriteSection(FlatBufferBuilder& fbb, const SectionFields& fields) {
  // The string and the attribute tables must be finished before the section's builder opens,
  // because FlatBuffers does not allow other objects to be created while a table is being built.
  const auto name = fields.name ? fbb.CreateString(*fields.name) : Offset<flatbuffers::String>();
  const auto attrs = WriteKeyValues(fbb, fields.attrs);
  binary::DataSectionBuilder builder(fbb);
  // A null offset means the field is left out. Kernels pass no headers this way, and a weight
  // section without data of its own passes no data.
  if (!fields.data.IsNull()) builder.add_data(fields.data);
  if (!fields.headers.IsNull()) builder.add_headers(fields.headers);
  if (fields.kind) builder.add_kind(*fields.kind);
  if (fields.name) builder.add_name(name);
  if (fields.attrs) builder.add_attrs(attrs);
  return builder.Finish();
}

// Fills `images` so that image k belongs to kernel k, which WriteKernels() relies on. Raw bytes
// are copied in as well to keep the indexes in step. An absent kernel list succeeds and adds
// nothing; a failing ELF build stops the loop with the kernel's index in the message.
Status BuildKernelImages(const std::optional<std::vector<KernelPlan>>& kernels,
                         std::vector<std::vector<uint8_t>>* images, std::string* error) {
  if (!kernels) {
    return OK;
  }
  for (size_t k = 0; k < kernels->size(); ++k) {
    const KernelPlan& kernel = (*kernels)[k];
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

Offset<DataSections> WriteKernels(FlatBufferBuilder& fbb, const std::vector<KernelPlan>& kernels,
                                  const std::vector<std::vector<uint8_t>>& images) {
  std::vector<Offset<binary::DataSection>> sections;
  for (size_t k = 0; k < kernels.size(); ++k) {
    const KernelPlan& kernel = kernels[k];
    // Kernel images have a fixed alignment of 8, while weight sections bring their own from the
    // plan.
    const auto data = AlignedBytes(fbb, images[k], 8);
    sections.push_back(WriteSection(fbb, {kernel.name, kernel.kind, kernel.attrs, data, {}}));
  }
  return fbb.CreateVector(sections);
}

Offset<DataSections> WriteWeights(FlatBufferBuilder& fbb,
                                  const std::vector<WeightSectionPlan>& plan,
                                  const WeightLayout& layout) {
  std::vector<Offset<binary::DataSection>> sections;
  for (size_t s = 0; s < plan.size(); ++s) {
    // The layout holds its sections in plan order, so the index pairs them. `write_data` is tested
    // rather than the size, so empty data that is to be written gives an empty vector, not a
    // missing field.
    const SectionLayout& placed = layout.sections[s];
    const auto data = placed.write_data ? AlignedBytes(fbb, placed.data, plan[s].alignment)
                                        : Offset<Vector<uint8_t>>();
    const auto headers = WriteDataHeaders(fbb, placed.headers);
    sections.push_back(
        WriteSection(fbb, {plan[s].name, plan[s].kind, plan[s].attrs, data, headers}));
  }
  return fbb.CreateVector(sections);
}

Offset<Vector<const binary::Workspace*>> WriteWorkspaces(FlatBufferBuilder& fbb,
                                                         const std::vector<WorkspacePlan>& plan) {
  std::vector<binary::Workspace> entries;
  entries.reserve(plan.size());
  for (const WorkspacePlan& w : plan) {
    // Workspaces are FlatBuffers structs, stored inline with all their fields, so unlike table
    // fields none of these can be left out.
    entries.emplace_back(w.field_0, w.size, w.field_16);
  }
  return fbb.CreateVectorOfStructs(entries);
}

// A field is added only when the plan sets it. As BuildModel() forces defaults, a core_num set to
// 0 is stored as 0, while an unset one stays absent from the table.
Offset<binary::ModelConfig> WriteConfig(FlatBufferBuilder& fbb, const ModelConfigPlan& plan) {
  binary::ModelConfigBuilder builder(fbb);
  if (plan.args_num) builder.add_args_num(*plan.args_num);
  if (plan.core_num) builder.add_core_num(*plan.core_num);
  if (plan.tile_num) builder.add_tile_num(*plan.tile_num);
  if (plan.core_mask) builder.add_core_mask(*plan.core_mask);
  if (plan.field_12) builder.add_field_12(*plan.field_12);
  if (plan.field_14) builder.add_field_14(*plan.field_14);
  if (plan.for_benchmark) builder.add_for_benchmark(*plan.for_benchmark);
  if (plan.batch_num) builder.add_batch_num(*plan.batch_num);
  if (plan.pack_inout) builder.add_pack_inout(*plan.pack_inout);
  return builder.Finish();
}

Offset<binary::ModelHeader> WriteHeader(FlatBufferBuilder& fbb, const HeaderPlan& plan) {
  binary::ModelHeaderBuilder builder(fbb);
  if (plan.magic) builder.add_magic(static_cast<binary::HeaderConst>(*plan.magic));
  if (plan.version) builder.add_version(*plan.version);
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

  // Counts the bulk bytes only. Names, headers and tables are left to the reserve that
  // BuildModel() subtracts from the limit.
  uint64_t Total() const {
    uint64_t total = layout.raw_data.size();
    for (const SectionLayout& section : layout.sections) total += section.data.size();
    for (const auto& image : kernel_images) total += image.size();
    return total;
  }
};

// Writes everything the root refers to, so it must finish before WriteRoot() opens the root's
// builder. On failure the builder holds a partial file and must be given up.
Status WriteFields(FlatBufferBuilder& fbb, const ModelPlan& plan, const ModelBytes& bytes,
                   ModelFields* fields, std::string* error) {
  const WeightLayout& layout = bytes.layout;
  // raw_data must come first: it has to lie behind everything else.
  if (layout.write_raw_data) {
    fields->raw_data = binary::CreateRawData(fbb, layout.raw_data.data(), layout.raw_data.size());
    if (fields->raw_data.IsNull()) {
      return Fail(error, "raw_data of ", layout.raw_data.size(), " bytes cannot be written");
    }
  }
  if (plan.kernels) fields->kernels = WriteKernels(fbb, *plan.kernels, bytes.kernel_images);
  if (plan.weights) fields->weights = WriteWeights(fbb, *plan.weights, layout);
  if (plan.workspaces) fields->workspaces = WriteWorkspaces(fbb, *plan.workspaces);
  // The list writers return a null offset for an absent list, so these calls need no test of their
  // own.
  fields->inputs = WriteTensorInfos(fbb, plan.inputs);
  fields->outputs = WriteTensorInfos(fbb, plan.outputs);
  fields->quant_infos = WriteQuantInfos(fbb, plan.quant_infos);
  if (plan.model_config) fields->model_config = WriteConfig(fbb, *plan.model_config);
  fields->metadata = WriteKeyValues(fbb, plan.metadata);
  if (plan.header) fields->header = WriteHeader(fbb, *plan.header);
  if (plan.name) fields->name = fbb.CreateString(*plan.name);
  if (plan.field_8) fields->field_8 = fbb.CreateString(*plan.field_8);
  return OK;
}

Offset<binary::Model> WriteRoot(FlatBufferBuilder& fbb, const ModelPlan& plan,
                                const ModelFields& fields) {
  // Presence is decided by the plan, as in WriteFields(), so a field is added exactly when its
  // offset was written. Both functions must change together when a field is added.
  binary::ModelBuilder builder(fbb);
  if (plan.header) builder.add_header(fields.header);
  if (plan.name) builder.add_name(fields.name);
  if (plan.field_8) builder.add_field_8(fields.field_8);
  if (plan.kernels) builder.add_kernels(fields.kernels);
  if (plan.weights) builder.add_weights(fields.weights);
  if (plan.workspaces) builder.add_workspaces(fields.workspaces);
  if (plan.inputs) builder.add_inputs(fields.inputs);
  if (plan.outputs) builder.add_outputs(fields.outputs);
  if (plan.quant_infos) builder.add_quant_infos(fields.quant_infos);
  if (plan.model_config) builder.add_model_config(fields.model_config);
  if (plan.metadata) builder.add_metadata(fields.metadata);
  binary::AddRawData(builder, fields.raw_data);
  return builder.Finish();
}

// The builder holds the whole file in one buffer of at most this size, the
// bulk bytes included.
constexpr uint64_t kMaxModelBytes = FLATBUFFERS_MAX_BUFFER_SIZE;
// 1 MiB kept free for the tables, strings and padding that ModelBytes::Total() does not count.
constexpr uint64_t kTableBytesReserve = 1 << 20;

}  // namespace

// `out` is assigned only in the last step, so a failure leaves the caller's vector as it was.
// `error` receives the message from whichever step failed.
Status BuildModel(const ModelPlan& plan, std::vector<uint8_t>* out, std::string* error) {
  ModelBytes bytes;
  VORN_TOOLS_RETURN_IF_ERROR(LayOutWeights(plan, &bytes.layout, error));
  VORN_TOOLS_RETURN_IF_ERROR(BuildKernelImages(plan.kernels, &bytes.kernel_images, error));
  const uint64_t total = bytes.Total();
  // The reserve is taken off the constant limit instead of being added to `total`, so the
  // comparison cannot wrap.
  if (total > kMaxModelBytes - kTableBytesReserve) {
    return Fail(error, "the model's weights and kernels hold ", total,
                " bytes, more than one file can carry");
  }
  // Starting with room for the bulk bytes avoids growing the buffer, which would copy them again.
  FlatBufferBuilder fbb(1024 + total);
  // A field the plan sets is written even when it holds the default value.
  fbb.ForceDefaults(true);
  ModelFields fields;
  VORN_TOOLS_RETURN_IF_ERROR(WriteFields(fbb, plan, bytes, &fields, error));
  fbb.Finish(WriteRoot(fbb, plan, fields));
  // The buffer belongs to the builder and is freed on return, so the file is copied out. The
  // pointer is valid for reading only after Finish().
  out->assign(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
  return OK;
}

}  // namespace vorn::tools
