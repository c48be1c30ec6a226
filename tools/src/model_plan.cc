/*
 * Builds the in-memory plans for tensors, weights, kernels and whole models; nothing is serialised
 * here. Static factories fill a usable starting plan, and chained setters change it in place and
 * return it. An absent optional differs from an empty one throughout, and Append turns the first
 * into the second when an item arrives. The order of some calls matters: Strides recomputes
 * mem_size and so overrides an earlier MemSize.
 */
#include "vorn_tools/model_plan.h"

#include <utility>

namespace vorn::tools {
namespace {

// Shapes may be absurd on purpose (tests of the reader's overflow checks):
// a size that does not fit leaves mem_size absent.
std::optional<int64_t> DenseBytes(const DataTypePlan& dtype, const Dims& shape) {
  // Element size times every dimension: {4, 8} with 4-byte elements gives 4 * 4 * 8 = 128. An
  // empty shape counts as one element. An overflow ends the product at once, even if a later
  // dimension is 0.
  int64_t bytes = dtype.ElementBytes();
  for (int64_t d : shape) {
    if (__builtin_mul_overflow(bytes, d, &bytes)) {
      return std::nullopt;
    }
  }
  return bytes;
}

// One past the last byte an element can reach; 0 when a dimension is empty.
std::optional<int64_t> StridedBytes(const DataTypePlan& dtype, const Dims& shape,
                                    const Dims& stride) {
  // Strides of another rank cannot be paired with the dimensions, so the dense size is used.
  if (shape.size() != stride.size()) {
    return DenseBytes(dtype, shape);
  }
  // Starts with one element and adds the distance to the last index of each dimension; strides are
  // in bytes. Shape {4, 8} with strides {64, 4} and 4-byte elements gives 4 + 3 * 64 + 7 * 4 =
  // 224.
  int64_t last = dtype.ElementBytes();
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] <= 0) {
      return 0;
    }
    int64_t reach = 0;
    if (__builtin_mul_overflow(shape[i] - 1, stride[i], &reach) ||
        __builtin_add_overflow(last, reach, &last)) {
      return std::nullopt;
    }
  }
  return last;
}

// Halves round down, so a width of 5 gives 2. Formats other than the two named keep the full size.
std::pair<int64_t, int64_t> ChromaSize(binary::DataFormat format, int64_t height, int64_t width) {
  switch (format) {
    case binary::DataFormat_FMT_YUV420SP: return {height / 2, width / 2};
    case binary::DataFormat_FMT_YUV422SP: return {height, width / 2};
    default: return {height, width};
  }
}

}  // namespace

// mem_size has to be computed before `shape` is moved from. If the size overflows it stays absent,
// but the shape is kept.
TensorPlan TensorPlan::Nd(std::string name, DataTypePlan dtype, Dims shape) {
  TensorPlan plan;
  plan.format = binary::DataFormat_FMT_ND;
  plan.dtype = dtype;
  plan.name = std::move(name);
  plan.mem_size = DenseBytes(dtype, shape);
  plan.shape = std::move(shape);
  plan.mem_type = binary::DeviceType_DEV0;
  return plan;
}

// Describes two separate tensors with the batch dimensions in front. For 480 x 640 in YUV420SP, y
// is {480, 640} with 307200 bytes and uv is {240, 320, 2} with 153600. `format` decides only the
// chroma size; both planes keep the ND format that Nd sets. `batch` is copied for y first and
// moved for uv after that.
std::vector<TensorPlan> TensorPlan::YuvPlanes(const std::string& base, binary::DataFormat format,
                                              int64_t height, int64_t width, Dims batch) {
  const auto [chroma_h, chroma_w] = ChromaSize(format, height, width);
  Dims y_shape = batch;
  y_shape.insert(y_shape.end(), {height, width});
  Dims uv_shape = std::move(batch);
  uv_shape.insert(uv_shape.end(), {chroma_h, chroma_w, 2});
  return {Nd(base + ".y", dtype::kUInt8, std::move(y_shape)),
          Nd(base + ".uv", dtype::kUInt8, std::move(uv_shape))};
}

