// The byte stream the sound readers read from: a file (TZUVFileStream) or
// memory the program holds (TMappedMemoryStream, the built-in sounds). These
// small classes replace the run-time library's streams; the readers and the
// player see only this shape.
#pragma once

#include <cstdint>

// Origins of TStream::Seek.
enum TSeekOrigin : uint8_t { soBeginning, soCurrent, soEnd };

// A positioned byte stream. One thread at a time.
class TStream {
 public:
  virtual ~TStream() = default;
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;

  // Copies up to count bytes from the position into buffer and moves the
  // position past them; returns how many (0 at the end or for count < 1).
  // Fewer than count only at the end. Raises on a failure of the medium.
  virtual int32_t Read(void* buffer, int32_t count) = 0;
  // Writes up to count bytes at the position; returns how many were stored.
  virtual int32_t Write(const void* buffer, int32_t count) = 0;
  // Moves the position to offset from origin and returns the new position.
  // A position past the end is allowed (reads there give 0). Raises on a
  // failure of the medium.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;

  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t position) { Seek(position, soBeginning); }
  // The size in bytes; the position is left where it was.
  virtual int64_t Size();
};
