// Network components: the shared stack's lifetime, status texts, work brackets
// and the anti-freeze hook.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stack/IdStack.h"
#include "transport/IdAntiFreezeBase.h"
#include "transport/IdComponent.h"

namespace {

// ---------------------------------------------------------------- stack lifetime

TEST(IdComponentStack, FirstMakesSecondSharesLastFrees) {
  // The counts below are absolute, so a component left alive by another test would spoil them. The
  // test stops here in that case.
  ASSERT_EQ(ProcessStack, nullptr);
  ASSERT_EQ(LiveComponentCount, 0);

  auto a = std::make_unique<TIdComponent>(nullptr);
  // Kept only to compare addresses. It does not own the stack and dangles once the last component
  // is gone.
  TIdStack* first = ProcessStack;
  ASSERT_NE(first, nullptr);
  auto b = std::make_unique<TIdComponent>(nullptr);
  EXPECT_EQ(ProcessStack, first);
  EXPECT_EQ(LiveComponentCount, 2);

  // The component that caused the stack to be made goes first, which shows that the stack belongs
  // to all live components and not to its maker.
  a.reset();
  EXPECT_EQ(ProcessStack, first);
  b.reset();
  EXPECT_EQ(ProcessStack, nullptr);
  EXPECT_EQ(LiveComponentCount, 0);

  // After dropping to zero the cycle must start again. The new address is not compared with the
  // first, since the allocator may hand out the same one.
  TIdComponent c(nullptr);
  EXPECT_NE(ProcessStack, nullptr);
  EXPECT_EQ(LiveComponentCount, 1);
}

TEST(IdComponentStack, OwnedComponentsKeepTheStackUntilTheyGo) {
  auto* owner = new TIdComponent(nullptr);
  // Not kept in a variable, because its owner deletes it. The count falling from 2 to 0 after one
  // delete proves that both destructors ran.
  new TIdComponent(owner);
  EXPECT_EQ(LiveComponentCount, 2);
  delete owner;
  EXPECT_EQ(LiveComponentCount, 0);
  EXPECT_EQ(ProcessStack, nullptr);
}

// ---------------------------------------------------------------- status

struct StatusCase {
  TIdStatus Status;
  std::string Expected;
};

// The same single argument goes with each status. Texts without a place for it, such as
// "Connected.", ignore it, and stText passes it through unchanged.
TEST(IdComponentStatus, FormatsEachTextWithItsOneArgument) {
  const StatusCase cases[] = {
      {stResolving, "Resolving hostname cam.example."},
      {stConnecting, "Connecting to cam.example."},
      {stConnected, "Connected."},
      {stDisconnecting, "Disconnecting from cam.example."},
      {stDisconnected, "Not connected."},
      {stText, "cam.example"},
  };
  TIdComponent c(nullptr);
  std::vector<std::pair<TIdStatus, std::string>> seen;
  c.OnStatus = [&](TObject* sender, TIdStatus s, const std::string& text) {
    EXPECT_EQ(sender, &c);
    seen.emplace_back(s, text);
  };
  for (const auto& k : cases)
    c.NotifyStatus(k.Status, {"cam.example"});
  // Stops on a wrong count, since the loop below indexes cases by the position in seen.
  ASSERT_EQ(seen.size(), std::size(cases));
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].first, cases[i].Status);
    EXPECT_EQ(seen[i].second, cases[i].Expected);
  }
}

TEST(IdComponentStatus, WithoutHandlerNothingIsFormatted) {
  TIdComponent c(nullptr);
  // A missing argument would make the formatting raise, so it must not run.
  EXPECT_NO_THROW(c.NotifyStatus(stConnecting, {}));
  // The same call now raises, which proves that the silence above came from the missing handler
  // and not from a formatter that tolerates missing arguments.
  c.OnStatus = [](TObject*, TIdStatus, const std::string&) {};
  EXPECT_THROW(c.NotifyStatus(stConnecting, {}), EConvertError);
}

// ---------------------------------------------------------------- work

