#include "vorn/vorn_version.h"

#include <string>

#include "vorn_utils.h"

// The build defines VORN_VERSION_STRING, and VORN_GIT_COMMIT when it knows the
// state of the source tree; the build time is the compiler's.
#ifndef VORN_GIT_COMMIT
#define VORN_GIT_COMMIT "clean"
#endif

namespace vorn {

namespace {

constexpr const char* kBuildDate = __DATE__;   // "Mmm dd yyyy", day padded with a blank
constexpr const char* kBuildClock = __TIME__;  // "hh:mm:ss"

// __DATE__ and __TIME__ as "YYYY-MM-DD hh:mm:ss".
std::string BuildTime() {
  static constexpr const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const std::string date = kBuildDate;
  const size_t month = std::string(kMonths).find(date.substr(0, 3)) / 3 + 1;
  std::string day = date.substr(4, 2);
  if (day[0] == ' ') {
    day[0] = '0';
  }
  const std::string month_text = (month < 10 ? "0" : "") + std::to_string(month);
  return date.substr(7, 4) + "-" + month_text + "-" + day + " " + kBuildClock;
}

std::string MakeVersionString() {
  return "v" VORN_VERSION_STRING "\n- Git Commit: " VORN_GIT_COMMIT "\n- Build Time: " +
         BuildTime();
}

}  // namespace

const char* GetVersionString() {
  static const std::string text = MakeVersionString();
  return text.c_str();
}

const std::string& GetVersion() {
  static const std::string version = std::string(GetVersionString()) + " " + kBuildDate;
  return version;
}

}  // namespace vorn
