// Starts camsim on a free loopback port and stops it with SIGTERM.
#pragma once

#include <string>
#include <vector>

class TCamsimProcess {
public:
  // Extra arguments after "--bind 127.0.0.1 --port 0 --log <temp file>".
  explicit TCamsimProcess(std::vector<std::string> Args = {});
  ~TCamsimProcess();
  TCamsimProcess(const TCamsimProcess&) = delete;
  TCamsimProcess& operator=(const TCamsimProcess&) = delete;

  int Port() const { return FPort; }
  // Everything the server logged so far.
  std::string Log() const;
  // SIGTERM, then the exit status (or -1 when it had to be killed).
  int Stop();

private:
  int FPid = -1;
  int FPort = 0;
  std::string FLogPath;
};

// Runs camsim with Args to its end; its exit status and standard output
// (standard error is dropped).
int RunCamsim(const std::vector<std::string>& Args, std::string* Out = nullptr);

// A plain client socket to 127.0.0.1:Port.
int ConnectLoopback(int Port);
bool SendText(int Fd, const std::string& Text);

struct TRaw {
  std::string Bytes;
  bool Eof = false; // the server closed in order
  int Error = 0;    // errno of a failed read (ECONNRESET)
  bool Capped = false;
  long ElapsedMs = 0; // until the first byte, or until the read ended
};
// Reads until the server closes, a read fails, nothing comes for IdleMs, or
// Cap bytes have come.
TRaw ReadRaw(int Fd, int IdleMs, size_t Cap);
// One request on a fresh connection.
TRaw Fetch(int Port, const std::string& Request, int IdleMs = 2000, size_t Cap = 4 << 20);

std::string ImageRequest(const std::string& Query = "resolution=4CIF", bool Close = true);
std::string StatusLine(const std::string& Raw);
// The value of a header of the first answer in Raw, or "" (name without case).
std::string HeaderValue(const std::string& Raw, const std::string& Name);
std::string BodyOf(const std::string& Raw);
std::string Unchunk(const std::string& Body);
