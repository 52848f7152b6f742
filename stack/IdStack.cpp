/*
 * Turns raw results of socket calls into exceptions and host texts into IPv4 addresses. When a
 * call yields SOCKET_ERROR, its code is fetched with SockLastError, paired with a text from a
 * sorted table and thrown as EIdSocketError. Host texts go through the cheap readings first
 * (localhost, dotted quad, other numeric spellings), and what none of them accepts goes to
 * HostByName. Socket handles reach all this through the shared ProcessStack pointer.
 */
#include "stack/IdStack.h"

#include <algorithm>
#include <array>
#include <utility>

#include "stack/IdStackWinsock.h"

// Null until it is assigned. Socket handles call through it unchecked, so it must be set before a
// handle opens a socket and stay valid until the last open one is closed.
TIdStack* ProcessStack = nullptr;

namespace {

struct TErrorText {
  int32_t Code;
  const char* Text;
};

// The texts users see after "Socket Error # <code>"; kept sorted by code.
constexpr std::array<TErrorText, 38> SocketErrorTexts{{
    {WSAEINTR, "Interrupted system call."},
    {WSAEBADF, "Bad file number."},
    {WSAEACCES, "Access denied."},
    {WSAEFAULT, "Bad address."},
    {WSAEINVAL, "Invalid argument."},
    {WSAEMFILE, "Too many open files."},
    {WSAEWOULDBLOCK, "Operation would block. "},
    {WSAEINPROGRESS, "Operation now in progress."},
    {WSAEALREADY, "Operation already in progress."},
    {WSAENOTSOCK, "Socket operation on non-socket."},
    {WSAEDESTADDRREQ, "Destination address required."},
    {WSAEMSGSIZE, "Message too long."},
    {WSAEPROTOTYPE, "Protocol wrong type for socket."},
    {WSAENOPROTOOPT, "Bad protocol option."},
    {WSAEPROTONOSUPPORT, "Protocol not supported."},
    {WSAESOCKTNOSUPPORT, "Socket type not supported."},
    {WSAEOPNOTSUPP, "Operation not supported on socket."},
    {WSAEPFNOSUPPORT, "Protocol family not supported."},
    {WSAEAFNOSUPPORT, "Address family not supported by protocol family."},
    {WSAEADDRINUSE, "Address already in use."},
    {WSAEADDRNOTAVAIL, "Cannot assign requested address."},
    {WSAENETDOWN, "Network is down."},
    {WSAENETUNREACH, "Network is unreachable."},
    {WSAENETRESET, "Net dropped connection or reset."},
    {WSAECONNABORTED, "Software caused connection abort."},
    {WSAECONNRESET, "Connection reset by peer."},
    {WSAENOBUFS, "No buffer space available."},
    {WSAEISCONN, "Socket is already connected."},
    {WSAENOTCONN, "Socket is not connected."},
    {WSAESHUTDOWN, "Cannot send or receive after socket is closed."},
    {WSAETOOMANYREFS, "Too many references, cannot splice."},
    {WSAETIMEDOUT, "Connection timed out."},
    {WSAECONNREFUSED, "Connection refused."},
    {WSAELOOP, "Too many levels of symbolic links."},
    {WSAENAMETOOLONG, "File name too long."},
    {WSAEHOSTDOWN, "Host is down."},
    {WSAEHOSTUNREACH, "No route to host."},
    {WSAENOTEMPTY, "Directory not empty"},
}};

// Cuts AText at its first "." the way the text helpers' TakeToken does: the
// piece before the dot comes back and leaves AText with what follows it; with
// no dot the whole text is the piece and nothing is left.
std::string CutAtDot(std::string& AText) {
  const size_t Dot = AText.find('.');
  std::string Piece;
  if (Dot == std::string::npos) {
    Piece = std::move(AText);
    AText.clear();
  } else {
    Piece = AText.substr(0, Dot);
    AText.erase(0, Dot + 1);
  }
  return Piece;
}

// One number of a dotted address: an integer the runtime can read, 0..255.
bool IsOctetText(const std::string& APart) {
  // The two defaults lie on opposite sides of the range, so unreadable or empty text fails: -1 is
  // below 0 and 256 is above 255.
  return StrToIntDef(APart, -1) >= 0 && StrToIntDef(APart, 256) <= 255;
}

} // namespace

EIdSocketError EIdSocketError::CreateWithCode(int32_t AErr, const std::string& AMsg) {
  EIdSocketError E;
  E.SocketErrorCode = AErr;
  E.Message = AMsg;
  return E;
}

TIdStack::~TIdStack() = default;

// The caller owns the new stack; ProcessStack is not set here.
std::unique_ptr<TIdStack> TIdStack::CreatePlatformStack() {
  return std::make_unique<TIdStackWinsock>();
}

// Binary search, which is why the table must stay sorted. 10061 finds "Connection refused.", while
// a code without an entry, such as 11002, gets the number with an empty text.
std::string TIdStack::SocketErrorMessage(int32_t AErr) {
  const auto* Entry =
      std::lower_bound(SocketErrorTexts.begin(), SocketErrorTexts.end(), AErr,
                       [](const TErrorText& E, int32_t Code) { return E.Code < Code; });
  const char* Text = (Entry != SocketErrorTexts.end() && Entry->Code == AErr) ? Entry->Text : "";
  return Format(RSSocketError, {AErr, Text});
}

bool TIdStack::CheckResult(int32_t AResult) {
  return CheckResult(AResult, {});
}

