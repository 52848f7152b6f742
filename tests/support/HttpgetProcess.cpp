/*
 * Forks and execs the httpget binary of the same build tree with its output redirected to files,
 * then waits for it and reads them back.
 */
#include "tests/support/HttpgetProcess.h"

#include <climits>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

// Derived from the running test's own path: /b/tests/t is cut to /b/tests, then /b, giving
// /b/tools/httpget/httpget.
std::string HttpgetPath() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  // readlink adds no terminating null, so n sets the length.
  std::string path(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  path.resize(path.rfind('/')); // the tests folder
  path.resize(path.rfind('/')); // the build folder
  return path + "/tools/httpget/httpget";
}

std::string ReadWholeFile(const std::string& APath) {
  std::ifstream in(APath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

THttpgetRun RunHttpget(const std::vector<std::string>& AArgs, const std::string& ADir) {
  const std::string outPath = ADir + "/stdout";
  const std::string errPath = ADir + "/stderr";
  const std::string program = HttpgetPath();
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : AArgs)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // O_TRUNC drops what an earlier run left in the same ADir.
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  THttpgetRun run;
  int status = 0;
  // A failed fork or death by signal leaves Status at -1; a failed exec gives 127.
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    run.Status = WEXITSTATUS(status);
  run.Out = ReadWholeFile(outPath);
  run.Err = ReadWholeFile(errPath);
  return run;
}

} // namespace testsupport
