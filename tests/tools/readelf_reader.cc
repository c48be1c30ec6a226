/*
 * Runs the readelf binary as a child process and parses its text output into section, byte, symbol
 * and machine values. The public functions share one path: RunReadelf captures the whole output,
 * then a line loop keeps the lines of the expected shape and skips the rest, so headings and blank
 * lines need no special handling. No state is kept between calls, and each call starts a new
 * process. An unset result means that the run failed or, for sections and the machine, that
 * nothing matched.
 */
#include "readelf_reader.h"

#include <cstdio>
#include <sstream>

namespace vorn::tools::testing {
namespace {

// Runs readelf with `args` (each quoted) and returns its standard output when
// it exits with 0.
std::optional<std::string> RunReadelf(const std::vector<std::string>& args) {
  // -W stops readelf from wrapping long rows; the parsers below depend on one entry per line.
  std::string command = "'" VORN_READELF "' -W";
  for (const std::string& arg : args) {
    command += " '" + arg + "'";
  }
  command += " 2>/dev/null";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    text.append(buffer, n);
  }
  // pclose returns the wait status, which is 0 only for a normal exit with code 0. A readelf that
  // is not installed makes the shell exit with 127, which is how ReadelfAvailable finds out.
  if (pclose(pipe) != 0) {
    return std::nullopt;
  }
  return text;
}

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  std::string word;
  while (in >> word) {
    words.push_back(word);
  }
  return words;
}

}  // namespace

bool ReadelfAvailable() { return RunReadelf({"--version"}).has_value(); }

std::optional<std::vector<ReadelfSection>> ReadelfSections(const std::string& path) {
  const auto text = RunReadelf({"-S", path});
  if (!text) {
    return std::nullopt;
  }
  // "  [ 1] kernel_entry  PROGBITS  <address> <offset> <size> <entsize> [flags] <link> <info>
  // <align>"
  std::vector<ReadelfSection> sections;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t open = line.find('[');
    const size_t close = line.find(']');
    if (open == std::string::npos || close == std::string::npos || close < open ||
        line.find_first_not_of(' ') != open) {
      continue;
    }
    // The column heads ("[Nr]") and the null section ("[ 0]") are no sections.
    const std::vector<std::string> index = Words(line.substr(open + 1, close - open - 1));
    const std::vector<std::string> fields = Words(line.substr(close + 1));
    // Ten words follow the bracket when the section has flags, nine when that column is blank. The
    // size is word 4 either way because the flags come later, at word 6.
    if (index.size() != 1 || index[0].find_first_not_of("0123456789") != std::string::npos ||
        index[0] == "0" || (fields.size() != 9 && fields.size() != 10)) {
      continue;
    }
    sections.push_back({fields[0], fields[1], std::stoull(fields[4], nullptr, 16),
                        fields.size() == 10 ? fields[6] : std::string()});
  }
  // An image whose only section is the null one ends here too.
  if (sections.empty()) {
    return std::nullopt;
  }
  return sections;
}

std::optional<std::vector<uint8_t>> ReadelfSectionBytes(const std::string& path,
                                                        const std::string& name) {
  const auto text = RunReadelf({"-x", name, path});
  if (!text) {
    return std::nullopt;
  }
  // "  0x00000000 abababab abababab abababab abababab ................": the
  // hex groups fill the 36 columns after the 13 of the address.
  constexpr size_t kHexStart = 13;
  constexpr size_t kHexWidth = 36;
  std::vector<uint8_t> bytes;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("  0x", 0) != 0 || line.size() <= kHexStart) {
      continue;
    }
    std::string hex;
    // The cut keeps the trailing ASCII column out of the digits: 13 is two blanks, "0x", eight
    // digits and a blank; 36 is four groups of eight digits, each with a blank.
    for (char c : line.substr(kHexStart, kHexWidth)) {
      if (c != ' ') {
        hex.push_back(c);
      }
    }
    // Two digits make one byte, so the group "abababab" gives four bytes of 0xab.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
  }
  return bytes;
}

std::optional<std::vector<std::string>> ReadelfSymbols(const std::string& path) {
  const auto text = RunReadelf({"-s", path});
  if (!text) {
    return std::nullopt;
  }
  // "     1: 0000000000000000   100 FUNC    GLOBAL DEFAULT    1 kernel_entry"
  std::vector<std::string> names;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    const std::vector<std::string> fields = Words(line);
    // Entries start with their number and a colon; the column heads with "Num:".
    if (fields.size() == 8 && fields[0].size() > 1 && fields[0].back() == ':' &&
        fields[0].find_first_not_of("0123456789") == fields[0].size() - 1) {
      names.push_back(fields[7]);
    }
  }
  return names;
}

std::optional<std::string> ReadelfMachine(const std::string& path) {
  const auto text = RunReadelf({"-h", path});
  if (!text) {
    return std::nullopt;
  }
  std::istringstream lines(*text);
  std::string line;
  const std::string key = "Machine:";
  while (std::getline(lines, line)) {
    const size_t at = line.find(key);
    if (at != std::string::npos && line.find_first_not_of(' ') == at) {
      // Splitting and rejoining drops the padding after the key but keeps names of several words,
      // with one blank between them.
      const std::vector<std::string> words = Words(line.substr(at + key.size()));
      std::string machine;
      for (const std::string& word : words) {
        machine += (machine.empty() ? "" : " ") + word;
      }
      return machine;
    }
  }
  return std::nullopt;
}

}  // namespace vorn::tools::testing
