// A loopback peer for the fuzz targets that read from a connection: it listens
// on 127.0.0.1 at a port the system picks, and every connection it accepts is
// sent the current answer whole, then half-closed. The client's bytes are read
// and dropped until it closes, so the client never sees a reset while it reads.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace fuzzsupport {

class LoopbackPeer {
public:
  LoopbackPeer();
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  int Port() const { return FPort; }
  // What connections accepted from now on are sent.
  void SetAnswer(std::string AAnswer);

private:
  void Run();
  void Serve(int AFd);

  int FListenFd = -1;
  int FPort = 0;
  std::mutex FLock;
  std::string FAnswer;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

// One peer for the whole process, started on first use and kept to the end.
LoopbackPeer& SharedPeer();

} // namespace fuzzsupport
