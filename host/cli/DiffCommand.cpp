// SPDX-License-Identifier: Apache-2.0
// portolan diff A B [--json] [--flash-base ADDR]: two images compared as the
// module and the inspector read them; exit status as diff(1)'s.
#include <iostream>
#include <memory>

#include "Cli.h"
#include "flash/FirmwareWindow.h"
#include "flash/FlashWindow.h"
#include "review/Diff.h"
#include "run/Run.h"
#include "text/HexText.h"

namespace portolan::cli {

Command AddDiffCommand(CLI::App &App) {
  struct Args {
    std::string A, B, FlashBase;
    bool Json = false;
  };
  auto A = std::make_shared<Args>();
  CLI::App *Sub = App.add_subcommand(
      "diff",
      "Compare two images as the module and the inspector read them: what the module does, the flash map's areas, "
      "the stores and the values they answer, volumes and files (nested ones too), findings and bytes; exit status "
      "0 when they are the same, 1 when they differ, 2 for trouble");
  Sub->add_option("A", A->A, "The first flash image")->required()->type_name("IMAGE");
  Sub->add_option("B", A->B, "The second flash image")->required()->type_name("IMAGE");
  Sub->add_option(
         "--flash-base", A->FlashBase,
         "Lowest address the firmware reads, as for run (default " + text::HexText(host::FirmwareFlashBase(), 8) + ")")
      ->type_name("ADDR");
  Sub->add_flag("--json", A->Json, "Print the comparison as one JSON object");
  return Command{Sub, [A] {
                   inspect::DiffOptions O;
                   O.FlashBase = ParseFlashBase(A->FlashBase);
                   const host::FlashWindow First = host::FlashWindow::FromFile(A->A);
                   const host::FlashWindow Second = host::FlashWindow::FromFile(A->B);
                   const inspect::DiffReport R = inspect::DiffImages(First, Second, O, A->A, A->B);
                   if (A->Json) {
                     std::cout << inspect::DiffJson(R).dump(2, ' ', false,
                                                            nlohmann::ordered_json::error_handler_t::replace)
                               << "\n";
                   } else {
                     std::cout << inspect::DiffText(R);
                   }
                   return R.Same() ? 0 : 1;
                 }};
}

}  // namespace portolan::cli