// mem_size comes from the whole shape, not from the sum of the parts. Parts and offsets are stored
// without being compared with each other.
TensorPlan TensorPlan::Composite(std::string name, DataTypePlan dtype, Dims shape,
                                 std::vector<TensorPlan> parts, Dims offsets) {
  TensorPlan plan = Nd(std::move(name), dtype, std::move(shape));
  plan.mem_type = binary::DeviceType_COMPND;
  plan.sub_tensor = std::move(parts);
  plan.sub_tensor_offsets = std::move(offsets);
  return plan;
}

// The size is derived before `strides` is moved away. Without a dtype or a shape mem_size keeps
// its value.
TensorPlan& TensorPlan::Strides(Dims strides) {
  if (dtype && shape) {
    mem_size = StridedBytes(*dtype, *shape, strides);
  }
  stride = std::move(strides);
  return *this;
}

TensorPlan& TensorPlan::Format(binary::DataFormat value) {
  format = value;
  return *this;
}

TensorPlan& TensorPlan::BlockLayout(Dims layout) {
  block_layout = std::move(layout);
  return *this;
}

TensorPlan& TensorPlan::BlockDims(Dims dims) {
  block_dims = std::move(dims);
  return *this;
}

// Call this after Strides to make an explicit size stick.
TensorPlan& TensorPlan::MemSize(int64_t bytes) {
  mem_size = bytes;
  return *this;
}

TensorPlan& TensorPlan::Host() { return MemType(binary::DeviceType_HOST); }

TensorPlan& TensorPlan::Dev0() { return MemType(binary::DeviceType_DEV0); }

TensorPlan& TensorPlan::Dev1(std::string buffer_type) {
  mem_type = binary::DeviceType_DEV1;
  mem_sub_type = std::move(buffer_type);
  return *this;
}

TensorPlan& TensorPlan::InnerDev(std::string buffer_type) {
  mem_type = binary::DeviceType_INNER_DEV;
  mem_sub_type = std::move(buffer_type);
  return *this;
}

// Clears the buffer type as well, so Dev1("a").Host() does not keep "a" from the earlier memory
// type.
TensorPlan& TensorPlan::MemType(binary::DeviceType value) {
  mem_type = value;
  mem_sub_type.reset();
  return *this;
}

// One scale and one zero point for the whole tensor, held as lists of length one. block_shape is
// present but empty, not absent.
QuantInfoPlan QuantInfoPlan::PerTensor(std::string name, float scale, float zero_point) {
  QuantInfoPlan plan;
  plan.name = std::move(name);
  plan.scale = std::vector<float>{scale};
  plan.zero_point = std::vector<float>{zero_point};
  plan.block_shape = Dims{};
  return plan;
}

KeyValuePlan KeyValuePlan::Text(std::string key, std::string value) {
  KeyValuePlan plan;
  plan.key = std::move(key);
  plan.value = std::move(value);
  return plan;
}

KeyValuePlan KeyValuePlan::Bytes(std::string key, std::vector<uint8_t> data) {
  KeyValuePlan plan;
  plan.key = std::move(key);
  plan.value = RawBytesPlan{std::move(data), dtype::kUInt8};
  return plan;
}

WeightPlan WeightPlan::Of(std::string name, std::vector<uint8_t> bytes) {
  WeightPlan plan;
  plan.name = std::move(name);
  plan.bytes = std::move(bytes);
  return plan;
}

namespace {

WeightSectionPlan SectionOfKind(int32_t kind, std::vector<WeightPlan> weights) {
  WeightSectionPlan plan;
  plan.kind = kind;
  plan.weights = std::move(weights);
  return plan;
}

}  // namespace

WeightSectionPlan WeightSectionPlan::InData(std::vector<WeightPlan> weights) {
  return SectionOfKind(0, std::move(weights));
}

WeightSectionPlan WeightSectionPlan::InRawData(std::vector<WeightPlan> weights) {
  return SectionOfKind(3, std::move(weights));
}

WeightSectionPlan WeightSectionPlan::NotUploaded(std::vector<WeightPlan> weights) {
  return SectionOfKind(4, std::move(weights));
}

// The section and the kernel share one name. `section` is copied into the image first and moved
// into plan.name last, so these steps cannot be swapped.
KernelPlan KernelPlan::Entry(std::string section, std::vector<uint8_t> program) {
  ElfImage image;
  image.Add(ElfSection::Program(section, std::move(program)));
  KernelPlan plan = Image(std::move(image));
  plan.name = std::move(section);
  return plan;
}

