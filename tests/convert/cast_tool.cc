// Runs one conversion of the library on raw little-endian files, for the
// numpy cross-check:
//   vorn_cast_tool cast <src type> <dst type> <in> <out>
//   vorn_cast_tool quant|dequant <src type> <dst type> <shape> <block shape>
//                  <scales> <zero points> <in> <out>
// Types are named as DataTypeToString names them; shapes are comma-separated
// extents; scales and zero points are files of FLOAT32 values. The tensors
// are dense. Exit status 0 on success.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "vorn_convert.h"

namespace {

// Finds the type by formatting each value from 0 to 7 and comparing the text exactly, including
// case. This keeps the accepted names in step with DataTypeToString, but the bound has to grow
// with the list of types.
bool ParseType(const std::string& name, vorn::DataType* dtype) {
  for (int32_t value = 0; value < 8; ++value) {
    if (vorn::DataTypeToString(static_cast<vorn::DataType>(value)) == name) {
      *dtype = static_cast<vorn::DataType>(value);
      return true;
    }
  }
  std::cerr << "unknown type " << name << "\n";
  return false;
}

// Appends to `shape`, which callers pass in empty. Splitting at commas turns "2,3,4" into three
// extents, while "2,,4" has an empty part and is refused. An empty text yields no part and fails
// without a message.
bool ParseShape(const std::string& text, vorn::I64_VEC* shape) {
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    char* end = nullptr;
    const long long extent = std::strtoll(part.c_str(), &end, 10);
    // The end pointer rejects trailing characters, as in "4x". The check for an empty part is
    // still needed, because strtoll on an empty string leaves `end` at the terminator.
    if (part.empty() || *end != '\0') {
      std::cerr << "bad shape " << text << "\n";
      return false;
    }
    shape->push_back(extent);
  }
  return !shape->empty();
}

bool ReadFile(const std::string& path, std::vector<char>* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << path << "\n";
    return false;
  }
  // istreambuf_iterator reads raw characters. An istream_iterator would skip bytes that happen to
  // be whitespace and corrupt the tensor.
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool WriteFile(const std::string& path, const std::vector<char>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open also puts the stream in a failed state, so this one test covers both opening and
  // writing.
  return static_cast<bool>(out);
}

std::vector<float> AsFloats(const std::vector<char>& bytes) {
  // Rounds down to whole floats, so 10 bytes give 2 values. The memcpy avoids reading char storage
  // through a float pointer.
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

vorn::I64_VEC DenseStrides(const vorn::I64_VEC& shape, uint64_t element_size) {
  vorn::I64_VEC strides(shape.size());
  auto stride = static_cast<int64_t>(element_size);
  // Works from the last dimension outwards: shape {2, 3} with 4-byte elements gives strides {12,
  // 4}. Testing before the decrement ends the loop at 0 without an unsigned wrap being used as an
  // index.
  for (size_t d = shape.size(); d-- > 0;) {
    strides[d] = stride;
    stride *= shape[d];
  }
  return strides;
}

// Returns 2 for bad arguments or file errors and 1 when the library refuses the conversion, so a
// calling script can tell them apart.
int Cast(char** argv) {
  vorn::DataType src;
  vorn::DataType dst;
  std::vector<char> in;
  if (!ParseType(argv[2], &src) || !ParseType(argv[3], &dst) || !ReadFile(argv[4], &in)) {
    return 2;
  }
  // Counts whole source elements. CastWithType receives the full byte length and rounds down the
  // same way, so `out` has room for each result.
  const uint64_t count = in.size() / vorn::DataTypeSize(src);
  std::vector<char> out(count * vorn::DataTypeSize(dst));
  if (!vorn::CastWithType(src, dst, in.data(), out.data(), in.size())) {
    return 1;
  }
  return WriteFile(argv[5], out) ? 0 : 2;
}

int Blocks(bool quantise, char** argv) {
  vorn::DataType src;
  vorn::DataType dst;
  vorn::I64_VEC shape;
  vorn::I64_VEC block_shape;
  std::vector<char> scales;
  std::vector<char> zero_points;
  std::vector<char> in;
  // The operands run left to right and stop at the first failure, so a single message names the
  // argument at fault.
  if (!ParseType(argv[2], &src) || !ParseType(argv[3], &dst) || !ParseShape(argv[4], &shape) ||
      !ParseShape(argv[5], &block_shape) || !ReadFile(argv[6], &scales) ||
      !ReadFile(argv[7], &zero_points) || !ReadFile(argv[8], &in)) {
    return 2;
  }
  uint64_t count = 1;
  for (int64_t extent : shape) {
    count *= static_cast<uint64_t>(extent);
  }
  // BlockScaleAdd receives pointers and a shape but no buffer lengths, so a file that is too short
  // has to be caught here, before it is read past its end.
  if (in.size() != count * vorn::DataTypeSize(src)) {
    std::cerr << "input holds " << in.size() << " bytes, not " << count << " elements\n";
    return 2;
  }
  std::vector<char> out(count * vorn::DataTypeSize(dst));
  const vorn::I64_VEC src_strides = DenseStrides(shape, vorn::DataTypeSize(src));
  const vorn::I64_VEC dst_strides = DenseStrides(shape, vorn::DataTypeSize(dst));
  // Both instances have the same function type, so the direction is chosen once and the long call
  // is written once.
  const auto convert =
      quantise ? vorn::BlockScaleAdd<vorn::Quant> : vorn::BlockScaleAdd<vorn::Dequant>;
  if (!convert(src, dst, in.data(), out.data(), shape, src_strides, dst_strides, block_shape,
               AsFloats(scales), AsFloats(zero_points))) {
    return 1;
  }
  return WriteFile(argv[9], out) ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  // argc includes the program name and the command, so 6 means four further arguments and 10 means
  // eight. Checking it first keeps the argv indices in Cast and Blocks within range.
  if (command == "cast" && argc == 6) {
    return Cast(argv);
  }
  if ((command == "quant" || command == "dequant") && argc == 10) {
    return Blocks(command == "quant", argv);
  }
  std::cerr << "usage: vorn_cast_tool cast <src> <dst> <in> <out>\n"
               "       vorn_cast_tool quant|dequant <src> <dst> <shape> <block shape> <scales> "
               "<zero points> <in> <out>\n";
  return 2;
}
