#include "boot/QemuBoot.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

extern char **environ;

namespace portolan::boot {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The stub's report is one line; a guest that floods the port gets this much read back.
constexpr std::uintmax_t kTailLimit = 64u << 20;
constexpr std::uintmax_t kImageLimit = 16u << 20;

// A temporary folder removed with everything in it when the boot is over.
class WorkDir {
 public:
  WorkDir() {
    std::string Template = (fs::temp_directory_path() / "portolan-boot-XXXXXX").string();
    if (mkdtemp(Template.data()) != nullptr) Path_ = Template;
  }
  ~WorkDir() {
    std::error_code Ec;
    if (!Path_.empty()) fs::remove_all(Path_, Ec);
  }
  WorkDir(const WorkDir &) = delete;
  WorkDir &operator=(const WorkDir &) = delete;
  const fs::path &Path() const { return Path_; }

 private:
  fs::path Path_;
};

// The last line of File that is not blank, read from at most its last kTailLimit bytes.
std::string LastLine(const fs::path &File) {
  std::error_code Ec;
  const std::uintmax_t Size = fs::file_size(File, Ec);
  if (Ec || Size == 0) return {};
  std::ifstream In(File, std::ios::binary);
  const std::uintmax_t From = Size > kTailLimit ? Size - kTailLimit : 0;
  In.seekg(static_cast<std::streamoff>(From));
  std::string Text(static_cast<std::size_t>(Size - From), '\0');
  In.read(Text.data(), static_cast<std::streamsize>(Text.size()));
  Text.resize(static_cast<std::size_t>(In.gcount()));
  std::size_t End = Text.size();
  while (End > 0) {
    const std::size_t Start = Text.rfind('\n', End - 1);
    const std::size_t First = Start == std::string::npos ? 0 : Start + 1;
    std::string Line = Text.substr(First, End - First);
    if (Line.find_first_not_of(" \t\r\n") != std::string::npos) {
      while (!Line.empty() && (Line.back() == '\r' || Line.back() == ' ' || Line.back() == '\t')) Line.pop_back();
      return Line;
    }
    if (Start == std::string::npos) break;
    End = Start;
  }
  return {};
}

// At most Limit bytes of File on one line, for a message.
std::string Excerpt(const fs::path &File, std::size_t Limit = 500) {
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

// Waits for Pid until Deadline; the status, or none when it is still running.
std::optional<int> WaitUntil(pid_t Pid, Clock::time_point Deadline) {
  for (;;) {
    int Status = 0;
    const pid_t Done = waitpid(Pid, &Status, WNOHANG);
    if (Done == Pid) return Status;
    if (Done < 0 && errno != EINTR) return -1;
    if (Clock::now() >= Deadline) return std::nullopt;
    // A boot takes well under 0.1 s: a coarser poll would add to it noticeably.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

QemuOutcome BootUnderQemu(const fs::path &Image, const QemuOptions &Options) {
  QemuOutcome Out;
  const std::string Name = Image.string();
  auto Fail = [&](const std::string &Problem) {
    Out.Exit = 2;
    Out.Problem = Problem;
    return Out;
  };

  std::error_code Ec;
  const fs::file_status Status = fs::status(Image, Ec);
  if (Ec || !fs::exists(Status)) return Fail(Name + ": no such file");
  if (!fs::is_regular_file(Status)) return Fail(Name + ": not a regular file");
  if (fs::file_size(Image, Ec) > kImageLimit) return Fail(Name + ": larger than 16 MiB, the largest flash window");
  if (access(Name.c_str(), R_OK) != 0) return Fail(Name + ": cannot open for reading");

  WorkDir Work;
  if (Work.Path().empty()) return Fail(std::string("cannot make a temporary folder: ") + std::strerror(errno));
  const fs::path Serial = Work.Path() / "serial.txt";
  const fs::path Errors = Work.Path() / "qemu.err";
  std::ofstream(Serial).flush();

  // -bios maps the image so that it ends at 4 GiB; the processor starts at its
  // reset vector. isa-debug-exit lets the stub end QEMU with (code << 1) | 1.
  const std::string Absolute = fs::absolute(Image, Ec).string();
  std::vector<std::string> Args = {Options.Program,
                                   "-machine",
                                   "pc",
                                   "-accel",
                                   "tcg",
                                   "-m",
                                   "256",
                                   "-nodefaults",
                                   "-display",
                                   "none",
                                   "-monitor",
                                   "none",
                                   "-bios",
                                   Absolute,
                                   "-serial",
                                   "file:" + Serial.string(),
                                   "-no-reboot",
                                   "-device",
                                   "isa-debug-exit,iobase=0xf4,iosize=0x04"};
  // The stub looks for this file in fw_cfg; the image stays as built.
  if (Options.EveryPoolRecord) {
    for (const char *A : {"-fw_cfg", "name=opt/portolan/all-pool,string=1"}) Args.emplace_back(A);
  }
  std::vector<char *> Argv;
  for (std::string &A : Args) Argv.push_back(A.data());
  Argv.push_back(nullptr);

  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_addopen(&Actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&Actions, STDOUT_FILENO, Errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&Actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t Pid = 0;
  const int Spawned = posix_spawnp(&Pid, Options.Program.c_str(), &Actions, nullptr, Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  if (Spawned == ENOENT) {
    return Fail(Options.Program + " not found (Debian package qemu-system-x86; scripts/deps.sh installs it)");
  }
  if (Spawned != 0) return Fail("cannot run " + Options.Program + ": " + std::strerror(Spawned));

  std::optional<int> Ended = WaitUntil(Pid, Clock::now() + std::chrono::seconds(Options.TimeoutSeconds));
  const bool TimedOut = !Ended;
  if (TimedOut) {
    kill(Pid, SIGTERM);
    Ended = WaitUntil(Pid, Clock::now() + std::chrono::seconds(5));
    if (!Ended) {
      kill(Pid, SIGKILL);
      Ended = WaitUntil(Pid, Clock::time_point::max());
    }
  }
  const std::string Report = LastLine(Serial);
  const std::string Last = Report.empty() ? std::string() : "; last output: " + Report.substr(0, 500);
  if (TimedOut) {
    return Fail(Name + ": no report within " + std::to_string(Options.TimeoutSeconds) +
                " s (does its boot volume end with the boot stub?)" + Last);
  }
  if (*Ended < 0 || !WIFEXITED(*Ended)) {
    return Fail(Name + ": " + Options.Program + " was killed" +
                (*Ended >= 0 && WIFSIGNALED(*Ended) ? " by signal " + std::to_string(WTERMSIG(*Ended)) : "") + Last);
  }
  const int Code = WEXITSTATUS(*Ended);
  // QEMU's own failures (an image it cannot load, a bad option) exit 1 as
  // well, before the guest has written anything.
  if (Code == 1 && Report.empty() && fs::file_size(Errors, Ec) > 0) {
    return Fail(Name + ": " + Options.Program + " failed: " + Excerpt(Errors));
  }
  switch (Code) {
    case 1:
    case 3:
      if (Report.empty() || Report[0] != '{') return Fail(Name + ": QEMU ended without a report" + Last);
      Out.Exit = Code == 1 ? 0 : 1;
      Out.Report = Report;
      return Out;
    case 5:
      return Fail(Name + ": the boot stub failed: " + (Report.empty() ? std::string("no message") : Report));
    case 0:
      return Fail(Name + ": QEMU ended without the stub's exit (a reset or triple fault)" + Last);
    default:
      return Fail(Name + ": " + Options.Program + " failed (status " + std::to_string(Code) + "): " + Excerpt(Errors));
  }
}

}  // namespace portolan::boot
