// The error of a protocol answer the client did not accept: an HTTP status
// other than a plain success, or a numbered reply outside the allowed codes.
#pragma once

#include <cstdint>
#include <string>

#include "transport/IdException.h"

class EIdProtocolReplyError : public EIdException {
public:
  using EIdException::EIdException;

  // Stores the code, then the message.
  static EIdProtocolReplyError CreateWithCode(int32_t ACode, const std::string& AMessage) {
    EIdProtocolReplyError result(AMessage);
    result.ReplyNumber = ACode;
    return result;
  }

  // The status or reply code that was refused.
  int32_t ReplyNumber = 0;
};
