// SPDX-License-Identifier: Apache-2.0
// portolan boot IMAGE: the image booted under QEMU, the boot stub's report
// printed as run prints its own, or as the stub's JSON line.
#include <cstdlib>
#include <iostream>
#include <memory>

#include "Cli.h"
#include "boot/QemuBoot.h"
#include "boot/ReportLine.h"
#include "flash/FlashWindow.h"
#include "run/ReportOut.h"

namespace portolan::cli {

unsigned ParseTimeout(const std::string &Text) {
  if (Text.empty()) return 60;
  const bool Whole = Text.size() <= 6 && Text.find_first_not_of("0123456789") == std::string::npos;
  if (!Whole || std::stoul(Text) == 0) {
    throw UsageError("timeout \"" + Text + "\" is not a whole number of seconds from 1 to 999999");
  }
  return static_cast<unsigned>(std::stoul(Text));
}

std::string QemuProgram(const std::string &Given, const std::string &Default) {
  if (!Given.empty()) return Given;
  if (const char *Env = std::getenv("QEMU"); Env != nullptr && *Env != '\0') return Env;
  return Default;
}

Command AddBootCommand(CLI::App &App) {
  struct Args {
    std::string Image, Timeout, Qemu;
    bool AllPool = false, Json = false, Calls = false;
  };
  auto A = std::make_shared<Args>();
  CLI::App *Sub = App.add_subcommand(
      "boot",
      "Boot the image under qemu-system-i386 with the boot stub in its boot volume and print the stub's "
      "report as run prints its own; exit 0 when the entry succeeded, 1 when it returned an error, 2 when "
      "the image did not boot (an image without the stub's volume is refused before QEMU starts)");
  Sub->add_option("IMAGE", A->Image, "Bootable flash image (built from a layout with a boot stub)")->required();
  Sub->add_option("--timeout", A->Timeout, "Give up after this many seconds (default 60)")->type_name("SECONDS");
  Sub->add_option("--qemu", A->Qemu, "QEMU program (default $QEMU, else qemu-system-i386)")->type_name("PROGRAM");
  Sub->add_flag("--json", A->Json, "Print the stub's line of JSON (the keys of run --json it can know)");
  Sub->add_flag("--calls", A->Calls, "List every service call in the text report");
  Sub->add_flag("--all-pool", A->AllPool,
                "List every memory pool HOB and AllocatePool call one by one, as run --all-pool does");
  return Command{Sub, [A] {
                   boot::QemuOptions O;
                   // The text is made from every record; only the JSON line is folded.
                   O.EveryPoolRecord = A->AllPool || !A->Json;
                   O.TimeoutSeconds = ParseTimeout(A->Timeout);
                   O.Program = QemuProgram(A->Qemu, O.Program);
                   const boot::QemuOutcome R = boot::BootUnderQemu(A->Image, O);
                   if (R.Exit == 2) throw UsageError(R.Problem);
                   if (A->Json) {
                     std::cout << R.Report << "\n";
                     return R.Exit;
                   }
                   run::RunReport Report = boot::ReadReportLine(R.Report, "the boot stub", A->Image);
                   Report.ImageName = A->Image;
                   boot::ExplainFromFlash(Report, host::FlashWindow::FromFile(A->Image), std::nullopt);
                   std::cout << run::ReportText(Report, A->Calls, A->AllPool);
                   return R.Exit;
                 }};
}

}  // namespace portolan::cli
