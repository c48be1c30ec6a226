#pragma once

// A device interface for tests that stands in for a chip family.
//
// Memory: every allocation is host memory kept inside the fake, handed out
// under an opaque device address (non-canonical on x86-64, so any attempt by
// the library to dereference it faults at once). Copies resolve addresses back
// to that memory; tests read and write it with Read/Write.
//
// Failure injection: by operation (FailOn: skip some calls, then fail some or
// all later ones with a chosen status) and by buffer type (FailBufType).
//
// Record: every call with its arguments and result (Calls), and every misuse a
// real device would punish (Violations): unknown addresses, ranges past an
// allocation, byte counts of 0 (the first chip family reads 0 as "the whole
// buffer"), negative sizes, unknown or twice-destroyed stream handles.
//
// Registration: RegisterFakeBackend puts the fake into the real backend
// registry under a name and an alias, so every lookup path runs as it does for
// the chip families. Registering a name again replaces the earlier entry.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture_log.h"
#include "fake_backend.h"
#include "vorn_backend.h"

namespace vorn::testing {

inline constexpr const char* kFakeBackendName = "FakeTestBackend";
inline constexpr const char* kFakeBackendAlias = "fake";

enum class FakeOp {
  kCreateBuffer,
  kFreeBuffer,
  kDeviceToHost,
  kHostToDevice,
  kDeviceToDevice,
  kCreateStream,
  kDestroyStream,
  kSynchronizeStream,
  kYieldStream,
};

const char* FakeOpName(FakeOp op);

struct FakeCall {
  FakeOp op = FakeOp::kCreateBuffer;
  int device_id = -1;        // CreateBuffer, CreateStream
  uint64_t address = 0;      // device address of the (source) buffer's first byte
  uint64_t dst_address = 0;  // DeviceToDevice: the destination buffer's first byte
  uint64_t offset = 0;       // (source) offset
  uint64_t dst_offset = 0;   // DeviceToDevice
  int64_t size = 0;
  void* stream = nullptr;
  bool sync = false;
  std::string buf_type;  // CreateBuffer
  Status result = Status::OK;
};

class FakeDevice : public binary::DeviceBase {
 public:
  explicit FakeDevice(int64_t device_num = 2);
  ~FakeDevice() override;

  Status CreateBuffer(std::unique_ptr<BufferContainer>& container, uint64_t size, int device_id,
                      const std::string& buf_type) override;
  int64_t GetDeviceNum() override;
  Status DeviceToHost(Buffer& buf, void* host, uint64_t offset, int64_t size, void* stream,
                      bool sync) override;
  using DeviceBase::HostToDevice;
  Status HostToDevice(const void* host, Buffer& buf, uint64_t offset, int64_t size, void* stream,
                      bool sync) override;
  Status DeviceToDevice(Buffer& src, Buffer& dst, uint64_t src_offset, uint64_t dst_offset,
                        int64_t size, void* stream, bool sync) override;
  uint64_t GetPhysicalAddr(Buffer& buf, int64_t offset) override;
  Status CreateStream(void** stream, int device_id) override;
  Status DestroyStream(void* stream) override;
  Status SynchronizeStream(void* stream) override;
  Status YieldStream(void* stream) override;
  bool IsValidDevice(int device_id) override;

  // ---- configuration
  // Devices 0 .. n-1 are valid; a negative count reports "unavailable".
  void SetDeviceNum(int64_t device_num);
  // Buffer types CreateBuffer accepts besides "" and "reserved".
  void AcceptBufType(const std::string& buf_type);
  // The calls of `op` after the first `after` ones fail with `status`, `times`
  // times (-1: every one). A later FailOn for the same op replaces this one.
  void FailOn(FakeOp op, Status status, int after = 0, int times = -1);
  // CreateBuffer with `buf_type` fails with `status`.
  void FailBufType(const std::string& buf_type, Status status);
  void ClearFailures();
  // CreateBuffer sleeps this long before allocating (to widen races).
  void SetAllocationDelay(std::chrono::microseconds delay);

  // ---- inspection
  std::vector<FakeCall> Calls() const;
  size_t CountCalls(FakeOp op) const;
  void ClearCalls();
  std::vector<std::string> Violations() const;
  // The violations so far, forgotten afterwards (for deliberate misuse).
  std::vector<std::string> TakeViolations();
  size_t LiveAllocations() const;
  size_t TotalAllocations() const;
  size_t LiveStreams() const;
  // Device memory at `address` (a buffer's Data() plus an offset); false when
  // the range is not inside one allocation.
  bool Read(const void* address, void* out, uint64_t size) const;
  bool Write(const void* address, const void* in, uint64_t size);
  // True when `address` lies inside (or at the end of) a live allocation.
  bool Owns(const void* address) const;

 private:
  struct State;
  Status Injected(FakeOp op);

  std::shared_ptr<State> state_;
};

// Registers a fake backend under `name` (and `alias` unless empty) with a new
// FakeDevice of `device_num` devices and the given core count; returns the
// device that the entry's device getter hands out.
std::shared_ptr<FakeDevice> RegisterFakeBackend(const std::string& name = kFakeBackendName,
                                                const std::string& alias = kFakeBackendAlias,
                                                int64_t device_num = 2, int64_t core_num = 3);

// Opens every log line (level 4, all tags) and captures them; call first in
// a test, before the library logs anything, since the gates are kept.
std::shared_ptr<LogCapture> CaptureAllLogLines();

}  // namespace vorn::testing
