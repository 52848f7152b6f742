/*
 * Pins down how the Delphi-style runtime classes behave: string lists, streams, files, component
 * ownership and assignment. Many checks go through MessageOf, which turns an exception into
 * "Class: message", so both the class and the exact wording are fixed. The file tests work in a
 * temporary folder and map drive C onto it for a while. The component tests use probes that write
 * their destruction and their notifications into one shared list, so the order of events can be
 * compared as a whole.
 */
#include "platform/rtl/Classes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/support/TempDir.h"

namespace {

// Takes any callable and returns one comparable string. If nothing is raised it returns "no
// exception", so a missing error fails the comparison with a readable text. Exceptions outside the
// Exception family pass through.
template <typename Fn> std::string MessageOf(Fn&& Call) {
  try {
    Call();
  } catch (const Exception& e) {
    return e.ClassName() + ": " + e.Message;
  }
  return "no exception";
}

// ---------------------------------------------------------------- lists

TEST(TStringList, KeepsOrderAndDuplicates) {
  TStringList list;
  EXPECT_EQ(list.Add("b"), 0);
  EXPECT_EQ(list.Add("a"), 1);
  EXPECT_EQ(list.Add("b"), 2);
  list.Insert(0, "first");
  // The list is now first, b, a, b, last: an insert at the index equal to the count appends.
  // Deleting index 2 removes the "a" and leaves the two equal strings side by side.
  list.Insert(4, "last");
  list.Delete(2);
  EXPECT_EQ(list.Text(), "first\r\nb\r\nb\r\nlast\r\n");
  // The search ignores case and returns the first of the two matches.
  EXPECT_EQ(list.IndexOf("B"), 1);

  TStringList copy;
  copy.Add("old");
  copy.Assign(&list);
  // Assign has replaced "old" with 4 strings and this adds the same 4 again, which makes 8.
  // Clearing the source later must not touch them.
  copy.AddStrings(list);
  EXPECT_EQ(copy.Count(), 8);
  list.Clear();
  EXPECT_EQ(list.Text(), "");
  EXPECT_EQ(copy.Get(7), "last");
}

TEST(TStringList, BadIndexesNameTheIndex) {
  TStringList list{"x", "y"};
  EXPECT_EQ(MessageOf([&] { list.Get(2); }), "EStringListError: List index out of bounds (2)");
  EXPECT_EQ(MessageOf([&] { list.Get(-1); }), "EStringListError: List index out of bounds (-1)");
  EXPECT_EQ(MessageOf([&] { list.Delete(5); }), "EStringListError: List index out of bounds (5)");
  // With 2 strings, index 2 would still be a valid insert, so 3 is the first one out of range. Get
  // and Put already fail at 2.
  EXPECT_EQ(MessageOf([&] { list.Insert(3, "z"); }),
            "EStringListError: List index out of bounds (3)");
  EXPECT_EQ(MessageOf([&] { list.Put(2, "z"); }), "EStringListError: List index out of bounds (2)");
  EXPECT_THROW(list.Get(2), EListError);
  EXPECT_EQ(list.Count(), 2);

  TList plain;
  EXPECT_EQ(MessageOf([&] { plain.Items(0); }), "EListError: List index out of bounds (0)");
}

TEST(TStringList, TextRoundTripsAnyLineBreak) {
  TStringList list;
  // CR LF, LF and CR each end one line, and CR LF is not taken for two. The doubled break gives an
  // empty line, so there are six lines, and Text ends each with CR LF, the last one too.
  list.SetText("a\r\nb\nc\rd\r\n\r\ne");
  EXPECT_EQ(list.Text(), "a\r\nb\r\nc\r\nd\r\n\r\ne\r\n");
}

// ---------------------------------------------------------------- streams

class Files : public ::testing::Test {
protected:
  std::string Path(const std::string& Name) { return Folder.Path() + "/" + Name; }
  static std::string ReadAll(const std::string& Name) {
    TFileStream f(Name, fmOpenRead | fmShareDenyNone);
    // The string is sized first, as ReadBuffer raises an error if it cannot fill the whole count.
    std::string data(static_cast<size_t>(f.Size()), '\0');
    f.ReadBuffer(data.data(), static_cast<int64_t>(data.size()));
    return data;
  }