// Records work events as short texts: "B r 100", "W r 30", "E r".
class WorkLog {
public:
  // The handlers hold a pointer to this log, so it must stay where it is for as long as C reports
  // work.
  explicit WorkLog(TIdComponent& C) {
    C.OnWorkBegin = [this](TObject*, TWorkMode m, int32_t max) {
      Events.push_back("B " + Mode(m) + " " + std::to_string(max));
    };
    C.OnWork = [this](TObject*, TWorkMode m, int32_t n) {
      Events.push_back("W " + Mode(m) + " " + std::to_string(n));
    };
    C.OnWorkEnd = [this](TObject*, TWorkMode m) { Events.push_back("E " + Mode(m)); };
  }
  static std::string Mode(TWorkMode m) { return m == wkRead ? "r" : "w"; }
  std::vector<std::string> Events;
};

// The read total runs 10, 30, 35: the nested StartWork raises the level to 2 but neither resets
// the total nor replaces the maximum. The write bracket keeps its own total, 7, and its end leaves
// the read one untouched.
TEST(IdComponentWork, BracketsNestPerModeAndReportRunningTotals) {
  TIdComponent c(nullptr);
  WorkLog log(c);
  c.StartWork(wkRead, 100);
  c.ReportWork(wkRead, 10);
  c.ReportWork(wkRead, 20);
  c.StartWork(wkRead, 50); // inner size dropped, no event
  c.ReportWork(wkRead, 5);
  c.ReportWork(wkWrite, 10); // no write bracket open: ignored
  c.StartWork(wkWrite, 0);   // a write bracket inside a read one has its own events
  c.ReportWork(wkWrite, 7);
  c.FinishWork(wkWrite);
  c.FinishWork(wkRead); // silent: still nested
  // The inner bracket is closed and the outer one still open, so no end event has been sent yet.
  EXPECT_EQ(c.WorkCounters[wkRead].WorkLevel, 1);
  c.FinishWork(wkRead);
  EXPECT_EQ(log.Events, (std::vector<std::string>{"B r 100", "W r 10", "W r 30", "W r 35", "B w 0",
                                                  "W w 7", "E w", "E r"}));
  // Closing the last bracket resets only the level. The total and the maximum stay readable
  // afterwards.
  EXPECT_EQ(c.WorkCounters[wkRead].WorkCount, 35);
  EXPECT_EQ(c.WorkCounters[wkRead].WorkCountMax, 100);
  EXPECT_EQ(c.WorkCounters[wkRead].WorkLevel, 0);
}

// FinishWork calls the handler before it lowers the level. An exception therefore passes to the
// caller with the level still at 1, and the bracket counts as open.
TEST(IdComponentWork, EndHandlerSeesLevelOneAndAThrowKeepsIt) {
  TIdComponent c(nullptr);
  int level = -1;
  c.OnWorkEnd = [&](TObject*, TWorkMode m) {
    level = c.WorkCounters[m].WorkLevel;
    throw Exception("handler");
  };
  c.StartWork(wkWrite, 1);
  EXPECT_THROW(c.FinishWork(wkWrite), Exception);
  EXPECT_EQ(level, 1);
  EXPECT_EQ(c.WorkCounters[wkWrite].WorkLevel, 1);
}

TEST(IdComponentWork, HugeTransfersSaturateInsteadOfWrapping) {
  TIdComponent c(nullptr);
  c.StartWork(wkRead, 0);
  c.ReportWork(wkRead, INT32_MAX);
  // The total is already at the top of its 32-bit range. Adding 1000 must leave it there, as
  // wrapping would turn it negative.
  c.ReportWork(wkRead, 1000);
  EXPECT_EQ(c.WorkCounters[wkRead].WorkCount, INT32_MAX);
  c.FinishWork(wkRead);
}

// ---------------------------------------------------------------- anti-freeze

class CountingAntiFreeze : public TIdAntiFreezeBase {
public:
  using TIdAntiFreezeBase::TIdAntiFreezeBase;
  // Counts the calls and handles no messages, so the tests can tell whether the hook was reached.
  void ProcessPending() override { ++Calls; }
  int Calls = 0;
};

