// SPDX-License-Identifier: Apache-2.0
#include "files/OutputFile.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

namespace portolan::host {
namespace {

// "cannot write PATH: reason": the phrase takes the path's place in FileError,
// so the line reads as the system's own complaint about that file.
[[noreturn]] void CannotWrite(const std::string &Path, int Error) {
  throw FileError("cannot write " + Path, std::strerror(Error));
}

// Over a file size limit the kernel would end the process with SIGXFSZ
// before the write could fail and the temporary file be removed.
class FileSizeSignalIgnored {
 public:
  FileSizeSignalIgnored() {
    struct sigaction Ignore {};
    Ignore.sa_handler = SIG_IGN;
    sigemptyset(&Ignore.sa_mask);
    sigaction(SIGXFSZ, &Ignore, &Old_);
  }
  ~FileSizeSignalIgnored() { sigaction(SIGXFSZ, &Old_, nullptr); }
  FileSizeSignalIgnored(const FileSizeSignalIgnored &) = delete;
  FileSizeSignalIgnored &operator=(const FileSizeSignalIgnored &) = delete;

 private:
  struct sigaction Old_ {};
};

// The file a write to Path lands in (through a link), and its mode when it exists.
struct Target {
  std::string File;
  std::optional<mode_t> Mode;
};

Target Resolve(const std::string &Path) {
  struct stat St;
  if (lstat(Path.c_str(), &St) != 0) {
    if (errno != ENOENT) CannotWrite(Path, errno);
    return {Path, std::nullopt};
  }
  Target T{Path, std::nullopt};
  if (S_ISLNK(St.st_mode)) {
    char *Real = realpath(Path.c_str(), nullptr);
    if (Real == nullptr) CannotWrite(Path, errno);
    T.File = Real;
    std::free(Real);
    if (stat(T.File.c_str(), &St) != 0) CannotWrite(Path, errno);
  }
  if (!S_ISREG(St.st_mode)) throw FileError(Path, "not a regular file");
  T.Mode = St.st_mode & 07777;
  return T;
}

// An unused name in File's folder, hidden, so a listing of the folder during
// the write shows only the old file.
int CreateTemporary(const std::string &Path, const std::string &File, std::string &Name) {
  const std::size_t Slash = File.rfind('/');
  const std::string Dir = Slash == std::string::npos ? "" : File.substr(0, Slash + 1);
  const std::string Base = Slash == std::string::npos ? File : File.substr(Slash + 1);
  for (unsigned Try = 0;; ++Try) {
    Name = Dir + "." + Base + ".portolan-" + std::to_string(getpid()) + "-" + std::to_string(Try);
    const int Fd = open(Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (Fd >= 0) return Fd;
    if (errno != EEXIST || Try == 100) CannotWrite(Path, errno);
  }
}

bool WriteAll(int Fd, std::span<const std::uint8_t> Data) {
  std::size_t Done = 0;
  while (Done < Data.size()) {
    const ssize_t Put = write(Fd, Data.data() + Done, Data.size() - Done);
    if (Put < 0 && errno == EINTR) continue;
    if (Put <= 0) {
      if (Put == 0) errno = EIO;
      return false;
    }
    Done += static_cast<std::size_t>(Put);
  }
  return true;
}

// The rename is on disk once the folder is: a crash right after it then
// finds the new file, not the old one or neither.
void SyncFolderOf(const std::string &File) {
  const std::size_t Slash = File.rfind('/');
  const std::string Dir = Slash == std::string::npos ? "." : Slash == 0 ? "/" : File.substr(0, Slash);
  const int Fd = open(Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Fd < 0) return;
  fsync(Fd);
  close(Fd);
}

}  // namespace

void WriteOutputFile(const std::string &Path, std::span<const std::uint8_t> Data) {
  const Target T = Resolve(Path);
  std::string Temporary;
  const FileSizeSignalIgnored Ignored;
  const int Fd = CreateTemporary(Path, T.File, Temporary);
  int Failed = 0;  // the first step's errno
  auto Step = [&](bool Done) {
    if (!Done && Failed == 0) Failed = errno != 0 ? errno : EIO;
  };
  Step(WriteAll(Fd, Data));
  if (Failed == 0 && T.Mode) Step(fchmod(Fd, *T.Mode) == 0);
  // A file system that cannot sync (EINVAL) has nothing more to write out.
  if (Failed == 0) Step(fsync(Fd) == 0 || errno == EINVAL);
  Step(close(Fd) == 0);
  if (Failed == 0) Step(rename(Temporary.c_str(), T.File.c_str()) == 0);
  if (Failed != 0) {
    unlink(Temporary.c_str());
    CannotWrite(Path, Failed);
  }
  SyncFolderOf(T.File);
}

void WriteOutputFile(const std::string &Path, std::string_view Text) {
  WriteOutputFile(Path, std::span(reinterpret_cast<const std::uint8_t *>(Text.data()), Text.size()));
}

}  // namespace portolan::host
