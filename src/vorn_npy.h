#pragma once

// A writer of NumPy's NPY format (version 1.0, or 2.0 for headers too long for
// a 16-bit length).

#include <cstdint>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace vorn::npy {

// FLOAT16 data: the bits are written as they are.
struct float16_t {
  uint16_t bits;
};

// An element descriptor: "<f4" is little-endian, floating point, 4 bytes;
// '|' marks 1-byte types, whose byte order does not matter.
struct DType {
  char byteorder;
  char kind;
  unsigned int itemsize;

  std::string str() const;
};

// The descriptor of every element type the writer knows, by type.
extern const std::unordered_map<std::type_index, DType> DtypeMap;

template <typename T>
struct NpyData {
  std::vector<T> data;
  std::vector<uint32_t> shape;
  bool fortran_order = false;
};

// "(4,)" for one dimension, "(2, 3)" for more, "()" for none.
std::string WriteTuple(const std::vector<uint32_t>& shape);
// "{'descr': '<f4', 'fortran_order': False, 'shape': (4,), }".
std::string WriteHeaderDict(const std::string& descr, bool fortran_order,
                            const std::vector<uint32_t>& shape);
// Magic, version, header length, the dictionary padded with spaces and a
// newline so that the data start at a multiple of 16 bytes.
std::string WriteHeader(const DType& dtype, bool fortran_order, const std::vector<uint32_t>& shape);

// The header, then the product of the shape's values elements as they lie in
// memory. Throws std::out_of_range for an element type without descriptor and
// std::length_error when `d` holds fewer elements than its shape counts.
template <typename T>
void WriteNpy(std::ostream& out, const NpyData<T>& d) {
  const DType& dtype = DtypeMap.at(std::type_index(typeid(T)));
  uint64_t count = 1;
  for (const uint32_t extent : d.shape) {
    count *= extent;
  }
  if (count > d.data.size()) {
    throw std::length_error("npy: shape counts more elements than the data hold");
  }
  const std::string header = WriteHeader(dtype, d.fortran_order, d.shape);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  out.write(reinterpret_cast<const char*>(d.data.data()),
            static_cast<std::streamsize>(count * sizeof(T)));
}

// Creates or truncates `path` and writes `d` to it. Throws std::runtime_error
// when the file cannot be opened ("io error: failed to open a file.") or not
// completely written ("io error: failed to write a file.").
template <typename T>
void WriteNpy(const std::string& path, const NpyData<T>& d) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    throw std::runtime_error("io error: failed to open a file.");
  }
  WriteNpy(static_cast<std::ostream&>(out), d);
  out.close();
  if (!out) {
    throw std::runtime_error("io error: failed to write a file.");
  }
}

}  // namespace vorn::npy
