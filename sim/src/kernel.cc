/*
 * Interprets a kernel program for one launch on one stream. Execution starts by decoding the
 * program from device memory and resolving the arrays of the parameter block, then runs the
 * instructions in order. Each operand goes through Resolve, which turns it into a bounds-checked
 * Span before its bytes are touched. Problems are not returned to the caller: they are latched on
 * the stream as a DeviceFault, and a false result travels up through the handlers to end the run.
 */
#include "kernel.h"

#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "element_ops.h"
#include "program_reader.h"
#include "vorn_sim/control.h"

namespace vorn::sim {
namespace {

// A checked run of elements an operand names.
struct Span {
  uint8_t* data = nullptr;
  // Equals count * ElemSize(type), checked for overflow in Resolve.
  uint64_t bytes = 0;
  ElemType type = ElemType::kUint8;
  uint64_t count = 0;
  std::shared_ptr<Allocation> hold;  // keeps device memory mapped while in use
};

// Used in fault messages, so it must cope with an operand whose space is not a known value.
std::string OperandName(const Operand& operand) {
  switch (static_cast<Space>(operand.space)) {
    case Space::kInput: return "input " + std::to_string(operand.index);
    case Space::kOutput: return "output " + std::to_string(operand.index);
    case Space::kWeight: return "weight " + std::to_string(operand.index);
    case Space::kWorkspace: return "workspace " + std::to_string(operand.index);
    case Space::kConstant: return "constant data";
    case Space::kParams: return "parameter words";
    case Space::kScheduleInfo: return "schedule information";
    case Space::kAddress: return "address";
    case Space::kNone: break;
  }
  return "operand space " + std::to_string(operand.space);
}

// Returns false on overflow, when the product must not be used.
bool Multiply(uint64_t a, uint64_t b, uint64_t* product) {
  return !__builtin_mul_overflow(a, b, product);
}

// State of a single run. Its methods return false, or nullopt, after a fault has been latched;
// callers then just pass the failure on without latching another. LaunchValueOf is the exception
// and leaves the reporting to StoreValue.
class Executor {
 public:
  Executor(const Launch& launch, const Memory& memory, Stream& stream)
      : launch_(launch), params_(*launch.params), memory_(memory), stream_(stream) {
    site_.core_mask = stream.core_mask();
    site_.kernel.kernel = launch.kernel;
    site_.kernel.param_num = static_cast<uint32_t>(params_.words().size());
    site_.kernel.core_num = static_cast<uint16_t>(launch.core_num);
    // Taken in the constructor, so a launch that fails to load uses up an index too.
    launch_index_ = stream.NextLaunchIndex();
  }

  void Run() {
    stream_.CountKernelRun();
    if (!Load()) return;
    for (size_t i = 0; i < program_.instructions.size(); ++i) {
      // Both counters go into fault reports. A fault in the third instruction has op_index 2 and
      // executed 2; one raised while loading has 0 for both.
      site_.op_index = i;
      if (!Execute(program_.instructions[i])) return;
      site_.executed = i + 1;
    }
  }

 private:
  // Returns false so that a check can latch and leave in one statement.
  bool Fail(DeviceFault fault) {
    stream_.Latch(std::move(fault));
    return false;
  }
  bool ProgramError(const std::string& message) {
    return Fail(CheckFault(site_, VORNSIM_TILE_ERROR_PROGRAM, message));
  }
  bool ParamsError(const std::string& message) {
    return Fail(CheckFault(site_, VORNSIM_TILE_ERROR_PARAMS, message));
  }

  // The program from device memory and the arrays the parameter block names.
  bool Load() {
    const Access image = memory_.Resolve(launch_.kernel, launch_.kernel_size, AddressForm::kAny);
    if (!image.ok()) {
      return Fail(AccessFault(site_, launch_.kernel, launch_.kernel_size, image.error, "kernel"));
    }
    std::string error;
    // Decoding comes before the parameter checks, which need the input and output counts from the
    // header.
    if (!DecodeProgram(image.data, image.size, &program_, &error)) return ProgramError(error);
    DeviceFault fault;
    if (!params_.ResolveArrays(memory_, site_, &arrays_, &fault)) return Fail(std::move(fault));
    // Widened before adding so the sum cannot wrap. Inputs and outputs share one array: 2 inputs
    // and 1 output need exactly 3 addresses, which lets ArrayEntry index in_out by the header's
    // counts alone.
    const uint64_t expected =
        static_cast<uint64_t>(program_.header.input_count) + program_.header.output_count;
    if (arrays_.in_out.size() != expected) {
      return ParamsError("in_out holds " + std::to_string(arrays_.in_out.size()) +
                         " addresses, the kernel expects " + std::to_string(expected));
    }
    return true;
  }

