// What the numbered-reply reader of a connection takes: the list of allowed
// reply codes, and the class reference RaiseReplyErrorAs raises.
#pragma once

#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

#include "platform/rtl/SysUtils.h"

// Allowed reply codes; an empty list allows every code.
using TIdReplyCodes = std::vector<int16_t>;

// A reference to an exception class: its name, and a way to raise an instance
// of it with a given message.
struct TIdExceptionClass {
  std::string ClassName;
  void (*Raise)(const std::string& AMessage) = nullptr;
};

template <class E> [[noreturn]] void RaiseExceptionOf(const std::string& AMessage) {
  throw E(AMessage);
}

// The class reference of E, which must take its message in its constructor.
template <class E> TIdExceptionClass ExceptionClassOf() {
  return {ClassNameOf(typeid(E)), &RaiseExceptionOf<E>};
}
