// httpget run as its own process from a test: its exit status and what it
// wrote to standard output and standard error.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

struct THttpgetRun {
  int Status = -1; // the exit status; -1 when it did not exit normally
  std::string Out;
  std::string Err;
};

// The program sits in the build tree next to the test programs' folder.
std::string HttpgetPath();

// The whole content of a file, empty when it cannot be read.
std::string ReadWholeFile(const std::string& APath);

// Runs httpget with AArgs; its output goes through files in ADir.
THttpgetRun RunHttpget(const std::vector<std::string>& AArgs, const std::string& ADir);

} // namespace testsupport