  // Base address of an operand that names an array slot. Outputs follow the inputs in in_out, so
  // with 2 inputs output 0 is entry 2.
  std::optional<uint64_t> ArrayEntry(const Operand& operand) {
    const uint32_t index = operand.index;
    const ProgramHeader& header = program_.header;
    switch (static_cast<Space>(operand.space)) {
      case Space::kInput:
        if (index < header.input_count) return arrays_.in_out[index];
        break;
      case Space::kOutput:
        if (index < header.output_count) return arrays_.in_out[header.input_count + index];
        break;
      case Space::kWeight:
        if (index < arrays_.weights.size()) return arrays_.weights[index];
        break;
      case Space::kWorkspace:
        if (index < arrays_.workspaces.size()) return arrays_.workspaces[index];
        break;
      default: break;
    }
    ParamsError(OperandName(operand) + " is not in the parameter block");
    return std::nullopt;
  }

  // Span over memory the simulator itself holds, which kernels may only read. span->bytes must be
  // set before the call.
  bool HostSpan(const Operand& operand, uint8_t* base, uint64_t size, bool write, Span* span) {
    if (write) return ProgramError(OperandName(operand) + " is read-only");
    // The offset is compared first so the subtraction cannot wrap: with size 16 and offset 8, 16
    // bytes fail because only 8 remain.
    if (operand.offset > size || span->bytes > size - operand.offset) {
      return ProgramError(OperandName(operand) + " reaches past its end");
    }
    span->data = base + operand.offset;
    return true;
  }

  bool DeviceSpan(const Operand& operand, uint64_t base, Span* span) {
    uint64_t address = 0;
    // A wrapped sum could land in an unrelated live allocation, so overflow is a fault of its own,
    // reported with the base address.
    if (__builtin_add_overflow(base, operand.offset, &address)) {
      return Fail(
          AccessFault(site_, base, span->bytes, AccessError::kOutOfRange, OperandName(operand)));
    }
    Access access = memory_.Resolve(address, span->bytes, AddressForm::kAny);
    if (!access.ok()) {
      return Fail(AccessFault(site_, address, span->bytes, access.error, OperandName(operand)));
    }
    span->data = access.data;
    // Without this reference the allocation could be freed while the instruction still uses data.
    span->hold = std::move(access.allocation);
    return true;
  }

  // Turns an operand into a Span. The type is checked first, since ElemSize and the byte count
  // depend on it, and the space then decides where the base comes from. The write flag matters
  // only for host-held data; device memory is resolved the same way for reading and writing.
  bool Resolve(const Operand& operand, bool write, Span* span) {
    if (!IsElemType(operand.type)) {
      return ProgramError("element type " + std::to_string(operand.type) + " not supported");
    }
    span->type = static_cast<ElemType>(operand.type);
    span->count = operand.count;
    // Without this check a huge count could wrap to a small byte size, pass the bounds checks and
    // let the element loops run far past the end.
    if (!Multiply(operand.count, ElemSize(span->type), &span->bytes)) {
      return ProgramError(OperandName(operand) + " is too large");
    }
    switch (static_cast<Space>(operand.space)) {
      case Space::kInput:
      case Space::kOutput:
      case Space::kWeight:
      case Space::kWorkspace: {
        const std::optional<uint64_t> base = ArrayEntry(operand);
        return base && DeviceSpan(operand, *base, span);
      }
      case Space::kConstant:
        return HostSpan(operand, program_.data.data(), program_.data.size(), write, span);
      case Space::kParams: {
        // The const_cast only fits the parameter type: HostSpan refuses writes before it sets the
        // span.
        auto* words = reinterpret_cast<uint8_t*>(const_cast<uint64_t*>(params_.words().data()));
        return HostSpan(operand, words, params_.words().size() * sizeof(uint64_t), write, span);
      }
      case Space::kScheduleInfo:
        if (params_.schd_info() == 0) return ParamsError("no schedule information address");
        return DeviceSpan(operand, params_.schd_info(), span);
      case Space::kAddress: {
        // For this space the offset field is the absolute address, so it becomes the base and is
        // zeroed in the copy to avoid being added twice.
        Operand absolute = operand;
        absolute.offset = 0;
        return DeviceSpan(absolute, operand.offset, span);
      }
      case Space::kNone: break;
    }
    return ProgramError(OperandName(operand) + " not supported");
  }

