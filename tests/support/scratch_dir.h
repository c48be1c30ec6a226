#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorn::testing {

// A fresh directory under the test temp dir, removed with everything in it
// when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  // Writes `bytes` to `name` and returns its path.
  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) const;
  // A sparse file of `size` bytes (all zero, no blocks allocated).
  std::string WriteSparse(const std::string& name, uint64_t size) const;
  // Makes `relative` (and its parents) as a directory; returns its path.
  std::string MakeDir(const std::string& relative) const;
  // Writes a one-line file at `relative`, making its parents; returns its path.
  std::string Touch(const std::string& relative) const;

 private:
  std::string path_;
};

}  // namespace vorn::testing
