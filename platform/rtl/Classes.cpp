/*
 * Implements the base of an object model: assignment between objects, ownership trees of
 * components, pointer and string lists, item collections, and byte streams over memory, strings
 * and file handles. Assignment is negotiated between destination and source, and ends in an
 * exception when neither knows how. Components hold links to their owner, their children and their
 * free-notification partners, and destruction has to undo these links in a fixed order. The string
 * operations rest on a few virtual primitives that TStringList supplies. Streams work alike:
 * copying, sizing and all-or-nothing transfers are built on Read, Write and Seek, so loading and
 * saving run through the same calls whatever the storage.
 */
#include "platform/rtl/Classes.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#ifdef _WIN32
#include <io.h>

#include "platform/rtl/WideText.h"
#endif

// ---------------------------------------------------------------- TPersistent

void TPersistent::Assign(TPersistent* Source) {
  // The destination gives the source a chance to copy itself through AssignTo. Overrides that
  // don't recognise Source call this version as their fallback.
  if (Source != nullptr) {
    Source->AssignTo(this);
    return;
  }
  AssignError(nullptr);
}

// Reached when the source has no conversion either. The error is raised on Dest, so the message
// names this object as the source and Dest as the target.
void TPersistent::AssignTo(TPersistent* Dest) {
  Dest->AssignError(this);
}

void TPersistent::AssignError(TPersistent* Source) {
  std::string source = Source ? Source->ClassName() : std::string("nil");
  throw EConvertError(Format("Cannot assign a %s to a %s", {source, ClassName()}));
}

// ---------------------------------------------------------------- TComponent

TComponent::TComponent(TComponent* AOwner) {
  // The owner's opInsert notification goes out from here, before the constructors of derived
  // classes have run, so receivers can rely on only the TComponent part of the new object.
  if (AOwner != nullptr)
    AOwner->InsertComponent(this);
}

TComponent::~TComponent() {
  // Set first, so that code called during the teardown below can see through ComponentState that
  // this object is going away.
  FComponentState |= csDestroying;
  // Tell everyone who asked; each removes its own link back to us.
  while (!FFreeNotifies.empty()) {
    TComponent* other = FFreeNotifies.back();
    // The entry is popped before the call, so the loop shrinks even if the handler does nothing.
    // The RemoveNotification below covers overrides of Notification that don't call the inherited
    // one.
    FFreeNotifies.pop_back();
    other->Notification(this, opRemove);
    other->RemoveNotification(this);
  }
  // Children go while this component is still attached to its own owner.
  DestroyComponents();
  // When the owner itself is deleting this component, DestroyComponents has already cleared FOwner
  // and this step is skipped.
  if (FOwner != nullptr)
    FOwner->RemoveComponent(this);
}

TComponent* TComponent::Components(int Index) const {
  if (Index < 0 || Index >= ComponentCount())
    throw EListError(Format("List index out of bounds (%d)", {Index}));
  return FComponents[static_cast<size_t>(Index)];
}

// Searches direct children only and returns the first match. An empty name finds nothing,
// otherwise it would match any unnamed component.
TComponent* TComponent::FindComponent(const std::string& AName) const {
  if (AName.empty())
    return nullptr;
  for (TComponent* c : FComponents)
    if (SameText(c->Name, AName))
      return c;
  return nullptr;
}

void TComponent::InsertComponent(TComponent* AComponent) {
  // Leaving the old owner first keeps a component in one owner's list at a time, so it is deleted
  // once. Inserting it again into the same owner moves it to the end.
  if (AComponent->FOwner != nullptr)
    AComponent->FOwner->RemoveComponent(AComponent);
  Insert(AComponent);
  // Sent after the insertion, so the new component is among the children that hear of its own
  // arrival.
  Notification(AComponent, opInsert);
}

void TComponent::RemoveComponent(TComponent* AComponent) {
  // Sent while the component is still listed and still has its owner, so it hears of its own
  // removal too.
  Notification(AComponent, opRemove);
  Remove(AComponent);
}

void TComponent::Insert(TComponent* AComponent) {
  FComponents.push_back(AComponent);
  AComponent->FOwner = this;
}

