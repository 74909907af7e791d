// portolan inspect IMAGE [--json]
#include <iostream>
#include <memory>

#include "Cli.h"
#include "flash/FlashWindow.h"
#include "review/Review.h"
#include "run/Run.h"

namespace portolan::cli {

Command AddInspectCommand(CLI::App &App) {
  struct Args {
    std::string Image, FlashBase, BootFv, PoolBudget;
    bool Json = false;
  };
  auto A = std::make_shared<Args>();
  CLI::App *Sub = App.add_subcommand(
      "inspect", "Show the image's volumes, files, flash map tables and configuration stores, with a verdict per "
                 "region; exit status 1 when an error is found");
  Sub->add_option("IMAGE", A->Image, "Flash image")->required();
  Sub->add_option("--flash-base", A->FlashBase,
                  "Lowest address the firmware reads, as for run (default " + run::HexText(run::FirmwareFlashBase(), 8) +
                      ")")
      ->type_name("ADDR");
  Sub->add_option("--boot-fv", A->BootFv, "Boot volume for the module's search (default as for run)")
      ->type_name("ADDR");
  Sub->add_option("--pool-budget", A->PoolBudget,
                  "PEI heap one configuration lookup may take before a warning (default 16K)")
      ->type_name("SIZE");
  Sub->add_flag("--json", A->Json, "Print the report as one JSON object");
  return Command{Sub, [A] {
                   inspect::InspectOptions O;
                   if (!A->FlashBase.empty()) {
                     O.FlashBase = static_cast<std::uint32_t>(ParseNumber(A->FlashBase, 32, "--flash-base"));
                     if (*O.FlashBase % 0x1000 != 0) {
                       throw UsageError("--flash-base: " + A->FlashBase + " is not on a 4 KiB boundary");
                     }
                   }
                   if (!A->BootFv.empty()) O.BootFv = static_cast<std::uint32_t>(ParseNumber(A->BootFv, 32, "--boot-fv"));
                   if (!A->PoolBudget.empty()) O.PoolBudget = ParseNumber(A->PoolBudget, 32, "--pool-budget");
                   inspect::Report R;
                   try {
                     host::FlashWindow Image = host::FlashWindow::FromFile(A->Image);
                     R = inspect::InspectImage(Image, O, A->Image);
                   } catch (const host::FlashWindowError &E) {
                     throw UsageError(E.what());
                   }
                   if (A->Json) {
                     std::cout << inspect::InspectJson(R).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
                   } else {
                     std::cout << inspect::InspectText(R);
                   }
                   return R.Verdict == inspect::Level::Error ? 1 : 0;
                 }};
}

}  // namespace portolan::cli
