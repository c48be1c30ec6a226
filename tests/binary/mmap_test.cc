/*
 * Tests a read-only file mapping in its two modes, lazy through Init and plain through InitOpt,
 * against what the kernel reports about the process. While a lazy file is open its address range
 * is on record; IsLazyAddress answers from that record, and MarkUnused gives up pages only inside
 * it. Closing, reopening and moving a file must therefore keep the record in step. Page presence
 * comes from /proc/self/pagemap and the number of threads from /proc/self/task, which ties the
 * tests to Linux. Pages are touched before a discard is checked, since a fresh mapping may not
 * have them loaded.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "capture_log.h"
#include "scratch_dir.h"
#include "vorn_mmap.h"

namespace vorn {
namespace {

// 2^30 bytes. A plain mapping starts its prefetch thread only above this size, not at it.
constexpr uint64_t kGiB = 0x40000000;

uint64_t PageSize() { return static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)); }

uint64_t Addr(const void* p) { return reinterpret_cast<uint64_t>(p); }

std::string Hex(uint64_t value) {
  char text[32];
  // The cast matches %llx, since uint64_t may be unsigned long. The longest text is 2 + 16 digits
  // and the terminator, 19 of the 32 characters.
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// Whether the page holding `address` is in this process's page tables.
bool PagePresent(uint64_t address) {
  const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  // EXPECT and not ASSERT, because ASSERT returns without a value and so only compiles in a void
  // function.
  EXPECT_GE(fd, 0);
  uint64_t entry = 0;
  // The pagemap holds one 8-byte entry per virtual page. With pages of 4096 bytes, address 0x5000
  // is page 5 and its entry starts at byte 40.
  const off_t at = static_cast<off_t>(address / PageSize() * sizeof(entry));
  EXPECT_EQ(::pread(fd, &entry, sizeof(entry), at), static_cast<ssize_t>(sizeof(entry)));
  ::close(fd);
  // Bit 63 is the present flag. It speaks of this process only: a page dropped here may still be
  // in the kernel's page cache.
  return (entry >> 63) & 1;
}

int ThreadCount() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/task");
  EXPECT_NE(dir, nullptr);
  while (const dirent* entry = ::readdir(dir)) {
    // Each thread has a directory named by its number, so skipping names with a leading dot leaves
    // out "." and "..". The comparison adds 1 or 0.
    count += entry->d_name[0] != '.';
  }
  ::closedir(dir);
  return count;
}

// `pages` pages, page i filled with the byte i + 1.
std::vector<uint8_t> PagedBytes(uint64_t pages) {
  std::vector<uint8_t> bytes(pages * PageSize());
  for (uint64_t i = 0; i < bytes.size(); ++i) {
    // Starting at 1 keeps the pages apart from zero-filled memory. This holds for up to 255 pages;
    // the next would wrap to 0.
    bytes[i] = static_cast<uint8_t>(i / PageSize() + 1);
  }
  return bytes;
}

uint64_t TouchAll(const uint8_t* data, uint64_t size) {
  uint64_t sum = 0;
  for (uint64_t i = 0; i < size; i += PageSize()) {
    // One read loads a page, and volatile keeps the compiler from dropping it. Data must start on
    // a page boundary for the steps to meet each page once.
    sum += static_cast<const volatile uint8_t*>(data)[i];
  }
  return sum;
}

class MMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The final 1 overwrites a value already in the environment, so the log lines the tests look
    // for do not depend on how they are started.
    setenv("VORN_LOG_LEVEL", "3", 1);
    setenv("VORN_LOG_TAGS", "all", 1);
    capture_ = testing::CaptureLog();
  }
  std::shared_ptr<testing::LogCapture> capture_;
  testing::ScratchDir dir_;
};

struct ModeCase {
  const char* name;
  bool lazy;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class MMapModeTest : public MMapTest, public ::testing::WithParamInterface<ModeCase> {
 protected:
  bool Map(ReadOnlyMMapFile& file, const std::string& path) {
    return GetParam().lazy ? file.Init(path) : file.InitOpt(path);
  }
};

TEST_P(MMapModeTest, MapsTheWholeFile) {
  const std::vector<uint8_t> bytes = PagedBytes(3);
  // Five bytes short of three pages, so a size rounded up to full pages would be noticed.
  const std::string path = dir_.Write("model.ymx", {bytes.begin(), bytes.end() - 5});
  ReadOnlyMMapFile file;
  ASSERT_TRUE(Map(file, path));
  EXPECT_TRUE(file.ok());
  ASSERT_EQ(file.size(), bytes.size() - 5);
  EXPECT_EQ(std::memcmp(file.data(), bytes.data(), file.size()), 0);
  EXPECT_EQ(Addr(file.data()) % PageSize(), 0u);
  const std::string mode = GetParam().lazy ? "true" : "false";
  EXPECT_TRUE(capture_->Contains("[MMAP] mmap file " + path + " is_lazy_memory " + mode));
  EXPECT_EQ(IsLazyAddress(Addr(file.data())), GetParam().lazy);
}

TEST_P(MMapModeTest, MissingFileFailsWithTheOpenLine) {
  const std::string path = dir_.Path("absent.ymx");
  ReadOnlyMMapFile file;
  EXPECT_FALSE(Map(file, path));
  EXPECT_EQ(file.data(), nullptr);
  EXPECT_EQ(file.size(), 0u);
  EXPECT_TRUE(capture_->Contains("CreateFileA failed:  " + path));
}

TEST_P(MMapModeTest, EmptyFileAndDirectoryFailWithoutOpenLine) {
  // Both paths can be opened, so the open message must not appear. The failure comes later: a
  // mapping of length 0 is not allowed, and a directory cannot be mapped.
  for (const std::string& path : {dir_.Write("empty.ymx", {}), dir_.Path("")}) {
    ReadOnlyMMapFile file;
    EXPECT_FALSE(Map(file, path)) << path;
    EXPECT_EQ(file.data(), nullptr);
    EXPECT_EQ(file.size(), 0u);
  }
  EXPECT_FALSE(capture_->Contains("CreateFileA failed"));
}

TEST_P(MMapModeTest, SecondInitReplacesTheFirstMapping) {
  const std::string first = dir_.Write("a.ymx", PagedBytes(1));
  const std::string second = dir_.Write("b.ymx", PagedBytes(2));
  ReadOnlyMMapFile file;
  ASSERT_TRUE(Map(file, first));
  const uint64_t first_begin = Addr(file.data());
  ASSERT_TRUE(Map(file, second));
  EXPECT_EQ(file.size(), 2 * PageSize());
  EXPECT_EQ(file.data()[PageSize()], 2);
  EXPECT_EQ(IsLazyAddress(Addr(file.data())), GetParam().lazy);
  const uint64_t begin = Addr(file.data());
  // The kernel may put the second mapping where the first one was. The old address is then rightly
  // lazy again, so it is checked only when it lies outside the new range.
  if (first_begin < begin || first_begin >= begin + file.size()) {
    EXPECT_FALSE(IsLazyAddress(first_begin));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, MMapModeTest,
                         ::testing::Values(ModeCase{"Lazy", true}, ModeCase{"Plain", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MMapTest, LazyRangeIsRegisteredWhileMappedAndGoneAfterClose) {
  const std::string path = dir_.Write("model.ymx", PagedBytes(2));
  uint64_t begin = 0;
  uint64_t end = 0;
  {
    ReadOnlyMMapFile file;
    ASSERT_TRUE(file.Init(path));
    begin = Addr(file.data());
    end = begin + file.size();
    EXPECT_TRUE(
        capture_->Contains("[MMAP] Adding address range: " + Hex(begin) + " - " + Hex(end)));
    EXPECT_TRUE(IsLazyAddress(begin));
    // The range is half open: end - 1 belongs to it, end does not.
    EXPECT_TRUE(IsLazyAddress(end - 1));
    EXPECT_FALSE(IsLazyAddress(end));
    EXPECT_FALSE(IsLazyAddress(begin - 1));
    EXPECT_TRUE(IsLazyAddress(begin, end - begin));
    // With a size, the full range has to lie inside the file. One byte too many is refused, and so
    // is size 0 even at a valid address.
    EXPECT_FALSE(IsLazyAddress(begin, end - begin + 1));
    EXPECT_FALSE(IsLazyAddress(end - 1, 2));
    EXPECT_FALSE(IsLazyAddress(begin, 0));
    // end - 1 plus 2^64 - 1 wraps around to end - 2, so a plain comparison of the sum with end
    // would wrongly accept this.
    EXPECT_FALSE(IsLazyAddress(end - 1, ~uint64_t{0}));
  }
  EXPECT_FALSE(IsLazyAddress(begin));
  EXPECT_FALSE(IsLazyAddress(end - 1));
}

TEST_F(MMapTest, MoveAssignmentClosesTheOwnMappingAndTakesTheOther) {
  ReadOnlyMMapFile own;
  ReadOnlyMMapFile other;
  ASSERT_TRUE(own.Init(dir_.Write("own.ymx", PagedBytes(1))));
  ASSERT_TRUE(other.Init(dir_.Write("other.ymx", PagedBytes(3))));
  // Saved before the move, since own cannot tell afterwards where its old mapping was.
  const uint64_t own_begin = Addr(own.data());
  const uint8_t* other_data = other.data();
  own = std::move(other);
  // Both files were mapped at the same time, so the old address cannot lie in the range taken
  // over, and false is the only right answer.
  EXPECT_FALSE(IsLazyAddress(own_begin));
  // The mapping changes owner without being made anew: the pointer is the same and the range stays
  // on record.
  EXPECT_EQ(own.data(), other_data);
  EXPECT_EQ(own.size(), 3 * PageSize());
  EXPECT_TRUE(IsLazyAddress(Addr(own.data())));
  EXPECT_EQ(own.data()[2 * PageSize()], 3);

  ReadOnlyMMapFile moved(std::move(own));
  EXPECT_EQ(moved.data(), other_data);
  EXPECT_TRUE(IsLazyAddress(Addr(moved.data())));
}

struct DiscardCase {
  const char* name;
  uint64_t page;   // first byte's page
  int64_t offset;  // from that page's start (may reach into the next page)
  uint64_t size;
  std::vector<bool> present;  // afterwards, per page of a four-page file
};

void PrintTo(const DiscardCase& c, std::ostream* os) { *os << c.name; }

class MarkUnusedTest : public MMapTest, public ::testing::WithParamInterface<DiscardCase> {};

TEST_P(MarkUnusedTest, DiscardsWholePagesOfTheRangeOnly) {
  const DiscardCase& c = GetParam();
  const std::vector<uint8_t> bytes = PagedBytes(4);
  ReadOnlyMMapFile file;
  ASSERT_TRUE(file.Init(dir_.Write("model.ymx", bytes)));
  const uint64_t begin = Addr(file.data());
  // Without this, a page missing at the end would not prove that it was discarded.
  TouchAll(file.data(), file.size());
  for (uint64_t page = 0; page < 4; ++page) {
    ASSERT_TRUE(PagePresent(begin + page * PageSize()));
  }
  // The signed offset is converted to unsigned, and -1 wraps so that the sum goes down by one:
  // page 2 with offset -1 is the last byte of page 1.
  const uint64_t address = begin + c.page * PageSize() + c.offset;
  MarkUnused(address, c.size);
  EXPECT_TRUE(
      capture_->Contains("[MMAP] Marking unused: " + Hex(address) + " - " + Hex(address + c.size)));
  // Has to come before the memcmp below, which reads the pages and so loads them again.
  for (uint64_t page = 0; page < 4; ++page) {
    EXPECT_EQ(PagePresent(begin + page * PageSize()), c.present[page]) << "page " << page;
  }
  // A discarded page of the read-only view reads back from the file.
  EXPECT_EQ(std::memcmp(file.data(), bytes.data(), bytes.size()), 0);
}

// A page goes as soon as the range touches it. CrossesABoundary starts at byte 4000 of page 1 and
// ends at 4200, which is 104 bytes into page 2, so both go. Empty touches none. The numbers assume
// pages of 4096 bytes.
INSTANTIATE_TEST_SUITE_P(
    Pages, MarkUnusedTest,
    ::testing::Values(DiscardCase{"OneByteMidPage", 1, 100, 1, {true, false, true, true}},
                      DiscardCase{"CrossesABoundary", 1, 4000, 200, {true, false, false, true}},
                      DiscardCase{"LastByteOfAPage", 2, -1, 1, {true, false, true, true}},
                      DiscardCase{"ExactPage", 3, 0, 4096, {true, true, true, false}},
                      DiscardCase{"Empty", 2, 10, 0, {true, true, true, true}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MMapTest, MarkUnusedKeepsMemoryOutsideLazyFiles) {
  const uint64_t page = PageSize();
  ReadOnlyMMapFile plain;
  ASSERT_TRUE(plain.InitOpt(dir_.Write("plain.ymx", PagedBytes(1))));
  TouchAll(plain.data(), plain.size());
  // One byte would be enough to drop the page if the file were lazy, as the OneByteMidPage case
  // shows.
  MarkUnused(Addr(plain.data()), 1);
  EXPECT_TRUE(PagePresent(Addr(plain.data())));
  EXPECT_TRUE(capture_->Contains("[MMAP] Not in a lazily mapped file, pages kept: "));

  // Memory that comes to lie where a closed lazy file was mapped keeps its data.
  uint64_t old_begin = 0;
  {
    ReadOnlyMMapFile lazy;
    ASSERT_TRUE(lazy.Init(dir_.Write("lazy.ymx", PagedBytes(2))));
    old_begin = Addr(lazy.data());
  }
  // MAP_FIXED_NOREPLACE asks for exactly this address and fails if something is mapped there, so
  // the new memory takes the closed file's place without overwriting another mapping.
  void* reused = ::mmap(reinterpret_cast<void*>(old_begin), 2 * page, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ(Addr(reused), old_begin);
  std::memset(reused, 0x5A, 2 * page);
  // From byte 10 for one page, the range touches both pages. Anonymous memory has no file to
  // reload from, so a discard would turn the 0x5A bytes into zeros.
  MarkUnused(old_begin + 10, page);
  EXPECT_EQ(static_cast<uint8_t*>(reused)[0], 0x5A);
  EXPECT_EQ(static_cast<uint8_t*>(reused)[page + 20], 0x5A);
  ::munmap(reused, 2 * page);

  // A range that runs past the end of a lazy file is refused whole.
  ReadOnlyMMapFile lazy;
  ASSERT_TRUE(lazy.Init(dir_.Write("tail.ymx", PagedBytes(1))));
  TouchAll(lazy.data(), lazy.size());
  MarkUnused(Addr(lazy.data()) + page - 1, 2);
  EXPECT_TRUE(PagePresent(Addr(lazy.data())));
}

TEST_F(MMapTest, AdviseRangeChangesNothing) {
  ReadOnlyMMapFile file;
  ASSERT_TRUE(file.Init(dir_.Write("model.ymx", PagedBytes(1))));
  TouchAll(file.data(), file.size());
  AdviseRange(Addr(file.data()), file.size());
  EXPECT_TRUE(PagePresent(Addr(file.data())));
  EXPECT_EQ(file.data()[0], 1);
}

struct PrefetchCase {
  const char* name;
  uint64_t size;
  bool lazy;
  int extra_threads;
};

void PrintTo(const PrefetchCase& c, std::ostream* os) { *os << c.name; }

class PrefetchTest : public MMapTest, public ::testing::WithParamInterface<PrefetchCase> {};

TEST_P(PrefetchTest, ThreadOnlyAboveOneGiBInPlainModeAndJoinedOnClose) {
  const PrefetchCase& c = GetParam();
  // A sparse file has its full length without the data being written, so more than a gigabyte
  // costs little disk space and reads as zeros.
  const std::string path = dir_.WriteSparse("big.ymx", c.size);
  // Threads that already exist are counted first, so only the difference made by the mapping is
  // tested.
  const int baseline = ThreadCount();
  {
    ReadOnlyMMapFile file;
    ASSERT_TRUE(c.lazy ? file.Init(path) : file.InitOpt(path));
    EXPECT_EQ(file.size(), c.size);
    // Counted right after opening, while a prefetch thread still has its pages to walk.
    EXPECT_EQ(ThreadCount(), baseline + c.extra_threads);
  }
  EXPECT_EQ(ThreadCount(), baseline);
  // Stopped before the last page, the thread logs no sum.
  for (const std::string& message : capture_->Messages()) {
    // The file holds only zeros, so a finished walk would log its sum as "0".
    EXPECT_NE(message, "0");
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, PrefetchTest,
                         ::testing::Values(PrefetchCase{"ExactlyOneGiB", kGiB, false, 0},
                                           PrefetchCase{"OneByteMore", kGiB + 1, false, 1},
                                           PrefetchCase{"LazyModeNever", kGiB + 1, true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MMapTest, MoveAssignmentStopsTheOwnPrefetchThread) {
  const int baseline = ThreadCount();
  ReadOnlyMMapFile file;
  ASSERT_TRUE(file.InitOpt(dir_.WriteSparse("big.ymx", kGiB + 4096)));
  EXPECT_EQ(ThreadCount(), baseline + 1);
  // The thread reads from the mapping, so it has to be stopped and joined before the old mapping
  // is removed; otherwise it would touch unmapped memory.
  file = ReadOnlyMMapFile();
  EXPECT_EQ(ThreadCount(), baseline);
  EXPECT_EQ(file.data(), nullptr);
}

}  // namespace
}  // namespace vorn
