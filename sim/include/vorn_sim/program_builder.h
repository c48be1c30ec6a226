/*
 * Turns kernel steps described in C++ into the byte image that the simulator runs. Operand makers
 * name spans of memory, instruction methods append fixed-size records that hold those operands,
 * and Build lays header, instructions and constant data end to end. Instructions run against one
 * shared constant pool: constants and fault descriptions are appended to it and referred to by
 * byte offset, so an operand from Constant belongs to the builder that made it. Operands and
 * counts are encoded as given, without checks, which lets a test build malformed programs too.
 */
#pragma once

// Encoder of simulator kernel programs (format in vorn_sim/program.h).
//
//   vorn::sim::ProgramBuilder p(/*inputs=*/2, /*outputs=*/1);
//   p.Add(p.Output(0, ElemType::kFloat32, 16), p.Input(0, ElemType::kFloat32, 16),
//         p.Input(1, ElemType::kFloat32, 16));
//   std::vector<uint8_t> image = p.Build();  // bytes of one PROGBITS section

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "vorn_sim/program.h"

namespace vorn::sim {

// One module error record as vsa_stream_sync_error_process returns it. The
// name is copied as bytes (a 16-character name leaves no terminator); `len`
// defaults to the byte size of `words` and may claim more or less than that.
inline vsa_module_data_t MakeModuleData(const std::string& name, uint32_t core, uint32_t tile,
                                        const std::vector<uint32_t>& words,
                                        std::optional<uint32_t> len = std::nullopt) {
  // Value-initialised, so the name bytes and data words not filled below stay zero.
  vsa_module_data_t record{};
  record.core = core;
  record.tile = tile;
  std::memcpy(record.module, name.data(), std::min(name.size(), sizeof(record.module)));
  // Words beyond VSA_MODULE_DATA_WORDS are dropped, and the default length counts only the words
  // kept: three words give a length of 12.
  const size_t word_count = std::min<size_t>(words.size(), VSA_MODULE_DATA_WORDS);
  std::copy_n(words.begin(), word_count, record.data);
  record.len = len ? *len : static_cast<uint32_t>(word_count * sizeof(uint32_t));
  return record;
}

// Where a tile record sits in its context unless a test says otherwise.
inline constexpr uint32_t kDefaultTileRecordOffset = 64;

// One tile context of a fault. The message is copied as bytes (up to 128, any
// values); offset and dsize are written as given, so bad ones can be tested.
inline TileFault MakeTileFault(uint32_t tile, uint64_t error_code, const std::string& message = "",
                               uint64_t unsupported_op_num = 0,
                               uint32_t offset = kDefaultTileRecordOffset,
                               uint64_t dsize = sizeof(vsa_tile_record_t)) {
  // Zeroed first, so a message shorter than its field is followed by zero bytes, while one that
  // fills the field has no terminator. The default dsize is the size of the whole record, whatever
  // the message length.
  TileFault fault{};
  fault.tile = tile;
  fault.offset = offset;
  fault.error_code = error_code;
  fault.dsize = dsize;
  fault.record.unsupported_op_num = unsupported_op_num;
  std::memcpy(fault.record.message, message.data(),
              std::min(message.size(), sizeof(fault.record.message)));
  return fault;
}

// Describes a fault in host containers; FaultConstant flattens it into the header and record
// arrays that a kFault or kHang instruction points to. A plan without modules or tiles is valid
// and encodes as the header alone.
struct FaultPlan {
  uint32_t error_type = VSA_ERROR_TYPE_INNER_CHECK;
  std::optional<uint32_t> core_mask;  // reported by request 3; default: the stream's mask
  std::vector<vsa_module_data_t> modules;
  std::vector<TileFault> tiles;
};

// Instructions keep the order of the calls that added them. Each instruction method returns the
// builder, so calls can be chained.
class ProgramBuilder {
 public:
  ProgramBuilder(uint32_t input_count, uint32_t output_count)
      : input_count_(input_count), output_count_(output_count) {}

  static Operand Input(uint32_t index, ElemType type, uint64_t count, uint64_t byte_offset = 0) {
    return MakeOperand(Space::kInput, index, type, count, byte_offset);
  }
  static Operand Output(uint32_t index, ElemType type, uint64_t count, uint64_t byte_offset = 0) {
    return MakeOperand(Space::kOutput, index, type, count, byte_offset);
  }
  static Operand Weight(uint32_t index, ElemType type, uint64_t count, uint64_t byte_offset = 0) {
    return MakeOperand(Space::kWeight, index, type, count, byte_offset);
  }
  static Operand Workspace(uint32_t index, ElemType type, uint64_t count,
                           uint64_t byte_offset = 0) {
    return MakeOperand(Space::kWorkspace, index, type, count, byte_offset);
  }
  // The parameter words of the launch, from the header word on.
  static Operand Params(ElemType type, uint64_t count, uint64_t byte_offset = 0) {
    return MakeOperand(Space::kParams, 0, type, count, byte_offset);
  }
  static Operand ScheduleInfo(ElemType type, uint64_t count, uint64_t byte_offset = 0) {
    return MakeOperand(Space::kScheduleInfo, 0, type, count, byte_offset);
  }
  // The absolute address travels in the operand's offset field, which other spaces use for a
  // distance from the start of their object.
  static Operand Address(uint64_t device_address, ElemType type, uint64_t count) {
    return MakeOperand(Space::kAddress, 0, type, count, device_address);
  }