  testsupport::TempDir Folder{"rtl-files"};
  // Refers to the path inside Folder, so Folder has to be declared first.
  const std::string& Dir = Folder.Path();
};

TEST_F(Files, CreateModeMakesOrTruncates) {
  std::string name = Path("snap.jpg");
  {
    // The file does not exist yet, so this mode value has to create it. The inner blocks close
    // each stream before the file is opened again.
    TFileStream f(name, 0xFFFF);
    f.WriteBuffer("long content", 12);
  }
  {
    TFileStream f(name, fmCreate);
    f.WriteBuffer("short", 5);
  }
  // Without truncation the file would read "shortcontent", the 5 new bytes over the first 5 of the
  // old 12.
  EXPECT_EQ(ReadAll(name), "short");
}

TEST_F(Files, FailuresNameThePathAsGiven) {
  // Maps drive C onto the test folder, so the path really opened differs from the one passed in.
  // The messages must show the path the caller gave.
  SetDriveRoot('C', Dir);
  EXPECT_EQ(MessageOf([] { TFileStream f("C:\\missing\\x.jpg", fmCreate); }),
            "EFCreateError: Cannot create file C:\\missing\\x.jpg");
  EXPECT_EQ(MessageOf([] { TFileStream f("C:\\absent.jpg", fmOpenRead); }),
            "EFOpenError: Cannot open file C:\\absent.jpg");
  // A directory is not a file, even for reading.
  EXPECT_EQ(MessageOf([] { TFileStream f("C:\\", fmOpenRead | fmShareDenyNone); }),
            "EFOpenError: Cannot open file C:\\");
  { TFileStream f("C:\\mapped.jpg", fmCreate); }
  EXPECT_TRUE(FileExists("C:\\mapped.jpg"));
  // Takes the mapping away again so that later tests do not see it. The checks above are EXPECTs,
  // which do not end the test early, so this line is reached even when one of them fails.
  SetDriveRoot('C', "");
  // (On Windows the folder itself is on drive C, so it is checked unmapped.)
  EXPECT_TRUE(FileExists(Dir + "/mapped.jpg"));
}

TEST_F(Files, CopyFromZeroCopiesTheWholeSourceFromItsStart) {
  TMemoryStream body;
  body.WriteBuffer("JPEGDATA", 8); // position left at the end, as after a download
  std::string name = Path("copy.jpg");
  {
    TFileStream f(name, fmCreate);
    EXPECT_EQ(f.CopyFrom(body, 0), 8);
  }
  EXPECT_EQ(ReadAll(name), "JPEGDATA");

  // The same for a source that is not in memory, and a counted copy from
  // the current position.
  TStringStream text("0123456789");
  text.SetPosition(7);
  TMemoryStream all;
  // A count of 0 means the whole source from its start, so the position 7 set above is ignored. A
  // count of 3 starts at the current position instead: from 2 it copies "234".
  EXPECT_EQ(all.CopyFrom(text, 0), 10);
  EXPECT_EQ(all.DataString(), "0123456789");
  text.SetPosition(2);
  TMemoryStream part;
  EXPECT_EQ(part.CopyFrom(text, 3), 3);
  EXPECT_EQ(part.DataString(), "234");

  TMemoryStream empty, target;
  EXPECT_EQ(target.CopyFrom(empty, 0), 0);
  EXPECT_EQ(target.Size(), 0);
}

TEST(Streams, ShortReadsAndBadCountsAreReadErrors) {
  TMemoryStream mem;
  mem.WriteBuffer("abc", 3);
  mem.SetPosition(1);
  TMemoryStream target;
  // Only 2 bytes are left behind position 1, so asking for 3 is an error and not a short copy.
  EXPECT_EQ(MessageOf([&] { target.CopyFrom(mem, 3); }), "EReadError: Stream read error");
  TStringStream text("abc");
  EXPECT_EQ(MessageOf([&] { target.CopyFrom(text, 4); }), "EReadError: Stream read error");
  EXPECT_EQ(MessageOf([&] { target.CopyFrom(text, -1); }), "EReadError: Stream read error");
  char buffer[4];
  mem.SetPosition(0);
  EXPECT_EQ(MessageOf([&] { mem.ReadBuffer(buffer, 4); }), "EReadError: Stream read error");
}

TEST(TMemoryStream, GrowsShrinksAndKeepsPosition) {
  TMemoryStream mem;
  mem.SetSize(5);
  EXPECT_EQ(mem.Size(), 5);
  mem.SetPosition(8);
  mem.WriteBuffer("x", 1); // the gap reads as zeros
  EXPECT_EQ(mem.Size(), 9);
  // Bytes 5 to 7 are the gap and byte 8 is the x. The length 4 is given because a string built
  // from the literal alone would end at its first zero byte.
  EXPECT_EQ(mem.DataString().substr(5), std::string("\0\0\0x", 4));
  mem.SetSize(2);
  // Shrinking pulls the position back from 9 to the new end.
  EXPECT_EQ(mem.Position(), 2);
  EXPECT_EQ(mem.Seek(0, soEnd), 2);
}

// Positions and sizes at the edge of 64 bits: every sum that would wrap is a
// stream error, whatever the stream kind.
TEST(Streams, PositionsNearTheLimitRaiseInsteadOfWrapping) {
  std::vector<std::unique_ptr<TStream>> streams;
  streams.push_back(std::make_unique<TMemoryStream>());
  streams.push_back(std::make_unique<TStringStream>());
  for (auto& s : streams) {
    s->WriteBuffer("ab", 2);
    // Seeking far beyond the end is allowed in itself; the errors come from a step or a write that
    // starts there.
    EXPECT_EQ(s->Seek(INT64_MAX, soBeginning), INT64_MAX);
    EXPECT_THROW(s->Seek(1, soCurrent), EStreamError);
    EXPECT_THROW(s->Write("x", 1), EStreamError);
    // Writing 2 bytes here would end at INT64_MAX + 1. In the next case the sum still fits, but a
    // stream of that size cannot be made, and that must raise the same kind of error.
    s->SetPosition(INT64_MAX - 1);
    EXPECT_THROW(s->WriteBuffer("xy", 2), EStreamError);
    s->SetPosition(INT64_MAX - 8);
    EXPECT_THROW(s->WriteBuffer("x", 1), EStreamError);
    EXPECT_THROW(s->Seek(INT64_MAX, soEnd), EStreamError);
    EXPECT_THROW(s->SetSize(INT64_MAX), EStreamError);
    // None of the failed calls may have changed the stream: it still holds the 2 bytes from the
    // start.
    EXPECT_EQ(s->Size(), 2);
  }
  TMemoryStream source, target;
  source.WriteBuffer("abc", 3);
  source.SetPosition(1);
  // Position 1 plus this count would wrap, so it has to be refused as a read beyond the end.
  EXPECT_THROW(target.CopyFrom(source, INT64_MAX), EReadError);
}

// ---------------------------------------------------------------- components

struct Tracker {
  std::vector<std::string> Events;
};

class TProbe : public TComponent {
public:
  TProbe(TComponent* AOwner, Tracker& T, std::string AName) : TComponent(AOwner), FTracker(T) {
    Name = std::move(AName);
  }
  // Runs before the TComponent destructor, so a probe's own "free" entry comes before those of the
  // components it owns and before the notifications its end sends out.
  ~TProbe() override { FTracker.Events.push_back("free " + Name); }

