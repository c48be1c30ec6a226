#pragma once

// Kernel programs of the device simulator.
//
// A kernel image is an ELF file; every PROGBITS section the runtime launches
// holds one program, which the runtime uploads to device memory unchanged and
// whose device address it hands to vsa_kernel_launch. The simulator reads the
// program from there and runs it on the launching stream's worker.
//
// Image layout (all fields little-endian, no padding between the parts):
//
//   ProgramHeader                      kProgramHeaderSize bytes at offset 0
//   Instruction[instruction_count]     kInstructionSize bytes each, at instruction_offset
//   constant data                      data_size bytes at data_offset
//
// An Operand names a run of `count` elements of type `type` that starts
// `offset` bytes into one memory object:
//
//   Space::kInput i        in_out[i] of the parameter block
//   Space::kOutput j       in_out[input_count + j]
//   Space::kWeight i       weights[i]
//   Space::kWorkspace i    workspaces[i]
//   Space::kConstant       the program's constant data (read-only)
//   Space::kParams         the parameter words copied at launch, from the header word on
//                          (read-only)
//   Space::kScheduleInfo   device memory at the block's schd_info address
//   Space::kAddress        device memory at `offset` taken as an absolute device address
//                          (either form, with or without its top byte)
//
// Every access is checked against exactly one live allocation; an access that
// leaves it (or an unknown array index, a freed buffer, a wrong count) stops
// the kernel with an inner-check fault (error type 1002) that carries a "load"
// module record and a tile context describing the access.
//
// Element types are numbered as the runtime's DataType. Arithmetic:
// integers wrap modulo 2^bits; FLOAT16 is computed in FLOAT32 and rounded to
// nearest even; conversions to an integer type (kFill, kScaleBias, kCast)
// round to nearest even, saturate to the type's range and turn NaN into 0.
//
// Opcodes (dst, a, b are the instruction's operands; counts are element counts):
//
//   kNop          nothing
//   kCopy         dst <- a byte for byte; both spans hold the same number of bytes
//   kFill         every element of dst <- farg[0]
//   kAdd kSub kMul kMax
//                 dst[i] <- a[i] op b[i]; all three of one type, a.count == dst.count,
//                 b.count == dst.count or 1 (b broadcast)
//   kScaleBias    dst[i] <- a[i] * farg[0] + farg[1] (in double); a.count == dst.count
//   kCast         dst[i] <- a[i] converted to dst.type; a.count == dst.count
//   kMatMul       FLOAT32 only: dst[M x N] <- a[M x K] * b[K x N], row-major,
//                 M = iarg[0], K = iarg[1], N = iarg[2]
//   kStoreValue   the 8 little-endian bytes of the launch value iarg[0] (LaunchValue)
//                 into dst, whose span must be exactly 8 bytes
//   kFault        latches the fault that `a` (Space::kConstant) describes: a FaultHeader,
//                 then module_count vsa_module_data_t, then tile_count TileFault.
//                 A warning (1001) lets the kernel and the stream go on; every other
//                 type stops the kernel and discards the stream's queued work until
//                 the next vsa_stream_synchronize reports it.
//   kHang         blocks until a synchronisation gives up waiting; the timeout then
//                 latches error type iarg[0] (1003 when 0) with the records of `a`
//                 when `a` names a fault description (else none)
//   kDelay        sleeps iarg[0] microseconds (at most kMaxDelayMicros)
//
// Reserved fields are written as zero. A program whose header, version or
// instruction table does not fit its section, or with an unknown opcode, stops
// with an inner-check fault whose tile context reports the unsupported op.

#include <cstddef>
#include <cstdint>

#include "vorn_vsa_api.h"