void TComponent::Remove(TComponent* AComponent) {
  auto it = std::find(FComponents.begin(), FComponents.end(), AComponent);
  if (it != FComponents.end())
    FComponents.erase(it);
  AComponent->FOwner = nullptr;
}

void TComponent::DestroyComponents() {
  // Newest first, as owned components are destroyed in reverse creation order.
  while (!FComponents.empty()) {
    TComponent* c = FComponents.back();
    // Unlinking before the delete clears the child's FOwner, so its destructor doesn't call back
    // into RemoveComponent. It also means no opRemove reaches this owner through the ownership
    // link.
    Remove(c);
    delete c;
  }
}

// The link is stored on both sides, which lets a destructor find everyone to tell by walking its
// own list. Each side is checked for duplicates, so repeated calls add nothing.
void TComponent::FreeNotification(TComponent* AComponent) {
  if (AComponent == nullptr || AComponent == this)
    return;
  if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent) == FFreeNotifies.end())
    FFreeNotifies.push_back(AComponent);
  if (std::find(AComponent->FFreeNotifies.begin(), AComponent->FFreeNotifies.end(), this) ==
      AComponent->FFreeNotifies.end())
    AComponent->FFreeNotifies.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* AComponent) {
  if (AComponent == nullptr)
    return;
  // Both halves must go together: a half left behind would point at a destroyed component later.
  RemoveNotification(AComponent);
  AComponent->RemoveNotification(this);
}

void TComponent::RemoveNotification(TComponent* AComponent) {
  auto it = std::find(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent);
  if (it != FFreeNotifies.end())
    FFreeNotifies.erase(it);
}

void TComponent::SetState(TComponentStateItem Item, bool On) {
  // Flags combine as bits: with csLoading and csDestroying set the state is 9, and turning
  // csLoading off leaves 8.
  if (On)
    FComponentState |= Item;
  else
    FComponentState &= static_cast<TComponentState>(~Item);
}

void TComponent::Loaded() {
  SetState(csLoading, false);
}

// On opRemove the free-notification link is cut in both directions before the news is passed down
// the ownership tree. The index is compared with the count again inside the loop because a handler
// may remove components while it runs.
void TComponent::Notification(TComponent* AComponent, TOperation Operation) {
  if (Operation == opRemove && AComponent != nullptr)
    RemoveFreeNotification(AComponent);
  // Owned components hear about it too, newest first.
  for (int i = ComponentCount() - 1; i >= 0; --i)
    if (i < ComponentCount())
      FComponents[static_cast<size_t>(i)]->Notification(AComponent, Operation);
}

// ---------------------------------------------------------------- TList

void TList::Error(int Index) {
  throw EListError(Format("List index out of bounds (%d)", {Index}));
}

int TList::Add(void* Item) {
  FItems.push_back(Item);
  return Count() - 1;
}

void TList::Insert(int Index, void* Item) {
  // Index equal to Count is allowed here and appends, unlike in Delete and Items.
  if (Index < 0 || Index > Count())
    Error(Index);
  FItems.insert(FItems.begin() + Index, Item);
}

void TList::Delete(int Index) {
  if (Index < 0 || Index >= Count())
    Error(Index);
  FItems.erase(FItems.begin() + Index);
}

// Removes the first occurrence only and returns the index it had, or -1 if the pointer wasn't in
// the list.
int TList::Remove(void* Item) {
  int i = IndexOf(Item);
  if (i >= 0)
    Delete(i);
  return i;
}

int TList::IndexOf(void* Item) const {
  auto it = std::find(FItems.begin(), FItems.end(), Item);
  return it == FItems.end() ? -1 : static_cast<int>(it - FItems.begin());
}

void* TList::Items(int Index) const {
  // First and Last pass through this check too, so on an empty list they raise with index 0 and
  // -1.
  if (Index < 0 || Index >= Count())
    Error(Index);
  return FItems[static_cast<size_t>(Index)];
}

void TList::SetItem(int Index, void* Item) {
  if (Index < 0 || Index >= Count())
    Error(Index);
  FItems[static_cast<size_t>(Index)] = Item;
}

