// A buffered writer to a file descriptor: bytes are collected in a buffer the
// caller supplies and written out one whole buffer at a time. The recorder
// writes its WAV files through it. One writer belongs to one thread.
#pragma once

#include <cstdint>
#include <functional>

// Writes count bytes of data to fd; returns 0 and sets written (0..count), or
// returns an errno value.
using TBufWriterWriteProc =
    std::function<int32_t(int32_t fd, const uint8_t* data, int32_t count, int32_t& written)>;
// Closes fd; returns 0 or an errno value.
using TBufWriterCloseProc = std::function<int32_t(int32_t fd)>;

// Plain record; the buffer is owned by the caller and must outlive the
// writer's use. The two routines default to the system write and close and
// may be replaced (a writer to something other than a plain descriptor, or a
// test that injects faults).
struct TBufWriter {
  int32_t Fd = -1;            // -1: no descriptor
  uint8_t* Buffer = nullptr;  // caller's buffer of Size bytes
  int32_t Size = 0;
  int32_t Fill = 0;  // bytes waiting in Buffer
  TBufWriterWriteProc WriteProc;
  TBufWriterCloseProc CloseProc;
};

// Sets up the writer over buffer: no descriptor, empty, default routines.
void BufWriterInit(TBufWriter& writer, uint8_t* buffer, int32_t size);

// Stores the descriptor and empties the buffer (the writer does not close a
// descriptor it held before).
void BufWriterAttach(TBufWriter& writer, int32_t fd);

// Copies count bytes into the buffer; each time it is full the whole buffer
// is written out (repeating on EINTR and after partial writes). Returns 0, the
// errno of a failed write, -1 when a write makes no progress, or EINVAL for a
// buffer size below 1. On failure the copy stops; the bytes already written
// leave the buffer, so no byte ever reaches the descriptor twice.
int32_t BufWriterWrite(TBufWriter& writer, const uint8_t* data, int32_t count);

// Writes out what the buffer holds: 0 when there is nothing to do (empty, or
// no descriptor); otherwise as the write-out of BufWriterWrite.
int32_t BufWriterFlush(TBufWriter& writer);

// With a descriptor: flushes, closes it, and returns the flush result, or the
// close's errno when the flush succeeded. The descriptor is -1 afterwards in
// every case and is closed once only. Without one: returns 0. The fill is 0
// afterwards in both cases.
int32_t BufWriterClose(TBufWriter& writer);
