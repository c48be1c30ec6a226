/*
 * Joins the Buffer handle to the shared state that describes its memory. The factories differ in
 * how they fill the container: borrowed pointers get no deleter, host memory made here gets one,
 * lazy buffers get a function that allocates later, and device memory comes from a backend looked
 * up by name. Accessors forward to the state through a pointer that may be null. Failures are
 * reported by an empty buffer or a status, so a caller tests GetInitStatus() before using the
 * result.
 */
#include "vorn/vorn_buffer.h"

#include <cstdlib>
#include <locale>
#include <sstream>

#include "vorn_backend.h"
#include "vorn_buffer_impl.h"
#include "vorn_check.h"
#include "vorn_log.h"
#include "vorn_stream_impl.h"
#include "vorn_utils.h"

namespace vorn {

namespace {

// Deleter for memory from host::Malloc, used by the eager and the lazy host factory alike;
// borrowed memory must not be given it.
void FreeHostMemory(void* ptr) { std::free(ptr); }

// The device interface behind a user-supplied backend name, or null when the
// name is not registered, no interface exists or the device id is refused.
std::shared_ptr<binary::DeviceBase> LookupDeviceApi(const std::string& backend_name,
                                                    int device_id) {
  const std::string valid_name = binary::BackendFactory::GetValidBackendName(backend_name);
  binary::BackendFactory* factory = binary::BackendFactory::Instance();
  const std::string resolved = factory->ResolveBackendName(valid_name);
  std::shared_ptr<binary::DeviceBase> api = factory->GetDeviceAPI_(resolved);
  // The name is judged only after the lookup, so a name that came back empty is refused even if
  // the factory supplied an interface for it. The null test has to precede IsValidDevice, which is
  // called through the pointer.
  if (valid_name.empty() || api == nullptr || !api->IsValidDevice(device_id)) {
    return nullptr;
  }
  return api;
}

}  // namespace

// ---- Buffer ----------------------------------------------------------------

Buffer::Buffer() : pimpl_(std::make_shared<BufferImpl>()) {}
Buffer::Buffer(std::shared_ptr<BufferImpl> impl) : pimpl_(std::move(impl)) {}
// Copies share one BufferImpl: a stream set through one handle is seen through its copies, and the
// memory lives until the last of them is gone.
Buffer::Buffer(const Buffer& other) = default;
// Leaves `other` with a null pimpl_, which is why the accessors below test it and then answer like
// an empty buffer.
Buffer::Buffer(Buffer&& other) noexcept = default;
Buffer& Buffer::operator=(const Buffer& other) = default;
Buffer& Buffer::operator=(Buffer&& other) noexcept = default;
Buffer::~Buffer() = default;

uint64_t Buffer::Size() const { return pimpl_ ? pimpl_->Size() : 0; }

::vorn::Device Buffer::Device() const { return pimpl_ ? pimpl_->GetDevice() : Device::CPU; }

int Buffer::DeviceId() const { return pimpl_ ? pimpl_->DeviceId() : 0; }

// For a lazy buffer this call may allocate, and it gives null when that fails.
void* Buffer::Data() const { return pimpl_ ? pimpl_->GetData() : nullptr; }

Status Buffer::GetInitStatus() const {
  return pimpl_ ? pimpl_->GetStatus() : Status::UNINITIALIZED;
}

Buffer Buffer::CreateHostBuffer(uint64_t size, void* ptr) {
  if (ptr != nullptr) {
    // The null deleter leaves the memory with the caller, who must keep it valid for as long as
    // any handle or window uses it.
    auto container = std::make_unique<BufferContainer>(ptr, nullptr);
    Buffer buffer(
        std::make_shared<BufferImpl>(std::move(container), size, Device::CPU, 0, nullptr, false));
    VORN_LOG_TAG(kInfo, Buffer) << "Create Host Buffer with ptr, Size:" << size << " Ptr:" << ptr;
    return buffer;
  }
  void* memory = nullptr;
  const Status status = host::Malloc(&memory, size);
  // Starts as an empty buffer carrying the allocation's status, so a failed host::Malloc reaches
  // the caller through GetInitStatus().
  Buffer buffer = BufferImpl::Empty(status);
  if (status == Status::OK) {
    auto container = std::make_unique<BufferContainer>(memory, FreeHostMemory);
    buffer = Buffer(
        std::make_shared<BufferImpl>(std::move(container), size, Device::CPU, 0, nullptr, false));
  }
  VORN_LOG_TAG(kInfo, Buffer) << "Create Host Buffer with malloc, Size:" << size
                              << " Ptr:" << memory;
  return buffer;
}

Buffer Buffer::CreateDeviceBuffer(void* device_ptr, uint64_t size, int device_id,
                                  const std::string& backend_name) {
  std::shared_ptr<binary::DeviceBase> backend = LookupDeviceApi(backend_name, device_id);
  if (backend == nullptr) {
    return BufferImpl::Empty(Status::INVALID_ARGUMENT);
  }
  // The device memory stays the caller's, as with a host pointer: no deleter is set, and only the
  // interface reference is shared.
  auto container = std::make_unique<BufferContainer>(device_ptr, nullptr);
  return Buffer(std::make_shared<BufferImpl>(std::move(container), size, Device::ZRTL, device_id,
                                             std::move(backend), false));
}

Buffer Buffer::CreateDeviceBuffer(uint64_t size, int device_id, const std::string& backend_name,
                                  const std::string& buf_type) {
  std::shared_ptr<binary::DeviceBase> backend = LookupDeviceApi(backend_name, device_id);
  if (backend == nullptr) {
    return BufferImpl::Empty(Status::INVALID_ARGUMENT);
  }
  Buffer buffer;
  // The backend fills `buffer` in. A failure here yields UNINITIALIZED, whereas a refused name or
  // device id above yields INVALID_ARGUMENT.
  VORN_CHECK_ERR(
      binary::DeviceBase::CreateBuffer(backend, buffer, size, device_id, buf_type) == Status::OK,
      Buffer());
  return buffer;
}

// ---- Buffer::BufferImpl ----------------------------------------------------

Buffer::BufferImpl::BufferImpl() = default;

Buffer::BufferImpl::BufferImpl(std::unique_ptr<BufferContainer> container, uint64_t size,
                               ::vorn::Device device, int device_id,
                               std::shared_ptr<binary::DeviceBase> device_backend, bool lazy)
    : size_(size),
      container_(std::move(container)),
      device_(device),
      device_id_(device_id),
      status_(Status::OK),
      device_backend_(std::move(device_backend)) {
  if (lazy) {
    VORN_LOG_TAG(kInfo, Buffer) << "Create LazyBufferImpl Size:" << size_ << " Device:" << device_
                                << " Id:" << device_id_;
  } else {
    VORN_LOG_TAG(kInfo, Buffer) << "Create BufferImpl" << ToStr();
  }
}

// The container is still alive in this body, so the address can be logged. Members then die in
// reverse order of declaration: the reference to the device interface goes before the container
// runs its deleter, so a deleter that needs the interface must hold a reference of its own.
Buffer::BufferImpl::~BufferImpl() {
  if (container_ != nullptr) {
    VORN_LOG_TAG(kInfo, Buffer) << "Release BufferImpl" << ToStr();
  }
}

Buffer Buffer::BufferImpl::Empty(Status status) {
  auto impl = std::make_shared<BufferImpl>();
  impl->status_ = status;
  return Buffer(std::move(impl));
}

Buffer Buffer::BufferImpl::CreateLazyHostBuffer(uint64_t size) {
  // `size` is captured by value because the allocator runs at the first Data(), after this
  // function has returned. On failure the slot stays empty and the status travels back as an
  // integer, which LazyBufferContainer::Data() turns into a Status again.
  auto container =
      std::make_unique<LazyBufferContainer>([size](std::unique_ptr<BufferContainer>& slot) {
        void* memory = nullptr;
        const Status status = host::Malloc(&memory, size);
        if (status == Status::OK) {
          slot = std::make_unique<BufferContainer>(memory, FreeHostMemory);
        }
        return static_cast<int32_t>(status);
      });
  VORN_LOG_TAG(kInfo, Buffer) << "Create Lazy Host Buffer Size:" << size;
  return Buffer(
      std::make_shared<BufferImpl>(std::move(container), size, Device::CPU, 0, nullptr, true));
}

Buffer Buffer::BufferImpl::CreateLazyDeviceBuffer(uint64_t size, int device_id,
                                                  const std::string& backend_name,
                                                  const std::string& mem_type) {
  // The name and device id are checked now, not at the first Data(), so a bad argument shows at
  // creation; only the allocation is put off.
  std::shared_ptr<binary::DeviceBase> backend = LookupDeviceApi(backend_name, device_id);
  if (backend == nullptr) {
    return Empty(Status::INVALID_ARGUMENT);
  }
  Buffer buffer;
  VORN_CHECK_ERR(binary::DeviceBase::CreateLazyBuffer(backend, buffer, size, device_id, mem_type) ==
                     Status::OK,
                 Buffer());
  return buffer;
}

void* Buffer::BufferImpl::GetData() const {
  return container_ != nullptr ? container_->Data() : nullptr;
}

bool Buffer::BufferImpl::IsAllocated() const {
  return container_ != nullptr && container_->IsAllocated();
}

void* Buffer::BufferImpl::RawStream() const {
  return stream_.impl() ? stream_.impl()->GetRawStream() : nullptr;
}

// The stream is stored only after the checks pass, so a refused one leaves the previous stream in
// use. Host buffers fail the first check, as they carry no device interface.
Status Buffer::BufferImpl::SetStream(const Stream& stream) {
  VORN_CHECK_ERR(device_backend_ != nullptr, Status::ERR_UNDEFINED);
  VORN_CHECK_ERR(stream.impl() != nullptr, Status::ERR_UNDEFINED);
  VORN_CHECK_ERR(stream.impl()->CheckAndInit(device_backend_, device_id_) == Status::OK,
                 Status::ERR_UNDEFINED);
  stream_ = stream;
  VORN_LOG_TAG(kInfo, VORN) << "Buffer SetStream: " << stream_.impl()->GetRawStream();
  return Status::OK;
}

std::string Buffer::BufferImpl::ToStr() const {
  std::ostringstream os;
  // The classic locale keeps digit grouping out of the log: 1048576 is not written as 1,048,576
  // under a global locale that groups.
  os.imbue(std::locale::classic());
  if (container_ == nullptr) {
    os << "Data:invalid";
  } else {
    // IsAllocated() is asked first because Data() on a lazy container would allocate memory just
    // to print its address.
    const void* data = container_->IsAllocated() ? container_->Data() : nullptr;
    os << "Data:" << data;
  }
  os << " Size:" << size_ << " Device:" << DeviceToString(device_) << " Id:" << device_id_;
  return os.str();
}

}  // namespace vorn