  // Returns true if the next instruction may run. An opcode outside the enum matches no case and
  // ends as a program error.
  bool Execute(const Instruction& instruction) {
    switch (static_cast<Opcode>(instruction.opcode)) {
      case Opcode::kNop: return true;
      case Opcode::kCopy: return Copy(instruction);
      case Opcode::kFill: return Fill(instruction);
      case Opcode::kAdd: return Binary(instruction, BinaryOp::kAdd);
      case Opcode::kSub: return Binary(instruction, BinaryOp::kSub);
      case Opcode::kMul: return Binary(instruction, BinaryOp::kMul);
      case Opcode::kMax: return Binary(instruction, BinaryOp::kMax);
      case Opcode::kScaleBias: return Convert(instruction, /*scale=*/true);
      case Opcode::kCast: return Convert(instruction, /*scale=*/false);
      case Opcode::kMatMul: return MatMul(instruction);
      case Opcode::kStoreValue: return StoreValue(instruction);
      case Opcode::kFault: return RaiseFault(instruction);
      case Opcode::kHang: return Hang(instruction);
      case Opcode::kDelay: return Delay(instruction);
    }
    return ProgramError("unsupported opcode " + std::to_string(instruction.opcode));
  }

  bool Copy(const Instruction& instruction) {
    Span dst, src;
    // The || stops at the first operand that cannot be resolved, so one instruction latches one
    // fault.
    if (!Resolve(instruction.dst, true, &dst) || !Resolve(instruction.a, false, &src)) return false;
    // Only byte sizes have to agree, not types: 4 FLOAT32 elements may be copied to 16 UINT8 ones.
    if (dst.bytes != src.bytes) return ProgramError("copy between spans of different sizes");
    // The spans may overlap, which memcpy would not allow.
    std::memmove(dst.data, src.data, dst.bytes);
    return true;
  }

  bool Fill(const Instruction& instruction) {
    Span dst;
    if (!Resolve(instruction.dst, true, &dst)) return false;
    const size_t size = ElemSize(dst.type);
    for (uint64_t i = 0; i < dst.count; ++i) {
      // Converted for each element by StoreNumber, so a fill value of 300 fills an INT8 span with
      // 127.
      StoreNumber(dst.type, instruction.farg[0], dst.data + i * size);
    }
    return true;
  }

  bool Binary(const Instruction& instruction, BinaryOp op) {
    Span dst, a, b;
    if (!Resolve(instruction.dst, true, &dst) || !Resolve(instruction.a, false, &a) ||
        !Resolve(instruction.b, false, &b)) {
      return false;
    }
    if (a.type != dst.type || b.type != dst.type) {
      return ProgramError("element-wise operands of different types");
    }
    // b may hold a single element, which is then applied to all of a.
    if (a.count != dst.count || (b.count != dst.count && b.count != 1)) {
      return ProgramError("element-wise operands of different counts");
    }
    // Computed into a separate buffer because dst may overlap a source. With a one-element b
    // inside dst, writing in place would change b for the elements still to come.
    std::vector<uint8_t> result(dst.bytes);
    ApplyBinary(op, dst.type, a.data, b.data, b.count != dst.count, dst.count, result.data());
    std::memcpy(dst.data, result.data(), result.size());
    return true;
  }

  // kScaleBias and kCast: one source, converted to the destination's type.
  bool Convert(const Instruction& instruction, bool scale) {
    Span dst, a;
    if (!Resolve(instruction.dst, true, &dst) || !Resolve(instruction.a, false, &a)) return false;
    if (a.count != dst.count) return ProgramError("source and destination counts differ");
    const size_t in_size = ElemSize(a.type);
    const size_t out_size = ElemSize(dst.type);
    // The buffer matters here because element sizes can differ: widening INT8 to FLOAT32 in place
    // would overwrite source elements not yet read.
    std::vector<uint8_t> result(dst.bytes);
    for (uint64_t i = 0; i < dst.count; ++i) {
      double value = LoadNumber(a.type, a.data + i * in_size);
      // Computed in double and rounded once into the destination type by StoreNumber, whatever the
      // source type was.
      if (scale) value = value * instruction.farg[0] + instruction.farg[1];
      StoreNumber(dst.type, value, result.data() + i * out_size);
    }
    std::memcpy(dst.data, result.data(), result.size());
    return true;
  }

