/*
 * Refuses oversized writes and resizes before the inner stream is touched.
 */
#include "recorder/BoundedMemoryStream.h"

int64_t TBoundedMemoryStream::Write(const void* Buffer, int64_t Count) {
  // Subtracting avoids overflowing position plus count; at limit 100, position 90, 10 bytes fit
  // and 11 raise.
  if (Count > 0 && FData.Position() > FLimit - Count)
    TooLarge();
  return FData.Write(Buffer, Count);
}

void TBoundedMemoryStream::SetSize(int64_t NewSize) {
  if (NewSize > FLimit)
    TooLarge();
  FData.SetSize(NewSize);
}

void TBoundedMemoryStream::TooLarge() const {
  throw ESnapshotTooLarge(Format(RSSnapshotTooLarge, {static_cast<long long>(FLimit)}));
}
