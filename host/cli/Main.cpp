// portolan: run the module on a flash image and query its PPIs; build, inspect
// and draw flash images.
#include <cstdio>
#include <iostream>
#include <map>

#include "Cli.h"

extern "C" const unsigned char portolan_sample_image_start[];
extern "C" const unsigned char portolan_sample_image_end[];

namespace portolan::cli {

std::span<const std::uint8_t> SampleImage() {
  return {portolan_sample_image_start, static_cast<std::size_t>(portolan_sample_image_end - portolan_sample_image_start)};
}

std::uint64_t ParseNumber(const std::string &Text, unsigned Bits, const std::string &What) {
  std::string T = Text;
  std::uint64_t Scale = 1;
  for (auto [Suffix, Factor] : {std::pair<std::string, std::uint64_t>{"KiB", 1024}, {"MiB", 1024 * 1024},
                                {"K", 1024}, {"M", 1024 * 1024}}) {
    if (T.size() > Suffix.size() && T.compare(T.size() - Suffix.size(), Suffix.size(), Suffix) == 0) {
      T.resize(T.size() - Suffix.size());
      Scale = Factor;
      break;
    }
  }
  std::size_t Used = 0;
  std::uint64_t Value = 0;
  bool Ok = !T.empty() && T[0] != '-' && T[0] != '+' && T[0] != ' ';
  if (Ok) {
    try {
      Value = std::stoull(T, &Used, T.size() > 1 && T[0] == '0' && (T[1] == 'x' || T[1] == 'X') ? 16 : 10);
    } catch (const std::exception &) {
      Ok = false;
    }
  }
  if (!Ok || Used != T.size()) throw UsageError(What + ": \"" + Text + "\" is not a number");
  if (Value > UINT64_MAX / Scale || (Bits < 64 && (Value * Scale) >> Bits != 0)) {
    throw UsageError(What + ": " + Text + " does not fit in " + std::to_string(Bits) + " bits");
  }
  return Value * Scale;
}

}  // namespace portolan::cli

int main(int argc, char **argv) {
  using namespace portolan::cli;
  CLI::App App("Portolan: run the flash-map PEI module on a flash image, build, inspect and draw images.",
               "portolan");
  App.require_subcommand(1);
  App.set_help_all_flag("--help-all", "Show every subcommand's options");
  std::map<CLI::App *, std::function<int()>> Runners;
  for (auto Add : {AddRunCommand, AddBuildCommand, AddInspectCommand, AddMapCommand, AddSampleCommand}) {
    Command C = Add(App);
    Runners[C.Sub] = std::move(C.Run);
  }
  try {
    App.parse(argc, argv);
  } catch (const CLI::CallForHelp &E) {
    return App.exit(E);
  } catch (const CLI::CallForAllHelp &E) {
    return App.exit(E);
  } catch (const CLI::ParseError &E) {
    std::string Where = "portolan";
    for (CLI::App *Sub : App.get_subcommands()) Where += " " + Sub->get_name();
    std::cerr << Where << ": " << E.what() << " (see " << Where << " --help)\n";
    return 2;
  }
  try {
    for (CLI::App *Sub : App.get_subcommands()) return Runners.at(Sub)();
  } catch (const UsageError &E) {
    std::cerr << "portolan " << App.get_subcommands().front()->get_name() << ": " << E.what() << "\n";
    return 2;
  }
  return 2;
}
