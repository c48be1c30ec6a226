/*
 * Simulates a multi-device accelerator in host memory, so buffers, copies and streams can be
 * exercised without hardware. CreateBuffer keeps a byte vector in a map under an invented address
 * and wraps that address in a container; the copy methods turn the address back into a host
 * pointer through Resolve, which also notes misuse. Streams are plain numbers held in a set.
 * Buffer creation, copies and stream operations take the one mutex in State, ask Injected whether
 * to fail, do their work and append a FakeCall, so the call list follows the order in which they
 * got the lock.
 */
#include "fake_device.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "vorn_buffer_impl.h"

namespace vorn::testing {

namespace {

// Non-canonical x86-64 addresses: dereferencing one faults at once. Each
// fake gets ranges of its own, so no fake can resolve another's addresses.
constexpr uint64_t kMemoryBase = 0x4000000000000000ULL;
constexpr uint64_t kStreamBase = 0x5000000000000000ULL;
// Each instance owns 2^40 bytes of address space: instance 1 hands out memory from
// 0x4000010000000000. Memory ranges would run into the stream ranges only after 2^20 instances.
constexpr int kInstanceShift = 40;
constexpr uint64_t kPage = 4096;

// Atomic because devices may be constructed on several threads and two of them must not share a
// number.
std::atomic<uint64_t> next_instance{0};

struct Allocation {
  std::vector<uint8_t> bytes;
  int device_id = 0;
  std::string buf_type;
};

// One FailOn rule. `seen` counts the calls made since the rule was set, and Injected compares it
// with `after` and `times`; a negative `times` means no upper limit.
struct Injection {
  Status status = Status::OK;
  int after = 0;
  int times = 0;
  int seen = 0;
};

uint64_t ToAddress(const void* ptr) { return reinterpret_cast<uint64_t>(ptr); }

FakeCall MakeCall(FakeOp op) {
  FakeCall call;
  call.op = op;
  return call;
}

}  // namespace

const char* FakeOpName(FakeOp op) {
  // There is no default label, so a compiler can warn when a new enumerator lacks a name; the
  // return below the switch serves values outside the enumeration.
  switch (op) {
    case FakeOp::kCreateBuffer: return "CreateBuffer";
    case FakeOp::kFreeBuffer: return "FreeBuffer";
    case FakeOp::kDeviceToHost: return "DeviceToHost";
    case FakeOp::kHostToDevice: return "HostToDevice";
    case FakeOp::kDeviceToDevice: return "DeviceToDevice";
    case FakeOp::kCreateStream: return "CreateStream";
    case FakeOp::kDestroyStream: return "DestroyStream";
    case FakeOp::kSynchronizeStream: return "SynchronizeStream";
    case FakeOp::kYieldStream: return "YieldStream";
  }
  return "Unknown";
}

// Kept apart from the FakeDevice so that deleters of its memory stay valid
// after the device object itself is gone (a buffer drops its device interface
// before its container).
struct FakeDevice::State {
  mutable std::mutex mutex;
  int64_t device_num = 2;
  std::set<std::string> buf_types{"", "reserved"};
  std::map<std::string, Status> failing_buf_types;
  std::map<FakeOp, Injection> injections;
  std::chrono::microseconds allocation_delay{0};

  // Keyed by start address. Ranges never overlap, because CreateBuffer only moves next_address
  // forward and a freed address is not handed out again, so a stale address cannot reach a newer
  // allocation.
  std::map<uint64_t, Allocation> memory;
  uint64_t next_address = kMemoryBase;
  size_t total_allocations = 0;
  std::set<uint64_t> streams;
  // The next handle to give out. Handles are compared as numbers and point to nothing.
  uint64_t next_stream = kStreamBase;

  std::vector<FakeCall> calls;
  std::vector<std::string> violations;

