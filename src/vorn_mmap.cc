/*
 * Maps a model file read-only and manages what hangs on the mapping: the entry in the lazy range
 * registry or the prefetch thread. Both depend on the view, so closing ends them before the view
 * is unmapped. The free functions work on bare addresses and ask the registry whether these belong
 * to a live lazy mapping before pages are discarded.
 */
#include "vorn_mmap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "vorn_check.h"
#include "vorn_lazy_range_registry.h"
#include "vorn_log.h"

namespace vorn {
namespace {

constexpr int kInvalidHandle = -1;
constexpr uint64_t kPrefetchThreshold = 0x40000000;
constexpr uint64_t kPrefetchStride = 4096;

// Reads one 32-bit word per 4 KiB page; the reads are volatile so that they
// happen whether or not the sum is ever logged.
void PrefetchPages(const std::atomic<bool>* stop, uint64_t size, const uint8_t* view) {
  const volatile uint32_t* words = reinterpret_cast<const volatile uint32_t*>(view);
  const uint64_t word_count = size / sizeof(uint32_t);
  // The index counts words, so a page is 4096 / 4 = 1024 steps.
  const uint64_t word_stride = kPrefetchStride / sizeof(uint32_t);
  uint64_t sum = 0;
  for (uint64_t index = 0; index < word_count; index += word_stride) {
    sum += words[index];
    // Checked after every page, so that Close waits for little more than one page read.
    if (stop->load(std::memory_order_relaxed)) {
      return;
    }
  }
  VORN_LOG(kInfo) << sum;
}

}  // namespace

struct ReadOnlyMMapFile::Impl {
  ~Impl() { Close(); }

  bool Init(const std::string& path, bool is_lazy_memory) {
    VORN_LOG_TAG(kInfo, MMAP) << "mmap file " << path << " is_lazy_memory " << is_lazy_memory;
    // Lets the same object be opened again: the former mapping, thread and registration go first.
    Close();
    const int h_file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    VORN_CHECK_ERR(h_file != kInvalidHandle, false, "CreateFileA failed: ", path);
    file_ = h_file;
    struct stat info {};
    // An empty file is refused here, since mmap fails for a length of 0.
    if (::fstat(file_, &info) != 0 || info.st_size <= 0) {
      Close();
      return false;
    }
    size_ = static_cast<uint64_t>(info.st_size);
    ::posix_fadvise(file_, 0, 0, POSIX_FADV_SEQUENTIAL);
    void* view = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, file_, 0);
    if (view == MAP_FAILED) {
      Close();
      return false;
    }
    view_ = static_cast<uint8_t*>(view);
    if (is_lazy_memory) {
      Register();
    }
    return true;
  }

  void StartPrefetch() {
    // Cleared before the thread starts; otherwise the thread would see the flag set and quit after
    // its first page. The thread keeps a pointer to `stop_`, which stays valid when the owning
    // object is moved because Impl itself stays where it is on the heap.
    stop_.store(false);
    prefetch_ = std::thread(PrefetchPages, &stop_, size_, view_);
  }

  // The thread is joined before the unmapping, as it would otherwise read addresses that are gone.
  // The fields return to their initial values at the end, so a second call finds nothing to
  // release.
  void Close() {
    stop_.store(true);
    if (prefetch_.joinable()) {
      prefetch_.join();
    }
    if (registered_) {
      // Out of the registry before the view goes, so that no page of a later
      // mapping at these addresses is ever discarded.
      const uint64_t begin = reinterpret_cast<uint64_t>(view_);
      VORN_LOG_TAG(kInfo, MMAP) << "Removing address range: " << std::hex << begin << " - "
                                << begin + size_;
      LazyRangeRegistry::Instance().Remove(begin, begin + size_);
      registered_ = false;
    }
    if (view_ != nullptr) {
      ::munmap(view_, size_);
    }
    if (file_ != kInvalidHandle) {
      ::close(file_);
    }
    file_ = kInvalidHandle;
    view_ = nullptr;
    size_ = 0;
  }

  std::thread prefetch_;
  std::atomic<bool> stop_{true};
  int file_ = kInvalidHandle;
  uint8_t* view_ = nullptr;
  uint64_t size_ = 0;
  bool registered_ = false;

 private:
  void Register() {
    // Close rebuilds the same pair from `view_` and `size_` to remove the entry, so neither may
    // change while the range is registered.
    const uint64_t begin = reinterpret_cast<uint64_t>(view_);
    VORN_LOG_TAG(kInfo, MMAP) << "Adding address range: " << std::hex << begin << " - "
                              << begin + size_;
    LazyRangeRegistry::Instance().Add(begin, begin + size_);
    registered_ = true;
  }
};

ReadOnlyMMapFile::ReadOnlyMMapFile() : impl_(std::make_unique<Impl>()) {}

ReadOnlyMMapFile::~ReadOnlyMMapFile() = default;

ReadOnlyMMapFile::ReadOnlyMMapFile(ReadOnlyMMapFile&& other) noexcept = default;

// A moved-from object has no Impl: it reports a null view and size 0, and Init or InitOpt gives it
// a new one.
ReadOnlyMMapFile& ReadOnlyMMapFile::operator=(ReadOnlyMMapFile&& other) noexcept {
  if (this != &other) {
    impl_.reset();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

bool ReadOnlyMMapFile::Init(const std::string& path) {
  if (!impl_) {
    impl_ = std::make_unique<Impl>();
  }
  return impl_->Init(path, true);
}

bool ReadOnlyMMapFile::InitOpt(const std::string& path) {
  if (!impl_) {
    impl_ = std::make_unique<Impl>();
  }
  const bool mapped = impl_->Init(path, false);
  if (mapped && impl_->size_ > kPrefetchThreshold) {
    impl_->StartPrefetch();
  }
  return mapped;
}

uint8_t* ReadOnlyMMapFile::data() { return impl_ ? impl_->view_ : nullptr; }

const uint8_t* ReadOnlyMMapFile::data() const { return impl_ ? impl_->view_ : nullptr; }

uint64_t ReadOnlyMMapFile::size() const { return impl_ ? impl_->size_ : 0; }

bool ReadOnlyMMapFile::ok() const { return data() != nullptr || size() == 0; }

// The answer may be outdated once it returns, because the lock is released by then; MarkUnused
// therefore checks and discards under one lock.
bool IsLazyAddress(uint64_t address, uint64_t size) {
  return LazyRangeRegistry::Instance().Contains(address, size);
}

void MarkUnused(uint64_t address, uint64_t size) {
  VORN_LOG_TAG(kInfo, MMAP) << "Marking unused: " << std::hex << address << " - " << address + size;
  if (size == 0) {
    return;
  }
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  // With 4096-byte pages, address 0x12ff0 and size 0x20 give start 0x12000; 0xff0 + 0x20 = 4112
  // bytes from there round up to a length of 8192, as the range touches two pages. The mask relies
  // on the page size being a power of two.
  const uint64_t start = address & ~(page - 1);
  const uint64_t length = (address - start + size + page - 1) & ~(page - 1);
  // The rounded pages stay inside the view: a view starts on a page and the
  // mapping covers its last page whole.
  const bool discarded = LazyRangeRegistry::Instance().RunIfContained(
      address, size, [&] { ::madvise(reinterpret_cast<void*>(start), length, MADV_DONTNEED); });
  if (!discarded) {
    VORN_LOG_TAG(kWarn, MMAP) << "Not in a lazily mapped file, pages kept: " << std::hex << address
                              << " - " << address + size;
  }
}

void AdviseRange(uint64_t /*address*/, uint64_t /*size*/) {}

}  // namespace vorn
