#pragma once

// What a single-device model holds, as plain structures. Every field that the
// file may leave out is optional here too: an unset optional is written as an
// absent field (the reader then sees the schema default or null), a set one is
// written even when it equals the default. The static constructors and the
// chained setters give the usual forms; tests change single fields to make the
// odd ones.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vorn_tools/elf_image.h"
#include "vorn_tools/schema.h"

namespace vorn::tools {

inline constexpr uint64_t kModelMagic = 0x54756C76616B3338ULL;  // "Tulvak38"
inline constexpr uint64_t kModelVersion = 20260120;
// A weight offset of all ones: the bytes are not in this file.
inline constexpr uint64_t kStrippedOffset = ~0ULL;

// Metadata keys the library reads.
inline constexpr const char* kMetaTarget = "target";
inline constexpr const char* kMetaCustomMsg = "custom_msg";
inline constexpr const char* kMetaCompatibilityVersion = "compatibility_version";
inline constexpr const char* kMetaCommitHash = "commit_hash";
inline constexpr const char* kMetaGitStatus = "git_status";

struct DataTypePlan {
  binary::DataTypeClass type_class = binary::DataTypeClass_INT;
  uint8_t bits = 8;
  uint16_t field_2 = 0;

  // Bytes per element (bits rounded up to whole bytes).
  int64_t ElementBytes() const { return (bits + 7) / 8; }
};

namespace dtype {
inline constexpr DataTypePlan kInt8{binary::DataTypeClass_INT, 8};
inline constexpr DataTypePlan kInt16{binary::DataTypeClass_INT, 16};
inline constexpr DataTypePlan kInt32{binary::DataTypeClass_INT, 32};
inline constexpr DataTypePlan kUInt8{binary::DataTypeClass_UINT, 8};
inline constexpr DataTypePlan kUInt16{binary::DataTypeClass_UINT, 16};
inline constexpr DataTypePlan kUInt32{binary::DataTypeClass_UINT, 32};
inline constexpr DataTypePlan kFloat16{binary::DataTypeClass_FLOAT, 16};
inline constexpr DataTypePlan kFloat32{binary::DataTypeClass_FLOAT, 32};
inline constexpr DataTypePlan kBFloat16{binary::DataTypeClass_BFLOAT, 16};
}  // namespace dtype

using Dims = std::vector<int64_t>;

// One tensor description; also the parts of a composite.
struct TensorPlan {
  std::optional<binary::DataFormat> format;
  std::optional<DataTypePlan> dtype;
  std::optional<std::string> name;
  std::optional<Dims> shape;
  std::optional<int64_t> mem_size;
  std::optional<Dims> stride;
  std::optional<Dims> block_layout;
  std::optional<Dims> block_dims;
  std::optional<binary::DeviceType> mem_type;
  std::optional<std::string> mem_sub_type;
  std::optional<uint64_t> field_24;
  std::optional<std::vector<TensorPlan>> sub_tensor;
  std::optional<Dims> sub_tensor_offsets;

  // A dense ND tensor in default device memory; mem_size is the dense size.
  static TensorPlan Nd(std::string name, DataTypePlan dtype, Dims shape);
  // The two planes of one semi-planar image, "<base>.y" [batch.., h, w] and
  // "<base>.uv" [batch.., ch, cw, 2], UINT8, chroma sized by `format`.
  static std::vector<TensorPlan> YuvPlanes(const std::string& base, binary::DataFormat format,
                                           int64_t height, int64_t width, Dims batch = {});
  // A COMPND tensor of `parts`; `offsets` holds one start per dimension of
  // `shape` for each part, parts in order.
  static TensorPlan Composite(std::string name, DataTypePlan dtype, Dims shape,
                              std::vector<TensorPlan> parts, Dims offsets);

  // Explicit byte strides; mem_size becomes the strided span.
  TensorPlan& Strides(Dims strides);
  TensorPlan& Format(binary::DataFormat value);
  TensorPlan& BlockLayout(Dims layout);
  TensorPlan& BlockDims(Dims dims);
  TensorPlan& MemSize(int64_t bytes);
  TensorPlan& Host();
  TensorPlan& Dev0();
  TensorPlan& Dev1(std::string buffer_type);
  TensorPlan& InnerDev(std::string buffer_type);
  // Any value, valid or not, with no buffer type.
  TensorPlan& MemType(binary::DeviceType value);
};

struct QuantInfoPlan {
  std::optional<std::string> name;
  std::optional<std::vector<float>> scale;
  std::optional<std::vector<float>> zero_point;
  std::optional<Dims> block_shape;
  std::optional<float> min;
  std::optional<float> max;

  static QuantInfoPlan PerTensor(std::string name, float scale, float zero_point);
};

struct RawBytesPlan {
  std::optional<std::vector<uint8_t>> data;
  std::optional<DataTypePlan> dtype;
};

// A metadata entry or attribute. `value_type` overrides the union tag that
// follows from `value` (monostate: no value, tag 0).
struct KeyValuePlan {
  std::optional<std::string> key;
  std::variant<std::monostate, std::string, RawBytesPlan> value;
  std::optional<uint8_t> value_type;