  // The allocation holding [address, address + size), with the offset of
  // `address` inside it; null when there is none.
  Allocation* Find(uint64_t address, uint64_t size, uint64_t* offset) {
    // upper_bound gives the first allocation starting after `address`, so the one before it is the
    // only candidate that can hold the address. If there is none before it, the address lies below
    // every live allocation.
    auto iter = memory.upper_bound(address);
    if (iter == memory.begin()) {
      return nullptr;
    }
    --iter;
    const uint64_t start = iter->first;
    const uint64_t length = iter->second.bytes.size();
    const uint64_t at = address - start;
    // Testing `at` first keeps `length - at` from wrapping, and comparing `size` with the
    // remainder avoids an overflowing sum. With a length of 16 and `at` of 12, a size of 4 fits
    // and 5 does not. `at` equal to `length` passes for size 0 only, which Owns relies on.
    if (at > length || size > length - at) {
      return nullptr;
    }
    *offset = at;
    return &iter->second;
  }

  // Turns a device address plus offset into a host pointer for a copy, or records a violation
  // prefixed with `what` and returns null. The caller must hold the mutex and use the pointer
  // before releasing it, since a free on another thread destroys the bytes.
  uint8_t* Resolve(uint64_t address, uint64_t extra, int64_t size, const char* what) {
    if (size < 0) {
      violations.push_back(std::string(what) + ": negative size");
      return nullptr;
    }
    if (size == 0) {
      violations.push_back(std::string(what) + ": byte count 0 (read as the whole buffer)");
      return nullptr;
    }
    // Without this test a huge offset could wrap round to a low sum and be looked up as if it were
    // a real address.
    if (extra > UINT64_MAX - address) {
      violations.push_back(std::string(what) + ": address + offset wraps");
      return nullptr;
    }
    uint64_t at = 0;
    Allocation* allocation = Find(address + extra, static_cast<uint64_t>(size), &at);
    if (allocation == nullptr) {
      violations.push_back(std::string(what) + ": range outside every allocation");
      return nullptr;
    }
    return allocation->bytes.data() + at;
  }
};

FakeDevice::FakeDevice(int64_t device_num) : state_(std::make_shared<State>()) {
  const uint64_t instance = next_instance.fetch_add(1);
  state_->device_num = device_num;
  state_->next_address = kMemoryBase + (instance << kInstanceShift);
  state_->next_stream = kStreamBase + (instance << kInstanceShift);
}

FakeDevice::~FakeDevice() = default;

// Advances the counter for `op` and returns the status to report. The caller must hold the mutex
// and call this once per operation, because each call uses up one step. With after = 1 and times =
// 2, index 0 passes, 1 and 2 fail, and 3 onwards pass again.
Status FakeDevice::Injected(FakeOp op) {
  auto iter = state_->injections.find(op);
  if (iter == state_->injections.end()) {
    return Status::OK;
  }
  Injection& injection = iter->second;
  const int index = injection.seen++;
  if (index < injection.after) {
    return Status::OK;
  }
  if (injection.times >= 0 && index >= injection.after + injection.times) {
    return Status::OK;
  }
  return injection.status;
}

Status FakeDevice::CreateBuffer(std::unique_ptr<BufferContainer>& container, uint64_t size,
                                int device_id, const std::string& buf_type) {
  std::chrono::microseconds delay;
  {
    // The delay is copied under the lock but slept through without it, so other threads can enter
    // the device meanwhile; sleeping with the mutex held would serialize the very calls that are
    // meant to overlap.
    std::lock_guard<std::mutex> lock(state_->mutex);
    delay = state_->allocation_delay;
  }
  if (delay.count() > 0) {
    std::this_thread::sleep_for(delay);
  }
  std::lock_guard<std::mutex> lock(state_->mutex);
  FakeCall call = MakeCall(FakeOp::kCreateBuffer);
  call.device_id = device_id;
  call.size = static_cast<int64_t>(size);
  call.buf_type = buf_type;
  // The first failure found decides the status: an injected one, then a failing buffer type, then
  // an unaccepted type, then a bad device id or a size above 4 GiB. On failure the container is
  // left untouched, but the call is still recorded.
  Status status = Injected(FakeOp::kCreateBuffer);
  auto failing = state_->failing_buf_types.find(buf_type);
  if (status == Status::OK && failing != state_->failing_buf_types.end()) {
    status = failing->second;
  }
  if (status == Status::OK && state_->buf_types.count(buf_type) == 0) {
    status = Status::INVALID_ARGUMENT;
  }
  if (status == Status::OK &&
      (device_id < 0 || device_id >= state_->device_num || size > (1ULL << 32))) {
    status = Status::RESOURCE_EXHAUSTED;
  }
  if (status == Status::OK) {
    const uint64_t address = state_->next_address;
    // Rounds the size up to whole pages and adds one unused page, so a run past the end lands in a
    // gap and not in the next buffer. A size of 5000 advances the address by 8192 + 4096 = 12288;
    // a size of 0 still advances it by 4096, which keeps addresses unique.
    state_->next_address += (size + kPage - 1) / kPage * kPage + kPage;
    Allocation& allocation = state_->memory[address];
    // New memory is filled with 0xA5, so bytes that were never written do not read back as zeros.
    allocation.bytes.assign(size, 0xA5);
    allocation.device_id = device_id;
    allocation.buf_type = buf_type;
    ++state_->total_allocations;
    call.address = address;
    std::shared_ptr<State> state = state_;
    // The deleter captures the shared State and not `this`. It locks the mutex itself, so it must
    // not run on a thread that already holds it. It records a kFreeBuffer call without asking
    // Injected, so FailOn has no effect on frees.
    container =
        std::make_unique<BufferContainer>(reinterpret_cast<void*>(address), [state](void* ptr) {
          std::lock_guard<std::mutex> free_lock(state->mutex);
          FakeCall free_call = MakeCall(FakeOp::kFreeBuffer);
          free_call.address = ToAddress(ptr);
          // erase returns 0 for an address that is not live, which is how a second free of the
          // same buffer shows up.
          if (state->memory.erase(ToAddress(ptr)) == 0) {
            state->violations.push_back("FreeBuffer: unknown or freed address");
            free_call.result = Status::INVALID_ARGUMENT;
          }
          state->calls.push_back(free_call);
        });
  }
  call.result = status;
  state_->calls.push_back(call);
  return status;
}

int64_t FakeDevice::GetDeviceNum() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->device_num;
}

