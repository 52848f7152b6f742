// The runtime's class library: assignable objects, components with owners and
// free notification, lists, collections, string lists and streams.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/rtl/SysUtils.h"

class EListError : public Exception {
public:
  using Exception::Exception;
};
class EStringListError : public EListError {
public:
  using EListError::EListError;
};
class EComponentError : public Exception {
public:
  using Exception::Exception;
};
class EStreamError : public Exception {
public:
  using Exception::Exception;
};
inline constexpr const char RSStreamOutOfRange[] = "Stream position out of range";
class EFCreateError : public EStreamError {
public:
  using EStreamError::EStreamError;
};
class EFOpenError : public EStreamError {
public:
  using EStreamError::EStreamError;
};
class EReadError : public EStreamError {
public:
  using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {
public:
  using EStreamError::EStreamError;
};

// ---------------------------------------------------------------- objects

class TObject {
public:
  virtual ~TObject() = default;
  std::string ClassName() const { return ClassNameOf(typeid(*this)); }
};

class TPersistent : public TObject {
public:
  // Copies Source into this object; a source that does not know how raises
  // EConvertError "Cannot assign a <source class> to a <this class>".
  virtual void Assign(TPersistent* Source);

protected:
  virtual void AssignTo(TPersistent* Dest);
  [[noreturn]] void AssignError(TPersistent* Source);
};

using TNotifyEvent = std::function<void(TObject* Sender)>;

enum TOperation : uint8_t { opInsert, opRemove };

enum TComponentStateItem : uint8_t {
  csLoading = 1,
  csReading = 2,
  csWriting = 4,
  csDestroying = 8,
  csDesigning = 16,
};
using TComponentState = uint8_t;

// A component is owned by its owner, which destroys it; components that asked
// for free notification of each other are told when the other goes away.
class TComponent : public TPersistent {
public:
  explicit TComponent(TComponent* AOwner);
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return FOwner; }
  int ComponentCount() const { return static_cast<int>(FComponents.size()); }
  TComponent* Components(int Index) const;
  TComponent* FindComponent(const std::string& AName) const;
  void InsertComponent(TComponent* AComponent);
  void RemoveComponent(TComponent* AComponent);
  void DestroyComponents();

  // Both sides are told (Notification with opRemove) when the other is destroyed.
  void FreeNotification(TComponent* AComponent);
  void RemoveFreeNotification(TComponent* AComponent);

  TComponentState ComponentState() const { return FComponentState; }
  bool InState(TComponentStateItem Item) const { return (FComponentState & Item) != 0; }
  void SetState(TComponentStateItem Item, bool On);

  std::string Name;
  intptr_t Tag = 0;

  // The end of loading from a stored description: clears csLoading and lets
  // the component finish what it deferred.
  virtual void Loaded();

protected:
  virtual void Notification(TComponent* AComponent, TOperation Operation);

private:
  void Insert(TComponent* AComponent);
  void Remove(TComponent* AComponent);
  void RemoveNotification(TComponent* AComponent);

  TComponent* FOwner = nullptr;
  std::vector<TComponent*> FComponents;
  std::vector<TComponent*> FFreeNotifies;
  TComponentState FComponentState = 0;
};

// ---------------------------------------------------------------- lists

class TList : public TObject {
public:
  int Add(void* Item);
  void Insert(int Index, void* Item);
  void Delete(int Index);
  int Remove(void* Item);
  int IndexOf(void* Item) const;
  void Clear() { FItems.clear(); }
  int Count() const { return static_cast<int>(FItems.size()); }
  void* Items(int Index) const;
  void SetItem(int Index, void* Item);
  void* First() const { return Items(0); }
  void* Last() const { return Items(Count() - 1); }

private:
  [[noreturn]] static void Error(int Index);
  std::vector<void*> FItems;
};

class TCollection;

class TCollectionItem : public TPersistent {
public:
  explicit TCollectionItem(TCollection* ACollection);
  ~TCollectionItem() override;

  TCollection* Collection() const { return FCollection; }
  int Index() const;

private:
  friend class TCollection;
  TCollection* FCollection = nullptr;
};

// Owns its items; Add makes a new item of the collection's item class.
class TCollection : public TPersistent {
public:
  using TItemFactory = std::function<TCollectionItem*(TCollection*)>;

  explicit TCollection(TItemFactory ItemClass);
  ~TCollection() override;

  TCollectionItem* Add();
  void Clear();
  void Delete(int Index);
  int Count() const { return static_cast<int>(FItems.size()); }
  TCollectionItem* Items(int Index) const;
  void Assign(TPersistent* Source) override;

private:
  friend class TCollectionItem;
  void InsertItem(TCollectionItem* Item);
  void RemoveItem(TCollectionItem* Item);

  TItemFactory FItemClass;
  std::vector<TCollectionItem*> FItems;
};

// ---------------------------------------------------------------- strings

// A list of texts in insertion order (duplicates kept), each with an object
// reference. Indexes are 0-based; a bad one raises "List index out of bounds (%d)".
class TStrings : public TPersistent {
public:
  virtual int Count() const = 0;
  virtual std::string Get(int Index) const = 0;
  virtual void Put(int Index, const std::string& S) = 0;
  virtual TObject* GetObject(int Index) const = 0;
  virtual void PutObject(int Index, TObject* AObject) = 0;
  virtual void Insert(int Index, const std::string& S) = 0;
  virtual void Delete(int Index) = 0;
  virtual void Clear() = 0;

