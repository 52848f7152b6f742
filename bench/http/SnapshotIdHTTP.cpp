// The recorder's case as a rate: COUNT sequential GETs of one small file, a
// new connection for each, every body taken into a fresh memory stream and,
// when DIR is given, written to a file of its own there. Prints one line of
// figures that bench/http/run.sh reads; SnapshotCurl.c is its libcurl twin and
// must stay shaped the same (same warm-up, same checks, same output).
//
//   bench_snapshot_idhttp URL COUNT [DIR]
//
// An https URL is checked against the CA file named by BENCH_CAFILE, with a
// full handshake for every connection, as the other side.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/IdHTTP.h"
#include "platform/rtl/Classes.h"
#include "ssl/IdTLSIntercept.h"

namespace {

// Fetches made before the clock starts: page faults of first use, the
// allocator's first blocks, the server's first accept.
constexpr int WarmUpFetches = 20;

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void SaveBody(const std::string& ADir, int AIndex, TMemoryStream& ABody) {
  char name[64];
  std::snprintf(name, sizeof name, "/snap-%05d.jpg", AIndex);
  const std::string path = ADir + name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "cannot create %s: %s\n", path.c_str(), std::strerror(errno));
    std::exit(1);
  }
  const char* data = ABody.Memory();
  size_t left = static_cast<size_t>(ABody.Size());
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n <= 0) {
      std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), std::strerror(errno));
      std::exit(1);
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

// One fetch on a connection of its own; the body's size is checked against
// the first one so that a short or failed answer cannot pass for speed.
void FetchOne(TIdHTTP& AHttp, const std::string& AURL, const std::string& ADir, int AIndex,
              int64_t& AExpectedSize) {
  TMemoryStream body;
  AHttp.GetToStream(AURL, body);
  // The recorder's URL names no port, which makes the client close and reopen
  // every time; the bench server's URL must name one, so close explicitly.
  AHttp.CloseConnection();
  if (AHttp.ResultCode != 200 || body.Size() <= 0 ||
      (AExpectedSize >= 0 && body.Size() != AExpectedSize)) {
    std::fprintf(stderr, "fetch %d: status %d, %lld bytes\n", AIndex, AHttp.ResultCode,
                 static_cast<long long>(body.Size()));
    std::exit(1);
  }
  AExpectedSize = body.Size();
  if (!ADir.empty())
    SaveBody(ADir, AIndex, body);
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s URL COUNT [DIR]\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  const int count = std::atoi(argv[2]);
  const std::string dir = argc == 4 ? argv[3] : "";
  if (count <= 0) {
    std::fprintf(stderr, "COUNT must be positive\n");
    return 2;
  }
  try {
    TIdTLSIntercept tls(nullptr);
    if (const char* caFile = std::getenv("BENCH_CAFILE"))
      tls.CAFile = caFile;
    TIdHTTP http(nullptr);
    http.SetIntercept(&tls);
    int64_t size = -1;
    for (int i = 0; i < WarmUpFetches; ++i)
      FetchOne(http, url, "", i, size);

    const double cpu0 = CpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i)
      FetchOne(http, url, dir, i, size);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const double cpu = CpuSeconds() - cpu0;
    std::printf("fetches=%d bytes=%lld wall_s=%.6f cpu_s=%.6f\n", count,
                static_cast<long long>(size), wall, cpu);
  } catch (const Exception& e) {
    std::fprintf(stderr, "%s: %s\n", e.ClassName().c_str(), e.Message.c_str());
    return 1;
  }
  return 0;
}
