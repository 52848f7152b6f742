// The root of every failure the network classes raise.
#pragma once

#include "platform/rtl/SysUtils.h"

class EIdException : public Exception {
public:
  using Exception::Exception;
};

// Failures a caller expects and may pass over quietly.
class EIdSilentException : public EIdException {
public:
  using EIdException::EIdException;
};