// ---------------------------------------------------------------- TCollection

TCollectionItem::TCollectionItem(TCollection* ACollection) {
  // An item registers itself with its collection, so creating one with a collection is enough to
  // add it.
  if (ACollection != nullptr)
    ACollection->InsertItem(this);
}

TCollectionItem::~TCollectionItem() {
  // Deleting an item directly is therefore allowed: it takes itself out of the list.
  if (FCollection != nullptr)
    FCollection->RemoveItem(this);
}

// Found by linear search at each call, since positions shift when earlier items are deleted. An
// item without a collection gives -1.
int TCollectionItem::Index() const {
  if (FCollection == nullptr)
    return -1;
  auto& items = FCollection->FItems;
  auto it = std::find(items.begin(), items.end(), this);
  return it == items.end() ? -1 : static_cast<int>(it - items.begin());
}

TCollection::TCollection(TItemFactory ItemClass) : FItemClass(std::move(ItemClass)) {}

TCollection::~TCollection() {
  Clear();
}

TCollectionItem* TCollection::Add() {
  // The item isn't pushed here. The factory must pass the collection on to the TCollectionItem
  // constructor, which does the insertion.
  return FItemClass(this);
}

void TCollection::Clear() {
  // Each delete shortens FItems through the item's destructor and RemoveItem, which is what ends
  // this loop.
  while (!FItems.empty())
    delete FItems.back();
}

void TCollection::Delete(int Index) {
  delete Items(Index);
}

TCollectionItem* TCollection::Items(int Index) const {
  if (Index < 0 || Index >= Count())
    throw EListError(Format("List index out of bounds (%d)", {Index}));
  return FItems[static_cast<size_t>(Index)];
}

void TCollection::Assign(TPersistent* Source) {
  // A null Source also fails the cast and ends in the inherited version, which reports it as
  // "nil".
  auto* other = dynamic_cast<TCollection*>(Source);
  if (other == nullptr) {
    TPersistent::Assign(Source);
    return;
  }
  Clear();
  // Items are not shared: for each source item a new one is made by this collection's own factory
  // and then asked to copy the contents.
  for (TCollectionItem* item : other->FItems)
    Add()->Assign(item);
}

void TCollection::InsertItem(TCollectionItem* Item) {
  FItems.push_back(Item);
  Item->FCollection = this;
}

void TCollection::RemoveItem(TCollectionItem* Item) {
  auto it = std::find(FItems.begin(), FItems.end(), Item);
  if (it != FItems.end())
    FItems.erase(it);
  Item->FCollection = nullptr;
}

// ---------------------------------------------------------------- TStrings

void TStrings::Error(int Index) {
  // EStringListError derives from EListError, so a handler for the latter catches both kinds of
  // list.
  throw EStringListError(Format("List index out of bounds (%d)", {Index}));
}

int TStrings::Add(const std::string& S) {
  int index = Count();
  Insert(index, S);
  return index;
}

int TStrings::AddObject(const std::string& S, TObject* AObject) {
  int index = Add(S);
  PutObject(index, AObject);
  return index;
}

void TStrings::AddStrings(const TStrings& Strings) {
  // The count is read once, so adding a list to itself doubles it and stops. Object pointers are
  // copied, and both lists then refer to the same objects.
  int n = Strings.Count();
  for (int i = 0; i < n; ++i)
    AddObject(Strings.Get(i), Strings.GetObject(i));
}

void TStrings::Assign(TPersistent* Source) {
  if (auto* other = dynamic_cast<TStrings*>(Source)) {
    // Without this test Clear would empty the source before it was copied.
    if (other == this)
      return;
    Clear();
    AddStrings(*other);
    return;
  }
  TPersistent::Assign(Source);
}

int TStrings::IndexOf(const std::string& S) const {
  int n = Count();
  for (int i = 0; i < n; ++i)
    if (SameText(Get(i), S))
      return i;
  return -1;
}

std::string TStrings::Text() const {
  std::string out;
  int n = Count();
  for (int i = 0; i < n; ++i) {
    out += Get(i);
    out += "\r\n";
  }
  return out;
}

