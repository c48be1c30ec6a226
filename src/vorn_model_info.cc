#include "vorn_model_info.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <vector>

#include "vorn_check.h"
#include "vorn_json_reader.h"
#include "vorn_log.h"
#include "vorn_mmap.h"

namespace vorn::binary {
namespace {

constexpr const char* kDescriptionKeys[] = {"info", "input", "output", "quant_info", "mem_usage"};

// The generated accessors read scalars in place and the verifier checks
// their alignment relative to the first byte only, so bytes that do not
// start on an 8-byte boundary are read from an aligned copy.
class AlignedBytes {
 public:
  bool Init(const void* data, size_t size) {
    data_ = data;
    if (size == 0 || reinterpret_cast<uintptr_t>(data) % alignof(uint64_t) == 0) {
      return true;
    }
    const size_t words = size / sizeof(uint64_t) + 1;
    copy_.reset(new (std::nothrow) uint64_t[words]);
    if (copy_ == nullptr) {
      return false;
    }
    std::memcpy(copy_.get(), data, size);
    data_ = copy_.get();
    return true;
  }
  const void* data() const { return data_; }

 private:
  const void* data_ = nullptr;
  std::unique_ptr<uint64_t[]> copy_;
};

picojson::value ParseWithReaders(const void* data, size_t size) {
  const std::vector<std::shared_ptr<BinaryJsonReader>> readers = {std::make_shared<YmxReader>(),
                                                                  std::make_shared<YmxsReader>()};
  for (const auto& reader : readers) {
    if (reader->Parse(size == 0 ? nullptr : data, size)) {
      return reader->document_;
    }
  }
  return picojson::value();
}

}  // namespace

std::string LoadModelInfoFromMem(const void* data, size_t size) {
  VORN_CHECK_ERR(data, std::string());
  AlignedBytes bytes;
  VORN_CHECK_ERR(bytes.Init(data, size), std::string(), "no memory for an aligned copy of", size,
                 "bytes");
  const picojson::value document = ParseWithReaders(bytes.data(), size);

  picojson::object dump_jo;
  if (document.is<picojson::object>()) {
    const picojson::object& members = document.get<picojson::object>();
    for (const char* key : kDescriptionKeys) {
      const auto it = members.find(key);
      dump_jo[key] = it != members.end() ? it->second : picojson::value();
    }
  }
  VORN_CHECK_ERR(dump_jo.size() > 0, std::string(), "no model info");
  return picojson::value(std::move(dump_jo)).serialize(true);
}

std::string LoadModelInfoFromFile(const std::string& filename) {
  VORN_CHECK_ERR(std::filesystem::exists(filename), std::string(), "File not exist :", filename);
  // Lazy mode, whose range leaves the registry when the mapping closes at
  // the end of the call, before the view goes.
  ReadOnlyMMapFile file;
  VORN_CHECK_ERR(file.Init(filename), std::string());
  return LoadModelInfoFromMem(file.data(), file.size());
}

}  // namespace vorn::binary
