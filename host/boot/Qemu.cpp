// SPDX-License-Identifier: Apache-2.0
#include "boot/Qemu.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

extern char **environ;

namespace portolan::boot {
namespace {

namespace fs = std::filesystem;

bool Executable(const fs::path &Path) {
  struct stat S {};
  return ::stat(Path.c_str(), &S) == 0 && S_ISREG(S.st_mode) && ::access(Path.c_str(), X_OK) == 0;
}

}  // namespace

bool CanRun(const std::string &Program) {
  if (Program.empty()) return false;
  if (Program.find('/') != std::string::npos) return Executable(Program);
  const char *Path = std::getenv("PATH");
  const std::string List = Path != nullptr ? Path : "/usr/bin:/bin";
  std::size_t From = 0;
  while (From <= List.size()) {
    std::size_t Colon = List.find(':', From);
    if (Colon == std::string::npos) Colon = List.size();
    const std::string Dir = Colon > From ? List.substr(From, Colon - From) : ".";
    if (Executable(fs::path(Dir) / Program)) return true;
    From = Colon + 1;
  }
  return false;
}

std::string QemuNotFound(const std::string &Program) {
  return Program + " not found (Debian package qemu-system-x86; scripts/deps.sh installs it)";
}

WorkDir::WorkDir(const std::string &Prefix) {
  std::string Template = (fs::temp_directory_path() / (Prefix + "-XXXXXX")).string();
  if (mkdtemp(Template.data()) != nullptr) Path_ = Template;
}

WorkDir::~WorkDir() {
  std::error_code Ec;
  if (!Path_.empty()) fs::remove_all(Path_, Ec);
}

QemuProcess::QemuProcess(const std::vector<std::string> &Args, const fs::path &Output) {
  std::vector<std::string> Copy = Args;
  std::vector<char *> Argv;
  for (std::string &A : Copy) Argv.push_back(A.data());
  Argv.push_back(nullptr);
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_addopen(&Actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&Actions, STDOUT_FILENO, Output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&Actions, STDOUT_FILENO, STDERR_FILENO);
  const int Spawned = posix_spawnp(&Pid_, Args.at(0).c_str(), &Actions, nullptr, Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  if (Spawned == ENOENT) {
    Problem_ = QemuNotFound(Args[0]);
  } else if (Spawned != 0) {
    Problem_ = "cannot run " + Args[0] + ": " + std::strerror(Spawned);
  }
  if (!Problem_.empty()) Pid_ = -1;
}

QemuProcess::~QemuProcess() {
  if (Pid_ > 0 && !Ended_) Stop();
}

std::optional<int> QemuProcess::WaitUntil(Clock::time_point Deadline) {
  if (Ended_ || Pid_ <= 0) return Ended_.value_or(-1);
  for (;;) {
    int Status = 0;
    const pid_t Done = waitpid(Pid_, &Status, WNOHANG);
    if (Done == Pid_) return Ended_ = Status;
    if (Done < 0 && errno != EINTR) return Ended_ = -1;
    if (Clock::now() >= Deadline) return std::nullopt;
    // A boot stub's run takes well under 0.1 s: a coarser poll would add to it noticeably.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int QemuProcess::Stop() {
  if (Pid_ <= 0) return -1;
  if (!Ended_) {
    kill(Pid_, SIGTERM);
    if (!WaitUntil(Clock::now() + std::chrono::seconds(5))) {
      kill(Pid_, SIGKILL);
      WaitUntil(Clock::time_point::max());
    }
  }
  return *Ended_;
}

std::string Excerpt(const fs::path &File, std::size_t Limit) {
  std::ifstream In(File, std::ios::binary);
  std::string Text(Limit, '\0');
  In.read(Text.data(), static_cast<std::streamsize>(Limit));
  Text.resize(static_cast<std::size_t>(In.gcount()));
  for (char &C : Text) {
    if (C == '\n' || C == '\r' || C == '\t') C = ' ';
  }
  while (!Text.empty() && Text.back() == ' ') Text.pop_back();
  return Text;
}

}  // namespace portolan::boot
