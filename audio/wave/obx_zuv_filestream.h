// A file as a TStream: the player opens configured and external sound files
// through it. The name is in the system charset (converted by the caller).
// Failures raise the file layer's exceptions with its texts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "audio/wave/obx_stream.h"
#include "foundation/files/obx_fileutils.h"

// Open mode that creates (or truncates) the file instead of opening it; the
// low byte then holds the share mode, which has no effect here.
constexpr uint32_t fmCreate = 0xFF00;

class TZUVFileStream : public TStream {
 public:
  // A closed stream; Open opens it.
  TZUVFileStream() = default;
  // Opens at once (see Open).
  TZUVFileStream(const std::string& name, uint32_t mode, uint32_t rights = kNewFileMode);
  ~TZUVFileStream() override;

  // Closes what is open, then opens name. When (mode and 0xFF00) = 0xFF00
  // the file is created or truncated for reading and writing with rights;
  // otherwise the existing file is opened with the access of the mode's low
  // two bits (fmOpenRead, fmOpenWrite, fmOpenReadWrite; share bits have no
  // effect). A failure raises EFileException "Error [%d] of creating file"
  // (RaiseFileCreateError) with the system error and the name, and leaves
  // the stream closed. Close-on-exec.
  void Open(const std::string& name, uint32_t mode, uint32_t rights = kNewFileMode);
  // Closes a valid handle (errors are not reported) and sets it to -1.
  void Close();
  bool IsOpen() const { return handle_ >= 0; }
  int Handle() const { return handle_; }
  const std::string& FileName() const { return name_; }
  uint32_t Mode() const { return mode_; }
  uint32_t Rights() const { return rights_; }

  // Each raises the file layer's read, write or seek error (with the name)
  // when the system call fails, also on a closed stream (EBADF).
  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;

 private:
  std::string name_;
  uint32_t mode_ = 0;
  uint32_t rights_ = 0;
  int handle_ = -1;
};