Status FakeDevice::DeviceToHost(Buffer& buf, void* host, uint64_t offset, int64_t size,
                                void* stream, bool sync) {
  // The address is fetched before the lock is taken, so no library code runs under the mutex here.
  const uint64_t address = ToAddress(buf.Data());
  std::lock_guard<std::mutex> lock(state_->mutex);
  FakeCall call = MakeCall(FakeOp::kDeviceToHost);
  call.address = address;
  call.offset = offset;
  call.size = size;
  call.stream = stream;
  call.sync = sync;
  Status status = Injected(FakeOp::kDeviceToHost);
  // An injected failure skips Resolve, so it copies nothing and records no violation even when the
  // range is bad.
  if (status == Status::OK) {
    uint8_t* bytes = state_->Resolve(address, offset, size, "DeviceToHost");
    // A null host pointer gives the same status as a bad range but adds no violation; only Resolve
    // writes those.
    if (bytes == nullptr || host == nullptr) {
      status = Status::OUT_OF_RANGE;
    } else {
      std::memcpy(host, bytes, static_cast<size_t>(size));
    }
  }
  call.result = status;
  state_->calls.push_back(call);
  return status;
}

Status FakeDevice::HostToDevice(const void* host, Buffer& buf, uint64_t offset, int64_t size,
                                void* stream, bool sync) {
  const uint64_t address = ToAddress(buf.Data());
  std::lock_guard<std::mutex> lock(state_->mutex);
  FakeCall call = MakeCall(FakeOp::kHostToDevice);
  call.address = address;
  call.offset = offset;
  call.size = size;
  call.stream = stream;
  call.sync = sync;
  Status status = Injected(FakeOp::kHostToDevice);
  if (status == Status::OK) {
    // The bytes are copied before the call returns, whatever `sync` says. `stream` and `sync` are
    // only recorded, and the stream handle is not checked.
    uint8_t* bytes = state_->Resolve(address, offset, size, "HostToDevice");
    if (bytes == nullptr || host == nullptr) {
      status = Status::OUT_OF_RANGE;
    } else {
      std::memcpy(bytes, host, static_cast<size_t>(size));
    }
  }
  call.result = status;
  state_->calls.push_back(call);
  return status;
}

