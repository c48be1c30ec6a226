#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vorn {

// A whole model file mapped read-only for as long as the object lives.
// Lazy mode registers the view's range so that the weight loader may hand
// the pages of uploaded weights back to the system; plain mode starts a
// thread that reads one word of every page of a file above 1 GiB, so that
// the loader finds the file in memory.
class ReadOnlyMMapFile {
 public:
  ReadOnlyMMapFile();
  ~ReadOnlyMMapFile();
  ReadOnlyMMapFile(ReadOnlyMMapFile&& other) noexcept;
  // Closes the own mapping first.
  ReadOnlyMMapFile& operator=(ReadOnlyMMapFile&& other) noexcept;
  ReadOnlyMMapFile(const ReadOnlyMMapFile&) = delete;
  ReadOnlyMMapFile& operator=(const ReadOnlyMMapFile&) = delete;

  // Lazy mode.
  bool Init(const std::string& path);
  // Plain mode, with the prefetch thread for files larger than 1 GiB.
  bool InitOpt(const std::string& path);

  uint8_t* data();
  const uint8_t* data() const;
  uint64_t size() const;
  // True when a view exists or the size is 0.
  bool ok() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// True when every byte of [address, address + size) lies in the view of a
// file that is mapped in lazy mode right now.
bool IsLazyAddress(uint64_t address, uint64_t size = 1);

// Gives the pages that hold [address, address + size) back to the system.
// The range is rounded outward to whole pages, which is harmless only for a
// read-only file view: a range that does not lie in a lazily mapped file is
// refused with a warning.
void MarkUnused(uint64_t address, uint64_t size);

// A hook for access-pattern advice on a lazily mapped range; it does nothing.
void AdviseRange(uint64_t address, uint64_t size);

}  // namespace vorn