namespace vorn::sim {

inline constexpr char kProgramMagic[4] = {'V', 'S', 'P', 'G'};
inline constexpr uint16_t kProgramVersion = 1;
inline constexpr size_t kProgramHeaderSize = 64;
inline constexpr size_t kInstructionSize = 128;
inline constexpr size_t kOperandSize = 24;
inline constexpr int64_t kMaxDelayMicros = 10'000'000;

enum class Space : uint8_t {
  kNone = 0,
  kInput = 1,
  kOutput = 2,
  kWeight = 3,
  kWorkspace = 4,
  kConstant = 5,
  kParams = 6,
  kScheduleInfo = 7,
  kAddress = 8,
};

// Same numbering as the runtime's DataType.
enum class ElemType : uint8_t {
  kInt8 = 0,
  kUint8 = 1,
  kInt16 = 2,
  kUint16 = 3,
  kInt32 = 4,
  kUint32 = 5,
  kFloat16 = 6,
  kFloat32 = 7,
};
inline constexpr int kElemTypeCount = 8;

constexpr size_t ElemSize(ElemType type) {
  switch (type) {
    case ElemType::kInt8:
    case ElemType::kUint8: return 1;
    case ElemType::kInt16:
    case ElemType::kUint16:
    case ElemType::kFloat16: return 2;
    case ElemType::kInt32:
    case ElemType::kUint32:
    case ElemType::kFloat32: return 4;
  }
  return 0;
}

enum class Opcode : uint16_t {
  kNop = 0,
  kCopy = 1,
  kFill = 2,
  kAdd = 3,
  kSub = 4,
  kMul = 5,
  kMax = 6,
  kScaleBias = 7,
  kCast = 8,
  kMatMul = 9,
  kStoreValue = 10,
  kFault = 11,
  kHang = 12,
  kDelay = 13,
};

// Values kStoreValue can write.
enum class LaunchValue : int64_t {
  kRounds = 0,           // ParamConfig.rounds
  kScheduleInfo = 1,     // ParamConfig.schd_info
  kParamWords = 2,       // word count passed to vsa_kernel_launch
  kCoreNum = 3,          // core count of the launch
  kTileNum = 4,          // tile count of the launch
  kConfig = 5,           // launch config (1 or 3)
  kCoreMask = 6,         // physical core mask of the stream
  kKernelAddress = 7,    // kernel address as passed to the launch
  kInOutCount = 8,       // entries of in_out
  kWeightCount = 9,      // entries of weights
  kWorkspaceCount = 10,  // entries of workspaces
  kLaunchIndex = 11,     // number of kernels the stream ran before this one
};

struct ProgramHeader {
  char magic[4];         // kProgramMagic
  uint16_t version;      // kProgramVersion
  uint16_t header_size;  // kProgramHeaderSize
  uint32_t instruction_offset;
  uint32_t instruction_count;
  uint32_t instruction_size;  // kInstructionSize
  uint32_t data_offset;
  uint32_t data_size;
  uint32_t input_count;   // how in_out splits into inputs and outputs; the block's
  uint32_t output_count;  // in_out must hold exactly input_count + output_count entries
  uint8_t reserved[28];
};

struct Operand {
  uint8_t space;  // Space
  uint8_t type;   // ElemType
  uint16_t reserved;
  uint32_t index;   // array entry for kInput, kOutput, kWeight, kWorkspace
  uint64_t offset;  // byte offset (the address itself for kAddress)
  uint64_t count;   // element count
};

struct Instruction {
  uint16_t opcode;  // Opcode
  uint16_t flags;   // reserved
  uint32_t reserved;
  Operand dst;
  Operand a;
  Operand b;
  int64_t iarg[4];
  double farg[2];
};

// Fault description in the constant data (kFault, kHang).
inline constexpr uint32_t kFaultCoreMaskGiven = 1u;  // FaultHeader.flags: report core_mask

struct FaultHeader {
  uint32_t error_type;    // vsa_sync_error_info_t.error_type
  uint32_t module_count;  // vsa_module_data_t records that follow
  uint32_t tile_count;    // TileFault records after them
  uint32_t flags;         // kFaultCoreMaskGiven, else the stream's core mask is reported
  uint32_t core_mask;     // core mask of request 3
  uint32_t reserved;
};

// One tile context of request 0: the head is written at the start of context
// `tile`, `record` at (offset & VSA_TILE_OFFSET_MASK), cut at the context's end.
struct TileFault {
  uint32_t tile;    // 0..15 = core * 4 + tile
  uint32_t offset;  // written unchanged, high bits included
  uint64_t error_code;
  uint64_t dsize;
  vsa_tile_record_t record;
};

static_assert(sizeof(ProgramHeader) == kProgramHeaderSize, "program header");
static_assert(sizeof(Operand) == kOperandSize, "operand");
static_assert(sizeof(Instruction) == kInstructionSize, "instruction");
static_assert(sizeof(FaultHeader) == 24, "fault header");
static_assert(sizeof(TileFault) == 208, "tile fault");

}  // namespace vorn::sim