void TStrings::SetText(const std::string& Value) {
  Clear();
  size_t start = 0;
  // For "a", CR LF, CR LF, "b" the first pass adds "a" and moves start from 0 to 3, the second
  // adds an empty line and moves it to 5, and the third finds no break and adds "b".
  while (start < Value.size()) {
    size_t end = Value.find_first_of("\r\n", start);
    if (end == std::string::npos) {
      Add(Value.substr(start));
      break;
    }
    Add(Value.substr(start, end - start));
    // CR LF counts as one break, while LF followed by CR counts as two.
    if (Value[end] == '\r' && end + 1 < Value.size() && Value[end + 1] == '\n')
      ++end;
    start = end + 1;
  }
}

std::string TStrings::Names(int Index) const {
  std::string s = Get(Index);
  size_t eq = s.find('=');
  return eq == std::string::npos ? std::string() : s.substr(0, eq);
}

int TStrings::IndexOfName(const std::string& Name) const {
  int n = Count();
  for (int i = 0; i < n; ++i) {
    std::string s = Get(i);
    size_t eq = s.find('=');
    // Entries without an equals sign have no name and are skipped, even when their whole text
    // equals Name.
    if (eq != std::string::npos && SameText(s.substr(0, eq), Name))
      return i;
  }
  return -1;
}

std::string TStrings::Values(const std::string& Name) const {
  int i = IndexOfName(Name);
  if (i < 0)
    return {};
  std::string s = Get(i);
  // IndexOfName returns only entries that contain an equals sign, so find succeeds here. The split
  // is at the first one: "a=b=c" gives "b=c". A missing name and an empty value both return an
  // empty string.
  return s.substr(s.find('=') + 1);
}

void TStrings::SetValue(const std::string& Name, const std::string& Value) {
  int i = IndexOfName(Name);
  // Setting an empty value deletes the entry, so "Name=" is never stored by this method.
  if (Value.empty()) {
    if (i >= 0)
      Delete(i);
    return;
  }
  if (i < 0)
    Add(Name + "=" + Value);
  else
    Put(i, Name + "=" + Value);
}

TStringList::TStringList(std::initializer_list<std::string> Lines) {
  for (const auto& line : Lines)
    Add(line);
}

void TStringList::Check(int Index) const {
  if (Index < 0 || Index >= Count())
    Error(Index);
}

std::string TStringList::Get(int Index) const {
  Check(Index);
  return FList[static_cast<size_t>(Index)].Text;
}

void TStringList::Put(int Index, const std::string& S) {
  Check(Index);
  // Only the text changes; the object attached to the entry stays.
  FList[static_cast<size_t>(Index)].Text = S;
}

TObject* TStringList::GetObject(int Index) const {
  Check(Index);
  return FList[static_cast<size_t>(Index)].Object;
}

void TStringList::PutObject(int Index, TObject* AObject) {
  Check(Index);
  FList[static_cast<size_t>(Index)].Object = AObject;
}

void TStringList::Insert(int Index, const std::string& S) {
  // Index equal to Count is valid, and Add depends on it to append. A new entry starts without an
  // object, which AddObject sets afterwards.
  if (Index < 0 || Index > Count())
    Error(Index);
  FList.insert(FList.begin() + Index, Entry{S, nullptr});
}

void TStringList::Delete(int Index) {
  Check(Index);
  FList.erase(FList.begin() + Index);
}

// ---------------------------------------------------------------- TStream

// Positions and sizes are 64-bit; a sum past the largest one is a stream error,
// not a wrap into a negative position.
int64_t StreamOffset(int64_t Base, int64_t Offset) {
  // Only overflow raises. A negative sum such as 5 + -8 is returned as -3, and the in-memory
  // streams clamp it to 0 themselves.
  int64_t result;
  if (__builtin_add_overflow(Base, Offset, &result))
    throw EStreamError(RSStreamOutOfRange);
  return result;
}

// Streams that don't override this ignore a request to resize.
void TStream::SetSize(int64_t) {}

int64_t TStream::Size() {
  // The size is measured by seeking to the end, so the current position is saved first and
  // restored afterwards.
  int64_t pos = Seek(0, soCurrent);
  int64_t size = Seek(0, soEnd);
  Seek(pos, soBeginning);
  return size;
}

