// A fresh empty folder for one test, removed with everything in it at the
// end. Works alike on Linux and under Windows.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

namespace testsupport {

class TempDir {
public:
  explicit TempDir(const std::string& APrefix) {
    static std::atomic<unsigned> counter{0};
    const auto base = std::filesystem::temp_directory_path();
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    for (;;) {
      const auto candidate = base / (APrefix + "-" + std::to_string(stamp) + "-" +
                                     std::to_string(counter.fetch_add(1)));
      std::error_code error;
      if (std::filesystem::create_directory(candidate, error)) {
        FPath = candidate.generic_string();
        return;
      }
      if (error)
        throw std::filesystem::filesystem_error("cannot make a test folder", candidate, error);
    }
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(FPath, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // With forward slashes, which both platforms' file calls take.
  const std::string& Path() const { return FPath; }

private:
  std::string FPath;
};

} // namespace testsupport
