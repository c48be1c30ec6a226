/*
 * Builds the text and framing that precede the elements in an NPY file. WriteHeader turns
 * descriptor and shape into a dictionary and wraps it with magic, version, length and padding; the
 * WriteNpy templates then put the raw elements behind it. The functions keep no state, and the
 * table they share is constant.
 */
#include "vorn_npy.h"

#include <cstdint>
#include <locale>
#include <sstream>

namespace vorn::npy {

namespace {

constexpr char kMagic[] = "\x93NUMPY";
// Drops the literal's terminating NUL, which leaves 6 bytes.
constexpr size_t kMagicSize = sizeof(kMagic) - 1;
// Magic, two version bytes and the newline; the length field comes on top.
constexpr size_t kFixedBytes = kMagicSize + 2 + 1;
// At 65025 this stays far enough below 65535 that padding and newline still fit a 16-bit length.
constexpr size_t kVersion1Limit = size_t{255} * 255;
constexpr size_t kDataAlignment = 16;

void AppendLittleEndian(std::string& out, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) {
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
}

}  // namespace

const std::unordered_map<std::type_index, DType> DtypeMap = {
    {std::type_index(typeid(int8_t)), {'|', 'i', 1}},
    {std::type_index(typeid(uint8_t)), {'|', 'u', 1}},
    {std::type_index(typeid(int16_t)), {'<', 'i', 2}},
    {std::type_index(typeid(uint16_t)), {'<', 'u', 2}},
    {std::type_index(typeid(int32_t)), {'<', 'i', 4}},
    {std::type_index(typeid(uint32_t)), {'<', 'u', 4}},
    {std::type_index(typeid(float16_t)), {'<', 'f', 2}},
    {std::type_index(typeid(float)), {'<', 'f', 4}},
};

std::string DType::str() const {
  std::ostringstream os;
  os.imbue(std::locale::classic());
  os << byteorder << kind << itemsize;
  return os.str();
}

std::string WriteTuple(const std::vector<uint32_t>& shape) {
  std::ostringstream os;
  // A global locale with digit grouping could turn 1000 into "1,000", which reads as two
  // dimensions.
  os.imbue(std::locale::classic());
  os << '(';
  for (size_t i = 0; i < shape.size(); ++i) {
    os << (i == 0 ? "" : ", ") << shape[i];
  }
  os << (shape.size() == 1 ? ",)" : ")");
  return os.str();
}

std::string WriteHeaderDict(const std::string& descr, bool fortran_order,
                            const std::vector<uint32_t>& shape) {
  return "{'descr': '" + descr + "', 'fortran_order': " + (fortran_order ? "True" : "False") +
         ", 'shape': " + WriteTuple(shape) + ", }";
}

std::string WriteHeader(const DType& dtype, bool fortran_order,
                        const std::vector<uint32_t>& shape) {
  const std::string dict = WriteHeaderDict(dtype.str(), fortran_order, shape);
  const bool version1 = dict.size() + kFixedBytes + 2 < kVersion1Limit;
  const size_t length_bytes = version1 ? 2 : 4;
  const size_t unpadded = dict.size() + kFixedBytes + length_bytes;
  // Lies between 1 and 16, never 0. For float and shape {4}, 57 + 9 + 2 = 68 and 68 % 16 = 4, so
  // 12 spaces bring the header to 80 bytes.
  const size_t padding = kDataAlignment - unpadded % kDataAlignment;
  std::string header(kMagic, kMagicSize);
  header.push_back(static_cast<char>(version1 ? 1 : 2));
  header.push_back(0);
  // The length counts dictionary, padding and newline: 57 + 12 + 1 = 70 in that case.
  AppendLittleEndian(header, dict.size() + padding + 1, length_bytes);
  header += dict;
  header.append(padding, ' ');
  header.push_back('\n');
  return header;
}

}  // namespace vorn::npy
