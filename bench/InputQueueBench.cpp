// How fast the connection's input queue is, over real loopback connections:
//   ShortLines      100,000 short lines read one ReadLine at a time
//   LongLine        one line of 1, 4 or 16 MiB arriving in 1 KiB receives; the
//                   time per byte must stay flat as the line grows (a search
//                   that rescans the queue after every receive grows with it)
//   ReadIntoStream  256 MiB by length into a memory stream, beside plain recv
//                   loops in the same run (the loopback limit)
// Each long-line and bulk case has a plain-recv twin for the same traffic.
//
// A sender thread accepts one connection per iteration and writes the payload.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "tests/support/LoopbackConnect.h"
#include "transport/IdTCPConnection.h"

namespace {

constexpr int64_t MiB = 1024 * 1024;
constexpr int64_t kShortLines = 100000;
constexpr int64_t kStreamBytes = 256 * MiB;
constexpr int kPieceSize = 1024;

bool SendAll(int Fd, const char* Data, size_t Count) {
  while (Count > 0) {
    ssize_t n = ::send(Fd, Data, Count, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    Data += n;
    Count -= static_cast<size_t>(n);
  }
  return true;
}

// Listens on 127.0.0.1; a thread accepts one connection, runs Body on it and
// closes it. Joined on destruction.
class Sender {
public:
  explicit Sender(std::function<void(int)> Body) {
    FListen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(FListen, 1) != 0 ||
        ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    FPort = ntohs(a.sin_port);
    FThread = std::thread([this, Body] {
      int fd = ::accept(FListen, nullptr, nullptr);
      if (fd < 0)
        return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Body(fd);
      ::close(fd);
    });
  }
  ~Sender() {
    FThread.join();
    ::close(FListen);
  }
  int Port() const { return FPort; }

private:
  int FListen = -1;
  int FPort = 0;
  std::thread FThread;
};

int ConnectRaw(int Port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(Port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("cannot connect to 127.0.0.1");
  return fd;
}

// The same 1 MiB pattern sent over and over.
const std::string& Pattern() {
  static const std::string p = [] {
    std::string s(MiB, '\0');
    for (size_t i = 0; i < s.size(); ++i)
      s[i] = static_cast<char>('a' + i % 26);
    return s;
  }();
  return p;
}

void SendPattern(int Fd, int64_t Total) {
  const std::string& p = Pattern();
  while (Total > 0) {
    size_t n = static_cast<size_t>(std::min<int64_t>(Total, static_cast<int64_t>(p.size())));
    if (!SendAll(Fd, p.data(), n))
      return;
    Total -= static_cast<int64_t>(n);
  }
}

void AddRate(benchmark::State& State, int64_t BytesPerIteration) {
  State.SetBytesProcessed(State.iterations() * BytesPerIteration);
  State.counters["GB/s"] =
      benchmark::Counter(static_cast<double>(State.iterations() * BytesPerIteration) / 1e9,
                         benchmark::Counter::kIsRate);
}

// ---------------------------------------------------------------- (a) short lines

void BM_ShortLines(benchmark::State& State) {
  std::string payload;
  for (int64_t i = 0; i < kShortLines; ++i)
    payload += "line " + std::to_string(i) + " of the short line test\r\n";
  TIdTCPConnection conn(nullptr);
  for (auto _ : State) {
    Sender sender([&](int fd) { SendAll(fd, payload.data(), payload.size()); });
    testsupport::ConnectLoopback(conn, sender.Port());
    for (int64_t i = 0; i < kShortLines; ++i)
      benchmark::DoNotOptimize(conn.ReadLine());
    conn.CloseConnection();
  }
  State.SetItemsProcessed(State.iterations() * kShortLines);
  State.SetBytesProcessed(State.iterations() * static_cast<int64_t>(payload.size()));
}
BENCHMARK(BM_ShortLines)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------- (b) one long line

void BM_LongLine(benchmark::State& State) {
  const int64_t length = State.range(0) * MiB;
  TIdTCPConnection conn(nullptr);
  for (auto _ : State) {
    Sender sender([&](int fd) {
      SendPattern(fd, length);
      SendAll(fd, "\n", 1);
    });
    testsupport::ConnectLoopback(conn, sender.Port());
    // Every receive takes at most one piece, however fast the sender is.
    conn.SetRecvBufferSize(kPieceSize);
    std::string line = conn.ReadLine();
    if (static_cast<int64_t>(line.size()) != length)
      State.SkipWithError("short line");
    conn.CloseConnection();
  }
  State.SetBytesProcessed(State.iterations() * length);
  State.counters["ns/byte"] =
      benchmark::Counter(static_cast<double>(State.iterations() * length),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LongLine)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes read with plain 1 KiB recv calls, each piece searched for
// the line feed and thrown away: what the kernel and loopback TCP cost for
// this traffic pattern, whatever the reader does with the bytes.
void BM_LongLinePlainRecv(benchmark::State& State) {
  const int64_t length = State.range(0) * MiB;
  char piece[kPieceSize];
  for (auto _ : State) {
    Sender sender([&](int fd) {
      SendPattern(fd, length);
      SendAll(fd, "\n", 1);
    });
    int fd = ConnectRaw(sender.Port());
    int64_t got = 0;
    for (;;) {
      ssize_t n = ::recv(fd, piece, sizeof piece, 0);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      got += n;
      if (std::memchr(piece, '\n', static_cast<size_t>(n)) != nullptr)
        break;
    }
    ::close(fd);
    if (got != length + 1)
      State.SkipWithError("short line");
  }
  State.SetBytesProcessed(State.iterations() * length);
  State.counters["ns/byte"] =
      benchmark::Counter(static_cast<double>(State.iterations() * length),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LongLinePlainRecv)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---------------------------------------------------------------- (c) bulk body

// ReadIntoStream of 256 MiB into a memory stream. Arguments: RecvBufferSize,
// and 1 for a fresh stream per iteration (its memory faulted in as it fills,
// as a new body is) or 0 for one stream reused (memory already in place).
void BM_ReadIntoStream(benchmark::State& State) {
  TIdTCPConnection conn(nullptr);
  const bool fresh = State.range(1) != 0;
  auto reused = std::make_unique<TMemoryStream>();
  if (!fresh) {
    reused->SetSize(kStreamBytes);
    std::memset(reused->Memory(), 0, static_cast<size_t>(kStreamBytes));
  }
  for (auto _ : State) {
    Sender sender([&](int fd) { SendPattern(fd, kStreamBytes); });
    testsupport::ConnectLoopback(conn, sender.Port());
    conn.SetRecvBufferSize(static_cast<int32_t>(State.range(0)));
    std::unique_ptr<TMemoryStream> made;
    TMemoryStream& ms = fresh ? *(made = std::make_unique<TMemoryStream>()) : *reused;
    ms.SetPosition(0);
    conn.ReadIntoStream(ms, static_cast<int32_t>(kStreamBytes), false);
    if (ms.Size() != kStreamBytes)
      State.SkipWithError("short body");
    conn.CloseConnection();
  }
  AddRate(State, kStreamBytes);
}
BENCHMARK(BM_ReadIntoStream)
    ->ArgNames({"recv", "fresh"})
    ->ArgsProduct({{32 * 1024, 256 * 1024}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The loopback limit: plain recv calls of the argument's size into one reused
// buffer, the bytes thrown away.
void BM_PlainRecvLoop(benchmark::State& State) {
  std::string buf(static_cast<size_t>(State.range(0)), '\0');
  for (auto _ : State) {
    Sender sender([&](int fd) { SendPattern(fd, kStreamBytes); });
    int fd = ConnectRaw(sender.Port());
    int64_t got = 0;
    for (;;) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      got += n;
    }
    ::close(fd);
    if (got != kStreamBytes)
      State.SkipWithError("short body");
  }
  AddRate(State, kStreamBytes);
}
BENCHMARK(BM_PlainRecvLoop)
    ->Arg(32 * 1024)
    ->Arg(256 * 1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Plain recv calls straight into one 256 MiB block: what any reader that
// keeps the whole body pays. Arguments as for BM_ReadIntoStream: recv size,
// and 1 for a fresh block per iteration, 0 for one block reused.
void BM_PlainRecvIntoBlock(benchmark::State& State) {
  const bool fresh = State.range(1) != 0;
  std::unique_ptr<char[]> reused;
  if (!fresh) {
    reused.reset(new char[kStreamBytes]);
    std::memset(reused.get(), 0, static_cast<size_t>(kStreamBytes));
  }
  for (auto _ : State) {
    Sender sender([&](int fd) { SendPattern(fd, kStreamBytes); });
    int fd = ConnectRaw(sender.Port());
    std::unique_ptr<char[]> made;
    char* block = fresh ? (made.reset(new char[kStreamBytes]), made.get()) : reused.get();
    int64_t got = 0;
    while (got < kStreamBytes) {
      size_t want = static_cast<size_t>(std::min<int64_t>(kStreamBytes - got, State.range(0)));
      ssize_t n = ::recv(fd, block + got, want, 0);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      got += n;
    }
    ::close(fd);
    benchmark::DoNotOptimize(block);
    if (got != kStreamBytes)
      State.SkipWithError("short body");
  }
  AddRate(State, kStreamBytes);
}
BENCHMARK(BM_PlainRecvIntoBlock)
    ->ArgNames({"recv", "fresh"})
    ->ArgsProduct({{32 * 1024, 256 * 1024}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
