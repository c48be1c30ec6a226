// Streams: ordered asynchronous work on a worker per stream, synchronous
// copies that drain it, synchronisation, yields, core masks and threads.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "sim_test.h"

namespace vorn::test {
namespace {

using sim::ElemType;
using sim::ProgramBuilder;

// Most tests queue work on stream_ through vsa() and look at the result through control(), which
// reads the simulator's state without queueing on a stream. A delayed or hung kernel keeps the
// queue occupied, so that ordering, waiting and time-outs become visible.
class SimStreamTest : public SimTest {
 protected:
  vornsim_stream_info_t Info(vsa_stream_t stream) {
    vornsim_stream_info_t info{};
    EXPECT_EQ(control().vornsim_get_stream_info(stream, &info), VSA_SUCCESS);
    return info;
  }

  // A kernel that waits `micros`, then copies input 0 to output 0.
  ProgramBuilder SlowCopy(int64_t micros, uint64_t count) {
    // One input and one output, so the launch takes InOut({input, output}): inputs come before
    // outputs in the address list.
    ProgramBuilder program(1, 1);
    // The delay comes before the copy, so the input is read only once the wait is over. A later
    // write that overtook the kernel would therefore show up in the output.
    program.Delay(micros).Copy(program.Output(0, ElemType::kUint32, count),
                               program.Input(0, ElemType::kUint32, count));
    return program;
  }
};

TEST_F(SimStreamTest, QueuedWorkRunsInOrder) {
  const uint64_t input = Upload(std::vector<uint32_t>{5, 6, 7, 8});
  const uint64_t output = Alloc(16);
  ASSERT_EQ(Launch(SlowCopy(100000, 4), InOut({input, output})), VSA_SUCCESS);
  // Queued behind the kernel: sees what the kernel wrote.
  std::vector<uint32_t> read(4);
  // An asynchronous read fills the host vector at some point before the synchronisation returns,
  // so `read` must stay alive and unexamined until then.
  ASSERT_EQ(vsa().vsa_mem_read(stream_, output, VSA_ASYNC, 16, read.data()), VSA_SUCCESS);
  // Then overwrite the input; the kernel must have read it before.
  const std::vector<uint32_t> later = {0, 0, 0, 0};
  ASSERT_EQ(vsa().vsa_mem_write(stream_, input, VSA_ASYNC, 16, later.data()), VSA_SUCCESS);
  ASSERT_EQ(vsa().vsa_stream_synchronize(stream_), VSA_SUCCESS);
  EXPECT_EQ(read, (std::vector<uint32_t>{5, 6, 7, 8}));
  EXPECT_EQ(Download<uint32_t>(input, 4), later);
}

TEST_F(SimStreamTest, SynchronousCopyDrainsTheQueueFirst) {
  const uint64_t input = Upload(std::vector<uint32_t>{1, 2});
  const uint64_t output = Alloc(8);
  // 300000 microseconds hold the queue for 0.3 s, long enough for the next line to find the kernel
  // still pending.
  ASSERT_EQ(Launch(SlowCopy(300000, 2), InOut({input, output})), VSA_SUCCESS);
  EXPECT_GE(Info(stream_).queued, 1u);
  // No explicit synchronisation here: the synchronous read inside Download has to wait for the
  // kernel by itself, otherwise it would return the output before the copy.
  EXPECT_EQ(Download<uint32_t>(output, 2), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(Info(stream_).queued, 0u);
}

TEST_F(SimStreamTest, SynchronizeWaitsForTheQueuedWork) {
  const uint64_t input = Upload(std::vector<uint32_t>{9});
  const uint64_t output = Alloc(4);
  ASSERT_EQ(Launch(SlowCopy(100000, 1), InOut({input, output})), VSA_SUCCESS);
  ASSERT_EQ(vsa().vsa_stream_synchronize(stream_), VSA_SUCCESS);
  const vornsim_stream_info_t info = Info(stream_);
  EXPECT_EQ(info.queued, 0u);
  EXPECT_EQ(info.kernels_run, 1u);
  uint32_t value = 0;
  // Read through the control interface, because Download would drain the stream itself and hide a
  // synchronisation that returned too early.
  ASSERT_EQ(control().vornsim_read_memory(output, &value, 4), VSA_SUCCESS);
  EXPECT_EQ(value, 9u);
  EXPECT_EQ(vsa().vsa_stream_synchronize(stream_), VSA_SUCCESS) << "nothing left to wait for";
}

TEST_F(SimStreamTest, OtherStreamsAreNotHeldUp) {
  // A hung kernel never finishes, so a short time-out bounds the synchronisation at the end of the
  // test.
  ASSERT_EQ(control().vornsim_set_sync_timeout_ms(300), VSA_SUCCESS);
  ProgramBuilder hang(0, 0);
  hang.Hang();
  ASSERT_EQ(Launch(hang, {}), VSA_SUCCESS);
  vsa_stream_t other = nullptr;
  ASSERT_EQ(vsa().vsa_stream_create(device_, &other), VSA_SUCCESS);
  const uint64_t address = Alloc(4);
  const uint32_t value = 3;
  // A synchronous write drains its own stream only; if it also waited for stream_, it would be
  // stuck behind the hung kernel.
  EXPECT_EQ(vsa().vsa_mem_write(other, address, VSA_SYNC, 4, &value), VSA_SUCCESS);
  EXPECT_EQ(vsa().vsa_stream_synchronize(other), VSA_SUCCESS);
  // Checked last: the time-out shows that stream_ was still blocked while the other stream did its
  // work.
  EXPECT_EQ(vsa().vsa_stream_synchronize(stream_), VSA_ERROR_TIMEOUT);
}

TEST_F(SimStreamTest, YieldIsCountedAndDoesNotWait) {
  ASSERT_EQ(control().vornsim_set_sync_timeout_ms(200), VSA_SUCCESS);
  ProgramBuilder hang(0, 0);
  hang.Hang();
  ASSERT_EQ(Launch(hang, {}), VSA_SUCCESS);
  // Both yields must return although the kernel ahead of them never ends. They raise the yield
  // counters but add nothing to the queue, which still holds just the kernel.
  EXPECT_EQ(vsa().vsa_stream_yield(stream_), VSA_SUCCESS);
  EXPECT_EQ(vsa().vsa_stream_yield(stream_), VSA_SUCCESS);
  const vornsim_stream_info_t info = Info(stream_);
  EXPECT_EQ(info.yields, 2u);
  EXPECT_EQ(info.queued, 1u) << "the hung kernel is still there";
  vornsim_counts_t counts{};
  ASSERT_EQ(control().vornsim_get_counts(&counts), VSA_SUCCESS);
  // The total equals the stream's own count because stream_ is the only stream that yielded.
  EXPECT_EQ(counts.yields, 2u);
  EXPECT_EQ(vsa().vsa_stream_synchronize(stream_), VSA_ERROR_TIMEOUT);
}

TEST_F(SimStreamTest, CoreMasksPerStream) {
  uint32_t mask = 0;
  ASSERT_EQ(vsa().vsa_get_phy_core_mask(stream_, &mask), VSA_SUCCESS);
  // Bits 0 to 3 are set, one for each of four cores.
  EXPECT_EQ(mask, 0xFu);
  ASSERT_EQ(control().vornsim_set_stream_core_mask(stream_, 0x2), VSA_SUCCESS);
  ASSERT_EQ(vsa().vsa_get_phy_core_mask(stream_, &mask), VSA_SUCCESS);
  EXPECT_EQ(mask, 0x2u);

  // The default applies to streams created from here on, so it is checked on a new stream and not
  // on stream_.
  ASSERT_EQ(control().vornsim_set_default_core_mask(0x5), VSA_SUCCESS);
  vsa_stream_t other = nullptr;
  ASSERT_EQ(vsa().vsa_stream_create(device_, &other), VSA_SUCCESS);
  ASSERT_EQ(vsa().vsa_get_phy_core_mask(other, &mask), VSA_SUCCESS);
  EXPECT_EQ(mask, 0x5u);

  // 0x10 is bit 4 and 0xFF includes bits 4 to 7, all beyond the four cores of 0xF. A mask with a
  // bit out of range is refused as a whole, even when its low bits are valid.
  EXPECT_EQ(control().vornsim_set_stream_core_mask(stream_, 0x10), VSA_ERROR_INVALID_VALUE);
  EXPECT_EQ(control().vornsim_set_default_core_mask(0xFF), VSA_ERROR_INVALID_VALUE);
  EXPECT_EQ(vsa().vsa_get_phy_core_mask(stream_, nullptr), VSA_ERROR_INVALID_VALUE);
}

// Runs with the mask set before the library is opened; SetUp calls Configure first and creates
// stream_ last, so stream_ already takes the value.
class SimCoreMaskEnvTest : public SimStreamTest {
 protected:
  void Configure() override { setenv("VORNSIM_CORE_MASK", "0x3", 1); }
};

TEST_F(SimCoreMaskEnvTest, NewStreamsTakeTheMaskFromTheEnvironment) {
  uint32_t mask = 0;
  ASSERT_EQ(vsa().vsa_get_phy_core_mask(stream_, &mask), VSA_SUCCESS);
  EXPECT_EQ(mask, 0x3u);
}

// Destroying a stream waits for its queue: the kernel still has its 50 ms delay ahead of it when
// destroy is called, yet its output is there afterwards. From then on the handle is invalid, also
// for a second destroy.
TEST_F(SimStreamTest, DestroyFinishesQueuedWork) {
  const uint64_t input = Upload(std::vector<uint32_t>{4});
  const uint64_t output = Alloc(4);
  ASSERT_EQ(Launch(SlowCopy(50000, 1), InOut({input, output})), VSA_SUCCESS);
  ASSERT_EQ(vsa().vsa_stream_destroy(stream_), VSA_SUCCESS);
  uint32_t value = 0;
  ASSERT_EQ(control().vornsim_read_memory(output, &value, 4), VSA_SUCCESS);
  EXPECT_EQ(value, 4u);
  EXPECT_EQ(vsa().vsa_stream_synchronize(stream_), VSA_ERROR_INVALID_HANDLE);
  EXPECT_EQ(vsa().vsa_stream_destroy(stream_), VSA_ERROR_INVALID_HANDLE);
  vornsim_counts_t counts{};
  ASSERT_EQ(control().vornsim_get_counts(&counts), VSA_SUCCESS);
  // The fixture created one stream and the test destroyed it, so none is left.
  EXPECT_EQ(counts.live_streams, 0u);
}

TEST_F(SimStreamTest, DestroyGivesUpOnAHungStream) {
  ASSERT_EQ(control().vornsim_set_sync_timeout_ms(100), VSA_SUCCESS);
  ProgramBuilder hang(0, 0);
  hang.Hang();
  ASSERT_EQ(Launch(hang, {}), VSA_SUCCESS);
  // The queue can't drain here, so destroy has to give up waiting. It still reports success, where
  // vsa_stream_synchronize on a hung stream reports VSA_ERROR_TIMEOUT.
  EXPECT_EQ(vsa().vsa_stream_destroy(stream_), VSA_SUCCESS);
}

TEST_F(SimStreamTest, UnknownStreamsAreRefused) {
  int host_object = 0;
  // Three kinds of wrong handle: null, an address the library never handed out, and a live handle
  // of another type. The last shows that being known to the library is not enough.
  for (vsa_stream_t stream :
       {static_cast<vsa_stream_t>(nullptr), static_cast<vsa_stream_t>(&host_object),
        reinterpret_cast<vsa_stream_t>(device_)}) {
    // The other arguments are valid, so the handle is the only reason left for a refusal.
    uint32_t mask = 0;
    vsa_sync_error_info_t info{};
    vsa_sync_error_request_t request{};
    EXPECT_EQ(vsa().vsa_stream_synchronize(stream), VSA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(vsa().vsa_stream_yield(stream), VSA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(vsa().vsa_stream_destroy(stream), VSA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(vsa().vsa_get_phy_core_mask(stream, &mask), VSA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(vsa().vsa_stream_sync_error_info(stream, &info), VSA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(vsa().vsa_stream_sync_error_process(stream, &request), VSA_ERROR_INVALID_HANDLE);
  }
  const uint64_t address = Alloc(4);
  uint32_t value = 0;
  EXPECT_EQ(
      vsa().vsa_mem_read(reinterpret_cast<vsa_stream_t>(device_), address, VSA_SYNC, 4, &value),
      VSA_ERROR_INVALID_HANDLE);
  // Here the device is valid and the output pointer is null, which gives an invalid value and not
  // an invalid handle.
  EXPECT_EQ(vsa().vsa_stream_create(device_, nullptr), VSA_ERROR_INVALID_VALUE);
}

// Each thread has its own stream, but Upload and BuildParams copy through the shared stream_, so
// that stream is used by all eight threads at once as well.
TEST_F(SimStreamTest, ManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  constexpr uint64_t kCount = 256;
  std::vector<std::thread> threads;
  // One slot per thread: a thread writes only its own element, so no lock is needed. The final
  // comparison then shows which thread failed.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it; the rest can be captured by
    // reference since the threads are joined before the test ends.
    threads.emplace_back([&, t] {
      vsa_stream_t stream = nullptr;
      if (vsa().vsa_stream_create(device_, &stream) != VSA_SUCCESS) {
        ++failures[t];
        return;
      }
      ProgramBuilder add(2, 1);
      add.Add(add.Output(0, ElemType::kInt32, kCount), add.Input(0, ElemType::kInt32, kCount),
              add.Input(1, ElemType::kInt32, kCount));
      const std::vector<uint8_t> image = add.Build();
      // Upload is called directly because UploadProgram stores the size in program_bytes_, a
      // member the threads would race on. The size is taken from `image` instead.
      const uint64_t kernel = Upload(image, VSA_POOL_RESERVED);
      for (int round = 0; round < kRounds; ++round) {
        // Every element of the sum must be t + round: thread 3 in round 5 adds 3 and 5 and expects
        // 256 times 8. Results mixed up between rounds or threads with different sums are noticed.
        const std::vector<int32_t> a(kCount, t), b(kCount, round);
        void* pointers[3] = {};
        for (void*& pointer : pointers) {
          if (vsa().vsa_mem_alloc(device_, VSA_POOL_DRM, kCount * 4, &pointer) != VSA_SUCCESS) {
            ++failures[t];
          }
        }
        const auto address = [&](int i) { return reinterpret_cast<uintptr_t>(pointers[i]); };
        vsa().vsa_mem_write(stream, address(0), VSA_ASYNC, kCount * 4, a.data());
        vsa().vsa_mem_write(stream, address(1), VSA_ASYNC, kCount * 4, b.data());
        std::vector<uint64_t> words = BuildParams(InOut({address(0), address(1), address(2)}));
        if (vsa().vsa_kernel_launch(stream, kernel, image.size(), words.data(), words.size(),
                                    nullptr, 0, 4, 4, 3) != VSA_SUCCESS) {
          ++failures[t];
        }
        std::vector<int32_t> sum(kCount);
        // The synchronous read drains both writes and the kernel. After it `a`, `b` and the three
        // device blocks are no longer in use, so the blocks can be freed and the vectors may go
        // out of scope.
        if (vsa().vsa_mem_read(stream, address(2), VSA_SYNC, kCount * 4, sum.data()) !=
                VSA_SUCCESS ||
            sum != std::vector<int32_t>(kCount, t + round)) {
          ++failures[t];
        }
        for (void* pointer : pointers) vsa().vsa_mem_free(pointer);
      }
      if (vsa().vsa_stream_synchronize(stream) != VSA_SUCCESS ||
          vsa().vsa_stream_destroy(stream) != VSA_SUCCESS) {
        ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
}

// Each thread writes its own 64-byte slice, so the result doesn't depend on how the threads
// interleave. Thread 2 fills bytes 128 to 191 with the value 3, and byte 191 is checked.
TEST_F(SimStreamTest, ThreadsSharingOneStream) {
  constexpr int kThreads = 6;
  const uint64_t address = Alloc(kThreads * 64);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::vector<uint8_t> bytes(64, static_cast<uint8_t>(t + 1));
      for (int i = 0; i < 50; ++i) {
        // Even rounds are asynchronous and odd ones synchronous, so threads add to the queue while
        // others are draining it.
        vsa().vsa_mem_write(stream_, address + t * 64, i % 2 ? VSA_SYNC : VSA_ASYNC, 64,
                            bytes.data());
      }
      vsa().vsa_stream_synchronize(stream_);
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::vector<uint8_t> all = Download<uint8_t>(address, kThreads * 64);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(all[t * 64 + 63], t + 1);
}

}  // namespace
}  // namespace vorn::test