  // Multiplies a row-major m x k matrix by a k x n one into m x n.
  bool MatMul(const Instruction& instruction) {
    Span dst, a, b;
    if (!Resolve(instruction.dst, true, &dst) || !Resolve(instruction.a, false, &a) ||
        !Resolve(instruction.b, false, &b)) {
      return false;
    }
    if (dst.type != ElemType::kFloat32 || a.type != ElemType::kFloat32 ||
        b.type != ElemType::kFloat32) {
      return ProgramError("matmul supports FLOAT32 only");
    }
    const int64_t m = instruction.iarg[0], k = instruction.iarg[1], n = instruction.iarg[2];
    uint64_t mk = 0, kn = 0, mn = 0;
    // The signs are tested before the products, as a negative dimension would turn into a huge
    // unsigned one. Matching the counts against resolved spans also bounds the vectors allocated
    // below. For m 2, k 3, n 4 the counts must be 6, 12 and 8.
    if (m <= 0 || k <= 0 || n <= 0 || !Multiply(m, k, &mk) || !Multiply(k, n, &kn) ||
        !Multiply(m, n, &mn) || a.count != mk || b.count != kn || dst.count != mn) {
      return ProgramError("matmul dimensions do not match its operands");
    }
    // Copies give aligned floats whatever the device address is, and let dst overlap either input.
    std::vector<float> lhs(mk), rhs(kn), result(mn, 0.0f);
    std::memcpy(lhs.data(), a.data, a.bytes);
    std::memcpy(rhs.data(), b.data, b.bytes);
    for (int64_t row = 0; row < m; ++row) {
      for (int64_t inner = 0; inner < k; ++inner) {
        const float left = lhs[row * k + inner];
        // Adds one inner term to a whole row at a time, so result has to start at zero; the order
        // of additions also fixes how the float sums round.
        for (int64_t col = 0; col < n; ++col) result[row * n + col] += left * rhs[inner * n + col];
      }
    }
    std::memcpy(dst.data, result.data(), dst.bytes);
    return true;
  }

  // Selectors outside the enum give nullopt, without latching a fault.
  std::optional<uint64_t> LaunchValueOf(int64_t selector) const {
    switch (static_cast<LaunchValue>(selector)) {
      case LaunchValue::kRounds: return static_cast<uint64_t>(params_.rounds());
      case LaunchValue::kScheduleInfo: return params_.schd_info();
      case LaunchValue::kParamWords: return params_.words().size();
      case LaunchValue::kCoreNum: return static_cast<uint64_t>(launch_.core_num);
      case LaunchValue::kTileNum: return static_cast<uint64_t>(launch_.tile_num);
      case LaunchValue::kConfig: return launch_.config;
      case LaunchValue::kCoreMask: return site_.core_mask;
      case LaunchValue::kKernelAddress: return launch_.kernel;
      case LaunchValue::kInOutCount: return arrays_.in_out.size();
      case LaunchValue::kWeightCount: return arrays_.weights.size();
      case LaunchValue::kWorkspaceCount: return arrays_.workspaces.size();
      case LaunchValue::kLaunchIndex: return launch_index_;
    }
    return std::nullopt;
  }

  bool StoreValue(const Instruction& instruction) {
    Span dst;
    if (!Resolve(instruction.dst, true, &dst)) return false;
    // Only the total size counts, so two INT32 elements or eight UINT8 ones will do; the raw
    // 64-bit value is stored without conversion.
    if (dst.bytes != sizeof(uint64_t)) return ProgramError("a launch value needs 8 bytes");
    const std::optional<uint64_t> value = LaunchValueOf(instruction.iarg[0]);
    if (!value) return ProgramError("unknown launch value " + std::to_string(instruction.iarg[0]));
    std::memcpy(dst.data, &*value, sizeof(*value));
    return true;
  }

