// A camsim process on port 80 of a loopback address of its own (127.0.0.x),
// as the recorder's URL names no port; and small helpers around it.
#pragma once

#include <string>
#include <vector>

#include "tests/recorder/StoreFiles.h"

class TCameraProcess {
public:
  TCameraProcess() = default;
  ~TCameraProcess();
  TCameraProcess(const TCameraProcess&) = delete;
  TCameraProcess& operator=(const TCameraProcess&) = delete;

  // Starts camsim on 127.0.0.x:80, x chosen from Seed and moved on while an
  // address is taken. False with Why when port 80 cannot be bound here (not
  // root, say) or camsim does not start.
  bool Start(const std::string& Seed, std::string& Why);
  // The same on another port, with more camsim options (--tls CERT KEY, say).
  bool Start(const std::string& Seed, std::string& Why, int Port,
             const std::vector<std::string>& Extra);
  // SIGTERM; the exit status, -1 when it had to be killed.
  int Stop();

  const std::string& Address() const { return FAddress; }
  // More camsim options for the next Start (a login, say).
  std::vector<std::string> ExtraArgs;
  // Every request head camsim received, as received.
  std::string Log() const;
  // The next Count image requests misbehave as Mode (a camsim fault name).
  void SetFault(const std::string& Mode, int Count = 1);
  // The body of a plain image request, fetched directly.
  std::string FetchImage() const;

private:
  int FPid = -1;
  std::string FAddress;
  std::string FLogPath;
};

// A child process with its standard output and error captured.
struct TChild {
  int Pid = -1;
  int OutFd = -1;
  int ErrFd = -1;
};
TChild SpawnChild(const std::vector<std::string>& Argv);
// Everything left on Fd until its end (or until LimitMs passes).
std::string ReadAll(int Fd, int LimitMs = 5000);
// Waits up to LimitMs; the exit status, or -1 (killed, or ended by a signal).
int ReapChild(int Pid, int LimitMs);

// A temporary directory removed with everything in it.
class TTempDir {
public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::string& Path() const { return FPath; }

private:
  std::string FPath;
};
