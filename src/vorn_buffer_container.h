#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "vorn/vorn_status.h"

namespace vorn {

// The memory behind a buffer: a data pointer and the deleter that frees it
// when the container dies. Device implementations hand their allocations back
// in one of these with their own deleter.
class BufferContainer {
 public:
  using Deleter = std::function<void(void*)>;

  BufferContainer() = default;
  BufferContainer(void* data, Deleter deleter) : data_(data), deleter_(std::move(deleter)) {}
  BufferContainer(const BufferContainer&) = delete;
  BufferContainer& operator=(const BufferContainer&) = delete;
  // Takes the other's pointer and deleter; the other then frees nothing.
  BufferContainer& operator=(BufferContainer&& other) noexcept;
  // Calls the deleter whenever one is set, also for a null pointer.
  virtual ~BufferContainer();

  virtual void* Data() { return data_; }
  virtual bool IsAllocated() const { return true; }

 protected:
  void* data_ = nullptr;
  Deleter deleter_;
};

// A container that allocates through its allocator at the first Data(). All
// lazy containers of the process share one allocation mutex, held while the
// allocator runs; once allocated, Data() costs one atomic load.
class LazyBufferContainer : public BufferContainer {
 public:
  using Allocator = std::function<int32_t(std::unique_ptr<BufferContainer>& slot)>;

  explicit LazyBufferContainer(Allocator allocator) : allocator_(std::move(allocator)) {}
  ~LazyBufferContainer() override;

  // Null while the allocation fails; the next call tries again.
  void* Data() override;
  bool IsAllocated() const override { return allocated_.load(std::memory_order_acquire); }

 private:
  Allocator allocator_;
  std::atomic<bool> allocated_{false};
};

}  // namespace vorn
