// A memory stream with a ceiling: the snapshot buffer. The HTTP client writes
// the body into it; a body longer than the ceiling raises instead of growing
// the buffer without end, and the client then drops the connection.
#pragma once

#include <cstdint>

#include "platform/rtl/Classes.h"

inline constexpr const char* RSSnapshotTooLarge =
    "Snapshot larger than %d bytes; the transfer was stopped.";

class ESnapshotTooLarge : public EStreamError {
public:
  using EStreamError::EStreamError;
};

// Not a TMemoryStream on purpose: the client sizes a memory stream for a
// stated length before it reads, and a hostile length must be refused by
// SetSize here before any memory is taken.
class TBoundedMemoryStream : public TStream {
public:
  explicit TBoundedMemoryStream(int64_t ALimit) : FLimit(ALimit) {}

  int64_t Read(void* Buffer, int64_t Count) override { return FData.Read(Buffer, Count); }
  // Raises ESnapshotTooLarge when the data would pass the limit.
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override { return FData.Seek(Offset, Origin); }
  // Raises ESnapshotTooLarge above the limit.
  void SetSize(int64_t NewSize) override;
  int64_t Size() override { return FData.Size(); }

  int64_t Limit() const { return FLimit; }
  const char* Memory() const { return FData.Memory(); }

private:
  [[noreturn]] void TooLarge() const;

  int64_t FLimit;
  TMemoryStream FData;
};
