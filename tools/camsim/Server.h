// The HTTP/1.1 server of the simulated camera: one thread per connection
// (connections come one after another; a thread keeps each fault's waiting
// simple), keep-alive, and the fault modes of Fault.h; optionally over TLS.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tools/camsim/CamsimLimits.h"
#include "tools/camsim/Fault.h"

struct ssl_ctx_st;
#include "tools/camsim/Frame.h"
#include "tools/camsim/Login.h"

struct TServerOptions {
  std::string Bind = "127.0.0.1";
  int Port = 80;
  TFault Fault;        // for every image request unless overridden
  std::string LogFile; // each request head as received, when set
  // Login the image asks for (None: none); the control path never asks.
  TLoginScheme Login = TLoginScheme::None;
  std::string User;
  std::string Password;
  int64_t NonceUses = CamsimLimits::DigestNonceUses;
  // With both (PEM files) the port speaks HTTPS only.
  std::string TlsCert;
  std::string TlsKey;
  // Servers of one process on several addresses encode each second's
  // picture once between them.
  TFrameCache* SharedFrames = nullptr;
  // An ONVIF device service too (OnvifDevice.h), its clock this far off.
  bool Onvif = false;
  int64_t OnvifClockOffsetSecs = 0;
  // The path the snapshot is served at.
  std::string ImagePath = CamsimLimits::ImagePath;
  // Frames a second of the MJPEG stream at CamsimLimits::MjpegPath; 0: none.
  int MjpegFps = 0;
};

class TServer {
public:
  explicit TServer(TServerOptions AOptions);
  ~TServer();
  TServer(const TServer&) = delete;
  TServer& operator=(const TServer&) = delete;

  // Binds and listens; throws std::runtime_error with a readable message.
  void Listen();
  int Port() const { return BoundPort; }
  // Accepts and serves until StopFd becomes readable, then ends every
  // connection and returns once all are closed.
  void Serve(int StopFd);

private:
  struct TWorker {
    std::thread Thread;
    int Fd = -1;
    std::atomic<bool> Done{false};
  };
  struct TRequest;

  void Handle(TWorker& Worker);
  // The handshake, then Handle over the TLS session.
  void HandleTls(TWorker& Worker);
  // Answers one request; false when the connection is to be closed.
  bool Respond(int Fd, const TRequest& Request);
  bool RespondImage(int Fd, const TRequest& Request, TFault Fault);
  bool RespondStream(int Fd, const TRequest& Request, TFault Fault);
  // The picture of this second, or the frozen one under the frozen fault.
  std::shared_ptr<const std::string> Picture(TFault Fault);
  bool RespondControl(int Fd, const TRequest& Request);
  bool RespondOnvif(int Fd, const TRequest& Request);
  bool SendStatus(int Fd, const TRequest& Request, int Code, bool Keep, bool Stale = false);
  TFault TakeFault();
  void Log(const std::string& Head);
  void Reap(bool All);
  // Waits until Fd is readable; false on time-out or when the server stops.
  bool WaitReadable(int Fd, int TimeoutMs);
  // Sleeps for Ms; false when the server stops first.
  bool Pause(int64_t Ms);

  TServerOptions Options;
  std::unique_ptr<TLoginCheck> LoginCheck;
  int ListenFd = -1;
  int BoundPort = 0;
  int StopPipe[2] = {-1, -1};
  std::atomic<bool> Stopping{false};
  TFrameCache Frames;
  std::mutex FrozenLock;
  std::shared_ptr<const std::string> Frozen;
  ssl_ctx_st* TlsContext = nullptr;

  std::mutex WorkersLock;
  std::list<TWorker> Workers;

  std::mutex OverrideLock;
  std::optional<TFault> Override;
  int64_t OverrideLeft = -1; // -1: until changed

  std::mutex LogLock;
  int LogFd = -1;
};
