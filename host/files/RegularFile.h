// SPDX-License-Identifier: Apache-2.0
// Reading a file named on a command line or in a layout: only a regular file,
// and never a wait. A FIFO, a device or a socket is refused without reading.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "error/HostError.h"

namespace portolan::host {

// what() is "PATH: problem", ready to print as the one line of a failed command.
struct FileError : HostError {
  FileError(const std::string &Path, const std::string &Why) : HostError(Path + ": " + Why), Problem(Why) {}
  std::string Problem;  // without the path
};

// A regular file, opened for reading. It is opened without blocking (opening a
// FIFO would otherwise wait for a writer) and checked with fstat on the open
// descriptor, so what is checked is what is read.
class RegularFile {
 public:
  // FileError: missing ("no such file"), unreadable, or not a regular file.
  static RegularFile Open(const std::string &Path);

  RegularFile(RegularFile &&Other) noexcept;
  RegularFile &operator=(RegularFile &&) = delete;
  ~RegularFile();

  const std::string &Path() const { return Path_; }
  std::uint64_t Size() const { return Size_; }  // as fstat saw it on opening
  // The open descriptor, for mapping the file; it stays this object's.
  int Descriptor() const { return Fd_; }

  // The Size() bytes. FileError when the file shrank or cannot be read.
  std::vector<std::uint8_t> ReadAll() const;
  // The first Count bytes, or all when there are fewer: enough to tell what
  // kind of file it is. FileError as for ReadAll.
  std::vector<std::uint8_t> ReadFirst(std::size_t Count) const;

 private:
  RegularFile(std::string Path, int Fd, std::uint64_t Size) : Path_(std::move(Path)), Fd_(Fd), Size_(Size) {}
  std::string Path_;
  int Fd_ = -1;
  std::uint64_t Size_ = 0;
};

}  // namespace portolan::host
