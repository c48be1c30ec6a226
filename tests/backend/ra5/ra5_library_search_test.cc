// The driver-library search both chip families share: the order of the
// directories, list separators and empty pieces, unset entries, and the log
// lines of every attempt.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "backend/vorn_library_search.h"
#include "fake_device.h"
#include "ra5_test_env.h"

namespace vorn::testing {
namespace {

constexpr const char* kLib = "libdriver.so";
// The order is significant: for every directory "bin" is tried before the directory itself, and
// the expected attempts below are written in that order.
const std::vector<std::string> kSubDirs = {"bin", "."};

// Runs each search with a scratch directory as the working directory, so the final "." entry
// cannot pick up a library from wherever the tests were started. scratch_ must be declared before
// work_dir_, which takes its path and is destroyed first.
class LibrarySearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = CaptureAllLogLines();
    UseOnlyDriverDir("");
  }

  std::string Find() { return binary::FindLibrary(kSubDirs, kLib, binary::GetLibrarySearchEnvs()); }

  // The paths of the "try to find" lines, in order.
  std::vector<std::string> Attempts() const {
    const std::string prefix = std::string("[Load] try to find ") + kLib + " from ";
    std::vector<std::string> paths;
    for (const std::string& message : capture_->Messages()) {
      if (message.rfind(prefix, 0) == 0) {
        paths.push_back(message.substr(prefix.size()));
      }
    }
    return paths;
  }

  std::shared_ptr<LogCapture> capture_;
  ScratchDir scratch_;
  ScopedWorkDir work_dir_{scratch_.path()};
};

TEST_F(LibrarySearchTest, EntriesAreTheThreeVariablesThenTheCurrentDirectory) {
  EXPECT_EQ(binary::GetLibrarySearchEnvs(),
            (std::vector<std::string>{"PELTO_SDK_PATH", "PATH", "VORN_RUNTIME_PATH", "."}));
}

TEST_F(LibrarySearchTest, TriesEveryPieceOfEveryVariableInOrderBinFirst) {
  const std::string a = scratch_.MakeDir("a"), b = scratch_.MakeDir("b");
  const std::string c = scratch_.MakeDir("c"), d = scratch_.MakeDir("d");
  const std::string found = scratch_.Touch("d/bin/" + std::string(kLib));
  scratch_.Touch("d/" + std::string(kLib));  // "bin" wins over the directory itself
  // Two directories in the first variable and one in each of the others make both orders visible,
  // that inside a list and that between variables. The search stops at its first hit, so the
  // eighth candidate, the file directly in d, is missing from the attempts.
  setenv("PELTO_SDK_PATH", (a + ":" + b).c_str(), 1);
  setenv("PATH", c.c_str(), 1);
  setenv("VORN_RUNTIME_PATH", d.c_str(), 1);

  EXPECT_EQ(Find(), found);
  const std::string lib = kLib;
  EXPECT_EQ(Attempts(), (std::vector<std::string>{
                            a + "/bin/" + lib, a + "/./" + lib, b + "/bin/" + lib, b + "/./" + lib,
                            c + "/bin/" + lib, c + "/./" + lib, d + "/bin/" + lib}));
  EXPECT_EQ(CountMessage(*capture_, "[Load] found lib " + found), 1u);
}

TEST_F(LibrarySearchTest, AnyFileSystemObjectCountsAndTheFirstOneWins) {
  const std::string a = scratch_.MakeDir("a");
  const std::string b = scratch_.MakeDir("b");
  // A directory of the library's name is found like a file.
  const std::string in_a = scratch_.MakeDir("a/" + std::string(kLib));
  scratch_.Touch("b/bin/" + std::string(kLib));
  setenv("PATH", (a + ":" + b).c_str(), 1);

  // "a/bin" has no entry, so the second attempt, the directory named like the library, wins and b
  // is not reached.
  EXPECT_EQ(Find(), a + "/./" + kLib);
  EXPECT_EQ(Attempts().size(), 2u);
}

TEST_F(LibrarySearchTest, EmptyPiecesAreSkippedAndTheCurrentDirectoryComesLast) {
  const std::string a = scratch_.MakeDir("a"), b = scratch_.MakeDir("b");
  // The value splits into an empty piece, a, another empty piece, b, and a last empty one. Only a
  // and b count, which gives four attempts plus two for the current directory.
  setenv("PATH", (":" + a + "::" + b + ":").c_str(), 1);

  EXPECT_EQ(Find(), "");
  const std::string lib = kLib;
  EXPECT_EQ(Attempts(),
            (std::vector<std::string>{a + "/bin/" + lib, a + "/./" + lib, b + "/bin/" + lib,
                                      b + "/./" + lib, "./bin/" + lib, "././" + lib}));
  const std::vector<std::string> errors = UntaggedMessages(*capture_);
  EXPECT_EQ(errors, (std::vector<std::string>{"Could not found lib " + lib}));
}

TEST_F(LibrarySearchTest, NothingSetTriesOnlyTheCurrentDirectory) {
  scratch_.Touch(kLib);
  const std::string lib = kLib;
  // The first dot is the directory entry and the second the subdirectory, joined without being
  // simplified.
  EXPECT_EQ(Find(), "././" + lib);
  EXPECT_EQ(Attempts(), (std::vector<std::string>{"./bin/" + lib, "././" + lib}));
}

// The name of an unset variable is itself taken as a relative directory. Once the variable is set
// to an empty value it contributes no piece, so the same file, still in place, is no longer found.
TEST_F(LibrarySearchTest, AnUnsetVariableNamesADirectoryAndAnEmptyOneNothing) {
  scratch_.Touch("PELTO_SDK_PATH/bin/" + std::string(kLib));
  EXPECT_EQ(Find(), "PELTO_SDK_PATH/bin/" + std::string(kLib));

  setenv("PELTO_SDK_PATH", "", 1);
  capture_->Clear();
  EXPECT_EQ(Find(), "");
  for (const std::string& path : Attempts()) {
    EXPECT_EQ(path.find("PELTO_SDK_PATH"), std::string::npos) << path;
  }
}

TEST_F(LibrarySearchTest, PiecesAreTakenUntrimmedAndAbsolutePartsReplaceTheDirectory) {
  const std::string a = scratch_.MakeDir("a");
  scratch_.Touch("a/bin/" + std::string(kLib));
  // The leading space stays part of the piece, which turns the absolute path into a relative one
  // that does not exist.
  setenv("PATH", (" " + a).c_str(), 1);
  EXPECT_EQ(Find(), "");
  EXPECT_EQ(Attempts().front(), " " + a + "/bin/" + kLib);

  capture_->Clear();
  // An absolute subdirectory discards the directory in front of it, as joining with
  // std::filesystem::path does. The file is found although PATH still holds the unusable piece.
  EXPECT_EQ(binary::FindLibrary({a + "/bin"}, kLib, {"PATH"}), a + "/bin/" + kLib);
}

}  // namespace
}  // namespace vorn::testing
