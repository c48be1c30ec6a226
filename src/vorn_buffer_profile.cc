/*
 * Times buffer copies: callers take a stamp first, and sampling is tested before the record's name
 * is built.
 */
#include "vorn_buffer_profile.h"

#include <string>

#include "vorn_profiler.h"

namespace vorn {

int64_t CopyProfileStart() { return ReadPerformanceCounter(); }

void RecordCopyProfile(std::string_view prefix, uint64_t size, int64_t start) {
  if (!IsProfileSampling()) {
    return;
  }
  RecordBandwidth("BufferCopy", std::string(prefix) + SizeClassName(size), size, start);
}

}  // namespace vorn