  static KeyValuePlan Text(std::string key, std::string value);
  static KeyValuePlan Bytes(std::string key, std::vector<uint8_t> data);
};

struct HeaderPlan {
  std::optional<uint64_t> magic = kModelMagic;
  std::optional<uint64_t> version = kModelVersion;
};

struct ModelConfigPlan {
  std::optional<int32_t> args_num;
  std::optional<int32_t> core_num;
  std::optional<int32_t> tile_num;
  std::optional<uint32_t> core_mask;
  std::optional<uint8_t> field_12;
  std::optional<uint8_t> field_14;
  std::optional<bool> for_benchmark;
  std::optional<int32_t> batch_num;
  std::optional<bool> pack_inout;
};

// Bytes 0-7 and 16-23 of a workspace entry carry nothing the library reads.
struct WorkspacePlan {
  uint64_t size = 0;
  uint64_t field_0 = 0;
  uint64_t field_16 = 0;
};

// One weight of a section. Its bytes are placed by the writer: in the model's
// raw_data for a section of kind 3, in the section's data otherwise.
struct WeightPlan {
  std::optional<std::string> name;
  std::vector<uint8_t> bytes;
  // nullopt: ContentHash(bytes), so a stripped copy keeps the identity.
  std::optional<uint64_t> hash;
  // Written with offset all ones and without bytes; size stays bytes.size().
  bool stripped = false;
  // Replace what the placement computed (offsets and sizes out of range).
  std::optional<uint64_t> offset_override;
  std::optional<uint64_t> size_override;
  std::optional<uint32_t> field_10;

  static WeightPlan Of(std::string name, std::vector<uint8_t> bytes);
  template <typename T>
  static WeightPlan OfValues(std::string name, const std::vector<T>& values);
};

struct WeightSectionPlan {
  std::optional<int32_t> kind;
  std::optional<std::string> name;
  std::vector<WeightPlan> weights;
  std::optional<std::vector<KeyValuePlan>> attrs;
  // Every weight starts at a multiple of this in its byte area.
  uint64_t alignment = 64;
  // Writes the data vector even when it is empty.
  bool force_data = false;

  static WeightSectionPlan InData(std::vector<WeightPlan> weights);       // kind 0
  static WeightSectionPlan InRawData(std::vector<WeightPlan> weights);    // kind 3
  static WeightSectionPlan NotUploaded(std::vector<WeightPlan> weights);  // kind 4
};

// A kernel section: an ELF image built from `image`, or raw bytes as they are.
struct KernelPlan {
  std::optional<std::string> name;
  std::optional<int32_t> kind;
  std::optional<std::vector<KeyValuePlan>> attrs;
  std::variant<ElfImage, std::vector<uint8_t>> data;

  // One image with one PROGBITS section `section` holding `program`.
  static KernelPlan Entry(std::string section, std::vector<uint8_t> program);
  static KernelPlan Image(ElfImage image);
  static KernelPlan Raw(std::vector<uint8_t> bytes);
};

struct ModelPlan {
  std::optional<HeaderPlan> header = HeaderPlan{};
  std::optional<std::string> name;
  std::optional<std::string> field_8;
  std::optional<std::vector<KernelPlan>> kernels;
  std::optional<std::vector<WeightSectionPlan>> weights;
  std::optional<std::vector<WorkspacePlan>> workspaces;
  std::optional<std::vector<TensorPlan>> inputs;
  std::optional<std::vector<TensorPlan>> outputs;
  std::optional<std::vector<QuantInfoPlan>> quant_infos;
  std::optional<ModelConfigPlan> model_config;
  std::optional<std::vector<KeyValuePlan>> metadata;
  // Bytes placed in raw_data before the weights of kind-3 sections. The
  // field is written when this is set or a kind-3 weight carries bytes.
  std::optional<std::vector<uint8_t>> raw_data;

  // A model with a right header, the name, a configuration for `core_num`
  // cores and empty lists, ready to be filled.
  static ModelPlan Basic(std::string name, int32_t core_num = 4);

  ModelPlan& Input(TensorPlan tensor);
  ModelPlan& Inputs(std::vector<TensorPlan> tensors);
  ModelPlan& Output(TensorPlan tensor);
  ModelPlan& Outputs(std::vector<TensorPlan> tensors);
  ModelPlan& Quant(QuantInfoPlan quant);
  ModelPlan& Workspace(uint64_t size);
  ModelPlan& Weights(WeightSectionPlan section);
  ModelPlan& Kernel(KernelPlan kernel);
  // Replaces an earlier entry of the same key, so the file has one of each.
  ModelPlan& Meta(const std::string& key, std::string value);
  ModelPlan& Target(std::string backend);
};

// 64-bit FNV-1a of the bytes: the default identity of a weight.
uint64_t ContentHash(const std::vector<uint8_t>& bytes);

// The same model with every weight stripped (offset all ones, no bytes).
ModelPlan StripWeights(ModelPlan plan);

template <typename T>
WeightPlan WeightPlan::OfValues(std::string name, const std::vector<T>& values) {
  const auto* first = reinterpret_cast<const uint8_t*>(values.data());
  return Of(std::move(name), std::vector<uint8_t>(first, first + values.size() * sizeof(T)));
}

}  // namespace vorn::tools
