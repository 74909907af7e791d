// SPDX-License-Identifier: Apache-2.0
#include "files/RegularFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace portolan::host {
namespace {

// Opens a path, checks the open descriptor and reads by position, with each failure thrown as a
// FileError through this helper. The size taken at opening bounds later reads, so bytes appended
// afterwards are not returned. The descriptor has one owner at a time, and moving hands it on.
[[noreturn]] void Fail(const std::string &Path, const std::string &Problem) { throw FileError(Path, Problem); }

}  // namespace

RegularFile RegularFile::Open(const std::string &Path) {
  const int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (Fd < 0) {
    Fail(Path, errno == ENOENT ? std::string("no such file") : std::string("cannot open: ") + std::strerror(errno));
  }
  // Owns Fd from here on, so the throws below close it through the destructor.
  RegularFile File(Path, Fd, 0);
  struct stat St;
  if (fstat(Fd, &St) != 0) Fail(Path, std::string("cannot stat: ") + std::strerror(errno));
  if (!S_ISREG(St.st_mode)) Fail(Path, "not a regular file");
  File.Size_ = static_cast<std::uint64_t>(St.st_size);
  return File;
}

// The moved-from object is left with -1, so its destructor closes nothing.
RegularFile::RegularFile(RegularFile &&Other) noexcept
    : Path_(std::move(Other.Path_)), Fd_(std::exchange(Other.Fd_, -1)), Size_(Other.Size_) {}

RegularFile::~RegularFile() {
  if (Fd_ >= 0) close(Fd_);
}

std::vector<std::uint8_t> RegularFile::ReadAll() const { return ReadFirst(static_cast<std::size_t>(Size_)); }

std::vector<std::uint8_t> RegularFile::ReadFirst(std::size_t Count) const {
  std::vector<std::uint8_t> Content(static_cast<std::size_t>(std::min<std::uint64_t>(Count, Size_)));
  std::size_t Done = 0;
  while (Done < Content.size()) {
    // pread leaves the descriptor's offset alone, so every call starts at byte 0 again; a short
    // read goes on from Done.
    const ssize_t Got = pread(Fd_, Content.data() + Done, Content.size() - Done, static_cast<off_t>(Done));
    if (Got < 0 && errno == EINTR) continue;
    if (Got < 0) Fail(Path_, std::string("cannot read: ") + std::strerror(errno));
    if (Got == 0) {
      Fail(Path_, "file shrank while being read (" + std::to_string(Done) + " of " + std::to_string(Content.size()) +
                      " bytes)");
    }
    Done += static_cast<std::size_t>(Got);
  }
  return Content;
}

}  // namespace portolan::host
