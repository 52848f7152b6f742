#pragma once
// Real peer servers for interoperability tests: nginx, tinyproxy, microsocks and
// danted, each started as a child process on 127.0.0.1 with a config of our own in
// a fresh scratch folder, and stopped when its handle goes away. Nothing here uses
// the network library under test: the peers must be trustworthy on their own.
//
// What each peer speaks (checked by tests/stack/peer_PeerServersTest.cpp):
// - nginx: HTTP/1.1 with keep-alive; static files from the root folder; GET/HEAD,
//   404 for a missing file. Fixed locations on top of the root:
//     /moved/X      301, "Location: http://127.0.0.1:PORT/X"
//     /moved-rel/X  301, "Location: /X"
//     /chunked/X    file X with "Transfer-Encoding: chunked" (32 KiB chunks) when the
//                   request is HTTP/1.1; an HTTP/1.0 request gets it until close
//     /close/X      file X with "Connection: close", then nginx closes
// - tinyproxy: HTTP proxy for absolute-URL requests and CONNECT tunnels. It answers
//   one request per client connection and closes; CONNECT is answered with
//   "HTTP/1.0 200 Connection established". Targets other than numeric 127.x.x.x
//   addresses are refused with "403 Filtered" before any connect or lookup.
// - microsocks: SOCKS 5 only (a SOCKS 4 request gets 05 FF, then close); with a
//   user name it accepts method 02 (user/password) only and answers a no-auth offer
//   with 05 FF; a wrong password gets a non-zero status and the connection closes.
// - lighttpd: HTTP/1.1 with keep-alive, static files from the root folder, and
//   logins below three folders of it: /md5/ (Digest MD5), /sha256/ (Digest
//   SHA-256), /basic/ (Basic), realm "cam", one user. Every request goes to
//   access.log in its folder as "<request line> <status>".
// - danted: SOCKS 4 and SOCKS 5 without authentication, CONNECT only, to 127.0.0.0/8.
//   It does not speak SOCKS 4A: a 4A request (DSTIP 0.0.0.x plus a host name) is
//   read as plain SOCKS 4 to 0.0.0.x and rejected with CD 91.

#include <memory>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <vector>

namespace peers {

// Time a peer gets from spawn until its port accepts a connection.
constexpr int kPeerStartTimeoutMs = 5000;
// How often the port is probed while a peer starts.
constexpr int kPeerPollIntervalMs = 10;
// Time a peer gets to exit after SIGTERM before its process group is killed.
constexpr int kPeerStopGraceMs = 2000;
// Fresh ports tried when a peer finds its port taken by someone else.
constexpr int kPeerStartAttempts = 5;
// Every peer listens here and connects out from here only.
constexpr const char* kPeerHost = "127.0.0.1";

// Raised when a peer cannot be started; the message carries the peer's own log.
class PeerStartError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A running peer process in its own process group. The destructor stops it
// (SIGTERM to the group, SIGKILL after kPeerStopGraceMs), waits until no process of
// the group runs, reaps it and removes its scratch folder; set NETCAM_PEER_KEEP=1 to keep the
// folder for a post-mortem.
class PeerServer {
public:
  PeerServer(std::string Name, pid_t Pid, int Port, std::string Dir);
  ~PeerServer();
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;

  std::string Name() const { return FName; }
  std::string Host() const { return kPeerHost; }
  int Port() const { return FPort; }
  pid_t Pid() const { return FPid; }
  // The scratch folder holding the config, the log and any temp files.
  std::string Dir() const { return FDir; }
  // "http://127.0.0.1:PORT" followed by Path (which should start with '/').
  std::string Url(const std::string& Path = "/") const;
  // False once the process has exited (it is not reaped here).
  bool Running() const;
  // Everything the peer wrote to stdout and stderr so far.
  std::string Log() const;
  // Stops now; later calls and the destructor do nothing more.
  void Stop();

private:
  std::string FName;
  pid_t FPid;
  int FPort;
  std::string FDir;
  bool FStopped = false;
};

struct NginxOptions {
  // Off: keepalive_timeout 0, so every answer carries "Connection: close".
  bool KeepAlive = true;
  bool Sendfile = true;
  int WorkerProcesses = 1;
  // Raw directives placed inside the server block, e.g. an extra location.
  std::string ExtraServerConfig;
  // With a certificate and key (PEM files) the port speaks HTTPS only.
  std::string TlsCertificate;
  std::string TlsKey;
  // nginx's ssl_protocols, e.g. "TLSv1.2"; empty allows TLS 1.2 and 1.3.
  std::string TlsProtocols;
};

struct TinyproxyOptions {
  // Ports a CONNECT may reach; empty allows every port (targets stay on 127/8).
  std::vector<int> ConnectPorts;
  // With a user, every request needs these proxy Basic credentials.
  std::string BasicAuthUser;
  std::string BasicAuthPass;
};

// True when Binary is found in PATH or the sbin folders. Tests skip with
// PEER_SKIP_UNLESS when it is not.
bool PeerAvailable(const char* Binary);

// Processes of a process group that still run (zombies do not count), read from /proc.
int LiveGroupMembers(pid_t Group);

std::unique_ptr<PeerServer> StartNginx(const std::string& RootDir, const NginxOptions& Opts = {});
std::unique_ptr<PeerServer> StartTinyproxy(const TinyproxyOptions& Opts = {});
// No user: SOCKS 5 without authentication. With a user: user/password only.
std::unique_ptr<PeerServer> StartMicrosocks(const std::string& User = "",
                                            const std::string& Pass = "");
std::unique_ptr<PeerServer> StartDante();
std::unique_ptr<PeerServer> StartLighttpd(const std::string& RootDir, const std::string& User,
                                          const std::string& Password);

// A scratch folder under the same place as the peers' folders, removed (with its
// content) on destruction. Handy as an nginx root.
class ScratchDir {
public:
  explicit ScratchDir(const std::string& Label = "scratch");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& Path() const { return FPath; }
  // Writes Bytes to Path()/Name (sub-folders are created); returns the full path.
  std::string Write(const std::string& Name, const std::string& Bytes) const;

private:
  std::string FPath;
};

} // namespace peers

// Skips the current test with a clear message when a peer binary is missing.
#define PEER_SKIP_UNLESS(Binary)                                                                   \
  do {                                                                                             \
    if (!::peers::PeerAvailable(Binary))                                                           \
      GTEST_SKIP() << (Binary) << " is not installed; scripts/install-deps.sh installs it";        \
  } while (false)
