// SPDX-License-Identifier: Apache-2.0
// portolan inspect IMAGE [--json] [--fail-on warning|error] [--allow CODE[@ADDR]]...
#include <iostream>
#include <memory>

#include "Cli.h"
#include "flash/FirmwareWindow.h"
#include "flash/FlashWindow.h"
#include "review/FindingCodes.h"
#include "review/Review.h"
#include "run/Run.h"
#include "text/HexText.h"

namespace portolan::cli {
namespace {

// "CODE" or "CODE@ADDR"; UsageError for a code no finding has, so that a typo
// in a build gate's allow-list does not pass silently.
inspect::Allowance ParseAllowance(const std::string &Text) {
  inspect::Allowance A;
  const std::size_t At = Text.find('@');
  // Without an '@', At is npos and substr takes the whole text. "CODE@0xFFF00000" splits into the
  // code "CODE" and, below, the address 0xFFF00000.
  A.Code = Text.substr(0, At);
  if (!inspect::IsFindingCode(A.Code)) {
    throw UsageError("--allow " + Text + ": \"" + A.Code + "\" is no finding code (docs/CLI.md lists them)");
  }
  // Address stays unset for a bare code, which sets it apart from an allowance for address 0.
  if (At != std::string::npos) {
    A.Address = static_cast<std::uint32_t>(ParseNumber(Text.substr(At + 1), 32, "--allow " + Text));
  }
  return A;
}

}  // namespace

Command AddInspectCommand(CLI::App &App) {
  struct Args {
    std::string Image, FlashBase, BootFv, PoolBudget, FailOn = "error";
    std::vector<std::string> Allow;
    bool Json = false;
  };
  auto A = std::make_shared<Args>();
  CLI::App *Sub = App.add_subcommand(
      "inspect",
      "Show the image's volumes, files, flash map tables and configuration stores, with a verdict per "
      "region; exit status 1 when an error is found");
  Sub->add_option("IMAGE", A->Image, "Flash image")->required();
  Sub->add_option(
         "--flash-base", A->FlashBase,
         "Lowest address the firmware reads, as for run (default " + text::HexText(host::FirmwareFlashBase(), 8) + ")")
      ->type_name("ADDR");
  Sub->add_option("--boot-fv", A->BootFv, "Boot volume for the module's search (default as for run)")
      ->type_name("ADDR");
  Sub->add_option("--pool-budget", A->PoolBudget,
                  "PEI heap one configuration lookup may take before a warning (default 16K)")
      ->type_name("SIZE");
  Sub->add_option("--fail-on", A->FailOn, "Exit status 1 from this level of finding up (default error)")
      ->type_name("warning|error")
      ->check(CLI::IsMember({"warning", "error"}));
  Sub->add_option("--allow", A->Allow,
                  "Accept the finding of this code (at this address): it is listed, but no part of the verdict; "
                  "repeatable")
      ->type_name("CODE[@ADDR]");
  Sub->add_flag("--json", A->Json, "Print the report as one JSON object");
  return Command{
      Sub, [A] {
        inspect::InspectOptions O;
        O.FlashBase = ParseFlashBase(A->FlashBase);
        if (!A->BootFv.empty()) O.BootFv = static_cast<std::uint32_t>(ParseNumber(A->BootFv, 32, "--boot-fv"));
        if (!A->PoolBudget.empty()) O.PoolBudget = ParseNumber(A->PoolBudget, 32, "--pool-budget");
        for (const std::string &Text : A->Allow) O.Allow.push_back(ParseAllowance(Text));
        const host::FlashWindow Image = host::FlashWindow::FromFile(A->Image);
        const inspect::Report R = inspect::InspectImage(Image, O, A->Image);
        if (A->Json) {
          std::cout << inspect::InspectJson(R).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
                    << "\n";
        } else {
          std::cout << inspect::InspectText(R);
        }
        const inspect::Level FailOn = A->FailOn == "warning" ? inspect::Level::Warning : inspect::Level::Error;
        return R.Verdict >= FailOn ? 1 : 0;
      }};
}

}  // namespace portolan::cli
