#include "vorn_tensor_impl.h"

namespace vorn {

// Composite records are made only together with composite tensors; until a
// record type exists here no record can be checked against a description, so
// none is accepted and a tensor over a composite buffer stays UNINITIALIZED.
bool CompNdRecordMatches(const void* /*record*/, const TensorInfo& /*info*/) { return false; }

}  // namespace vorn
