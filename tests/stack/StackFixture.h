// A stack of its own for each test, and loopback sockets that close themselves.
#pragma once

#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "stack/IdStack.h"
#include "stack/IdStackWinsock.h"

namespace stacktest {

// Closes its socket through the stack when it goes.
class TOwnedSocket {
public:
  TOwnedSocket(TIdStack& AStack, TSocket ASocket) : Stack(AStack), Socket(ASocket) {}
  ~TOwnedSocket() {
    if (Socket != INVALID_SOCKET) {
      Stack.SockClose(Socket);
    }
  }
  TOwnedSocket(const TOwnedSocket&) = delete;
  TOwnedSocket& operator=(const TOwnedSocket&) = delete;

  operator TSocket() const { return Socket; }
  void Close() {
    Stack.SockClose(Socket);
    Socket = INVALID_SOCKET;
  }

private:
  TIdStack& Stack;
  TSocket Socket;
};

class StackTest : public ::testing::Test {
protected:
  void TearDown() override {
    Stack.reset();
    Winsock::ClearLibraryOverrides();
  }

  TIdStack& S() {
    if (!Stack) {
      Stack = TIdStack::CreatePlatformStack();
    }
    return *Stack;
  }

  std::unique_ptr<TOwnedSocket> Own(TSocket ASocket) {
    return std::make_unique<TOwnedSocket>(S(), ASocket);
  }

  // A listening TCP socket on 127.0.0.1 with a port the system chose.
  std::unique_ptr<TOwnedSocket> Listen(int32_t& APort) {
    auto Listener = Own(S().NewSocket(SOCK_STREAM));
    S().CheckResult(S().SockBind(*Listener, AF_INET, "127.0.0.1", 0));
    S().CheckResult(S().SockListen(*Listener, 8));
    int32_t Family;
    std::string IP;
    S().SockLocalAddress(*Listener, Family, IP, APort);
    return Listener;
  }

  // A connected pair over loopback: Client and the accepted Server end.
  void Connect(std::unique_ptr<TOwnedSocket>& AClient, std::unique_ptr<TOwnedSocket>& AServer) {
    int32_t Port;
    auto Listener = Listen(Port);
    AClient = Own(S().NewSocket(SOCK_STREAM));
    S().CheckResult(S().SockConnect(*AClient, AF_INET, "127.0.0.1", Port));
    std::string IP;
    int32_t PeerPort;
    AServer = Own(S().SockAccept(*Listener, IP, PeerPort));
    ASSERT_NE(static_cast<TSocket>(*AServer), INVALID_SOCKET);
  }

  std::unique_ptr<TIdStack> Stack;
};

} // namespace stacktest
