#pragma once

#include <cstdint>
#include <string_view>

namespace vorn {

// The start stamp of a copy's profiling record; always read, since the
// decision to record is taken after the copy.
int64_t CopyProfileStart();

// Adds one sample of `size` bytes since `start` to the record `prefix`
// followed by the size class, in the bandwidth category "BufferCopy"; only
// while the profiler and the debug "Profile" messages are both enabled.
void RecordCopyProfile(std::string_view prefix, uint64_t size, int64_t start);

}  // namespace vorn