  // Appends bytes to the constant data; the operand spans them.
  Operand Constant(ElemType type, const void* bytes, size_t size) {
    // The count is in whole elements, rounded down: 10 bytes taken as kFloat32 are all stored, but
    // the operand spans 2 elements. The offset stays valid as more data is added, because the pool
    // only grows at its end.
    const uint64_t offset = AppendData(bytes, size);
    return MakeOperand(Space::kConstant, 0, type, size / ElemSize(type), offset);
  }
  // The element type is not derived from T. Passing 4 int32_t values as kInt8 stores 16 bytes and
  // yields a count of 16.
  template <typename T>
  Operand Constant(ElemType type, const std::vector<T>& values) {
    return Constant(type, values.data(), values.size() * sizeof(T));
  }

  ProgramBuilder& Nop() { return Emit(Opcode::kNop, {}, {}, {}); }
  ProgramBuilder& Copy(const Operand& dst, const Operand& src) {
    return Emit(Opcode::kCopy, dst, src, {});
  }
  ProgramBuilder& Fill(const Operand& dst, double value) {
    return Emit(Opcode::kFill, dst, {}, {}, {}, {value, 0.0});
  }
  ProgramBuilder& Add(const Operand& dst, const Operand& a, const Operand& b) {
    return Emit(Opcode::kAdd, dst, a, b);
  }
  ProgramBuilder& Sub(const Operand& dst, const Operand& a, const Operand& b) {
    return Emit(Opcode::kSub, dst, a, b);
  }
  ProgramBuilder& Mul(const Operand& dst, const Operand& a, const Operand& b) {
    return Emit(Opcode::kMul, dst, a, b);
  }
  ProgramBuilder& Max(const Operand& dst, const Operand& a, const Operand& b) {
    return Emit(Opcode::kMax, dst, a, b);
  }
  ProgramBuilder& ScaleBias(const Operand& dst, const Operand& a, double scale, double bias) {
    return Emit(Opcode::kScaleBias, dst, a, {}, {}, {scale, bias});
  }
  ProgramBuilder& Cast(const Operand& dst, const Operand& a) {
    return Emit(Opcode::kCast, dst, a, {});
  }
  ProgramBuilder& MatMul(const Operand& dst, const Operand& a, const Operand& b, int64_t m,
                         int64_t k, int64_t n) {
    // The order m, k, n fixes iarg[0] to iarg[2]; the operand counts are not derived from them, so
    // the caller must give dst m * n, a m * k and b k * n elements.
    return Emit(Opcode::kMatMul, dst, a, b, {m, k, n});
  }
  ProgramBuilder& StoreValue(const Operand& dst, LaunchValue value) {
    return Emit(Opcode::kStoreValue, dst, {}, {}, {static_cast<int64_t>(value)});
  }
  // Each call stores its own copy of the plan in the constant data, so the plan may be changed or
  // destroyed afterwards.
  ProgramBuilder& Fault(const FaultPlan& plan) {
    return Emit(Opcode::kFault, {}, FaultConstant(plan), {});
  }
  // Blocks the stream until a synchronisation times out; the timeout latches
  // `error_type` with the records of `plan` (none without one).
  ProgramBuilder& Hang(uint32_t error_type = VSA_ERROR_TYPE_TIMEOUT,
                       const std::optional<FaultPlan>& plan = std::nullopt) {
    // An all-zero operand has Space::kNone, which marks that no fault description is given. The
    // type latched comes from `error_type`, not from the plan's own error_type.
    const Operand records = plan ? FaultConstant(*plan) : Operand{};
    return Emit(Opcode::kHang, {}, records, {}, {static_cast<int64_t>(error_type)});
  }
  ProgramBuilder& Delay(int64_t micros) { return Emit(Opcode::kDelay, {}, {}, {}, {micros}); }

  size_t instruction_count() const { return instructions_.size(); }

