/*
 * Turns the library's enums into names and byte sizes. Data types go through one table indexed by
 * enum value, so the size, the name and the unknown test agree on which types exist; formats and
 * devices use switches. The stream operators print what the string functions return.
 */
#include "vorn/vorn_types.h"

#include <iterator>
#include <limits>

#include "vorn_log.h"

namespace vorn {
namespace {

struct DataTypeEntry {
  const char* name;
  uint64_t size;
};

// Entries must stand in the order of the DataType values, because the value itself is the index.
constexpr DataTypeEntry kDataTypes[] = {
    {"INT8", 1},  {"UINT8", 1},  {"INT16", 2},   {"UINT16", 2},
    {"INT32", 4}, {"UINT32", 4}, {"FLOAT16", 2}, {"FLOAT32", 4},
};
constexpr const char* kUnknown = "Unknown";

const DataTypeEntry* FindDataType(DataType dtype) {
  // A negative value becomes a large unsigned one, so the single bound check below rejects it too.
  const auto index = static_cast<uint32_t>(dtype);
  return index < std::size(kDataTypes) ? &kDataTypes[index] : nullptr;
}

}  // namespace

uint64_t DataTypeSize(DataType dtype) {
  const DataTypeEntry* entry = FindDataType(dtype);
  if (entry == nullptr) {
    VORN_LOG_TAG(kError, VORN) << "Unknown DataType: " << static_cast<int32_t>(dtype);
    return std::numeric_limits<uint64_t>::max();
  }
  return entry->size;
}

bool IsUnknownDataType(DataType dtype) { return FindDataType(dtype) == nullptr; }

std::string DataTypeToString(DataType dtype) {
  const DataTypeEntry* entry = FindDataType(dtype);
  return entry != nullptr ? entry->name : kUnknown;
}

std::string DataFmtToString(DataFmt format) {
  switch (format) {
    case YUV420SP: return "YUV420SP";
    case YUV422SP: return "YUV422SP";
    case YUV444SP: return "YUV444SP";
    case ND: return "ND";
  }
  return kUnknown;
}

std::string DeviceToString(Device device) {
  switch (device) {
    case CPU: return "CPU";
    case ZRTL: return "ZRTL";
    // These devices have no name of their own and print as "Unknown".
    case DEV_INNER:
    case COMPND:
    case BLOCKND: break;
  }
  return kUnknown;
}

std::ostream& operator<<(std::ostream& os, const DataType& dtype) {
  return os << DataTypeToString(dtype);
}

std::ostream& operator<<(std::ostream& os, const DataFmt& format) {
  return os << DataFmtToString(format);
}

std::ostream& operator<<(std::ostream& os, const Device& device) {
  return os << DeviceToString(device);
}

}  // namespace vorn