void TStream::ReadBuffer(void* Buffer, int64_t Count) {
  // A short read raises, but the bytes it did deliver are in Buffer and the position has moved
  // past them.
  if (Count != 0 && Read(Buffer, Count) != Count)
    throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* Buffer, int64_t Count) {
  if (Count != 0 && Write(Buffer, Count) != Count)
    throw EWriteError("Stream write error");
}

int64_t TStream::CopyFrom(TStream& Source, int64_t Count) {
  // The rewind also makes a zero count work for a source that has already been read to its end.
  if (Count == 0) {
    Source.SetPosition(0);
    Count = Source.Size();
  }
  // A negative count can never be read; it must not size the buffer below.
  if (Count < 0)
    throw EReadError("Stream read error");
  // A memory source is written straight from its memory: one copy, not two.
  if (auto* mem = dynamic_cast<TMemoryStream*>(&Source)) {
    int64_t pos = mem->Position();
    // Comparing with the remainder avoids adding Count to the position, which could overflow. If
    // the position lies past the end the remainder is negative and the copy is refused.
    if (Count > mem->Size() - pos)
      throw EReadError("Stream read error");
    WriteBuffer(mem->Memory() + pos, Count);
    mem->SetPosition(pos + Count);
    return Count;
  }
  constexpr int64_t kChunk = 256 * 1024;
  // The buffer is no larger than the copy needs. 600 KiB, for instance, goes through a 256 KiB
  // buffer in pieces of 256, 256 and 88.
  std::vector<char> buffer(static_cast<size_t>(std::min(Count, kChunk)));
  int64_t left = Count;
  while (left > 0) {
    int64_t n = std::min(left, kChunk);
    Source.ReadBuffer(buffer.data(), n);
    WriteBuffer(buffer.data(), n);
    left -= n;
  }
  return Count;
}

// ---------------------------------------------------------------- TMemoryStream

TMemoryStream::~TMemoryStream() {
  std::free(FMemory);
}

void TMemoryStream::Reserve(int64_t NewCapacity) {
  if (NewCapacity <= FCapacity)
    return;
  // Geometric growth keeps a stream written piece by piece linear.
  if (NewCapacity > StreamMaxMemorySize)
    throw EStreamError(RSStreamOutOfRange);
  // Grows by at least half, then rounds up to a multiple of 4096: from 8192, a request for 8193
  // gives 12288.
  int64_t cap = std::max<int64_t>(NewCapacity, FCapacity + FCapacity / 2);
  cap = (cap + 0xFFF) & ~int64_t(0xFFF);
  void* p = std::realloc(FMemory, static_cast<size_t>(cap));
  // A failed realloc leaves the old block valid, so FMemory and FCapacity are updated only after
  // this test and the stream keeps its contents.
  if (p == nullptr)
    throw EOutOfMemory("Out of memory while expanding memory stream");
  FMemory = static_cast<char*>(p);
  FCapacity = cap;
}

void TMemoryStream::SetSize(int64_t NewSize) {
  if (NewSize < 0)
    NewSize = 0;
  // Shrinking keeps the allocated block for later writes; only Clear gives it back.
  Reserve(NewSize);
  FSize = NewSize;
  if (FPosition > FSize)
    FPosition = FSize;
}

void TMemoryStream::Clear() {
  std::free(FMemory);
  FMemory = nullptr;
  FSize = FCapacity = FPosition = 0;
}

int64_t TMemoryStream::Read(void* Buffer, int64_t Count) {
  // A position past the end is legal after Seek and reads as end of stream.
  if (Count <= 0 || FPosition >= FSize)
    return 0;
  int64_t n = std::min(Count, FSize - FPosition);
  std::memcpy(Buffer, FMemory + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int64_t TMemoryStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0)
    return 0;
  int64_t end = StreamOffset(FPosition, Count);
  if (end > FCapacity)
    Reserve(end);
  // Writing past the end fills the gap with zeros: at size 10 and position 15, five bytes written
  // clear bytes 10 to 14 and make the size 20. This must follow Reserve, which may move the block
  // and makes room for the gap.
  if (FPosition > FSize)
    std::memset(FMemory + FSize, 0, static_cast<size_t>(FPosition - FSize));
  std::memcpy(FMemory + FPosition, Buffer, static_cast<size_t>(Count));
  FPosition = end;
  if (end > FSize)
    FSize = end;
  return Count;
}

