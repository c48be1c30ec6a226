#pragma once

// The description of a compiled model as prettified JSON text, read without
// loading the model onto a device: one object with the members "info",
// "input", "output", "quant_info" and "mem_usage" ("mem_usage" null for a
// multi-device container). `Module::LoadModelInfo` answers with these.

#include <cstddef>
#include <string>

namespace vorn::binary {

// The description of the model file `filename`, or the empty string (with a
// check line logged) when it does not exist, cannot be mapped or holds no
// model. The file is mapped for the call only: its lazy range is registered
// while it is read and removed before the call returns. Throws
// std::filesystem::filesystem_error when the existence test itself fails.
std::string LoadModelInfoFromFile(const std::string& filename);

// The description of `size` bytes at `data`, or the empty string (with a
// check line logged) for null data or bytes that are neither a single-device
// model nor a container. The bytes are only read, and only during the call;
// bytes that do not start on an 8-byte boundary are read from an aligned
// copy, so the "void_ptr" figures of a container then are addresses in that
// copy. Throws std::overflow_error for a quantisation value that is not
// finite.
std::string LoadModelInfoFromMem(const void* data, size_t size);

}  // namespace vorn::binary
