/*
 * Builds in-memory descriptions of a model: its tensors, quantisation data, metadata, weights and
 * kernels. Static factories make a value with sensible fields filled in, and chained setters
 * change it in place and return it, so one expression can describe a whole model. Optional fields
 * carry meaning, since an absent list differs from an empty one. Byte sizes are derived from
 * element type, shape and strides, which makes the order of some setters matter. Nothing here
 * reports an error; a size that cannot be computed is simply left absent.
 */
#include "vorn_tools/model_spec.h"

#include <utility>

namespace vorn::tools {
namespace {

// Shapes may be absurd on purpose (tests of the reader's overflow checks):
// a size that does not fit leaves mem_size absent.
std::optional<int64_t> DenseBytes(const DataTypeSpec& dtype, const Dims& shape) {
  // Starting from the size of one element means an empty shape yields a single element. With
  // 4-byte elements, shape {4, 8} gives 4 * 4 * 8 = 128.
  int64_t bytes = dtype.ElementBytes();
  for (int64_t d : shape) {
    if (__builtin_mul_overflow(bytes, d, &bytes)) {
      return std::nullopt;
    }
  }
  return bytes;
}

// One past the last byte an element can reach; 0 when a dimension is empty.
std::optional<int64_t> StridedBytes(const DataTypeSpec& dtype, const Dims& shape,
                                    const Dims& stride) {
  // Strides of another rank cannot be paired with the dimensions, so the size falls back to the
  // dense one.
  if (shape.size() != stride.size()) {
    return DenseBytes(dtype, shape);
  }
  // Strides count bytes. With 4-byte elements, shape {4, 8} and strides {256, 4}, the last element
  // starts at 3 * 256 + 7 * 4 = 796, so the result is 800.
  int64_t last = dtype.ElementBytes();
  for (size_t i = 0; i < shape.size(); ++i) {
    // With no element at all, the element size already held in `last` must not count, so the sum
    // is dropped.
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

// Halves round down. An 8 x 16 image gives 4 x 8 for 420 and 8 x 8 for 422; other formats keep the
// full size.
std::pair<int64_t, int64_t> ChromaSize(binary::DataFormat format, int64_t height, int64_t width) {
  switch (format) {
    case binary::DataFormat_FMT_YUV420SP: return {height / 2, width / 2};
    case binary::DataFormat_FMT_YUV422SP: return {height, width / 2};
    default: return {height, width};
  }
}

}  // namespace

// The size is taken from `shape` before the shape is moved into the spec; swapping those two lines
// would measure a moved-from vector.
TensorSpec TensorSpec::Nd(std::string name, DataTypeSpec dtype, Dims shape) {
  TensorSpec spec;
  spec.format = binary::DataFormat_FMT_ND;
  spec.dtype = dtype;
  spec.name = std::move(name);
  spec.mem_size = DenseBytes(dtype, shape);
  spec.shape = std::move(shape);
  spec.mem_type = binary::DeviceType_DEV0;
  return spec;
}

std::vector<TensorSpec> TensorSpec::YuvPlanes(const std::string& base, binary::DataFormat format,
                                              int64_t height, int64_t width, Dims batch) {
  const auto [chroma_h, chroma_w] = ChromaSize(format, height, width);
  // The batch dimensions lead both planes, so they are copied here and moved only for the second
  // plane. Batch {1} with an 8 x 16 420 image gives {1, 8, 16} for ".y" and {1, 4, 8, 2} for
  // ".uv", the last 2 being the interleaved chroma pair.
  Dims y_shape = batch;
  y_shape.insert(y_shape.end(), {height, width});
  Dims uv_shape = std::move(batch);
  uv_shape.insert(uv_shape.end(), {chroma_h, chroma_w, 2});
  return {Nd(base + ".y", dtype::kUInt8, std::move(y_shape)),
          Nd(base + ".uv", dtype::kUInt8, std::move(uv_shape))};
}

TensorSpec TensorSpec::Composite(std::string name, DataTypeSpec dtype, Dims shape,
                                 std::vector<TensorSpec> parts, Dims offsets) {
  // Going through Nd() gives the whole tensor a dense size from its own shape; the parts and their
  // offsets are stored as given, without being compared with it.
  TensorSpec spec = Nd(std::move(name), dtype, std::move(shape));
  spec.mem_type = binary::DeviceType_COMPND;
  spec.sub_tensor = std::move(parts);
  spec.sub_tensor_offsets = std::move(offsets);
  return spec;
}

// Recomputes the size, so it overrides an earlier MemSize(); call MemSize() afterwards to force a
// value. Without a dtype or shape the old size stays. The size may also become absent, when the
// strided extent overflows.
TensorSpec& TensorSpec::Strides(Dims strides) {
  if (dtype && shape) {
    mem_size = StridedBytes(*dtype, *shape, strides);
  }
  stride = std::move(strides);
  return *this;
}

TensorSpec& TensorSpec::Format(binary::DataFormat value) {
  format = value;
  return *this;
}

TensorSpec& TensorSpec::BlockLayout(Dims layout) {
  block_layout = std::move(layout);
  return *this;
}

TensorSpec& TensorSpec::BlockDims(Dims dims) {
  block_dims = std::move(dims);
  return *this;
}

TensorSpec& TensorSpec::MemSize(int64_t bytes) {
  mem_size = bytes;
  return *this;
}

// Host() and Dev0() go through MemType(), which drops a buffer type left by an earlier Dev1() or
// InnerDev().
TensorSpec& TensorSpec::Host() { return MemType(binary::DeviceType_HOST); }

TensorSpec& TensorSpec::Dev0() { return MemType(binary::DeviceType_DEV0); }

TensorSpec& TensorSpec::Dev1(std::string buffer_type) {
  mem_type = binary::DeviceType_DEV1;
  mem_sub_type = std::move(buffer_type);
  return *this;
}

TensorSpec& TensorSpec::InnerDev(std::string buffer_type) {
  mem_type = binary::DeviceType_INNER_DEV;
  mem_sub_type = std::move(buffer_type);
  return *this;
}

TensorSpec& TensorSpec::MemType(binary::DeviceType value) {
  mem_type = value;
  mem_sub_type.reset();
  return *this;
}

// A single scale and zero point are held as one-element lists. The block shape is present but
// empty, which is not the same as leaving it unset.
QuantInfoSpec QuantInfoSpec::PerTensor(std::string name, float scale, float zero_point) {
  QuantInfoSpec spec;
  spec.name = std::move(name);
  spec.scale = std::vector<float>{scale};
  spec.zero_point = std::vector<float>{zero_point};
  spec.block_shape = Dims{};
  return spec;
}

KeyValueSpec KeyValueSpec::Text(std::string key, std::string value) {
  KeyValueSpec spec;
  spec.key = std::move(key);
  spec.value = std::move(value);
  return spec;
}

KeyValueSpec KeyValueSpec::Bytes(std::string key, std::vector<uint8_t> data) {
  KeyValueSpec spec;
  spec.key = std::move(key);
  spec.value = RawBytesSpec{std::move(data), dtype::kUInt8};
  return spec;
}

WeightSpec WeightSpec::Of(std::string name, std::vector<uint8_t> bytes) {
  WeightSpec spec;
  spec.name = std::move(name);
  spec.bytes = std::move(bytes);
  return spec;
}

namespace {

// Shared by the three factories below, which differ only in the kind number they store.
WeightSectionSpec SectionOfKind(int32_t kind, std::vector<WeightSpec> weights) {
  WeightSectionSpec spec;
  spec.kind = kind;
  spec.weights = std::move(weights);
  return spec;
}

}  // namespace

WeightSectionSpec WeightSectionSpec::InData(std::vector<WeightSpec> weights) {
  return SectionOfKind(0, std::move(weights));
}

WeightSectionSpec WeightSectionSpec::InRawData(std::vector<WeightSpec> weights) {
  return SectionOfKind(3, std::move(weights));
}

WeightSectionSpec WeightSectionSpec::NotUploaded(std::vector<WeightSpec> weights) {
  return SectionOfKind(4, std::move(weights));
}

// The section name doubles as the kernel's name. It is moved only in the last step, after the ELF
// section has been made from it.
KernelSpec KernelSpec::Entry(std::string section, std::vector<uint8_t> program) {
  ElfImage image;
  image.Add(ElfSection::Program(section, std::move(program)));
  KernelSpec spec = Image(std::move(image));
  spec.name = std::move(section);
  return spec;
}

KernelSpec KernelSpec::Image(ElfImage image) {
  KernelSpec spec;
  spec.data = std::move(image);
  return spec;
}

KernelSpec KernelSpec::Raw(std::vector<uint8_t> bytes) {
  KernelSpec spec;
  spec.data = std::move(bytes);
  return spec;
}

// The lists are created empty rather than left absent, so a model that never gets an input, for
// example, still has an input list. Setting one of them back to absent afterwards is how a caller
// describes a missing field.
ModelSpec ModelSpec::Basic(std::string name, int32_t core_num) {
  ModelSpec spec;
  spec.name = std::move(name);
  ModelConfigSpec config;
  config.core_num = core_num;
  config.tile_num = 4;
  spec.model_config = config;
  spec.kernels.emplace();
  spec.weights.emplace();
  spec.workspaces.emplace();
  spec.inputs.emplace();
  spec.outputs.emplace();
  spec.quant_infos.emplace();
  spec.metadata.emplace();
  return spec;
}

namespace {

// Creates the list on first use, so the adders below also work on a spec whose list is absent.
template <typename T>
void Append(std::optional<std::vector<T>>& list, T item) {
  if (!list) {
    list.emplace();
  }
  list->push_back(std::move(item));
}

}  // namespace

ModelSpec& ModelSpec::Input(TensorSpec tensor) {
  Append(inputs, std::move(tensor));
  return *this;
}

ModelSpec& ModelSpec::Inputs(std::vector<TensorSpec> tensors) {
  for (TensorSpec& tensor : tensors) {
    Input(std::move(tensor));
  }
  return *this;
}

ModelSpec& ModelSpec::Output(TensorSpec tensor) {
  Append(outputs, std::move(tensor));
  return *this;
}

ModelSpec& ModelSpec::Outputs(std::vector<TensorSpec> tensors) {
  for (TensorSpec& tensor : tensors) {
    Output(std::move(tensor));
  }
  return *this;
}

ModelSpec& ModelSpec::Quant(QuantInfoSpec quant) {
  Append(quant_infos, std::move(quant));
  return *this;
}

ModelSpec& ModelSpec::Workspace(uint64_t size) {
  Append(workspaces, WorkspaceSpec{size});
  return *this;
}

ModelSpec& ModelSpec::Weights(WeightSectionSpec section) {
  Append(weights, std::move(section));
  return *this;
}

ModelSpec& ModelSpec::Kernel(KernelSpec kernel) {
  Append(kernels, std::move(kernel));
  return *this;
}

// Keeps a key from being added twice: the first entry with this key is replaced whole and keeps
// its position, and only an unknown key is appended.
ModelSpec& ModelSpec::Meta(const std::string& key, std::string value) {
  if (metadata) {
    for (KeyValueSpec& entry : *metadata) {
      if (entry.key == key) {
        entry = KeyValueSpec::Text(key, std::move(value));
        return *this;
      }
    }
  }
  Append(metadata, KeyValueSpec::Text(key, std::move(value)));
  return *this;
}

ModelSpec& ModelSpec::Target(std::string backend) { return Meta(kMetaTarget, std::move(backend)); }

// This is 64-bit FNV-1a: the XOR comes before the multiplication, which wraps modulo 2^64. Empty
// input returns the starting value. Changing a constant or the order changes every hash.
uint64_t ContentHash(const std::vector<uint8_t>& bytes) {
  uint64_t hash = 0xCBF29CE484222325ULL;
  for (uint8_t b : bytes) {
    hash ^= b;
    hash *= 0x100000001B3ULL;
  }
  return hash;
}

// Works on its own copy, so the caller's model is untouched unless it was moved in. Only the flag
// is set; the weight bytes stay in the spec.
ModelSpec StripWeights(ModelSpec spec) {
  if (spec.weights) {
    for (WeightSectionSpec& section : *spec.weights) {
      for (WeightSpec& weight : section.weights) {
        weight.stripped = true;
      }
    }
  }
  return spec;
}

}  // namespace vorn::tools