  TComponent* Watched = nullptr;

protected:
  void Notification(TComponent* AComponent, TOperation Operation) override {
    TComponent::Notification(AComponent, Operation);
    // The removed component is still being destroyed at this point, so its Name can be read. The
    // pointer is cleared afterwards so that it does not dangle.
    if (Operation == opRemove && AComponent == Watched) {
      FTracker.Events.push_back(Name + " lost " + Watched->Name);
      Watched = nullptr;
    }
  }

private:
  // Held by reference, so a Tracker has to outlive its probes; the tests declare it first.
  Tracker& FTracker;
};

TEST(TComponent, OwnerFreesWhatItOwnsNewestFirst) {
  Tracker t;
  auto* owner = new TProbe(nullptr, t, "owner");
  auto* first = new TProbe(owner, t, "first");
  // No pointer is kept, as the owner deletes it.
  new TProbe(owner, t, "second");
  EXPECT_EQ(owner->ComponentCount(), 2);
  EXPECT_EQ(owner->FindComponent("FIRST"), first);
  delete first; // leaves its owner's list on its own
  EXPECT_EQ(owner->ComponentCount(), 1);
  new TProbe(owner, t, "third");
  delete owner;
  // "first" was deleted by hand and must not be freed again. The owner then logs itself and frees
  // the rest from the newest back: third, then second.
  EXPECT_EQ(t.Events,
            (std::vector<std::string>{"free first", "free owner", "free third", "free second"}));
}

TEST(TComponent, FreeNotificationClearsReferencesEitherWay) {
  Tracker t;
  auto* intercept = new TProbe(nullptr, t, "intercept");
  auto* client = new TProbe(nullptr, t, "client");
  client->Watched = intercept;
  // The call goes to the watched object and names the one to be told. Setting Watched alone would
  // bring no notification.
  intercept->FreeNotification(client);
  delete intercept;
  EXPECT_EQ(client->Watched, nullptr);

  // The link is gone on both sides: freeing the watcher first must not
  // notify a destroyed object later.
  auto* other = new TProbe(nullptr, t, "other");
  client->Watched = other;
  other->FreeNotification(client);
  // The watcher goes first this time, so "other" has to forget it, or its own deletion would call
  // into freed memory.
  delete client;
  delete other;
  EXPECT_EQ(t.Events, (std::vector<std::string>{"free intercept", "client lost intercept",
                                                "free client", "free other"}));

  auto* a = new TProbe(nullptr, t, "a");
  auto* b = new TProbe(nullptr, t, "b");
  a->Watched = b;
  b->FreeNotification(a);
  b->RemoveFreeNotification(a);
  delete b;
  EXPECT_EQ(a->Watched, b); // no longer told
  delete a;
}

TEST(TComponent, StatesAndLoaded) {
  TComponent c(nullptr);
  c.SetState(csLoading, true);
  c.SetState(csDesigning, true);
  EXPECT_TRUE(c.InState(csLoading));
  // Loaded ends only the loading state; the designing state set beside it stays.
  c.Loaded();
  EXPECT_FALSE(c.InState(csLoading));
  EXPECT_TRUE(c.InState(csDesigning));
}

// Neither class overrides Assign or states its name, so the message must come from the base class
// and find both names from the objects at run time.
class TPointA : public TPersistent {};
class TPointB : public TPersistent {};

TEST(TPersistent, AssignWithoutSupportNamesBothClasses) {
  TPointA a;
  TPointB b;
  EXPECT_EQ(MessageOf([&] { b.Assign(&a); }),
            "EConvertError: Cannot assign a TPointA to a TPointB");
  // A null source is reported as "nil" and is not dereferenced.
  EXPECT_EQ(MessageOf([&] { b.Assign(nullptr); }),
            "EConvertError: Cannot assign a nil to a TPointB");
  TStringList list;
  // A list accepts another list, as above, but falls back to the same error for a source it does
  // not know.
  EXPECT_EQ(MessageOf([&] { list.Assign(&a); }),
            "EConvertError: Cannot assign a TPointA to a TStringList");
}

} // namespace