  // The fault description a kFault or kHang names.
  bool ReadFault(const Operand& operand, DeviceFault* fault) {
    // Restricting this to constant data keeps the description inside the program image, where
    // HostSpan bounds it.
    if (static_cast<Space>(operand.space) != Space::kConstant) {
      return ProgramError("a fault description must be constant data");
    }
    Span span;
    if (!Resolve(operand, false, &span)) return false;
    FaultHeader header;
    if (span.bytes < sizeof(header)) return ProgramError("fault description too short");
    std::memcpy(&header, span.data, sizeof(header));
    // Widened to 64 bits first so that a large count cannot wrap the product.
    const uint64_t modules_bytes = uint64_t{header.module_count} * sizeof(vsa_module_data_t);
    const uint64_t tiles_bytes = uint64_t{header.tile_count} * sizeof(TileFault);
    // Checked by subtraction, one part at a time, since adding the sizes could be mistaken for
    // less than they are after a wrap. The first test guarantees that the second subtraction stays
    // non-negative.
    if (span.bytes - sizeof(header) < modules_bytes ||
        span.bytes - sizeof(header) - modules_bytes < tiles_bytes) {
      return ProgramError("fault description too short for its records");
    }
    const uint8_t* cursor = span.data + sizeof(header);
    fault->modules.resize(header.module_count);
    // An empty vector may have a null data pointer, which memcpy must not receive.
    if (modules_bytes != 0) std::memcpy(fault->modules.data(), cursor, modules_bytes);
    cursor += modules_bytes;
    fault->tiles.resize(header.tile_count);
    if (tiles_bytes != 0) std::memcpy(fault->tiles.data(), cursor, tiles_bytes);
    fault->error_type = header.error_type;
    // Without the flag the fault is reported on the cores this launch runs on.
    fault->core_mask =
        (header.flags & kFaultCoreMaskGiven) != 0 ? header.core_mask : site_.core_mask;
    fault->kernel = site_.kernel;
    return true;
  }

  bool RaiseFault(const Instruction& instruction) {
    DeviceFault fault;
    if (!ReadFault(instruction.a, &fault)) return false;
    if (fault.error_type == VSA_ERROR_TYPE_NONE) return ProgramError("fault without an error type");
    // Read before the fault is moved away. A warning lets the program continue with the next
    // instruction; any other type ends it.
    const bool goes_on = !fault.Stops();
    stream_.Latch(std::move(fault));
    return goes_on;
  }

  // Blocks until the stream is aborted, then latches its fault. The description is optional and is
  // read and checked before waiting, so a malformed one fails at once instead of hanging.
  bool Hang(const Instruction& instruction) {
    DeviceFault fault;
    fault.core_mask = site_.core_mask;
    fault.kernel = site_.kernel;
    if (static_cast<Space>(instruction.a.space) != Space::kNone &&
        !ReadFault(instruction.a, &fault)) {
      return false;
    }
    const int64_t type = instruction.iarg[0];
    // The error type is 32 bits wide, so a larger value would be cut to a different type.
    if (type < 0 || type > std::numeric_limits<uint32_t>::max()) {
      return ProgramError("hang with an invalid error type");
    }
    // The instruction's type replaces the one in the description, and 0 selects a timeout.
    fault.error_type = type != 0 ? static_cast<uint32_t>(type) : VSA_ERROR_TYPE_TIMEOUT;
    // No time limit is given, so only an abort ends this wait.
    stream_.WaitUnlessAborted(std::nullopt);
    stream_.Latch(std::move(fault));
    return false;
  }

  bool Delay(const Instruction& instruction) {
    const int64_t micros = instruction.iarg[0];
    // Checked before the conversion to a duration; a delay of 0 is allowed.
    if (micros < 0 || micros > kMaxDelayMicros) return ProgramError("delay out of range");
    // A caller that gave up waiting has latched the timeout already.
    return !stream_.WaitUnlessAborted(std::chrono::microseconds(micros));
  }

  // The launch, its parameter block, the memory and the stream are borrowed and must outlive the
  // run.
  const Launch& launch_;
  const ParamBlock& params_;
  const Memory& memory_;
  Stream& stream_;
  FaultSite site_;
  Program program_;
  ParamBlock::Arrays arrays_;
  uint64_t launch_index_ = 0;
};

}  // namespace

// Returns nothing: the outcome is found on the stream, where a failed run has latched its fault.
void RunKernel(const Launch& launch, const Memory& memory, Stream& stream) {
  Executor(launch, memory, stream).Run();
}

}  // namespace vorn::sim