  // The program image: header, instructions, constant data.
  std::vector<uint8_t> Build() const {
    // Leaves the builder unchanged, so it can be called again after more instructions are added,
    // giving a longer image.
    ProgramHeader header{};
    std::memcpy(header.magic, kProgramMagic, sizeof(header.magic));
    header.version = kProgramVersion;
    header.header_size = kProgramHeaderSize;
    header.instruction_offset = kProgramHeaderSize;
    header.instruction_count = static_cast<uint32_t>(instructions_.size());
    header.instruction_size = kInstructionSize;
    // Constant data starts right after the instruction table: with 3 instructions, at 64 + 3 * 128
    // = 448. Operands hold offsets relative to this point, so they need no adjustment as the table
    // grows.
    header.data_offset =
        static_cast<uint32_t>(kProgramHeaderSize + instructions_.size() * kInstructionSize);
    header.data_size = static_cast<uint32_t>(data_.size());
    header.input_count = input_count_;
    header.output_count = output_count_;

    std::vector<uint8_t> image(header.data_offset + data_.size());
    std::memcpy(image.data(), &header, sizeof(header));
    // The copy is skipped for an empty vector, whose data() may be null; memcpy requires valid
    // pointers even for zero bytes.
    if (!instructions_.empty()) {
      std::memcpy(image.data() + kProgramHeaderSize, instructions_.data(),
                  instructions_.size() * kInstructionSize);
    }
    if (!data_.empty()) std::memcpy(image.data() + header.data_offset, data_.data(), data_.size());
    return image;
  }

 private:
  static Operand MakeOperand(Space space, uint32_t index, ElemType type, uint64_t count,
                             uint64_t offset) {
    Operand operand{};
    operand.space = static_cast<uint8_t>(space);
    operand.type = static_cast<uint8_t>(type);
    operand.index = index;
    operand.offset = offset;
    operand.count = count;
    return operand;
  }

  ProgramBuilder& Emit(Opcode opcode, const Operand& dst, const Operand& a, const Operand& b,
                       std::initializer_list<int64_t> iargs = {},
                       std::initializer_list<double> fargs = {}) {
    // Starting from zero clears the reserved fields, as the format asks, along with every argument
    // the caller leaves out.
    Instruction instruction{};
    instruction.opcode = static_cast<uint16_t>(opcode);
    instruction.dst = dst;
    instruction.a = a;
    instruction.b = b;
    std::copy_n(iargs.begin(), std::min<size_t>(iargs.size(), 4), instruction.iarg);
    std::copy_n(fargs.begin(), std::min<size_t>(fargs.size(), 2), instruction.farg);
    instructions_.push_back(instruction);
    return *this;
  }

  Operand FaultConstant(const FaultPlan& plan) {
    FaultHeader header{};
    header.error_type = plan.error_type;
    header.module_count = static_cast<uint32_t>(plan.modules.size());
    header.tile_count = static_cast<uint32_t>(plan.tiles.size());
    // The flag tells an explicit mask of 0 from no mask, since both store 0 in core_mask.
    header.flags = plan.core_mask ? kFaultCoreMaskGiven : 0u;
    header.core_mask = plan.core_mask.value_or(0u);
    // Header, modules and tiles are packed without gaps in the order the format prescribes. A plan
    // with no modules and two tiles takes 24 + 2 * 208 = 440 bytes.
    std::vector<uint8_t> bytes(sizeof(header) + plan.modules.size() * sizeof(vsa_module_data_t) +
                               plan.tiles.size() * sizeof(TileFault));
    uint8_t* out = bytes.data();
    std::memcpy(out, &header, sizeof(header));
    out += sizeof(header);
    for (const vsa_module_data_t& module : plan.modules) {
      std::memcpy(out, &module, sizeof(module));
      out += sizeof(module);
    }
    for (const TileFault& tile : plan.tiles) {
      std::memcpy(out, &tile, sizeof(tile));
      out += sizeof(tile);
    }
    return Constant(ElemType::kUint8, bytes.data(), bytes.size());
  }

  uint64_t AppendData(const void* bytes, size_t size) {
    // Pads with zeros so each constant starts at a multiple of 8: after 13 bytes the next one
    // begins at 16. The data section itself starts at a multiple of 64, so this alignment also
    // holds within the image.
    data_.resize((data_.size() + 7) / 8 * 8);
    const uint64_t offset = data_.size();
    // With no bytes to add, `bytes` is not touched and may be null; the padding remains and the
    // offset is the current end of the data.
    if (size == 0) return offset;
    const auto* begin = static_cast<const uint8_t*>(bytes);
    data_.insert(data_.end(), begin, begin + size);
    return offset;
  }

  uint32_t input_count_;
  uint32_t output_count_;
  std::vector<Instruction> instructions_;
  std::vector<uint8_t> data_;
};

}  // namespace vorn::sim
