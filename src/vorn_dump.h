#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "vorn/vorn_buffer.h"

namespace vorn {

// Debug dumps of raw bytes (kernel images, weights, outputs) into the
// directory named by DUMP_KERNEL_PATH; without it nothing is done at all.
// Names may come from model data, so every file stays inside the directory: a
// name with a path separator or ".." is flattened (with a warning).
class DumpConfig {
 public:
  // Made at the first call; a file-system error while making it reaches the
  // caller, and the next call tries again.
  static DumpConfig& Instance();

  bool Enabled() const { return enabled_; }
  // DUMP_CONSTANT was set, whatever its value.
  bool DumpConstants() const { return dump_constants_; }
  const std::string& Directory() const { return directory_; }

  // Writes `size` bytes to <directory>/<name>.bin; failures leave no trace but
  // a missing or short file.
  void DumpToFile(const std::string& name, const void* data, uint64_t size);
  // Dumps the buffer's bytes as <name><n>.bin, n a running number shared by
  // the whole process. Device buffers are read back to the host first.
  void DumpBuffer(const Buffer& buffer, const std::string& name);

 private:
  DumpConfig();

  bool enabled_ = false;
  bool dump_constants_ = false;
  std::string params_txt_path_;
  std::string params_bin_path_;
  std::string directory_;
  std::atomic<uint64_t> file_counter_{0};
};

// `name` with every path separator, NUL byte and ".." turned into '_', so
// that it names a file inside the dump directory.
std::string DumpFileName(const std::string& name);

}  // namespace vorn
