#pragma once

// The weight managers: one per device, recording every weight uploaded
// through it so that later models take the device address of an identical
// weight instead of uploading it again, and keeping the workspace buffers
// that the backends on that device share.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorn/vorn_buffer.h"
#include "vorn/vorn_status.h"

namespace vorn {

namespace binary {
class DeviceBase;
}

// A weight's identity: a name and a 64-bit hash, equal when both are.
using WeightKey = std::pair<std::string, uint64_t>;

struct WeightKeyHash {
  size_t operator()(const WeightKey& key) const {
    return std::hash<std::string>()(key.first) ^ std::hash<uint64_t>()(key.second);
  }
};

// Where a recorded weight lives and how many bytes it was recorded with.
struct WeightEntry {
  uint64_t addr = 0;
  uint64_t size = 0;
};

// A device memory block: its device address and its size in bytes.
using MemBlock = std::pair<uint64_t, uint64_t>;

// The bookkeeping of a weight manager; a chip family supplies how device
// memory is obtained, given back and filled.
class WeightManagerBase {
 public:
  static constexpr uint64_t kDefaultAlignment = 64;

  explicit WeightManagerBase(int device_id) : device_id_(device_id) {}
  WeightManagerBase(const WeightManagerBase&) = delete;
  WeightManagerBase& operator=(const WeightManagerBase&) = delete;
  virtual ~WeightManagerBase();

  virtual bool AllocMem(uint64_t* addr, uint64_t size) = 0;
  virtual bool FreeMem(uint64_t addr, uint64_t size) = 0;
  // Copies host bytes to a device address inside one of this manager's blocks.
  virtual bool CopyToDev(const void* host, uint64_t addr, uint64_t size) = 0;

  // One load's weights, in weight order. `phy_addr` is cleared and gets one
  // address per weight; `is_alloc` gets one flag per weight, set where this
  // request reserved the weight's memory (the caller must copy its bytes).
  // A weight recorded with the same key and size takes the recorded address;
  // all others not yet recorded share one new block, each starting at a
  // multiple of `alignment` from the block's start. False when the request
  // cannot be laid out or the memory cannot be obtained; the records are then
  // unchanged.
  bool CheckAndAlloc(const std::vector<WeightKey>& keys, const std::vector<uint64_t>& sizes,
                     std::vector<uint64_t>& phy_addr, std::vector<bool>& is_alloc,
                     uint64_t alignment = kDefaultAlignment);
  // A block of `size` bytes through AllocMem; a size of 0 allocates nothing
  // and leaves `block` as it was.
  bool AllocateMemPool(uint64_t size, MemBlock& block);
  // Gives every block back through FreeMem; the chip families' destructors
  // call it while their device interface is still held.
  void FreeAll();
  // Forgets the records that a CheckAndAlloc request reserved (the flags set
  // in its `is_alloc`) and that still hold the addresses it gave, for a load
  // that failed before their bytes were copied. The memory stays reserved.
  void WithdrawWeights(const std::vector<WeightKey>& keys, const std::vector<uint64_t>& phy_addr,
                       const std::vector<bool>& is_alloc);

  int GetDeviceId() const { return device_id_; }
  // The blocks obtained so far, in order.
  std::vector<MemBlock> GetMemBlocks() const;

 protected:
  // Held by CheckAndAlloc for its whole run and by every access to state that
  // loads and runs share.
  mutable std::mutex mutex_;

 private:
  void LogUsage(uint64_t requested, uint64_t newly) const;

  std::unordered_map<WeightKey, WeightEntry, WeightKeyHash> weights_;
  std::vector<MemBlock> mem_blocks_;
  int32_t device_id_;
};

namespace binary {

// The weight manager of one device of a chip family, with the workspace list
// shared by the backends that use it. Made only by a registry entry's
// weight-manager factory.
class WeightManagerBase : public ::vorn::WeightManagerBase {
 public:
  // Changes the shared workspace list in place under the manager's lock.
  using WorkspaceUpdate = std::function<Status(std::vector<Buffer>& shared)>;

  WeightManagerBase(std::shared_ptr<DeviceBase> device, int device_id);
  ~WeightManagerBase() override;

  const std::shared_ptr<DeviceBase>& DevApi() const { return device_; }
  int device_id() const { return GetDeviceId(); }

  // The list may be grown or entries replaced only through this, so a run
  // reading the list never sees it half-updated.
  Status UpdateSharedWorkspaces(const WorkspaceUpdate& update);
  // Entry i of the shared list into `workspaces`[i], for every i that both
  // hold.
  void ReadSharedWorkspaces(std::vector<Buffer>& workspaces) const;

 private:
  std::shared_ptr<DeviceBase> device_;
  std::vector<Buffer> shared_workspaces_;
};

}  // namespace binary
}  // namespace vorn
