/*
 * Keeps a byte stream in one block whose live part starts at FHead and runs for FSize bytes.
 * FPosition and FScanDone count from that first live byte, so MakeRoom can move the bytes without
 * touching either, while DiscardFront has to shift both. Write and SetSize get their space from
 * MakeRoom and call Invalidate when bytes a search has seen may change, which lets Find resume
 * where it stopped.
 */
#include "transport/IdBuffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "transport/IdLimits.h"

namespace {

// The first place of a text of two or more bytes in a block, or nullptr.
const void* FindBytes(const char* ABlock, size_t ALength, std::string_view ANeedle) {
#ifdef _WIN32
  // No memmem in this C runtime.
  const std::string_view block(ABlock, ALength);
  const size_t at = block.find(ANeedle);
  return at == std::string_view::npos ? nullptr : ABlock + at;
#else
  return memmem(ABlock, ALength, ANeedle.data(), ANeedle.size());
#endif
}

} // namespace

TIdBuffer::~TIdBuffer() {
  Release();
}

// Leaves FSize and FPosition as they were, so each caller must reset them afterwards.
void TIdBuffer::Release() {
  if (!FExternal)
    std::free(FData);
  FData = nullptr;
  FCapacity = FHead = 0;
  FExternal = false;
}

void TIdBuffer::Clear() {
  Release();
  FSize = FPosition = 0;
  FScanDone = 0;
}

void TIdBuffer::AttachExternal(char* AMemory, int64_t ASize) {
  Release();
  FData = AMemory;
  FCapacity = FSize = ASize;
  FPosition = 0;
  FExternal = true;
  FScanDone = 0;
}

void TIdBuffer::MakeRoom(int64_t NewSize) {
  if (NewSize > StreamMaxMemorySize)
    throw EStreamError(RSStreamOutOfRange);
  if (!FExternal && FHead + NewSize <= FCapacity)
    return;
  // With a capacity of 4096, FHead 3000 and NewSize 1500, the end would be 4500, but 1500 is
  // within 2048, so the bytes slide down instead of the block growing.
  if (!FExternal && FHead > 0 && NewSize <= FCapacity / 2) {
    // The dead front is larger than what is live, so this move is paid for by
    // the bytes consumed since the last one.
    std::memmove(FData, FData + FHead, static_cast<size_t>(FSize));
    FHead = 0;
    return;
  }
  int64_t cap = std::max<int64_t>({NewSize, FCapacity * 2, 4096});
  // Without a dead front realloc can extend the block; otherwise a fresh block takes only the live
  // bytes, and external memory is never freed here.
  if (!FExternal && FHead == 0) {
    void* p = std::realloc(FData, static_cast<size_t>(cap));
    if (p == nullptr)
      throw EOutOfMemory("Out of memory while expanding buffer");
    FData = static_cast<char*>(p);
  } else {
    char* p = static_cast<char*>(std::malloc(static_cast<size_t>(cap)));
    if (p == nullptr)
      throw EOutOfMemory("Out of memory while expanding buffer");
    if (FSize > 0)
      std::memcpy(p, FData + FHead, static_cast<size_t>(FSize));
    if (!FExternal)
      std::free(FData);
    FData = p;
    FHead = 0;
    FExternal = false;
  }
  FCapacity = cap;
}

void TIdBuffer::Invalidate(int64_t FromIndex) {
  // A search start i looked at bytes i .. i+len-1; any that changed is void.
  int64_t limit = FromIndex - static_cast<int64_t>(FScanNeedle.size()) + 1;
  // For a two-byte needle and a change at index 10 the limit is 9: start 8 saw bytes 8 and 9 and
  // stays valid, start 9 does not. The clamp can only lower FScanDone.
  FScanDone = std::clamp<int64_t>(limit, 0, FScanDone);
}

int64_t TIdBuffer::Read(void* Buffer, int64_t Count) {
  if (Count <= 0 || FPosition >= FSize)
    return 0;
  int64_t n = std::min(Count, FSize - FPosition);
  std::memcpy(Buffer, FData + FHead + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int64_t TIdBuffer::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0)
    return 0;
  int64_t end = StreamOffset(FPosition, Count);
  if (end > FSize) {
    MakeRoom(end);
    if (FPosition > FSize)
      std::memset(FData + FHead + FSize, 0, static_cast<size_t>(FPosition - FSize));
  }
  std::memcpy(FData + FHead + FPosition, Buffer, static_cast<size_t>(Count));
  // Must run before FPosition moves, since the rewritten range begins at the old position.
  Invalidate(FPosition);
  FPosition = end;
  FSize = std::max(FSize, end);
  return Count;
}

int64_t TIdBuffer::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t base = Origin == soBeginning ? 0 : Origin == soCurrent ? FPosition : FSize;
  // Stops at 0 but not at the end; from beyond it Read returns 0.
  FPosition = std::max<int64_t>(0, StreamOffset(base, Offset));
  return FPosition;
}

void TIdBuffer::SetSize(int64_t NewSize) {
  NewSize = std::max<int64_t>(0, NewSize);
  if (NewSize > FSize)
    MakeRoom(NewSize);
  else
    Invalidate(NewSize);
  FSize = NewSize;
  FPosition = std::min(FPosition, FSize);
}

void TIdBuffer::DiscardFront(int64_t Count) {
  if (Count > FSize)
    throw EIdNotEnoughDataInBuffer(RSNotEnoughDataInBuffer);
  if (Count <= 0)
    return;
  if (Count == FSize) {
    // Empty again: a small block stays for the next receive, a big one goes.
    if (FExternal || FCapacity > IdQueueKeptCapacity)
      Release();
    FHead = FSize = FPosition = 0;
    FScanDone = 0;
    return;
  }
  FHead += Count;
  FSize -= Count;
  FPosition = std::max<int64_t>(0, FPosition - Count);
  FScanDone = std::max<int64_t>(0, FScanDone - Count);
}

int64_t TIdBuffer::Find(std::string_view Needle) {
  if (Needle.empty() || FSize < static_cast<int64_t>(Needle.size()))
    return -1;
  if (Needle != FScanNeedle) {
    FScanNeedle.assign(Needle);
    FScanDone = 0;
  }
  const char* base = FData + FHead;
  const int64_t len = static_cast<int64_t>(Needle.size());
  const char* from = base + FScanDone;
  const int64_t avail = FSize - FScanDone;
  const void* hit = len == 1 ? std::memchr(from, Needle[0], static_cast<size_t>(avail))
                             : FindBytes(from, static_cast<size_t>(avail), Needle);
  if (hit != nullptr)
    return static_cast<const char*>(hit) - base;
  // In 10 bytes a two-byte needle has starts 0 to 8 ruled out, so this becomes 9 and the last byte
  // is tried again with the next one. A hit leaves it unchanged.
  FScanDone = FSize - len + 1;
  return -1;
}