// The constructor registers the newest object, and a destructor clears the registration without
// looking whose it is. Destroying a therefore leaves b alive but unregistered.
TEST(IdAntiFreeze, RegistersAndAnyDestructionClears) {
  EXPECT_EQ(CurrentAntiFreeze, nullptr);
  auto a = std::make_unique<CountingAntiFreeze>(nullptr);
  EXPECT_EQ(CurrentAntiFreeze, a.get());
  EXPECT_TRUE(a->Active);
  EXPECT_TRUE(a->ApplicationHasPriority);
  EXPECT_EQ(a->IdleTimeOut, 250);
  EXPECT_TRUE(a->OnlyWhenIdle);
  auto b = std::make_unique<CountingAntiFreeze>(nullptr);
  EXPECT_EQ(CurrentAntiFreeze, b.get()); // replaced without a check
  a.reset();
  EXPECT_EQ(CurrentAntiFreeze, nullptr); // even though b was registered
}

TEST(IdAntiFreeze, DesignModeDoesNotRegisterAndRefusesASecond) {
  TComponent designer(nullptr);
  // Only the owner is put into design mode. The anti-freeze objects created with it as owner are
  // the ones that must behave differently.
  designer.SetState(csDesigning, true);
  {
    CountingAntiFreeze alone(&designer);
    // Takes the object off the owner's list, so that the block alone decides when it is destroyed.
    designer.RemoveComponent(&alone);
    EXPECT_EQ(CurrentAntiFreeze, nullptr);
  }
  // Has no owner and so registers as usual. This is the existing object that the design-mode one
  // must find.
  CountingAntiFreeze running(nullptr);
  try {
    // The constructor throws, so the language frees the memory and there is no object to delete.
    new CountingAntiFreeze(&designer);
    FAIL() << "a second anti-freeze in design mode was accepted";
  } catch (const EIdMoreThanOneTIdAntiFreeze& e) {
    EXPECT_STREQ(e.what(), "Only one TIdAntiFreeze can exist per application.");
  }
  // The refused object must not stay on its owner's list, or the owner would later delete memory
  // already freed.
  EXPECT_EQ(designer.ComponentCount(), 0);
}

struct HookCase {
  bool OnlyWhenIdle;
  bool Active;
  bool Idle;
  bool Force;
  bool Processes;
};

TEST(IdAntiFreeze, ProcessIfActiveDecidesByIdleForceAndActive) {
  // The rows follow one rule: Active, and either not OnlyWhenIdle, or Idle, or Force. Force thus
  // overrides the wait for idle, as in the third row, but not an inactive object, as in the
  // seventh.
  const HookCase cases[] = {
      {true, true, false, false, false}, {true, true, true, false, true},
      {true, true, false, true, true},   {false, true, false, false, true},
      {false, true, true, false, true},  {false, true, false, true, true},
      {true, false, true, true, false},  {false, false, false, false, false},
  };
  for (const auto& k : cases) {
    // A new object each time starts Calls at zero and registers itself. Its destruction at the end
    // of the round clears the registration, which the check after the loop relies on.
    CountingAntiFreeze af(nullptr);
    af.OnlyWhenIdle = k.OnlyWhenIdle;
    af.Active = k.Active;
    TIdAntiFreezeBase::ProcessIfActive(k.Idle, k.Force);
    EXPECT_EQ(af.Calls, k.Processes ? 1 : 0)
        << "OnlyWhenIdle " << k.OnlyWhenIdle << " Active " << k.Active << " Idle " << k.Idle
        << " Force " << k.Force;
  }
  EXPECT_NO_THROW(TIdAntiFreezeBase::ProcessIfActive(true, true)); // none registered
}

TEST(IdAntiFreeze, OtherThreadsNeverProcess) {
  CountingAntiFreeze af(nullptr);
  // With this off, Active at its default of true, and both idle and force passed, nothing but the
  // calling thread can stop the processing. The join comes before Calls is read, so the two
  // threads never touch it at once.
  af.OnlyWhenIdle = false;
  std::thread([] { TIdAntiFreezeBase::ProcessIfActive(true, true); }).join();
  EXPECT_EQ(af.Calls, 0);
}

} // namespace