// Stores the description of the image, not ELF bytes, and leaves the name unset for Entry or the
// caller to fill.
KernelPlan KernelPlan::Image(ElfImage image) {
  KernelPlan plan;
  plan.data = std::move(image);
  return plan;
}

KernelPlan KernelPlan::Raw(std::vector<uint8_t> bytes) {
  KernelPlan plan;
  plan.data = std::move(bytes);
  return plan;
}

ModelPlan ModelPlan::Basic(std::string name, int32_t core_num) {
  ModelPlan plan;
  plan.name = std::move(name);
  ModelConfigPlan config;
  config.core_num = core_num;
  config.tile_num = 4;
  plan.model_config = config;
  // From here on each list is made present but empty, so a Basic plan without inputs differs from
  // one whose input list is absent.
  plan.kernels.emplace();
  plan.weights.emplace();
  plan.workspaces.emplace();
  plan.inputs.emplace();
  plan.outputs.emplace();
  plan.quant_infos.emplace();
  plan.metadata.emplace();
  return plan;
}

namespace {

// Lets the adders below work on a default plan too, where the list may still be absent.
template <typename T>
void Append(std::optional<std::vector<T>>& list, T item) {
  if (!list) {
    list.emplace();
  }
  list->push_back(std::move(item));
}

}  // namespace

ModelPlan& ModelPlan::Input(TensorPlan tensor) {
  Append(inputs, std::move(tensor));
  return *this;
}

// An empty vector changes nothing; an absent list stays absent.
ModelPlan& ModelPlan::Inputs(std::vector<TensorPlan> tensors) {
  for (TensorPlan& tensor : tensors) {
    Input(std::move(tensor));
  }
  return *this;
}

ModelPlan& ModelPlan::Output(TensorPlan tensor) {
  Append(outputs, std::move(tensor));
  return *this;
}

ModelPlan& ModelPlan::Outputs(std::vector<TensorPlan> tensors) {
  for (TensorPlan& tensor : tensors) {
    Output(std::move(tensor));
  }
  return *this;
}

ModelPlan& ModelPlan::Quant(QuantInfoPlan quant) {
  Append(quant_infos, std::move(quant));
  return *this;
}

ModelPlan& ModelPlan::Workspace(uint64_t size) {
  Append(workspaces, WorkspacePlan{size});
  return *this;
}

ModelPlan& ModelPlan::Weights(WeightSectionPlan section) {
  Append(weights, std::move(section));
  return *this;
}

ModelPlan& ModelPlan::Kernel(KernelPlan kernel) {
  Append(kernels, std::move(kernel));
  return *this;
}

// Keeps one entry per key added this way: a second call replaces the value at its old position, so
// calling Target twice leaves only the later backend. An entry that held bytes under the key
// becomes text.
ModelPlan& ModelPlan::Meta(const std::string& key, std::string value) {
  if (metadata) {
    for (KeyValuePlan& entry : *metadata) {
      if (entry.key == key) {
        entry = KeyValuePlan::Text(key, std::move(value));
        return *this;
      }
    }
  }
  Append(metadata, KeyValuePlan::Text(key, std::move(value)));
  return *this;
}

ModelPlan& ModelPlan::Target(std::string backend) { return Meta(kMetaTarget, std::move(backend)); }

// This is 64-bit FNV-1a: xor the byte in, then multiply, wrapping modulo 2^64. Swapping the two
// steps would give different hashes. Empty input returns the start value.
uint64_t ContentHash(const std::vector<uint8_t>& bytes) {
  uint64_t hash = 0xCBF29CE484222325ULL;
  for (uint8_t b : bytes) {
    hash ^= b;
    hash *= 0x100000001B3ULL;
  }
  return hash;
}

// Works on its own copy, so the caller's plan is unchanged unless it was moved in. Weights are
// only marked; their bytes stay in the plan.
ModelPlan StripWeights(ModelPlan plan) {
  if (plan.weights) {
    for (WeightSectionPlan& section : *plan.weights) {
      for (WeightPlan& weight : section.weights) {
        weight.stripped = true;
      }
    }
  }
  return plan;
}

}  // namespace vorn::tools
