#pragma once

#include <cstdint>

namespace vorn::sim {

// Device addresses are synthetic: the top byte is kDeviceTopByte and the rest
// encodes device, pool and offset, so no device address is ever a canonical
// host address and a host dereference faults. Kernels see the same address
// with the top byte cleared, which is still above every user-space mapping.
//
//   bits 56-63  kDeviceTopByte (0 in the kernel's view)
//   bits 48-55  device index + 1
//   bits 44-47  pool
//   bits  0-43  offset inside the pool's range
inline constexpr uint64_t kDeviceTopByte = 0xA5;
inline constexpr int kTopByteShift = 56;
inline constexpr uint64_t kKernelViewMask = 0x00FFFFFFFFFFFFFFull;
inline constexpr int kDeviceShift = 48;
inline constexpr int kPoolShift = 44;
inline constexpr uint64_t kPoolRange = 1ull << kPoolShift;

// Handles of devices and streams are tagged integers, equally unusable as
// host pointers.
inline constexpr uint64_t kDeviceHandleTag = 0xD7;
inline constexpr uint64_t kStreamHandleTag = 0x5E;
inline constexpr uint64_t kHandleIdMask = kKernelViewMask;

inline uint64_t MakeDeviceAddress(int device, int pool, uint64_t offset) {
  return (kDeviceTopByte << kTopByteShift) | (static_cast<uint64_t>(device + 1) << kDeviceShift) |
         (static_cast<uint64_t>(pool) << kPoolShift) | offset;
}

inline uint64_t TopByte(uint64_t address) { return address >> kTopByteShift; }
inline uint64_t KernelView(uint64_t address) { return address & kKernelViewMask; }
inline bool IsFullForm(uint64_t address) { return TopByte(address) == kDeviceTopByte; }
inline bool IsKernelForm(uint64_t address) { return TopByte(address) == 0; }

inline uint64_t MakeHandle(uint64_t tag, uint64_t id) { return (tag << kTopByteShift) | id; }
inline bool HasTag(uint64_t handle, uint64_t tag) { return TopByte(handle) == tag; }
inline uint64_t HandleId(uint64_t handle) { return handle & kHandleIdMask; }

}  // namespace vorn::sim