Status FakeDevice::DeviceToDevice(Buffer& src, Buffer& dst, uint64_t src_offset,
                                  uint64_t dst_offset, int64_t size, void* stream, bool sync) {
  const uint64_t src_address = ToAddress(src.Data());
  const uint64_t dst_address = ToAddress(dst.Data());
  std::lock_guard<std::mutex> lock(state_->mutex);
  FakeCall call = MakeCall(FakeOp::kDeviceToDevice);
  call.address = src_address;
  call.dst_address = dst_address;
  call.offset = src_offset;
  call.dst_offset = dst_offset;
  call.size = size;
  call.stream = stream;
  call.sync = sync;
  Status status = Injected(FakeOp::kDeviceToDevice);
  if (status == Status::OK) {
    // Both ends are resolved before either result is tested, so a copy that is wrong on both sides
    // records two violations.
    uint8_t* from = state_->Resolve(src_address, src_offset, size, "DeviceToDevice source");
    uint8_t* to = state_->Resolve(dst_address, dst_offset, size, "DeviceToDevice destination");
    if (from == nullptr || to == nullptr) {
      status = Status::OUT_OF_RANGE;
    } else {
      // Source and destination may overlap inside one allocation, which memmove allows and memcpy
      // does not.
      std::memmove(to, from, static_cast<size_t>(size));
    }
  }
  call.result = status;
  state_->calls.push_back(call);
  return status;
}

uint64_t FakeDevice::GetPhysicalAddr(Buffer& buf, int64_t offset) {
  const std::unique_ptr<BufferContainer>& container = buf.impl()->GetContainer();
  // A buffer without a container counts as base 0, so the result is then just the offset. A
  // negative offset becomes a large unsigned number and the sum wraps to the intended address:
  // base + (-8) gives base - 8. This call is neither locked nor recorded.
  const uint64_t base = container != nullptr ? ToAddress(container->Data()) : 0;
  return base + static_cast<uint64_t>(offset);
}

Status FakeDevice::CreateStream(void** stream, int device_id) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  FakeCall call = MakeCall(FakeOp::kCreateStream);
  call.device_id = device_id;
  Status status = Injected(FakeOp::kCreateStream);
  if (status == Status::OK && (device_id < 0 || device_id >= state_->device_num)) {
    status = Status::INVALID_ARGUMENT;
  }
  // `*stream` is written only on success; after a failure the caller's variable keeps its old
  // value.
  if (status == Status::OK) {
    const uint64_t handle = state_->next_stream++;
    state_->streams.insert(handle);
    *stream = reinterpret_cast<void*>(handle);
    call.stream = *stream;
  }
  call.result = status;
  state_->calls.push_back(call);
  return status;
}

Status FakeDevice::DestroyStream(void* stream) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  FakeCall call = MakeCall(FakeOp::kDestroyStream);
  call.stream = stream;
  Status status = Injected(FakeOp::kDestroyStream);
  // The handle is removed even when a failure was injected, so the stream is gone although the
  // caller sees an error. An unknown handle, null included, replaces the injected status with
  // INVALID_ARGUMENT.
  if (state_->streams.erase(ToAddress(stream)) == 0) {
    state_->violations.push_back("DestroyStream: unknown or destroyed stream");
    status = Status::INVALID_ARGUMENT;
  }
  call.result = status;
  state_->calls.push_back(call);
  return status;
}

Status FakeDevice::SynchronizeStream(void* stream) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  FakeCall call = MakeCall(FakeOp::kSynchronizeStream);
  call.stream = stream;
  Status status = Injected(FakeOp::kSynchronizeStream);
  // Copies finish inside their own call, so there is nothing to wait for; only the handle is
  // checked.
  if (state_->streams.count(ToAddress(stream)) == 0) {
    state_->violations.push_back("SynchronizeStream: unknown stream");
    status = Status::INVALID_ARGUMENT;
  }
  call.result = status;
  state_->calls.push_back(call);
  return status;
}

