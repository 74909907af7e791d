// portolan boot IMAGE: the image booted under QEMU, the boot stub's report printed.
#include <cstdlib>
#include <iostream>
#include <memory>

#include "Cli.h"
#include "boot/QemuBoot.h"

namespace portolan::cli {

// Turns the parsed option strings into QemuOptions, boots the image through BootUnderQemu and maps
// the outcome to an exit status. Registration only binds the options; the returned closure reads
// them, so it must run after CLI11 has parsed the command line. Outcomes 0 and 1 print the stub's
// report and are returned as they are, while outcome 2 has no report and leaves as a UsageError
// carrying the problem line.
Command AddBootCommand(CLI::App &App) {
  struct Args {
    std::string Image, Timeout, Qemu;
    bool AllPool = false;
  };
  // CLI11 keeps references to these fields and the closure runs after this function has returned,
  // so both need the struct on the heap with shared ownership.
  auto A = std::make_shared<Args>();
  CLI::App *Sub = App.add_subcommand(
      "boot",
      "Boot the image under qemu-system-i386 with the boot stub in its boot volume and print the stub's "
      "report (the keys of run --json); exit 0 when the entry succeeded, 1 when it returned an error, 2 when "
      "the image did not boot");
  Sub->add_option("IMAGE", A->Image, "Bootable flash image (built from a layout with a boot stub)")->required();
  Sub->add_option("--timeout", A->Timeout, "Give up after this many seconds (default 60)")->type_name("SECONDS");
  Sub->add_option("--qemu", A->Qemu, "QEMU program (default $QEMU, else qemu-system-i386)")->type_name("PROGRAM");
  Sub->add_flag("--all-pool", A->AllPool,
                "List every memory pool HOB and AllocatePool call one by one, as run --json --all-pool does");
  return Command{
      Sub, [A] {
        boot::QemuOptions O;
        O.EveryPoolRecord = A->AllPool;
        if (!A->Timeout.empty()) {
          // Six digits at most keep std::stoul from overflowing, and the digit test refuses what
          // it would accept, such as "60s" or "-1". "000060" passes as 60; "0" is caught by the
          // next test.
          const bool Whole = A->Timeout.size() <= 6 && A->Timeout.find_first_not_of("0123456789") == std::string::npos;
          if (!Whole || std::stoul(A->Timeout) == 0) {
            throw UsageError("timeout \"" + A->Timeout + "\" is not a whole number of seconds from 1 to 999999");
          }
          O.TimeoutSeconds = static_cast<unsigned>(std::stoul(A->Timeout));
        }
        // The option wins over the environment, and an empty QEMU variable counts as unset,
        // leaving the default program name.
        if (!A->Qemu.empty()) {
          O.Program = A->Qemu;
        } else if (const char *Env = std::getenv("QEMU"); Env != nullptr && *Env != '\0') {
          O.Program = Env;
        }
        const boot::QemuOutcome R = boot::BootUnderQemu(A->Image, O);
        if (R.Exit == 2) throw UsageError(R.Problem);
        std::cout << R.Report << "\n";
        return R.Exit;
      }};
}

}  // namespace portolan::cli
