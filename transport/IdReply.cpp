// The numbered-reply reader of TIdTCPConnection: a three-digit code, possibly
// continued over lines "123-..." up to the line "123 ...", or a "+OK" / "-ERR"
// status.
#include <algorithm>

#include "transport/IdReplyError.h"
#include "transport/IdTCPConnection.h"

namespace {

bool StartsWithText(const std::string& ALine, const std::string& APrefix) {
  return ALine.size() >= APrefix.size() && AnsiSameText(ALine.substr(0, APrefix.size()), APrefix);
}

// The first three characters read as a decimal number (a sign allowed), or 0
// when they are not one.
int16_t LeadingCode(const std::string& ALine) {
  const std::string head = ALine.substr(0, 3);
  size_t digitsFrom = 0;
  if (!head.empty() && (head[0] == '-' || head[0] == '+'))
    digitsFrom = 1;
  if (digitsFrom == head.size() ||
      !std::all_of(head.begin() + static_cast<std::ptrdiff_t>(digitsFrom), head.end(),
                   [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  return static_cast<int16_t>(std::stoi(head));
}

} // namespace

int16_t TIdTCPConnection::CheckReplyCode(int16_t ACode, const TIdReplyCodes& AAllowed) {
  if (!AAllowed.empty() && std::find(AAllowed.begin(), AAllowed.end(), ACode) == AAllowed.end())
    RaiseReplyError();
  return ACode;
}

int16_t TIdTCPConnection::ReadReply(const TIdReplyCodes& AAllowed) {
  ReplyLines->Clear();
  // A server may continue a reply for ever: the lines and their bytes are
  // bounded, a single endless line included (each read is bounded by what is
  // left of the byte budget, unless the connection's own bound is tighter).
  int64_t bytesLeft = IdMaxReplyBytes;
  const int32_t ownMaxLine = MaxLineLength;
  auto readBounded = [&]() {
    if (ReplyLines->Count() >= IdMaxReplyLines || bytesLeft <= 0)
      throw EIdReplyTooLong(Format(RSReplyTooLong, {IdMaxReplyLines, IdMaxReplyBytes}));
    const bool budgetBinds = ownMaxLine <= 0 || ownMaxLine > bytesLeft;
    if (budgetBinds)
      MaxLineLength = static_cast<int32_t>(bytesLeft);
    std::string line;
    try {
      line = ReadNonBlankLine();
    } catch (const EIdLineTooLong&) {
      MaxLineLength = ownMaxLine;
      if (budgetBinds)
        throw EIdReplyTooLong(Format(RSReplyTooLong, {IdMaxReplyLines, IdMaxReplyBytes}));
      throw;
    } catch (...) {
      MaxLineLength = ownMaxLine;
      throw;
    }
    MaxLineLength = ownMaxLine;
    bytesLeft -= static_cast<int64_t>(line.size());
    ReplyLines->Add(line);
    return line;
  };

  std::string line = readBounded();
  // "123-" opens a multi-line reply; the first line that starts "123 " ends it
  // (as does a line too short to carry a code and a mark).
  if (line.size() > 3 && line[3] == '-') {
    const std::string mark = line.substr(0, 3) + " ";
    do {
      line = readBounded();
    } while (line.size() >= 4 && !AnsiSameText(line.substr(0, 4), mark));
  }

  const std::string last = LastReplyLine();
  if (StartsWithText(last, "+OK"))
    ReplyCode = 1;
  else if (StartsWithText(last, "-ERR"))
    ReplyCode = 0;
  else
    ReplyCode = LeadingCode(last);
  return CheckReplyCode(ReplyCode, AAllowed);
}

void TIdTCPConnection::RaiseReplyError() {
  throw EIdProtocolReplyError::CreateWithCode(ReplyCode, LastReplyLine());
}

void TIdTCPConnection::RaiseReplyErrorAs(const TIdExceptionClass& AClass) {
  AClass.Raise(LastReplyLine());
}

int16_t TIdTCPConnection::SendCommand(const std::string& AText, const TIdReplyCodes& AAllowed) {
  // The single NUL byte means: nothing to send, only read the reply.
  if (AText != std::string(1, '\0'))
    WriteLine(AText);
  return ReadReply(AAllowed);
}

std::string TIdTCPConnection::LastReplyLine() const {
  const int count = ReplyLines->Count();
  return count == 0 ? std::string() : (*ReplyLines)[count - 1];
}
