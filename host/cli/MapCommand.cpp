// portolan map IMAGE -o FILE.svg
#include "Cli.h"

namespace portolan::cli {

Command AddMapCommand(CLI::App &App) {
  CLI::App *Sub = App.add_subcommand("map", "Draw the flash window as an SVG map");
  return Command{Sub, [] { return 2; }};
}

}  // namespace portolan::cli
