// portolan inspect IMAGE, portolan map IMAGE -o FILE.svg (filled in below).
#include "Cli.h"

namespace portolan::cli {

Command AddInspectCommand(CLI::App &App) {
  CLI::App *Sub = App.add_subcommand("inspect", "Show the image's volumes, files, flash map and stores, with verdicts");
  return Command{Sub, [] { return 2; }};
}

Command AddMapCommand(CLI::App &App) {
  CLI::App *Sub = App.add_subcommand("map", "Draw the flash window as an SVG map");
  return Command{Sub, [] { return 2; }};
}

}  // namespace portolan::cli
