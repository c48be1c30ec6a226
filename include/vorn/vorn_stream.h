#pragma once

#include <memory>

#include "vorn/vorn_export.h"
#include "vorn/vorn_status.h"

namespace vorn {

// A device execution stream. It is created unbound; the first binding to a
// device interface creates the device stream, and the last copy of the handle
// destroys it. Copies share one implementation (and one lock), so a module,
// its buffers and the application can all use the same stream.
class VORN_API Stream {
 public:
  class StreamImpl;

  // With `yield` set, Sync() also yields the device stream after each
  // successful synchronisation.
  explicit Stream(bool yield);
  Stream();
  Stream(const Stream& other);
  Stream(Stream&& other) noexcept;
  Stream& operator=(const Stream& other);
  Stream& operator=(Stream&& other) noexcept;
  ~Stream();

  std::shared_ptr<StreamImpl>& impl() { return impl_; }
  const std::shared_ptr<StreamImpl>& impl() const { return impl_; }

  // OK once bound to a device stream; UNINITIALIZED before (and on a handle
  // that was moved from).
  Status GetInitStatus() const;
  // Waits for the work queued on the stream; yields afterwards in yield mode.
  Status Sync();
  // Waits and then always yields the device stream.
  Status SyncYield();

 private:
  std::shared_ptr<StreamImpl> impl_;
};

}  // namespace vorn