  virtual int Add(const std::string& S);
  int AddObject(const std::string& S, TObject* AObject);
  void AddStrings(const TStrings& Strings);
  void Assign(TPersistent* Source) override;
  virtual int IndexOf(const std::string& S) const;
  std::string operator[](int Index) const { return Get(Index); }
  std::string Strings(int Index) const { return Get(Index); }

  // Every line followed by CR LF.
  std::string Text() const;
  // Splits at CR LF, LF or CR; a final line break adds no empty line.
  void SetText(const std::string& Value);

  // "Name=Value" entries.
  std::string Names(int Index) const;
  int IndexOfName(const std::string& Name) const;
  std::string Values(const std::string& Name) const;
  void SetValue(const std::string& Name, const std::string& Value);

  void BeginUpdate() { ++FUpdateCount; }
  void EndUpdate() { --FUpdateCount; }

protected:
  [[noreturn]] static void Error(int Index);

private:
  int FUpdateCount = 0;
};

class TStringList : public TStrings {
public:
  TStringList() = default;
  TStringList(std::initializer_list<std::string> Lines);

  int Count() const override { return static_cast<int>(FList.size()); }
  std::string Get(int Index) const override;
  void Put(int Index, const std::string& S) override;
  TObject* GetObject(int Index) const override;
  void PutObject(int Index, TObject* AObject) override;
  void Insert(int Index, const std::string& S) override;
  void Delete(int Index) override;
  void Clear() override { FList.clear(); }

  // Direct access without the copy Get makes; Index must be valid.
  const std::string& At(int Index) const { return FList[static_cast<size_t>(Index)].Text; }

private:
  void Check(int Index) const;
  struct Entry {
    std::string Text;
    TObject* Object = nullptr;
  };
  std::vector<Entry> FList;
};

// ---------------------------------------------------------------- streams

enum TSeekOrigin : uint8_t { soBeginning, soCurrent, soEnd };

constexpr uint16_t fmCreate = 0xFFFF;
constexpr uint16_t fmOpenRead = 0x0000;
constexpr uint16_t fmOpenWrite = 0x0001;
constexpr uint16_t fmOpenReadWrite = 0x0002;
constexpr uint16_t fmShareCompat = 0x0000;
constexpr uint16_t fmShareExclusive = 0x0010;
constexpr uint16_t fmShareDenyWrite = 0x0020;
constexpr uint16_t fmShareDenyRead = 0x0030;
constexpr uint16_t fmShareDenyNone = 0x0040;

class TStream : public TObject {
public:
  // Read and Write move up to Count bytes and return how many moved.
  virtual int64_t Read(void* Buffer, int64_t Count) = 0;
  virtual int64_t Write(const void* Buffer, int64_t Count) = 0;
  virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;
  virtual void SetSize(int64_t NewSize);

  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t Pos) { Seek(Pos, soBeginning); }
  virtual int64_t Size();

  // All or nothing: "Stream read error" / "Stream write error" otherwise.
  void ReadBuffer(void* Buffer, int64_t Count);
  void WriteBuffer(const void* Buffer, int64_t Count);

  // Copies Count bytes from Source's position; Count 0 copies the whole of
  // Source from its start. Returns the bytes copied.
  int64_t CopyFrom(TStream& Source, int64_t Count);
};

// Base + Offset as a stream position; EStreamError when the sum does not fit.
int64_t StreamOffset(int64_t Base, int64_t Offset);
// No in-memory stream grows past this many bytes (no such block can exist);
// asking for more is a stream error, so size sums can never overflow.
inline constexpr int64_t StreamMaxMemorySize = INT64_MAX / 2;

class TMemoryStream : public TStream {
public:
  TMemoryStream() = default;
  ~TMemoryStream() override;
  TMemoryStream(const TMemoryStream&) = delete;
  TMemoryStream& operator=(const TMemoryStream&) = delete;

  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  void SetSize(int64_t NewSize) override;
  int64_t Size() override { return FSize; }

  char* Memory() { return FMemory; }
  const char* Memory() const { return FMemory; }
  void Clear();
  // Makes room for at least NewCapacity bytes without changing the size.
  void Reserve(int64_t NewCapacity);
  void LoadFromStream(TStream& Stream);
  void SaveToStream(TStream& Stream);
  void LoadFromFile(const std::string& FileName);
  void SaveToFile(const std::string& FileName);
  std::string DataString() const { return std::string(FMemory ? FMemory : "", FSize); }

private:
  char* FMemory = nullptr;
  int64_t FSize = 0;
  int64_t FCapacity = 0;
  int64_t FPosition = 0;
};

class THandleStream : public TStream {
public:
  explicit THandleStream(int AHandle) : FHandle(AHandle) {}
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  void SetSize(int64_t NewSize) override;
  int Handle() const { return FHandle; }

protected:
  int FHandle;
};

// Mode fmCreate (0xFFFF) makes a new file or truncates an existing one, opened
// for writing and reading; otherwise fmOpenRead/Write/ReadWrite with a share
// mode (sharing is not enforced here). Paths go through MapPath; messages
// name the path as given.
class TFileStream : public THandleStream {
public:
  TFileStream(const std::string& FileName, uint16_t Mode);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  const std::string& FileName() const { return FFileName; }

private:
  std::string FFileName;
};

// A stream over a text held in memory, for small bodies and tests.
class TStringStream : public TStream {
public:
  explicit TStringStream(std::string AData = {}) : FData(std::move(AData)) {}
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  void SetSize(int64_t NewSize) override;
  int64_t Size() override { return static_cast<int64_t>(FData.size()); }
  const std::string& DataString() const { return FData; }

private:
  std::string FData;
  int64_t FPosition = 0;
};
