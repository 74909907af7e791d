// SPDX-License-Identifier: Apache-2.0
// portolan map IMAGE -o FILE.svg
#include <memory>

#include "Cli.h"
#include "flash/FirmwareWindow.h"
#include "flash/FlashWindow.h"
#include "review/SvgMap.h"
#include "run/Run.h"
#include "text/HexText.h"

namespace portolan::cli {

Command AddMapCommand(CLI::App &App) {
  struct Args {
    std::string Image, Output, FlashBase, BootFv;
  };
  auto A = std::make_shared<Args>();
  CLI::App *Sub = App.add_subcommand(
      "map", "Draw the image and the flash window the module reads (areas, volumes, stores) as an SVG picture");
  Sub->add_option("IMAGE", A->Image, "Flash image")->required();
  Sub->add_option("-o,--output", A->Output, "SVG file to write")->required()->type_name("FILE.svg");
  Sub->add_option("--flash-base", A->FlashBase,
                  "Lowest address the firmware reads, as for run (default " +
                      text::HexText(host::FirmwareFlashBase(), 8) + "): the window drawn, what lies below it greyed")
      ->type_name("ADDR");
  Sub->add_option("--boot-fv", A->BootFv, "Boot volume for the module's search (default as for run)")
      ->type_name("ADDR");
  return Command{Sub, [A] {
                   inspect::InspectOptions O;
                   O.FlashBase = ParseFlashBase(A->FlashBase);
                   if (!A->BootFv.empty())
                     O.BootFv = static_cast<std::uint32_t>(ParseNumber(A->BootFv, 32, "--boot-fv"));
                   const host::FlashWindow Image = host::FlashWindow::FromFile(A->Image);
                   const std::string Svg = inspect::FlashMapSvg(inspect::InspectImage(Image, O, A->Image));
                   WriteOutput(A->Output, Svg);
                   return 0;
                 }};
}

}  // namespace portolan::cli