Status FakeDevice::YieldStream(void* stream) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  FakeCall call = MakeCall(FakeOp::kYieldStream);
  call.stream = stream;
  Status status = Injected(FakeOp::kYieldStream);
  if (state_->streams.count(ToAddress(stream)) == 0) {
    state_->violations.push_back("YieldStream: unknown stream");
    status = Status::INVALID_ARGUMENT;
  }
  call.result = status;
  state_->calls.push_back(call);
  return status;
}

bool FakeDevice::IsValidDevice(int device_id) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return device_id >= 0 && device_id < state_->device_num;
}

void FakeDevice::SetDeviceNum(int64_t device_num) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->device_num = device_num;
}

void FakeDevice::AcceptBufType(const std::string& buf_type) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->buf_types.insert(buf_type);
}

void FakeDevice::FailOn(FakeOp op, Status status, int after, int times) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Setting a rule starts its count at 0, so `after` counts calls from this point on and not from
  // the creation of the device.
  state_->injections[op] = Injection{status, after, times, 0};
}

void FakeDevice::FailBufType(const std::string& buf_type, Status status) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // CreateBuffer looks here before it looks at the accepted types, so the type need not be
  // accepted for this status to be returned.
  state_->failing_buf_types[buf_type] = status;
}

void FakeDevice::ClearFailures() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Accepted buffer types and the allocation delay are left as they are.
  state_->injections.clear();
  state_->failing_buf_types.clear();
}

void FakeDevice::SetAllocationDelay(std::chrono::microseconds delay) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->allocation_delay = delay;
}

std::vector<FakeCall> FakeDevice::Calls() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Returns a copy, so the caller can walk it while other threads go on adding calls.
  return state_->calls;
}

size_t FakeDevice::CountCalls(FakeOp op) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return static_cast<size_t>(std::count_if(state_->calls.begin(), state_->calls.end(),
                                           [op](const FakeCall& call) { return call.op == op; }));
}

void FakeDevice::ClearCalls() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Only the list is emptied; total_allocations and the counters of the FailOn rules carry on.
  state_->calls.clear();
}

std::vector<std::string> FakeDevice::Violations() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->violations;
}

std::vector<std::string> FakeDevice::TakeViolations() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Reading and emptying happen under one lock, so a violation added by another thread is neither
  // lost nor returned twice.
  return std::exchange(state_->violations, {});
}

size_t FakeDevice::LiveAllocations() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->memory.size();
}

size_t FakeDevice::TotalAllocations() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->total_allocations;
}

size_t FakeDevice::LiveStreams() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->streams.size();
}

bool FakeDevice::Read(const void* address, void* out, uint64_t size) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  uint64_t at = 0;
  // Goes straight to Find, so a test's own access is not recorded as a call, cannot be made to
  // fail by injection and adds no violation when out of range.
  Allocation* allocation = state_->Find(ToAddress(address), size, &at);
  if (allocation == nullptr) {
    return false;
  }
  std::memcpy(out, allocation->bytes.data() + at, size);
  return true;
}

bool FakeDevice::Write(const void* address, const void* in, uint64_t size) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  uint64_t at = 0;
  Allocation* allocation = state_->Find(ToAddress(address), size, &at);
  if (allocation == nullptr) {
    return false;
  }
  std::memcpy(allocation->bytes.data() + at, in, size);
  return true;
}

bool FakeDevice::Owns(const void* address) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  uint64_t at = 0;
  // A size of 0 asks only about the address itself, and it also accepts the position one past the
  // last byte.
  return state_->Find(ToAddress(address), 0, &at) != nullptr;
}

std::shared_ptr<FakeDevice> RegisterFakeBackend(const std::string& name, const std::string& alias,
                                                int64_t device_num, int64_t core_num) {
  auto device = std::make_shared<FakeDevice>(device_num);
  RegisterFakeBackendOver<FakeBackend>(device, name, alias, core_num);
  return device;
}

std::shared_ptr<LogCapture> CaptureAllLogLines() {
  // The variables must be set before CaptureLog. The last argument replaces values already in the
  // environment, and the settings stay for the rest of the process.
  setenv("VORN_LOG_LEVEL", "4", 1);
  setenv("VORN_LOG_TAGS", "all", 1);
  return CaptureLog();
}

}  // namespace vorn::testing