int64_t TMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t base = Origin == soBeginning ? 0 : Origin == soCurrent ? FPosition : FSize;
  int64_t p = StreamOffset(base, Offset);
  // Seeking before the start stops at 0, while seeking past the end is kept and allocates nothing
  // until a write.
  FPosition = p < 0 ? 0 : p;
  return FPosition;
}

void TMemoryStream::LoadFromStream(TStream& Stream) {
  Stream.SetPosition(0);
  int64_t n = Stream.Size();
  // The size is set first so that ReadBuffer has a block to fill. The source is read from its
  // start, and this stream ends up at position 0.
  SetSize(n);
  if (n != 0)
    Stream.ReadBuffer(FMemory, n);
  FPosition = 0;
}

void TMemoryStream::SaveToStream(TStream& Stream) {
  // The whole content is written whatever FPosition is, and FPosition doesn't move.
  if (FSize != 0)
    Stream.WriteBuffer(FMemory, FSize);
}

void TMemoryStream::LoadFromFile(const std::string& FileName) {
  TFileStream f(FileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(f);
}

void TMemoryStream::SaveToFile(const std::string& FileName) {
  TFileStream f(FileName, fmCreate);
  SaveToStream(f);
}

// ---------------------------------------------------------------- handle streams

namespace {

// One read or write asks for at most this much: the C runtime on Windows
// counts in 32 bits.
constexpr int64_t HandleIoPiece = int64_t(1) << 30;

#ifdef _WIN32
// Always binary: the runtime's text mode turns every LF written into CR LF.
constexpr int OpenFlags = O_BINARY | O_NOINHERIT;

int64_t SeekHandle(int Handle, int64_t Offset, int Whence) {
  return _lseeki64(Handle, Offset, Whence);
}

// By its UTF-16 name: the narrow open reads the name in the ANSI code page.
int OpenHandle(const std::string& Path, int Flags) {
  return ::_wopen(WideText(Path).c_str(), Flags, _S_IREAD | _S_IWRITE);
}

bool TruncateHandle(int Handle, int64_t Size) {
  return _chsize_s(Handle, Size) == 0;
}
#else
// Handles are closed on exec, so child programs don't inherit them.
constexpr int OpenFlags = O_CLOEXEC;

int64_t SeekHandle(int Handle, int64_t Offset, int Whence) {
  return ::lseek(Handle, static_cast<off_t>(Offset), Whence);
}

int OpenHandle(const std::string& Path, int Flags) {
  // The process umask reduces these permissions when a file is created.
  return ::open(Path.c_str(), Flags, 0666);
}

bool TruncateHandle(int Handle, int64_t Size) {
  return ::ftruncate(Handle, static_cast<off_t>(Size)) == 0;
}
#endif

} // namespace

// Repeats until Count bytes have arrived, because one system call may return fewer. End of file or
// an error stops it, and the caller sees a short count rather than an exception.
int64_t THandleStream::Read(void* Buffer, int64_t Count) {
  int64_t done = 0;
  char* p = static_cast<char*>(Buffer);
  while (done < Count) {
    const auto n =
        ::read(FHandle, p + done, static_cast<unsigned>(std::min(Count - done, HandleIoPiece)));
    // A signal interrupted the call before anything was transferred, so the same piece is tried
    // again.
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    done += n;
  }
  return done;
}

// Same loop as Read: a partial write continues from where it stopped, and WriteBuffer turns a
// final short count into an exception.
int64_t THandleStream::Write(const void* Buffer, int64_t Count) {
  int64_t done = 0;
  const char* p = static_cast<const char*>(Buffer);
  while (done < Count) {
    const auto n =
        ::write(FHandle, p + done, static_cast<unsigned>(std::min(Count - done, HandleIoPiece)));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    done += n;
  }
  return done;
}

int64_t THandleStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int whence = Origin == soBeginning ? SEEK_SET : Origin == soCurrent ? SEEK_CUR : SEEK_END;
  const int64_t r = SeekHandle(FHandle, Offset, whence);
  // A handle that can't seek, such as a pipe, gives -1 here and no exception.
  return r < 0 ? -1 : r;
}

