// TIdBuffer: a growable, contiguous in-memory byte stream (size, position,
// direct access to its memory) that can also drop bytes from its front cheaply.
// It serves as a connection's input queue, its receive scratch area and the
// temporary area of a stream read.
//
// Unlike TMemoryStream it keeps a read offset: DiscardFront only advances it,
// and the live bytes move back to the start of the block only when a write
// needs the room and the dead space at the front is at least as large as what
// is live. Consuming is therefore amortised O(1) per byte whatever the pattern.
// It also remembers how far a Find has already searched for a given needle, so
// a line that arrives in many pieces is scanned once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rtl/Classes.h"
#include "transport/IdException.h"

inline constexpr const char* RSNotEnoughDataInBuffer = "Not enough data in buffer.";

class EIdTCPConnectionError : public EIdException {
public:
  using EIdException::EIdException;
};

class EIdNotEnoughDataInBuffer : public EIdTCPConnectionError {
public:
  using EIdTCPConnectionError::EIdTCPConnectionError;
};

class TIdBuffer : public TStream {
public:
  TIdBuffer() = default;
  ~TIdBuffer() override;
  TIdBuffer(const TIdBuffer&) = delete;
  TIdBuffer& operator=(const TIdBuffer&) = delete;

  int64_t Read(void* Buffer, int64_t Count) override;
  // Writes at the position; a position past the end leaves zero bytes between.
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  // Growing leaves the new bytes unspecified (a receive area is filled anyway).
  void SetSize(int64_t NewSize) override;
  int64_t Size() override { return FSize; }
  int64_t Size() const { return FSize; }

  // The first live byte; nullptr while the buffer has never held memory.
  char* Memory() { return FData ? FData + FHead : nullptr; }
  const char* Memory() const { return FData ? FData + FHead : nullptr; }

  // Size 0, memory released.
  void Clear();
  // Drops the first Count bytes; more than Size raises EIdNotEnoughDataInBuffer
  // and changes nothing. Emptying keeps a modest block for the next receive.
  void DiscardFront(int64_t Count);

  // 0-based index of the first occurrence of Needle, or -1. Searching again for
  // the same needle resumes where the last unsuccessful search stopped, as long
  // as the bytes it looked at have not been rewritten.
  int64_t Find(std::string_view Needle);

  // Makes the buffer a window onto memory it does not own (a stream's storage
  // that a receive fills in place). Any growth or Clear detaches it: the live
  // bytes are copied into a block of its own first.
  void AttachExternal(char* AMemory, int64_t ASize);

private:
  // Room for NewSize live bytes starting at the read offset.
  void MakeRoom(int64_t NewSize);
  void Release();
  void Invalidate(int64_t FromIndex);

  char* FData = nullptr; // the block (owned unless FExternal)
  int64_t FCapacity = 0; // bytes in the block
  int64_t FHead = 0;     // offset of the first live byte in the block
  int64_t FSize = 0;     // live bytes
  int64_t FPosition = 0; // relative to the first live byte
  bool FExternal = false;
  std::string FScanNeedle;
  int64_t FScanDone = 0; // start offsets already known not to hold FScanNeedle
};
