// The optional process-wide anti-freeze: blocking socket code calls its hook so
// that a concrete anti-freeze can let the application work (handle window
// messages, say) while the main thread waits on the network.
#pragma once

#include <cstdint>

#include "transport/IdBaseComponent.h"
#include "transport/IdException.h"

inline constexpr const char* RSOnlyOneAntiFreeze =
    "Only one TIdAntiFreeze can exist per application.";

class EIdMoreThanOneTIdAntiFreeze : public EIdException {
public:
  using EIdException::EIdException;
};

class TIdAntiFreezeBase : public TIdBaseComponent {
public:
  // Registers itself as the current anti-freeze, replacing any other; in design
  // mode it does not register and refuses to coexist with a registered one.
  explicit TIdAntiFreezeBase(TComponent* AOwner);
  // Clears the registration, whichever instance held it.
  ~TIdAntiFreezeBase() override;

  bool Active = true;
  bool ApplicationHasPriority = true;
  int32_t IdleTimeOut; // milliseconds per slice of a sliced readability wait
  bool OnlyWhenIdle = true;

  // Lets the registered anti-freeze run the application's pending work when
  // due: only on the main thread, only while Active, and (with OnlyWhenIdle)
  // only after a wait that found nothing or when forced.
  static void ProcessIfActive(bool AIdle, bool AForce);

  virtual void ProcessPending() = 0;
};

extern TIdAntiFreezeBase* CurrentAntiFreeze;