void THandleStream::SetSize(int64_t NewSize) {
  // Truncating doesn't move the handle's offset, so a position beyond the new end is pulled back:
  // from 100, cutting to 40 bytes leaves it at 40. Growing the file leaves it alone.
  int64_t pos = Position();
  if (!TruncateHandle(FHandle, NewSize))
    throw EStreamError("Stream write error");
  if (pos > NewSize)
    SetPosition(NewSize);
}

TFileStream::TFileStream(const std::string& FileName, uint16_t Mode)
    : THandleStream(-1), FFileName(FileName) {
  std::string path = MapPath(FileName);
  // Must be tested before the access bits are taken: fmCreate & 3 is 3, which would be opened
  // read-only below.
  if (Mode == fmCreate) {
    FHandle = OpenHandle(path, O_RDWR | O_CREAT | O_TRUNC | OpenFlags);
    if (FHandle < 0)
      throw EFCreateError(Format("Cannot create file %s", {FileName}));
    return;
  }
  // The low two bits hold the access and the rest the share mode: fmOpenReadWrite |
  // fmShareDenyNone is 0x42, which gives 2.
  int access = Mode & 3;
  int flags = access == fmOpenWrite ? O_WRONLY : access == fmOpenReadWrite ? O_RDWR : O_RDONLY;
  FHandle = OpenHandle(path, flags | OpenFlags);
  // A directory opens read-only here but is no file to read.
  struct stat st;
  if (FHandle >= 0 && (::fstat(FHandle, &st) != 0 || S_ISDIR(st.st_mode))) {
    ::close(FHandle);
    // The handle is closed by hand because the destructor doesn't run when a constructor throws.
    // Setting -1 sends this case to the same error as a failed open.
    FHandle = -1;
  }
  if (FHandle < 0)
    throw EFOpenError(Format("Cannot open file %s", {FileName}));
}

// Only this class closes the handle. A plain THandleStream leaves that to whoever opened it.
TFileStream::~TFileStream() {
  if (FHandle >= 0)
    ::close(FHandle);
}

// ---------------------------------------------------------------- TStringStream

int64_t TStringStream::Read(void* Buffer, int64_t Count) {
  int64_t size = Size();
  if (Count <= 0 || FPosition >= size)
    return 0;
  int64_t n = std::min(Count, size - FPosition);
  std::memcpy(Buffer, FData.data() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int64_t TStringStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0)
    return 0;
  const int64_t last = StreamOffset(FPosition, Count);
  if (last > StreamMaxMemorySize)
    throw EStreamError(RSStreamOutOfRange);
  size_t end = static_cast<size_t>(last);
  // Growing also fills any gap with zeros: with 2 bytes held and position 4, writing one byte
  // gives 5 bytes, of which 2 and 3 are zero.
  if (end > FData.size())
    FData.resize(end);
  std::memcpy(FData.data() + FPosition, Buffer, static_cast<size_t>(Count));
  FPosition += Count;
  return Count;
}

int64_t TStringStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t base = Origin == soBeginning ? 0 : Origin == soCurrent ? FPosition : Size();
  int64_t p = StreamOffset(base, Offset);
  // Clamps at the start and permits positions past the end, as TMemoryStream does.
  FPosition = p < 0 ? 0 : p;
  return FPosition;
}

void TStringStream::SetSize(int64_t NewSize) {
  if (NewSize > StreamMaxMemorySize)
    throw EStreamError(RSStreamOutOfRange);
  // A negative size counts as 0, and the position is then brought back within the new size.
  FData.resize(static_cast<size_t>(NewSize < 0 ? 0 : NewSize));
  if (FPosition > NewSize)
    FPosition = NewSize < 0 ? 0 : NewSize;
}
