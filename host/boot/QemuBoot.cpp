// SPDX-License-Identifier: Apache-2.0
#include "boot/QemuBoot.h"
#include "boot/BootImage.h"
#include "boot/Qemu.h"
#include "files/RegularFile.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

namespace portolan::boot {
namespace {

namespace fs = std::filesystem;

// The stub's report is one line; a guest that floods the port gets this much read back.
constexpr std::uintmax_t kTailLimit = 64u << 20;
constexpr std::uintmax_t kImageLimit = 16u << 20;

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

// -bios maps the image so that it ends at 4 GiB; the processor starts at its
// reset vector. isa-debug-exit lets the stub end QEMU with (code << 1) | 1.
std::vector<std::string> QemuArguments(const QemuOptions &Options, const std::string &Absolute,
                                       const fs::path &Serial) {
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
  return Args;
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

  if (!CanRun(Options.Program)) return Fail(QemuNotFound(Options.Program));
  // An image the stub cannot boot never reports: say so now rather than after the timeout.
  try {
    const host::RegularFile File = host::RegularFile::Open(Name);
    const std::string Lacks = WhatBootLacks(File.ReadAll());
    if (!Lacks.empty()) return Fail(Name + ": " + Lacks + "; portolan boot needs the boot stub's volume");
  } catch (const std::exception &E) {
    return Fail(E.what());
  }
  WorkDir Work("portolan-boot");
  if (Work.Path().empty()) return Fail(std::string("cannot make a temporary folder: ") + std::strerror(errno));
  const fs::path Serial = Work.Path() / "serial.txt";
  const fs::path Errors = Work.Path() / "qemu.err";
  std::ofstream(Serial).flush();

  std::vector<std::string> Args = QemuArguments(Options, fs::absolute(Image, Ec).string(), Serial);
  QemuProcess Qemu(Args, Errors);
  if (!Qemu.Problem().empty()) return Fail(Qemu.Problem());
  std::optional<int> Ended = Qemu.WaitUntil(Clock::now() + std::chrono::seconds(Options.TimeoutSeconds));
  const bool TimedOut = !Ended;
  if (TimedOut) Ended = Qemu.Stop();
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