// False means the call succeeded, true that it failed with a tolerated code; any other failure
// throws. BindLocal tolerates WSAEADDRINUSE this way to raise its own exception.
bool TIdStack::CheckResult(int32_t AResult, std::initializer_list<int32_t> ATolerated) {
  if (AResult != SOCKET_ERROR) {
    return false;
  }
  // Read before any other socket call, which could replace the code.
  const int32_t Code = SockLastError();
  if (std::find(ATolerated.begin(), ATolerated.end(), Code) != ATolerated.end()) {
    return true;
  }
  RaiseErrorCode(Code);
}

void TIdStack::RaiseErrorCode(int32_t AError) {
  throw EIdSocketError::CreateWithCode(AError, SocketErrorMessage(AError));
}

void TIdStack::RaiseSocketError() {
  RaiseErrorCode(SockLastError());
}

TSocket TIdStack::NewSocket(int32_t ASocketType, int32_t AProtocol) {
  const TSocket Result = SockCreate(AF_INET, ASocketType, AProtocol);
  if (Result == INVALID_SOCKET) {
    throw EIdInvalidSocket();
  }
  return Result;
}

std::string TIdStack::HostToAddress(const std::string& AHost) {
  if (AnsiSameText(AHost, "LOCALHOST")) {
    return "127.0.0.1";
  }
  // Four plain numbers come back exactly as written, without a conversion.
  if (IsDottedQuad(AHost)) {
    return AHost;
  }
  // Read here rather than by the system: a lookup of such a text is an
  // address on one system and a name query on another.
  std::string Numeric = NumericIPv4(AHost);
  if (!Numeric.empty()) {
    return Numeric;
  }
  return HostByName(AHost);
}

// Reads one to four numbers in decimal, octal or hex, and returns an empty string for whatever
// does not fit, so the caller can go on to a name lookup.
std::string TIdStack::NumericIPv4(const std::string& AText) {
  constexpr size_t MaxParts = 4;
  uint64_t Parts[MaxParts];
  size_t Count = 0;
  size_t Pos = 0;
  for (;;) {
    // Reached with four numbers stored only if another dot followed, so "1.2.3.4.5" is refused
    // before it could write past Parts.
    if (Count == MaxParts) {
      return {};
    }
    // "0x" selects hex and a leading 0 octal, but a lone "0" stays decimal so that it still counts
    // as a digit. After a trailing dot Pos equals the length, which compare accepts.
    unsigned Base = 10;
    if (AText.compare(Pos, 2, "0x") == 0 || AText.compare(Pos, 2, "0X") == 0) {
      Base = 16;
      Pos += 2;
    } else if (Pos + 1 < AText.size() && AText[Pos] == '0' && AText[Pos + 1] != '.') {
      Base = 8;
      Pos += 1;
    }
    uint64_t Value = 0;
    size_t Digits = 0;
    for (; Pos < AText.size() && AText[Pos] != '.'; ++Pos, ++Digits) {
      const char C = AText[Pos];
      unsigned Digit;
      if (C >= '0' && C <= '9') {
        Digit = static_cast<unsigned>(C - '0');
      } else if (C >= 'a' && C <= 'f') {
        Digit = static_cast<unsigned>(C - 'a' + 10);
      } else if (C >= 'A' && C <= 'F') {
        Digit = static_cast<unsigned>(C - 'A' + 10);
      } else {
        return {};
      }
      // Also turns away names made of hex letters: the "f" of "face" is 15, too large for base 10.
      if (Digit >= Base) {
        return {};
      }
      Value = Value * Base + Digit;
      // Checked after each digit, so the next multiplication by at most 16 cannot overflow 64
      // bits.
      if (Value > 0xFFFFFFFFu) {
        return {};
      }
    }
    // Refuses empty text, "1..2", "1." and a bare "0x".
    if (Digits == 0) {
      return {};
    }
    Parts[Count++] = Value;
    if (Pos == AText.size()) {
      break;
    }
    ++Pos; // the dot
  }
  // Every number but the last is one byte; the last fills the rest.
  uint64_t Address = 0;
  for (size_t I = 0; I + 1 < Count; ++I) {
    if (Parts[I] > 0xFF) {
      return {};
    }
    Address |= Parts[I] << (24 - 8 * I);
  }
  const unsigned RestBits = static_cast<unsigned>(32 - 8 * (Count - 1));
  if (Parts[Count - 1] >> RestBits != 0) {
    return {};
  }
  Address |= Parts[Count - 1];
  return IntToStr(static_cast<int64_t>(Address >> 24)) + "." +
         IntToStr(static_cast<int64_t>((Address >> 16) & 0xFF)) + "." +
         IntToStr(static_cast<int64_t>((Address >> 8) & 0xFF)) + "." +
         IntToStr(static_cast<int64_t>(Address & 0xFF));
}

bool TIdStack::IsDottedQuad(const std::string& AText) {
  std::string Rest = AText;
  const std::string Part1 = CutAtDot(Rest);
  const std::string Part2 = CutAtDot(Rest);
  const std::string Part3 = CutAtDot(Rest);
  // Rest must be a lone number too: a fifth part leaves "4.5" there and a missing fourth leaves it
  // empty, and both fail.
  return IsOctetText(Part1) && IsOctetText(Part2) && IsOctetText(Part3) && IsOctetText(Rest);
}

uint32_t TIdStack::ParseAddress(const std::string& AText) {
  // Starts at 0 so that the returned value is defined even if ParseAddressInto stores nothing.
  uint32_t Result = 0;
  ParseAddressInto(AText, Result);
  return Result;
}
