// SPDX-License-Identifier: Apache-2.0
// QEMU as a child process of the host tools: found before it is started, run
// headless with its own output to a file, waited on until a deadline, and
// stopped when its work is done; and the temporary folder a boot works in.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace portolan::boot {

using Clock = std::chrono::steady_clock;

// Whether Program can be started: a path to an executable file, or a name
// found so on PATH.
bool CanRun(const std::string &Program);
// "PROGRAM not found (Debian package qemu-system-x86; scripts/deps.sh installs it)"
std::string QemuNotFound(const std::string &Program);

// A temporary folder removed with everything in it when the boot is over;
// Path() is empty when none could be made.
class WorkDir {
 public:
  explicit WorkDir(const std::string &Prefix);
  ~WorkDir();
  WorkDir(const WorkDir &) = delete;
  WorkDir &operator=(const WorkDir &) = delete;
  const std::filesystem::path &Path() const { return Path_; }

 private:
  std::filesystem::path Path_;
};

// One QEMU run: Args[0] started with stdin from /dev/null and its output to
// Output; stopped (SIGTERM, then SIGKILL) when it goes out of scope still running.
class QemuProcess {
 public:
  QemuProcess(const std::vector<std::string> &Args, const std::filesystem::path &Output);
  ~QemuProcess();
  QemuProcess(const QemuProcess &) = delete;
  QemuProcess &operator=(const QemuProcess &) = delete;
  // Why it did not start; empty when it runs.
  const std::string &Problem() const { return Problem_; }
  // Its wait status once it has ended by Deadline; none while it still runs
  // (-1 when it could not be waited for).
  std::optional<int> WaitUntil(Clock::time_point Deadline);
  // Ends it and waits for it; its wait status.
  int Stop();

 private:
  pid_t Pid_ = -1;
  std::optional<int> Ended_;
  std::string Problem_;
};

// At most Limit bytes of File on one line, for a message.
std::string Excerpt(const std::filesystem::path &File, std::size_t Limit = 500);

}  // namespace portolan::boot
