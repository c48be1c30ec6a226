#include "vorn_buffer_container.h"

#include <mutex>

#include "vorn_log.h"

namespace vorn {

namespace {

// One lock for the first allocation of every lazy buffer of the process.
std::mutex& LazyAllocationMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

BufferContainer& BufferContainer::operator=(BufferContainer&& other) noexcept {
  if (this != &other) {
    if (deleter_) {
      deleter_(data_);
    }
    data_ = other.data_;
    deleter_ = std::move(other.deleter_);
    other.data_ = nullptr;
    other.deleter_ = nullptr;
  }
  return *this;
}

BufferContainer::~BufferContainer() {
  if (deleter_) {
    deleter_(data_);
  }
}

LazyBufferContainer::~LazyBufferContainer() = default;

void* LazyBufferContainer::Data() {
  if (allocated_.load(std::memory_order_acquire)) {
    return data_;
  }
  std::lock_guard<std::mutex> lock(LazyAllocationMutex());
  if (allocated_.load(std::memory_order_acquire)) {
    return data_;
  }
  std::unique_ptr<BufferContainer> slot;
  Status status = static_cast<Status>(allocator_(slot));
  // An allocator that reports success without a container has failed as well.
  if (status == Status::OK && slot == nullptr) {
    status = Status::ERR_UNDEFINED;
  }
  if (status != Status::OK) {
    VORN_LOG_TAG(kError, Buffer) << "LazyBuffer alloc failed:" << static_cast<int32_t>(status);
    return nullptr;
  }
  VORN_LOG_TAG(kInfo, Buffer) << "LazyBuffer alloc ptr:" << slot->Data();
  BufferContainer::operator=(std::move(*slot));
  allocated_.store(true, std::memory_order_release);
  return data_;
}

}  // namespace vorn
