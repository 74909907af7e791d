// SPDX-License-Identifier: Apache-2.0
#include "ovmf/OvmfBoot.h"

#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "boot/Qemu.h"

namespace portolan::ovmf {
namespace {

namespace fs = std::filesystem;

// The observer's line runs to tens of kilobytes; one much longer is no report.
constexpr std::uintmax_t kLineLimit = 64u << 20;
constexpr std::uint64_t kDefaultFlashLimit = 8u << 20;

// The debug console's first line once it is complete; empty before.
std::string FirstLine(const fs::path &File) {
  // Asking through the error_code keeps a file that is not there yet from throwing; like an empty
  // file, it reads as no line so far.
  std::error_code Ec;
  const std::uintmax_t Size = fs::file_size(File, Ec);
  if (Ec || Size == 0) return {};
  std::ifstream In(File, std::ios::binary);
  std::string Text(static_cast<std::size_t>(std::min(Size, kLineLimit)), '\0');
  In.read(Text.data(), static_cast<std::streamsize>(Text.size()));
  Text.resize(static_cast<std::size_t>(In.gcount()));
  const std::size_t End = Text.find('\n');
  // Without a newline the line is still being written, and the empty result keeps BootToObserver
  // polling. Text that has filled kLineLimit is handed back as it stands, which ends the wait.
  if (End == std::string::npos) return Text.size() >= kLineLimit ? Text : std::string();
  Text.resize(End);
  if (!Text.empty() && Text.back() == '\r') Text.pop_back();
  // Empty means "not yet" to the caller, so a first line that is blank comes back as one space: it
  // ends the polling and then fails the test for '{'.
  return Text.empty() ? std::string(" ") : Text;
}

// A path as a value of QEMU's comma-separated options, where ",," is a comma.
std::string OptionValue(const fs::path &Path) {
  std::string Out;
  for (char C : fs::absolute(Path).string()) Out += C == ',' ? std::string(",,") : std::string(1, C);
  return Out;
}

}  // namespace

std::string BootToObserver(const OvmfBuild &Build, const BootFiles &Files, std::uint64_t FlashSize,
                           const BootOptions &Options) {
  const std::string Program = Options.Program.empty() ? Build.Qemu : Options.Program;
  if (!boot::CanRun(Program)) throw OvmfError(boot::QemuNotFound(Program));
  std::string Machine = Build.Machine;
  // QEMU maps 8 MiB of flash unless told it may map more, up to 16 MiB.
  if (FlashSize > kDefaultFlashLimit) Machine += ",max-fw-size=" + std::to_string(FlashSize);
  std::vector<std::string> Args = {Program, "-machine", Machine};
  Args.insert(Args.end(), Build.MachineOptions.begin(), Build.MachineOptions.end());
  for (const char *A : {"-accel", "tcg", "-m", "256", "-nodefaults", "-display", "none", "-monitor", "none",
                        "-no-reboot", "-serial", "null", "-global", "isa-debugcon.iobase=0x402"}) {
    Args.emplace_back(A);
  }
  Args.push_back("-drive");
  Args.push_back("if=pflash,format=raw,unit=0,readonly=on,file=" + OptionValue(Files.Code));
  Args.push_back("-drive");
  Args.push_back("if=pflash,format=raw,unit=1,file=" + OptionValue(Files.Vars));
  Args.push_back("-debugcon");
  Args.push_back("file:" + fs::absolute(Files.Debugcon).string());
  // Emptied before QEMU starts, so that a line left by an earlier boot cannot be taken for this
  // one's.
  std::ofstream(Files.Debugcon, std::ios::trunc).flush();

  boot::QemuProcess Qemu(Args, Files.Log);
  if (!Qemu.Problem().empty()) throw OvmfError(Qemu.Problem());
  const auto Deadline = boot::Clock::now() + std::chrono::seconds(Options.TimeoutSeconds);
  std::string Line;
  for (;;) {
    Line = FirstLine(Files.Debugcon);
    if (!Line.empty()) break;
    // The line takes a few seconds to come: a 10 ms poll costs nothing next to that.
    const std::optional<int> Ended = Qemu.WaitUntil(boot::Clock::now() + std::chrono::milliseconds(10));
    if (Ended) {
      // QEMU may have written the line and ended after the read at the top of the loop, so the
      // file is read once more before the end counts as a failure.
      Line = FirstLine(Files.Debugcon);
      if (!Line.empty()) break;
      // Only a normal exit has a status to show; a negative value or any other end is told as
      // "killed".
      const std::string Status =
          *Ended >= 0 && WIFEXITED(*Ended) ? "status " + std::to_string(WEXITSTATUS(*Ended)) : "killed";
      throw OvmfError(Program + " ended (" + Status +
                      ") before the observer wrote its line: " + boot::Excerpt(Files.Log));
    }
    // Tested after the read and the wait, so the file is looked at at least once even with a
    // timeout of 0.
    if (boot::Clock::now() >= Deadline) {
      throw OvmfError("no line from the observer within " + std::to_string(Options.TimeoutSeconds) +
                      " s (did the core dispatch it? a PEIM of another machine, or one off its alignment, is passed "
                      "over in silence)");
    }
  }
  // QEMU is stopped before the line is judged, so the errors below are thrown with the process
  // already out of the way.
  Qemu.Stop();
  if (Line.rfind("{\"error\"", 0) == 0) throw OvmfError("the observer failed: " + Line.substr(0, 500));
  if (Line[0] != '{') {
    throw OvmfError("the debug console carried something other than the observer's line: " + Line.substr(0, 200));
  }
  return Line;
}

}  // namespace portolan::ovmf
