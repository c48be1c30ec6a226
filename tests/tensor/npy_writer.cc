// Saves host tensors of every data type and layout with Tensor::Save into the
// directory given as the only argument, next to the raw bytes of each
// tensor's buffer, and lists them in "cases.txt" as "<name> <data type>"
// lines for check_npy.py.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "vorn/vorn_tensor.h"

namespace {

using vorn::DataType;
using vorn::Tensor;
using vorn::TensorInfo;

struct Case {
  std::string name;
  DataType dtype;
  std::vector<int64_t> shape;
  std::vector<int64_t> stride;
  size_t span;
  uint64_t size;  // 0: the description's MemSize
};

// Bytes that differ from their neighbours and, for the floating types, include
// infinities, NaNs and subnormals.
void Fill(const Tensor& tensor) {
  auto* bytes = static_cast<uint8_t*>(tensor.Data());
  uint32_t state = 0x9E3779B9U;
  for (uint64_t i = 0; i < tensor.Buffer().Size(); ++i) {
    state = state * 1664525U + 1013904223U;
    bytes[i] = static_cast<uint8_t>(state >> 24);
  }
}

bool WriteRaw(const std::string& path, const Tensor& tensor) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(tensor.Data()),
            static_cast<std::streamsize>(tensor.Buffer().Size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const Case cases[] = {
      {"int8", vorn::INT8, {3, 5}, {}, 0, 0},
      {"uint8", vorn::UINT8, {1000000}, {}, 0, 0},
      {"int16", vorn::INT16, {2, 3, 4}, {}, 0, 0},
      {"uint16", vorn::UINT16, {7}, {}, 0, 0},
      {"int32", vorn::INT32, {4, 4}, {}, 0, 0},
      {"uint32", vorn::UINT32, {5}, {}, 0, 0},
      {"float16", vorn::FLOAT16, {64, 64}, {}, 0, 0},
      {"float32", vorn::FLOAT32, {3, 7}, {}, 0, 0},
      {"float16_strided", vorn::FLOAT16, {3, 5}, {16, 2}, 0, 0},
      {"int32_transposed", vorn::INT32, {3, 4}, {4, 12}, 0, 0},
      {"uint16_span", vorn::UINT16, {2, 3}, {}, 5, 0},
      {"float32_ten_bytes", vorn::FLOAT32, {2}, {}, 0, 10},
      {"uint32_empty", vorn::UINT32, {0}, {}, 0, 0},
  };
  std::ofstream list(dir + "/cases.txt", std::ios::trunc);
  for (const Case& c : cases) {
    const TensorInfo info = TensorInfo::CreateNDInfo(c.shape, c.dtype, c.stride, c.span);
    const Tensor tensor = Tensor::CreateHostTensor(info, c.size);
    if (tensor.GetInitStatus() != vorn::OK) {
      std::fprintf(stderr, "%s: tensor not made\n", c.name.c_str());
      return 1;
    }
    Fill(tensor);
    if (tensor.Save(dir + "/" + c.name + ".npy") != vorn::OK ||
        !WriteRaw(dir + "/" + c.name + ".bin", tensor)) {
      std::fprintf(stderr, "%s: not written\n", c.name.c_str());
      return 1;
    }
    list << c.name << ' ' << vorn::DataTypeToString(c.dtype) << '\n';
  }
  return list ? 0 : 1;
}
